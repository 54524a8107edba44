// The reads of one change queue in progress, counted by phase: a look that
// finds the queue empty (or holding only part of what was queued) must not
// return before the reads that began before its own have counted the events
// they took. A read is counted from before its read() to after its reload
// requests, under the phase it began in; a look that has to wait opens a new
// phase and waits for the old one's reads to end, which later reads cannot
// prolong.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/internal.h"

namespace http_auth {

class read_phases {
 public:
  // Waits until the reads in progress now have ended; reads that begin
  // meanwhile count under a new phase and are not waited for.
  void wait_for_earlier_reads() noexcept;

  // Around a fork, before the change watch's own lock is taken and after it
  // is given back: no wait is half done in the child, and the reads other
  // threads had in progress are not the child's.
  void before_fork() noexcept;
  void after_fork(bool child) noexcept;

 private:
  friend class queue_read;
  std::atomic<uint32_t> phase_{0};
  std::atomic<uint32_t> reads_in_phase_[2] = {};
  // Held only by a look that waits for the reads that began before its own:
  // one such wait at a time.
  plain_mutex wait_mutex_;
};

// Counts one read of a queue in progress from its construction to its end().
class queue_read {
 public:
  explicit queue_read(read_phases &phases) noexcept;
  queue_read(const queue_read &) = delete;
  queue_read &operator=(const queue_read &) = delete;
  ~queue_read() { end(); }
  // True when other reads were in progress at its end.
  bool end() noexcept;

 private:
  read_phases &phases_;
  uint32_t phase_ = 0;
  bool ended_ = false;
};

}  // namespace http_auth
