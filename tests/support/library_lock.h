// Whether another thread can take the library lock now. The lock is
// recursive, so only another thread can tell whether this one holds it.
#pragma once

#include <thread>

#include "core/internal.h"

namespace test_support {

inline bool library_lock_free_elsewhere() {
  bool free = false;
  std::thread probe([&free] {
    if (http_auth::http_auth_mutex.try_lock()) {
      free = true;
      http_auth::http_auth_mutex.unlock();
    }
  });
  probe.join();
  return free;
}

}  // namespace test_support
