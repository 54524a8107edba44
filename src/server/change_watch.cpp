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
// request. Each thread therefore first reads a queue of its own on the same
// folders; only when that one holds events does it read the process's
// queue, which counts them once for every thread.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "http_auth_paths.h"
#include "server/internal.h"
#include "server/read_phases.h"

namespace http_auth {

namespace {

// Every change of a name in a folder or of the folder itself; the file's
// reader decides what it meant.
constexpr uint32_t folder_events = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                   IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// Events that end a watch itself: the folder went away, or the kernel
// dropped events.
constexpr uint32_t watch_lost = IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_Q_OVERFLOW;
constexpr unsigned int folder_capacity = 4096;
// One read takes every queued event while fewer than this many bytes came:
// room for one more event with the longest name was left.
constexpr size_t event_room = sizeof(inotify_event) + NAME_MAX + 1;
constexpr size_t event_buffer_size = 4096;

// Held while a look applies the events it read, makes its reload requests
// or compares the status of files, and across a read of the parameters
// file; never across the read of the change queue itself, which a request
// that finds the queue empty must not wait for.
constinit plain_mutex watch_mutex;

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

// The folder that holds path, as a text of at most folder_capacity bytes.
[[nodiscard]] bool folder_of(const char *path, char *folder) noexcept {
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

// The parameters file's last reading, valid while its change count is the
// one before that reading and the queue vouched for the file then: its
// change count, whether the line was found, and a mark that it is valid, in
// one word that the request path reads without the lock, and the line it was
// read for. A new reading clears the word before it changes the line, so a
// reader that sees the same word before and after reading the line has a
// line, count and verdict that belonged together.
constinit std::atomic<uint64_t> reading_word{0};
constinit std::atomic<const char *> reading_line{nullptr};
constexpr uint64_t reading_valid = 1;
constexpr uint64_t reading_found = 2;

uint64_t word_of(uint32_t changes, bool found) noexcept {
  return (static_cast<uint64_t>(changes) << 32) | (found ? reading_found : 0) | reading_valid;
}

// Changes whenever the folders the process's queue watches do (a queue made
// again, a missing folder watched): a thread's own queue watches the
// folders of one generation, and is made again for the next.
constinit std::atomic<uint32_t> watch_generation{1};

// The reads of the process's queue in progress.
constinit read_phases process_reads;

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
constinit thread_local unsigned int own_queue_number = own_queue_count;

own_queue &own_queue_of_this_thread() noexcept {
  if (own_queue_number == own_queue_count) {
    own_queue_number = own_queue_tickets.fetch_add(1, std::memory_order_relaxed) % own_queue_count;
  }
  return own_queues[own_queue_number];
}

constinit pthread_once_t fork_hooks_once = PTHREAD_ONCE_INIT;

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
  for (own_queue &own : own_queues) {
    own.reads.before_fork();
  }
  watch_mutex.lock();
}
void after_fork_parent() noexcept NO_THREAD_SAFETY_ANALYSIS {
  watch_mutex.unlock();
  for (own_queue &own : own_queues) {
    own.reads.after_fork(false);
  }
  process_reads.after_fork(false);
}
void after_fork_child() noexcept NO_THREAD_SAFETY_ANALYSIS {
  if (queue.fd >= 0) {
    ::close(queue.fd);
    queue.fd = -1;
  }
  published_fd.store(-1, std::memory_order_relaxed);
  for (own_queue &own : own_queues) {
    const int fd = own.fd.load(std::memory_order_relaxed);
    if (fd >= 0) {
      ::close(fd);
    }
    own.fd.store(-1, std::memory_order_relaxed);
    own.current_for.store(0, std::memory_order_relaxed);
    own.made_for = 0;
    own.failed_for = 0;
  }
  queue.due = true;
  forget_watches();
  count_all_changed();
  watch_mutex.unlock();
  for (own_queue &own : own_queues) {
    own.reads.after_fork(true);
  }
  process_reads.after_fork(true);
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
  watch_generation.fetch_add(1, std::memory_order_release);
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
        watch_generation.fetch_add(1, std::memory_order_release);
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
  if (request_reloads_of_changed && reloads_due()) {
    plain_hold hold(watch_mutex);
    request_reloads();
  }
  if (!in_progress.end()) {
    return;
  }
  // Another read may have taken events queued before this look began:
  // they are counted, and their reloads requested, before it returns.
  process_reads.wait_for_earlier_reads();
  if (request_reloads_of_changed && reloads_due()) {
    plain_hold hold(watch_mutex);
    request_reloads();
  }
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
  for (const watched_path &file : watched) {
    char folder[folder_capacity];
    if (file.folder_watch >= 0 &&
        (!folder_of(file.path, folder) || inotify_add_watch(fresh, folder, folder_events) < 0)) {
      ::close(fresh);
      return false;
    }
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

// Whether the queue held any event, which it takes. A failed read counts as
// one: the process's queue then decides.
[[nodiscard]] bool took_events(int fd) noexcept {
  alignas(inotify_event) char events[event_buffer_size];
  for (;;) {
    ssize_t got = ::read(fd, events, sizeof events);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0 && errno == EAGAIN) {
      return false;
    }
    if (got <= 0 || static_cast<size_t>(got) + event_room <= sizeof events) {
      return true;
    }
  }
}

// One look: this thread's own queue, and the process's only when that one
// held events or is not yet current.
void look(bool request_reloads_of_changed) noexcept EXCLUDES(watch_mutex) {
  if (!queue_vouches_for_all.load(std::memory_order_acquire)) {
    look_at_process_queue(request_reloads_of_changed);
    return;
  }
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
    if (request_reloads_of_changed && reloads_due()) {
      plain_hold hold(watch_mutex);
      request_reloads();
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

}  // namespace

void look_for_file_changes(bool request_reloads_of_changed) noexcept {
  errno_scope keep_errno;
  look(request_reloads_of_changed);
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

namespace {

// The verdict of the last reading when it holds for line at this change
// count.
bool last_reading(const char *line, uint32_t changes, bool *found) noexcept {
  const uint64_t word = reading_word.load(std::memory_order_acquire);
  if ((word & reading_valid) == 0 || static_cast<uint32_t>(word >> 32) != changes ||
      reading_line.load(std::memory_order_acquire) != line || reading_word.load(std::memory_order_acquire) != word) {
    return false;
  }
  *found = (word & reading_found) != 0;
  return true;
}

}  // namespace

bool parameters_file_has_line_since_look(const char *line) noexcept {
  errno_scope keep_errno;
  watched_path &file = watched[static_cast<unsigned int>(watched_file::parameters)];
  // The file has not changed since a reading for this line: its verdict,
  // without the lock that a reading holds.
  bool found = false;
  if (last_reading(line, file.changes.load(std::memory_order_acquire), &found)) {
    return found;
  }
  plain_hold hold(watch_mutex);
  uint32_t changes = file.changes.load(std::memory_order_relaxed);
  if (last_reading(line, changes, &found)) {
    return found;
  }
  // Looked at before the read: a change after this look is counted by a
  // later one.
  bool vouched = published_fd.load(std::memory_order_relaxed) >= 0 && file.vouched && !is_link(file.path);
  found = parameters_file_has_line(line);
  reading_word.store(0, std::memory_order_release);
  reading_line.store(line, std::memory_order_release);
  if (vouched) {
    reading_word.store(word_of(changes, found), std::memory_order_release);
  }
  return found;
}

bool watched_parameters_file_has_line(const char *line) noexcept {
  look_for_file_changes(false);
  return parameters_file_has_line_since_look(line);
}

}  // namespace http_auth
