// The reads of a change queue in progress, counted by phase.
#include "server/read_phases.h"

#include <sched.h>

namespace http_auth {

namespace {

// A pause of the processor within a wait for another thread's few
// instructions or one system call.
inline void relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  asm volatile("yield");
#endif
}

// The other reads are nearly always in their read() and end within a
// microsecond or two: cheaper to watch for than to sleep on.
constexpr int wait_spins = 512;

}  // namespace

void read_phases::wait_for_earlier_reads() noexcept {
  // No read in progress at all: those begun before are over. A read that
  // is still counting itself in has not read yet, and finds nothing that
  // was queued before this look's own read.
  for (int spin = 0; spin < wait_spins; ++spin) {
    if (reads_in_phase_[0].load(std::memory_order_seq_cst) == 0 &&
        reads_in_phase_[1].load(std::memory_order_seq_cst) == 0) {
      return;
    }
    relax();
  }
  plain_hold hold(wait_mutex_);
  const uint32_t old_phase = phase_.fetch_add(1, std::memory_order_seq_cst) & 1;
  for (int spin = 0; reads_in_phase_[old_phase].load(std::memory_order_seq_cst) != 0; ++spin) {
    if (spin < wait_spins) {
      relax();
    } else {
      sched_yield();
    }
  }
}

queue_read::queue_read(read_phases &phases) noexcept : phases_(phases) {
  // The phase is read again once counted: a read counted under a phase that
  // a waiter has just closed counts itself under the new one, so that the
  // waiter either sees it or it began after the waiter's look.
  for (;;) {
    phase_ = phases_.phase_.load(std::memory_order_seq_cst) & 1;
    phases_.reads_in_phase_[phase_].fetch_add(1, std::memory_order_seq_cst);
    if ((phases_.phase_.load(std::memory_order_seq_cst) & 1) == phase_) {
      break;
    }
    phases_.reads_in_phase_[phase_].fetch_sub(1, std::memory_order_seq_cst);
  }
}

bool queue_read::end() noexcept {
  if (ended_) {
    return false;
  }
  ended_ = true;
  const bool alone = phases_.reads_in_phase_[phase_].fetch_sub(1, std::memory_order_seq_cst) == 1 &&
                     phases_.reads_in_phase_[phase_ ^ 1].load(std::memory_order_seq_cst) == 0;
  return !alone;
}

void read_phases::before_fork() noexcept NO_THREAD_SAFETY_ANALYSIS { wait_mutex_.lock(); }

void read_phases::after_fork(bool child) noexcept NO_THREAD_SAFETY_ANALYSIS {
  if (child) {
    reads_in_phase_[0].store(0, std::memory_order_relaxed);
    reads_in_phase_[1].store(0, std::memory_order_relaxed);
  }
  wait_mutex_.unlock();
}

}  // namespace http_auth
