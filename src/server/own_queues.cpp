// The threads' own change queues. Each watches the folders that the
// process's queue watches, and only tells a look whether anything happened
// there since its last read; the process's queue then counts what. A thread
// that reads its own queue meets no other thread in the kernel unless they
// share it: the first own_queue_count threads to look have one each.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "server/read_phases.h"
#include "server/watch_queues.h"

namespace http_auth {

namespace {

// Changes whenever the folders the process's queue watches do (a queue made
// again, a missing folder watched): a thread's own queue watches the
// folders of one generation, and is made again for the next.
constinit std::atomic<uint32_t> watch_generation{1};

// A queue of a few threads' own: the threads past the count share them.
constexpr unsigned int own_queue_count = 16;
struct alignas(64) own_queue {
  // Set once, with the lock held; made again in place with dup3, as the
  // process's queue is.
  std::atomic<int> fd{-1};
  // The generation it watches the folders of, once every change made
  // before it was made has been counted; 0 while there is none.
  std::atomic<uint32_t> current_for{0};
  // The generation it was made, or could not be made, for.
  uint32_t made_for GUARDED_BY(watch_mutex) = 0;
  uint32_t failed_for GUARDED_BY(watch_mutex) = 0;
  read_phases reads;
};
constinit own_queue own_queues[own_queue_count];
constinit std::atomic<unsigned int> own_queue_tickets{0};
constinit thread_local unsigned int own_queue_number HTTP_AUTH_REQUEST_TLS = own_queue_count;

own_queue &own_queue_of_this_thread() noexcept {
  if (own_queue_number == own_queue_count) {
    own_queue_number = own_queue_tickets.fetch_add(1, std::memory_order_relaxed) % own_queue_count;
  }
  return own_queues[own_queue_number];
}

// Makes own watch the folders the process's queue watches in generation.
// False when it cannot be made, and then not tried again in the same
// generation: the threads that share it read the process's queue instead.
[[nodiscard]] bool make_own_queue(own_queue &own, uint32_t generation) noexcept REQUIRES(watch_mutex) {
  if (own.made_for == generation) {
    return true;
  }
  if (own.failed_for == generation) {
    return false;
  }
  own.failed_for = generation;
  int fresh = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fresh < 0) {
    return false;
  }
  if (!watch_folders_in(fresh)) {
    ::close(fresh);
    return false;
  }
  const int fd = own.fd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    // A thread may be reading the old one: it goes on reading a queue,
    // never a closed or reused descriptor.
    const bool replaced = dup3(fresh, fd, O_CLOEXEC) >= 0;
    ::close(fresh);
    if (!replaced) {
      return false;
    }
  } else {
    own.fd.store(fresh, std::memory_order_release);
  }
  own.made_for = generation;
  return true;
}

// Whether the queue held any event, which it then takes. The kernel counts
// what is queued more cheaply than a read finds nothing, and an empty queue
// is what nearly every request meets. A failed call counts as an event: the
// process's queue then decides.
[[nodiscard]] bool took_events(int fd) noexcept {
  int queued = 0;
  if (::ioctl(fd, FIONREAD, &queued) == 0 && queued == 0) {
    return false;
  }
  alignas(inotify_event) char events[event_buffer_size];
  for (;;) {
    ssize_t got = ::read(fd, events, sizeof events);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0 || static_cast<size_t>(got) + event_room <= sizeof events) {
      return true;
    }
  }
}

}  // namespace

void look_through_own_queue(bool request_reloads_of_changed) noexcept {
  own_queue &own = own_queue_of_this_thread();
  const uint32_t generation = watch_generation.load(std::memory_order_acquire);
  if (own.current_for.load(std::memory_order_acquire) == generation) {
    queue_read in_progress(own.reads);
    if (took_events(own.fd.load(std::memory_order_acquire))) {
      // The events are counted from the process's queue, which holds them
      // too, before this read ends.
      look_at_process_queue(request_reloads_of_changed);
      return;
    }
    // Another thread sharing the queue may have taken events queued before
    // this look began: its look at the process's queue counts them before
    // its read ends.
    if (in_progress.end()) {
      own.reads.wait_for_earlier_reads();
    }
    if (request_reloads_of_changed) {
      request_due_reloads();
    }
    return;
  }
  bool made = false;
  {
    plain_hold hold(watch_mutex);
    made = make_own_queue(own, generation);
  }
  // What changed before the queue was made is not in it: counted from the
  // process's queue before any thread trusts the new one.
  look_at_process_queue(request_reloads_of_changed);
  if (made) {
    own.current_for.store(generation, std::memory_order_release);
  }
}

void note_new_folders() noexcept { watch_generation.fetch_add(1, std::memory_order_release); }

void own_queues_before_fork() noexcept {
  for (own_queue &own : own_queues) {
    own.reads.before_fork();
  }
}

void own_queues_after_fork_parent() noexcept {
  for (own_queue &own : own_queues) {
    own.reads.after_fork(false);
  }
}

// The child's queues would be the parent's: each is made again at its
// first look in the child.
void own_queues_after_fork_child() noexcept NO_THREAD_SAFETY_ANALYSIS {
  for (own_queue &own : own_queues) {
    const int fd = own.fd.load(std::memory_order_relaxed);
    if (fd >= 0) {
      ::close(fd);
    }
    own.fd.store(-1, std::memory_order_relaxed);
    own.current_for.store(0, std::memory_order_relaxed);
    own.made_for = 0;
    own.failed_for = 0;
    own.reads.after_fork(true);
  }
}

}  // namespace http_auth
