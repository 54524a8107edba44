// The one watch of every file the library reads: the two password files,
// the extra Digest algorithms' files, the configuration file and the web
// server's parameters file. Each request looks once: one non-blocking read
// of an inotify queue on the files' folders. The kernel queues an event
// before the write, rename or unlink that caused it returns, so every change
// made before a request began is counted by that request's look, also two
// changes within one tick of the file system's clock, which a comparison of
// timestamps could not tell apart. Where the queue cannot vouch for a file
// (no inotify, a folder that is missing, cannot be watched or is a symbolic
// link, a file that is a symbolic link, a lost watch or an overflowed
// queue), each look compares the file's status instead, and the parameters
// file, which is cheap to read and decides every request, is read on every
// request.
//
// The kernel makes the readers of one queue take turns, and a descriptor
// that threads share has its reference count bounced between them on every
// read, so the looks of a busy host's threads would meet there on every
// request. Each thread therefore first asks a queue of its own on the same
// folders whether it holds anything; only when it does is the process's
// queue read, which counts the events once for every thread.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "http_auth_paths.h"
#include "server/internal.h"
#include "server/read_phases.h"
#include "server/watch_queues.h"

namespace http_auth {

constinit plain_mutex watch_mutex;

namespace {

// Events that end a watch itself: the folder went away, or the kernel
// dropped events.
constexpr uint32_t watch_lost = IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_Q_OVERFLOW;

// What stat tells of a path: enough to notice a file that was created,
// replaced, written or given other permissions since.
struct file_stamp {
  bool present;
  dev_t device;
  ino_t inode;
  off_t size;
  timespec modified;
  timespec changed;
};

bool same_time(const timespec &a, const timespec &b) noexcept { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool same_stamp(const file_stamp &a, const file_stamp &b) noexcept {
  if (a.present != b.present) {
    return false;
  }
  return !a.present || (a.device == b.device && a.inode == b.inode && a.size == b.size &&
                        same_time(a.modified, b.modified) && same_time(a.changed, b.changed));
}

file_stamp stamp_of(const char *path) noexcept {
  struct stat st {};
  file_stamp stamp{};
  if (stat(path, &st) == 0) {
    stamp = {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  }
  return stamp;
}

bool is_link(const char *path) noexcept {
  struct stat st {};
  return lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

const char *base_name(const char *path) noexcept {
  const char *slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

}  // namespace

bool folder_of(const char *path, char *folder) noexcept {
  const char *slash = std::strrchr(path, '/');
  if (slash == nullptr) {
    folder[0] = '.';
    folder[1] = '\0';
    return true;
  }
  size_t length = slash == path ? 1 : static_cast<size_t>(slash - path);
  if (length >= folder_capacity) {
    return false;
  }
  std::memcpy(folder, path, length);
  folder[length] = '\0';
  return true;
}

namespace {

struct watched_path {
  const char *path;
  // Changes counted so far; read without the lock by the consumers that
  // compare it with the count they acted on.
  std::atomic<uint32_t> changes;
  // The count the last reload request was made for; written with the lock
  // held, read without it by a look that found nothing to request.
  std::atomic<uint32_t> requested;
  // The watch of the file's folder, or -1.
  int folder_watch GUARDED_BY(watch_mutex);
  // The queue's events cover every change of what a read finds.
  bool vouched GUARDED_BY(watch_mutex);
  // The file as the last look saw it, for a file the queue cannot vouch for.
  file_stamp seen GUARDED_BY(watch_mutex);
};

constinit watched_path watched[watched_file_count] = {
    {paths::basic_passwd_file, {0}, {0}, -1, false, {}},
    {paths::digest_passwd_file, {0}, {0}, -1, false, {}},
    {paths::digest_sha256_passwd_file, {0}, {0}, -1, false, {}},
    {paths::digest_sha512_256_passwd_file, {0}, {0}, -1, false, {}},
    {paths::config_file, {0}, {0}, -1, false, {}},
    {paths::parameters_file, {0}, {0}, -1, false, {}},
};
static_assert(static_cast<unsigned int>(watched_file::parameters) == watched_file_count - 1);

struct change_queue {
  int fd = -1;
  // The queue must be made (again) before the next look trusts it: at the
  // first look, after a fork and after a lost watch.
  bool due = true;
};
constinit change_queue queue GUARDED_BY(watch_mutex);
// The descriptor the looks read without the lock, or -1. A queue made
// again takes the old one's number (dup3), so that a read begun meanwhile
// reads a queue, never a closed or reused descriptor.
constinit std::atomic<int> published_fd{-1};
// The queue vouches for every file and needs no remaking: a look then only
// reads it, without the lock unless it took events.
constinit std::atomic<bool> queue_vouches_for_all{false};

// The reads of the process's queue in progress.
constinit read_phases process_reads;

constinit pthread_once_t fork_hooks_once = PTHREAD_ONCE_INIT;

// When the latest look that has ended began, on the monotonic clock in
// nanoseconds; 0 for none yet. A look counts every change made before it
// began, so a request that began earlier than that is served by it.
constinit std::atomic<uint64_t> ended_look_began{0};

void count_change(watched_path &file) noexcept { file.changes.fetch_add(1, std::memory_order_relaxed); }

void count_all_changed() noexcept {
  for (watched_path &file : watched) {
    count_change(file);
  }
}

void forget_watches() noexcept REQUIRES(watch_mutex) {
  for (watched_path &file : watched) {
    file.folder_watch = -1;
    file.vouched = false;
  }
  queue_vouches_for_all.store(false, std::memory_order_release);
}

void note_vouching() noexcept REQUIRES(watch_mutex) {
  bool all = !queue.due && published_fd.load(std::memory_order_relaxed) >= 0;
  for (const watched_path &file : watched) {
    all = all && file.folder_watch >= 0 && file.vouched;
  }
  queue_vouches_for_all.store(all, std::memory_order_release);
}

// A forked child shares the parent's inotify descriptor, and with it the
// parent's queue: it makes its own at its first look, and counts every file
// as changed, since it cannot tell what the parent's looks took. The lock
// locks are held across the fork so that the child does not inherit them
// taken; the reads other threads had in progress are not the child's.
void before_fork() noexcept NO_THREAD_SAFETY_ANALYSIS {
  process_reads.before_fork();
  own_queues_before_fork();
  watch_mutex.lock();
}
void after_fork_parent() noexcept NO_THREAD_SAFETY_ANALYSIS {
  own_queues_after_fork_parent();
  watch_mutex.unlock();
  process_reads.after_fork(false);
}
void after_fork_child() noexcept NO_THREAD_SAFETY_ANALYSIS {
  if (queue.fd >= 0) {
    ::close(queue.fd);
    queue.fd = -1;
  }
  published_fd.store(-1, std::memory_order_relaxed);
  own_queues_after_fork_child();
  queue.due = true;
  forget_watches();
  count_all_changed();
  watch_mutex.unlock();
  process_reads.after_fork(true);
  // The parent's looks counted for the parent's queue, not the child's.
  ended_look_began.store(0, std::memory_order_relaxed);
}
void install_fork_hooks() noexcept { (void)pthread_atfork(before_fork, after_fork_parent, after_fork_child); }

// Watches the folder of file, unless it or the file is a symbolic link: a
// watch on a folder reached through a link would not see the link pointed
// elsewhere, and the folder's events do not cover a link's target.
void watch_folder(watched_path &file) noexcept REQUIRES(watch_mutex) {
  char folder[folder_capacity];
  struct stat folder_status {};
  if (!folder_of(file.path, folder) || lstat(folder, &folder_status) != 0 || !S_ISDIR(folder_status.st_mode)) {
    return;
  }
  file.folder_watch = inotify_add_watch(queue.fd, folder, folder_events);
  file.vouched = file.folder_watch >= 0 && !is_link(file.path);
}

void make_queue() noexcept REQUIRES(watch_mutex) {
  pthread_once(&fork_hooks_once, install_fork_hooks);
  forget_watches();
  queue.due = false;
  int fresh = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fresh >= 0 && queue.fd >= 0) {
    if (dup3(fresh, queue.fd, O_CLOEXEC) < 0) {
      published_fd.store(-1, std::memory_order_release);
      ::close(queue.fd);
      queue.fd = fresh;
    } else {
      ::close(fresh);
    }
  } else if (fresh >= 0) {
    queue.fd = fresh;
  }
  // Without a new queue the old one stays open, unread, until one can be
  // made: its number may still be in a read begun before.
  const bool have_queue = fresh >= 0;
  for (watched_path &file : watched) {
    if (have_queue) {
      watch_folder(file);
    }
    file.seen = stamp_of(file.path);
  }
  published_fd.store(have_queue ? queue.fd : -1, std::memory_order_release);
  note_new_folders();
  note_vouching();
}

// A folder that could not be watched may have appeared since: what happened
// in it meanwhile is unknown, so its files count as changed once watched.
void watch_missing_folders() noexcept REQUIRES(watch_mutex) {
  if (published_fd.load(std::memory_order_relaxed) < 0) {
    return;
  }
  for (watched_path &file : watched) {
    if (file.folder_watch < 0) {
      watch_folder(file);
      if (file.folder_watch >= 0) {
        count_change(file);
        note_new_folders();
      }
    }
  }
}

// Counts the files the queued events name. False when a watch was lost.
[[nodiscard]] bool take_events(const char *events, ssize_t got) noexcept REQUIRES(watch_mutex) {
  for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
    const auto *event = reinterpret_cast<const inotify_event *>(events + at);
    if ((event->mask & watch_lost) != 0) {
      return false;
    }
    for (watched_path &file : watched) {
      if (event->len > 0 && event->wd == file.folder_watch && std::strcmp(event->name, base_name(file.path)) == 0) {
        count_change(file);
        // A file that became a link changes with its target, which the
        // folder's events do not cover; one that stopped being one is
        // covered again.
        file.vouched = !is_link(file.path);
        file.seen = stamp_of(file.path);
      }
    }
    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
  }
  return true;
}

void compare_unvouched() noexcept REQUIRES(watch_mutex) {
  for (watched_path &file : watched) {
    if (file.vouched) {
      continue;
    }
    file_stamp now = stamp_of(file.path);
    if (!same_stamp(now, file.seen)) {
      file.seen = now;
      count_change(file);
    }
  }
}

// What a look does with the lock held where the queue cannot vouch for
// every file, before it reads the queue.
void look_without_queue() noexcept REQUIRES(watch_mutex) {
  if (queue.due) {
    make_queue();
  }
  watch_missing_folders();
  compare_unvouched();
  note_vouching();
}

// Counts the events a read took; a lost watch makes everything count as
// changed, and a new queue watches from now on.
void apply_events(const char *events, ssize_t got) noexcept REQUIRES(watch_mutex) {
  if (got > 0 && take_events(events, got)) {
    note_vouching();
    return;
  }
  count_all_changed();
  make_queue();
  watch_missing_folders();
  compare_unvouched();
  note_vouching();
}

bool is_password_file(unsigned int index) noexcept {
  auto file = static_cast<watched_file>(index);
  return file != watched_file::config && file != watched_file::parameters;
}

void request_reloads() noexcept REQUIRES(watch_mutex) {
  bool passwords = false;
  bool policy = false;
  for (unsigned int i = 0; i < watched_file_count; ++i) {
    watched_path &file = watched[i];
    uint32_t changes = file.changes.load(std::memory_order_relaxed);
    if (changes == file.requested.load(std::memory_order_relaxed)) {
      continue;
    }
    file.requested.store(changes, std::memory_order_relaxed);
    passwords = passwords || is_password_file(i);
    policy = policy || static_cast<watched_file>(i) == watched_file::config;
  }
  if (passwords) {
    http_auth_server_read_password_file();
  }
  if (policy) {
    http_auth_server_read_policy();
  }
}

bool reloads_due() noexcept {
  for (const watched_path &file : watched) {
    if (file.changes.load(std::memory_order_relaxed) != file.requested.load(std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool watch_folders_in(int queue_fd) noexcept {
  for (const watched_path &file : watched) {
    char folder[folder_capacity];
    if (file.folder_watch >= 0 &&
        (!folder_of(file.path, folder) || inotify_add_watch(queue_fd, folder, folder_events) < 0)) {
      return false;
    }
  }
  return true;
}

void request_due_reloads() noexcept {
  if (reloads_due()) {
    plain_hold hold(watch_mutex);
    request_reloads();
  }
}

// A look at the process's queue: the status of the files the queue cannot
// vouch for, then one read of the queue (more only while events fill the
// buffer), without the lock; the lock only to count what it took.
void look_at_process_queue(bool request_reloads_of_changed) noexcept EXCLUDES(watch_mutex) {
  queue_read in_progress(process_reads);
  if (!queue_vouches_for_all.load(std::memory_order_acquire)) {
    plain_hold hold(watch_mutex);
    look_without_queue();
  }
  const int fd = published_fd.load(std::memory_order_acquire);
  alignas(inotify_event) char events[event_buffer_size];
  for (bool more = fd >= 0; more;) {
    ssize_t got = ::read(fd, events, sizeof events);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0 && errno == EAGAIN) {
      break;
    }
    plain_hold hold(watch_mutex);
    apply_events(events, got);
    more = got > 0 && static_cast<size_t>(got) + event_room > sizeof events;
  }
  if (request_reloads_of_changed) {
    request_due_reloads();
  }
  if (!in_progress.end()) {
    return;
  }
  // Another read may have taken events queued before this look began:
  // they are counted, and their reloads requested, before it returns.
  process_reads.wait_for_earlier_reads();
  if (request_reloads_of_changed) {
    request_due_reloads();
  }
}

namespace {

void look(bool request_reloads_of_changed) noexcept EXCLUDES(watch_mutex) {
  if (queue_vouches_for_all.load(std::memory_order_acquire)) {
    look_through_own_queue(request_reloads_of_changed);
  } else {
    look_at_process_queue(request_reloads_of_changed);
  }
}

uint64_t monotonic_nanoseconds() noexcept {
  struct timespec now {};
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
    return 0;
  }
  return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(now.tv_nsec);
}

// A look that began within this much of the one noted last is not noted:
// threads that look at once would otherwise write the line that every
// request reads on each look. Noting fewer looks only serves fewer
// requests; it never serves one that began after the look it goes by.
constexpr uint64_t look_note_step_nanoseconds = 1000;

void note_look_ended(uint64_t began) noexcept {
  uint64_t latest = ended_look_began.load(std::memory_order_relaxed);
  // Release: what the look counted and reloaded is seen by the requests
  // that find its start here.
  while (latest + look_note_step_nanoseconds <= began &&
         !ended_look_began.compare_exchange_weak(latest, began, std::memory_order_release, std::memory_order_relaxed)) {
  }
}

}  // namespace

void look_for_file_changes(bool request_reloads_of_changed) noexcept {
  errno_scope keep_errno;
  const uint64_t began = monotonic_nanoseconds();
  look(request_reloads_of_changed);
  if (began != 0) {
    note_look_ended(began);
  }
}

void look_for_file_changes_since(bool request_reloads_of_changed, uint64_t request_began) noexcept {
  if (request_began != 0 && ended_look_began.load(std::memory_order_acquire) > request_began) {
    if (request_reloads_of_changed) {
      errno_scope keep_errno;
      // That look may have been one that requested no reloads.
      request_due_reloads();
    }
    return;
  }
  look_for_file_changes(request_reloads_of_changed);
}

void watch_files_from_now() noexcept {
  errno_scope keep_errno;
  look(false);
  plain_hold hold(watch_mutex);
  for (watched_path &file : watched) {
    file.requested.store(file.changes.load(std::memory_order_relaxed), std::memory_order_relaxed);
  }
}

uint32_t file_change_count(watched_file file) noexcept {
  return watched[static_cast<unsigned int>(file)].changes.load(std::memory_order_relaxed);
}

bool queue_vouches_for(watched_file which) noexcept {
  const watched_path &file = watched[static_cast<unsigned int>(which)];
  return published_fd.load(std::memory_order_relaxed) >= 0 && file.vouched && !is_link(file.path);
}

}  // namespace http_auth
