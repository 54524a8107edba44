// The OIDC gate without reading the web server's parameters file on every
// request: a non-blocking inotify descriptor on the file's folder says
// whether anything there changed since the last read, and the file is read
// again only then.
//
// The kernel queues an inotify event before the write, rename or unlink
// that caused it returns, so a change made before a request began is in the
// queue when that request looks: the answer is the one a fresh read gives,
// including for two changes within one tick of the file-system clock, which
// a comparison of timestamps could not tell apart. Wherever the watch cannot
// vouch for the file (no inotify, the folder missing or a symbolic link, the
// file missing, not a regular file or a symbolic link, an overflowed event
// queue), every request reads the file as before.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "http_auth_paths.h"
#include "server/internal.h"

namespace http_auth {

namespace {

// Every change of a name in the folder or of the folder itself; the read
// that follows decides what it meant for the file.
constexpr uint32_t folder_events = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                   IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// Events that end the watch itself: the folder went away, or the kernel
// dropped events.
constexpr uint32_t watch_lost = IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_Q_OVERFLOW;
constexpr unsigned int folder_capacity = 4096;

class CAPABILITY("mutex") plain_mutex {
 public:
  constexpr plain_mutex() noexcept = default;
  plain_mutex(const plain_mutex &) = delete;
  plain_mutex &operator=(const plain_mutex &) = delete;
  void lock() noexcept ACQUIRE() { pthread_mutex_lock(&mutex_); }
  void unlock() noexcept RELEASE() { pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
};

class SCOPED_CAPABILITY plain_hold {
 public:
  explicit plain_hold(plain_mutex &mutex) noexcept ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~plain_hold() RELEASE() { mutex_.unlock(); }
  plain_hold(const plain_hold &) = delete;
  plain_hold &operator=(const plain_hold &) = delete;

 private:
  plain_mutex &mutex_;
};

// One lock for the drain of the queue and the read it calls for: a thread
// that found the queue empty because another one had just drained it must
// not answer from the result that the other thread is about to replace.
constinit plain_mutex watch_mutex;

struct parameters_watch {
  int fd = -1;
  // The last read, valid only while the watch has been armed since before
  // that read began.
  bool known = false;
  const char *line = nullptr;
  bool found = false;
};
constinit parameters_watch watch GUARDED_BY(watch_mutex);
constinit pthread_once_t fork_hooks_once = PTHREAD_ONCE_INIT;

void disarm() noexcept REQUIRES(watch_mutex) {
  if (watch.fd >= 0) {
    ::close(watch.fd);
    watch.fd = -1;
  }
  watch.known = false;
}

// A forked child shares the parent's inotify descriptor, and with it the
// parent's queue: it opens its own at its first request. The lock is held
// across the fork so that the child does not inherit it taken.
void before_fork() noexcept NO_THREAD_SAFETY_ANALYSIS { watch_mutex.lock(); }
void after_fork_parent() noexcept NO_THREAD_SAFETY_ANALYSIS { watch_mutex.unlock(); }
void after_fork_child() noexcept NO_THREAD_SAFETY_ANALYSIS {
  disarm();
  watch_mutex.unlock();
}
void install_fork_hooks() noexcept { (void)pthread_atfork(before_fork, after_fork_parent, after_fork_child); }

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

void arm(const char *path) noexcept REQUIRES(watch_mutex) {
  pthread_once(&fork_hooks_once, install_fork_hooks);
  char folder[folder_capacity];
  struct stat folder_status;
  // A watch on a folder reached through a symbolic link would not see the
  // link pointed elsewhere.
  if (!folder_of(path, folder) || lstat(folder, &folder_status) != 0 || !S_ISDIR(folder_status.st_mode)) {
    return;
  }
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    return;
  }
  if (inotify_add_watch(fd, folder, folder_events) < 0) {
    ::close(fd);
    return;
  }
  watch.fd = fd;
}

// True when the queue was empty: nothing in the folder changed since the
// last call. Drains the queue either way; a lost watch is closed.
[[nodiscard]] bool queue_was_empty() noexcept REQUIRES(watch_mutex) {
  alignas(inotify_event) char events[4096];
  bool empty = true;
  for (;;) {
    ssize_t got = ::read(watch.fd, events, sizeof events);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0 && errno == EAGAIN) {
      return empty;
    }
    if (got <= 0) {
      disarm();
      return false;
    }
    empty = false;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
      const auto *event = reinterpret_cast<const inotify_event *>(events + at);
      if ((event->mask & watch_lost) != 0) {
        disarm();
        return false;
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

// The file exists as a regular file of its own: the folder's events then
// cover every change of what a read finds.
[[nodiscard]] bool plain_file(const char *path) noexcept {
  struct stat status;
  return lstat(path, &status) == 0 && S_ISREG(status.st_mode);
}

}  // namespace

bool watched_parameters_file_has_line(const char *line) noexcept {
  errno_scope keep_errno;
  const char *path = paths::parameters_file;
  plain_hold hold(watch_mutex);
  if (watch.fd >= 0) {
    if (queue_was_empty() && watch.known && watch.line == line) {
      return watch.found;
    }
  } else {
    arm(path);
  }
  // Looked at before the read: a change after this look is in the queue.
  bool vouched = watch.fd >= 0 && plain_file(path);
  bool found = parameters_file_has_line(line);
  watch.known = vouched && watch.fd >= 0;
  watch.line = line;
  watch.found = found;
  return found;
}

}  // namespace http_auth
