// Whether this system gives robust process-shared mutexes, which the shared
// nonce store needs. A user-mode emulator that cannot follow the kernel's
// robust lists (qemu-user) gives none: the library then refuses to share,
// and the tests of the shared store are skipped.
#pragma once

#include <pthread.h>

namespace test_support {

inline bool robust_locks_available() {
  pthread_mutexattr_t attributes;
  if (pthread_mutexattr_init(&attributes) != 0) {
    return false;
  }
  pthread_mutex_t mutex;
  bool available = pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED) == 0 &&
                   pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST) == 0 &&
                   pthread_mutex_init(&mutex, &attributes) == 0;
  if (available) {
    pthread_mutex_destroy(&mutex);
  }
  pthread_mutexattr_destroy(&attributes);
  return available;
}

}  // namespace test_support
