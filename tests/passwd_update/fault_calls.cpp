/*
 * Makes one chosen system or stdio call fail on demand, so that tests can reach error paths that
 * are hard to provoke otherwise. The wrappers at the end take the place of the real calls, ask
 * should_fail whether this is the call to fail, and otherwise pass it on. A test arms a kind of
 * call and a count. The armed fault, the lock hook, the recorded chowns and the answer for the
 * group lookup share one state for the whole process, which lasts until reset.
 */
#include "passwd_update/fault_calls.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "server/internal.h"

namespace fault_calls {
namespace {

enum class group_mode { found, missing, failing };

struct state {
  bool armed = false;
  call kind = call::open;
  int nth = 0;
  int error = 0;
  int seen = 0;
  std::function<void()> lock_hook;
  int exclusive_locks = 0;
  std::vector<chown_call> chowns;
  group_mode group = group_mode::found;
  int group_error = 0;
};

// A function-local static is built on first use, so a wrapped call made during static
// initialization already finds it ready.
state &current() {
  static state s;
  return s;
}

// True, with errno set, when this call is the one to fail.
bool should_fail(call kind) {
  state &s = current();
  if (!s.armed || s.kind != kind) {
    return false;
  }
  // Only calls of the armed kind are counted, and exactly one fails: with nth 2 the first passes,
  // the second fails and the third, at seen 3, passes again. With nth 0 none fails.
  ++s.seen;
  if (s.seen != s.nth) {
    return false;
  }
  errno = s.error;
  return true;
}

// A stream over fd whose reads or writes fail; closing it closes fd.
struct failing_cookie {
  int fd;
  int error;
};

ssize_t failing_read(void *cookie, char *, size_t) {
  errno = static_cast<failing_cookie *>(cookie)->error;
  return -1;
}

// A cookie write function reports an error by returning 0, not -1, unlike the read function above.
ssize_t failing_write(void *cookie, const char *, size_t) {
  errno = static_cast<failing_cookie *>(cookie)->error;
  return 0;
}

int failing_close(void *cookie) {
  auto *c = static_cast<failing_cookie *>(cookie);
  int result = close(c->fd);
  delete c;
  return result;
}

// The cookie lives on the heap because the stream outlives this call; failing_close frees it. If
// no stream is made, that close never runs, so the cookie is freed here and fd stays with the
// caller, as after a failed fdopen.
FILE *failing_stream(int fd, const char *mode, int error) {
  auto *cookie = new failing_cookie{fd, error};
  cookie_io_functions_t functions{};
  functions.read = failing_read;
  functions.write = failing_write;
  functions.close = failing_close;
  FILE *stream = fopencookie(cookie, mode, functions);
  if (stream == nullptr) {
    delete cookie;
  }
  return stream;
}

}  // namespace

const char *name(call kind) {
  switch (kind) {
    case call::open:
      return "open";
    case call::flock:
      return "flock";
    case call::fdopen:
      return "fdopen";
    case call::read:
      return "read";
    case call::write:
      return "write";
    case call::fsync:
      return "fsync";
    case call::fclose:
      return "fclose";
    case call::chown:
      return "chown";
    case call::rename:
      return "rename";
  }
  return "?";
}

// Counting starts afresh here and replaces any earlier arming, but the hook, recorded chowns and
// group answer stay.
void arm(call kind, int nth, int error) {
  state &s = current();
  s.armed = true;
  s.kind = kind;
  s.nth = nth;
  s.error = error;
  s.seen = 0;
}

void reset() {
  state &s = current();
  s.armed = false;
  s.seen = 0;
  s.lock_hook = nullptr;
  s.exclusive_locks = 0;
  s.chowns.clear();
  s.group = group_mode::found;
  s.group_error = 0;
}

// Also restarts the count that exclusive_lock_calls returns.
void before_next_exclusive_lock(std::function<void()> hook) {
  current().lock_hook = std::move(hook);
  current().exclusive_locks = 0;
}
int exclusive_lock_calls() { return current().exclusive_locks; }
std::vector<chown_call> chown_calls() { return current().chowns; }

gid_t shadow_gid() {
  // Root may give a file to any group; anyone else only to a group of their
  // own. A group other than root's shows that the group was really set.
  return geteuid() == 0 ? 4242 : getegid();
}

void group_missing() { current().group = group_mode::missing; }

void group_lookup_fails(int error) {
  current().group = group_mode::failing;
  current().group_error = error;
}

// Counts descriptors open on file system paths, or returns -1 if the listing cannot be opened. The
// listing's own descriptor links into /proc/ and is left out by that prefix.
int open_descriptors() {
  DIR *dir = opendir("/proc/self/fd");
  if (dir == nullptr) {
    return -1;
  }
  int count = 0;
  while (dirent *entry = readdir(dir)) {
    if (entry->d_name[0] == '.') {
      continue;
    }
    std::string link = std::string("/proc/self/fd/") + entry->d_name;
    char target[4096];
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    // Sockets, pipes and event descriptors ("socket:[...]") belong to the
    // bus client's own thread, which opens and closes them when it likes.
    if (n > 0 && target[0] == '/' && std::strncmp(target, "/proc/", 6) != 0) {
      ++count;
    }
  }
  closedir(dir);
  return count;
}

}  // namespace fault_calls

