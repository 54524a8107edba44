#include "core/robust_mutex.h"

#include <cerrno>

namespace http_auth {

namespace {

void pause_briefly() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  __asm__ __volatile__("yield");
#endif
}

}  // namespace

int robust_shared_mutex::init_shared() noexcept {
  pthread_mutexattr_t attributes;
  int status = pthread_mutexattr_init(&attributes);
  if (status != 0) {
    return status;
  }
  status = pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
  if (status == 0) {
    status = pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
  }
  if (status == 0) {
    status = pthread_mutex_init(&mutex_, &attributes);
  }
  (void)pthread_mutexattr_destroy(&attributes);
  return status;
}

// The records behind these locks are held for well under a microsecond: a
// short wait costs less than sleeping in the kernel, which a robust lock
// otherwise does at once.
int robust_shared_mutex::take() noexcept {
  for (int attempt = 0; attempt < 64; ++attempt) {
    int status = pthread_mutex_trylock(&mutex_);
    if (status != EBUSY) {
      return status;
    }
    pause_briefly();
  }
  return pthread_mutex_lock(&mutex_);
}

int robust_shared_mutex::make_consistent() noexcept {
  int status = pthread_mutex_consistent(&mutex_);
  if (status != 0) {
    (void)pthread_mutex_unlock(&mutex_);
  }
  return status;
}

void robust_shared_mutex::give() noexcept { (void)pthread_mutex_unlock(&mutex_); }

}  // namespace http_auth
