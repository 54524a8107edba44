// The pause after a wrong response, observed: a test binary linked with
// pause_watch.cpp has its nanosleep take the place of the C library's for
// the code linked into it. Every call is passed on; while a watch exists,
// the calls are counted with the last request's length, and whether the
// library lock was held elsewhere during one.
#pragma once

#include <atomic>

namespace test_support {

class PauseWatch {
 public:
  PauseWatch();
  ~PauseWatch();
  PauseWatch(const PauseWatch &) = delete;
  PauseWatch &operator=(const PauseWatch &) = delete;
  int count() const;
  long last_seconds() const;
  long last_nanoseconds() const;
  bool lock_held_in_pause() const;
};

}  // namespace test_support