namespace http_auth {

// On false, errno tells the cases apart: 0 means there is no such group, while the failing mode
// sets the error given by the test.
bool lookup_group_id(const char *name, gid_t *gid) noexcept {
  const auto &s = fault_calls::current();
  if (s.group == fault_calls::group_mode::failing) {
    errno = s.group_error;
    return false;
  }
  if (s.group == fault_calls::group_mode::missing || std::strcmp(name, "shadow") != 0) {
    errno = 0;
    return false;
  }
  *gid = fault_calls::shadow_gid();
  return true;
}

}  // namespace http_auth

using fault_calls::call;

extern "C" {

// The linker's --wrap option sends calls of open to __wrap_open and resolves __real_open to the
// original. C linkage keeps these names unmangled, so they match.
int __real_open(const char *path, int flags, ...);
int __real_flock(int fd, int operation);
FILE *__real_fdopen(int fd, const char *mode);
int __real_fsync(int fd);
int __real_fclose(FILE *stream);
int __real_chown(const char *path, uid_t owner, gid_t group);
int __real_rename(const char *from, const char *to);

int __wrap_open(const char *path, int flags, ...) {
  unsigned int mode = 0;
  // A mode argument may be read only if the caller passed one. O_TMPFILE includes the O_DIRECTORY
  // bit, so all its bits are compared; otherwise opening a plain directory would match.
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, unsigned int);
    va_end(args);
  }
  if (fault_calls::should_fail(call::open)) {
    return -1;
  }
  return __real_open(path, flags, mode);
}

#ifdef FAULT_CALLS_WRAP_OPEN64
// 32-bit targets with a 64-bit off_t: the library's open is open64.
int __real_open64(const char *path, int flags, ...);

// Shares the count of call::open, so a test arms both variants alike.
int __wrap_open64(const char *path, int flags, ...) {
  unsigned int mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, unsigned int);
    va_end(args);
  }
  if (fault_calls::should_fail(call::open)) {
    return -1;
  }
  return __real_open64(path, flags, mode);
}
#endif

int __wrap_flock(int fd, int operation) {
  auto &s = fault_calls::current();
  if ((operation & LOCK_EX) != 0) {
    ++s.exclusive_locks;
    if (s.lock_hook) {
      // The hook is taken out before it runs, so it fires once and may itself take an exclusive
      // lock without calling itself again. It runs before the lock is requested.
      auto hook = std::move(s.lock_hook);
      s.lock_hook = nullptr;
      hook();
    }
  }
  if (fault_calls::should_fail(call::flock)) {
    return -1;
  }
  return __real_flock(fd, operation);
}

FILE *__wrap_fdopen(int fd, const char *mode) {
  if (fault_calls::should_fail(call::fdopen)) {
    return nullptr;
  }
  // Read and write faults are chosen per stream, not per transfer: arming call::read with nth 2
  // makes the second stream opened for reading fail on its reads.
  call direction = mode[0] == 'r' ? call::read : call::write;
  if (fault_calls::should_fail(direction)) {
    return fault_calls::failing_stream(fd, mode, fault_calls::current().error);
  }
  return __real_fdopen(fd, mode);
}

int __wrap_fsync(int fd) {
  if (fault_calls::should_fail(call::fsync)) {
    return -1;
  }
  return __real_fsync(fd);
}

int __wrap_fclose(FILE *stream) {
  if (fault_calls::should_fail(call::fclose)) {
    // The stream is gone all the same, as with a real failing close.
    int error = errno;
    (void)__real_fclose(stream);
    // The real close may change errno, so the injected error is put back.
    errno = error;
    return EOF;
  }
  return __real_fclose(stream);
}

int __wrap_chown(const char *path, uid_t owner, gid_t group) {
  if (fault_calls::should_fail(call::chown)) {
    return -1;
  }
  // Records the owner as requested, before the substitution below; a call made to fail is not
  // recorded.
  fault_calls::current().chowns.push_back({path, owner, group});
  // Only a privileged process may give a file to root. For others, -1 leaves the owner as it is
  // while the group is still set.
  if (owner == 0 && geteuid() != 0) {
    return __real_chown(path, static_cast<uid_t>(-1), group);
  }
  return __real_chown(path, owner, group);
}

int __wrap_rename(const char *from, const char *to) {
  // Failing before the real call leaves both paths untouched.
  if (fault_calls::should_fail(call::rename)) {
    return -1;
  }
  return __real_rename(from, to);
}

}  // extern "C"
