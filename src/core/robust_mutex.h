// A lock in memory that several processes map: process-shared and robust,
// so that a process killed while it holds the lock hands it to the next
// taker, who repairs what the dead holder left half changed, instead of
// leaving every other process waiting for ever.
#pragma once

#include <pthread.h>

#include <cerrno>

#include "core/thread_annotations.h"

namespace http_auth {

class CAPABILITY("mutex") robust_shared_mutex {
 public:
  constexpr robust_shared_mutex() noexcept = default;
  robust_shared_mutex(const robust_shared_mutex &) = delete;
  robust_shared_mutex &operator=(const robust_shared_mutex &) = delete;

  // Makes the lock process-shared and robust, in place, before any other
  // process can see it. 0, or the error: ENOTSUP where the kernel's robust
  // lists cannot be used (as under a user-mode emulator), and a record whose
  // lock could be left held for ever must then not be shared.
  [[nodiscard]] int init_shared() noexcept;

 private:
  friend class robust_guard;
  // 0: held; EOWNERDEAD: held, and its last holder died holding it; any
  // other value: not held.
  [[nodiscard]] int take() noexcept;
  // After the repair: 0, or the error with the lock released (no one can
  // have it again).
  [[nodiscard]] int make_consistent() noexcept;
  void give() noexcept;

  pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
};

// A scoped hold of a robust_shared_mutex. When its last holder died, repair
// runs on the record the lock guards, with the lock held, before anything
// else touches it; repair must be idempotent (its taker may die in turn).
// held() is false only when the lock cannot be had at all (it was taken
// after a death and then could not be marked consistent): the caller then
// leaves the record alone, and returns at once. The analysis treats the
// lock as held for the guard's whole scope either way.
//
// shared false: the record lives in one process's own memory and its users
// are serialised by another lock already; nothing is taken at run time, and
// the analysis checks the record's fields all the same.
class SCOPED_CAPABILITY robust_guard {
 public:
  template <typename Record>
  robust_guard(robust_shared_mutex &mutex, Record &record, void (*repair)(Record &) noexcept,
               bool shared = true) noexcept ACQUIRE(mutex) {
    if (!shared) {
      return;
    }
    int status = mutex.take();
    if (status == EOWNERDEAD) {
      repair(record);
      status = mutex.make_consistent();
    }
    if (status == 0) {
      mutex_ = &mutex;
    } else {
      held_ = false;
    }
  }
  ~robust_guard() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
    // The analysis cannot follow a hold that is taken only when shared.
    if (mutex_ != nullptr) {
      mutex_->give();
    }
  }
  robust_guard(const robust_guard &) = delete;
  robust_guard &operator=(const robust_guard &) = delete;

  [[nodiscard]] bool held() const noexcept { return held_; }

 private:
  robust_shared_mutex *mutex_ = nullptr;
  bool held_ = true;
};

}  // namespace http_auth
