// The reads of the change queue in progress, counted by phase: a look that
// finds the queue empty (or holding only part of what was queued) must not
// return before the reads that began before its own have counted the events
// they took. A read is counted from before its read() to after its reload
// requests, under the phase it began in; a look that has to wait opens a new
// phase and waits for the old one's reads to end, which later reads cannot
// prolong.
#pragma once

#include <cstdint>

namespace http_auth {

// Counts one read in progress from its construction to its end().
class queue_read {
 public:
  queue_read() noexcept;
  queue_read(const queue_read &) = delete;
  queue_read &operator=(const queue_read &) = delete;
  ~queue_read() { end(); }
  // True when other reads were in progress at its end.
  bool end() noexcept;

 private:
  uint32_t phase_ = 0;
  bool ended_ = false;
};

// Waits until the reads in progress now have ended; reads that begin
// meanwhile count under a new phase and are not waited for.
void wait_for_earlier_reads() noexcept;

// Around a fork, before the change watch's own lock is taken and after it is
// given back: no wait is half done in the child, and the reads other threads
// had in progress are not the child's.
void read_phases_before_fork() noexcept;
void read_phases_after_fork(bool child) noexcept;

}  // namespace http_auth
