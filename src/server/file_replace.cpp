// The safe replacement of a password file: the new content goes to a file
// beside it, which is synced, given to root and the password group, renamed
// over the old one, and the folder synced, so that a reader or a power cut
// finds the whole old file or the whole new one. Every password file is
// replaced this way, under the Digest file's lock that its writer holds.
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "core/owners.h"
#include "http_auth_paths.h"
#include "server/internal.h"

namespace http_auth {

void log_failure(int error, const char *format, ...) noexcept {
  va_list args;
  va_start(args, format);
  errno = error;
  vsyslog(LOG_ERR, format, args);
  va_end(args);
  errno = error;
}

bool sync_password_directory() noexcept {
  unique_fd dir(retry_open(paths::digest_passwd_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (!dir || fsync(dir.get()) != 0) {
    log_failure(errno, "Failed to sync %s. %m", paths::digest_passwd_dir);
    return false;
  }
  return true;
}

bool is_symbolic_link(const char *path) noexcept {
  errno_scope kept;
  struct stat info {};
  return lstat(path, &info) == 0 && S_ISLNK(info.st_mode);
}

bool refuse_symbolic_link(const char *path) noexcept {
  if (!is_symbolic_link(path)) {
    return false;
  }
  log_failure(ELOOP, "Not changing %s: it is a symbolic link; change the file it names", path);
  return true;
}

bool replace_password_file(const char *temp, const char *path, password_line_writer write_lines,
                           const void *lines) noexcept {
  // The rename would put a file of ours in place of the link and leave the
  // file it names as it was.
  if (refuse_symbolic_link(path)) {
    return false;
  }
  errno = 0;
  // A link in the temporary file's place would have its target truncated,
  // written and given to root and the password group.
  unique_fd fd(retry_open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, password_file_mode));
  if (!fd) {
    log_failure(errno, "Failed to open %s. %m", temp);
    return false;
  }
  const int data_fd = fd.get();
  unique_file stream(fdopen(data_fd, "w"));
  if (!stream) {
    log_failure(errno, "Failed to open %s as stream. %m", temp);
    return false;
  }
  fd.release();
  write_lines(stream.get(), lines);
  // A failed write can leave nothing to flush and a clean close: the error
  // mark of the stream is the only trace of the lost lines.
  if (std::ferror(stream.get()) != 0 || std::fflush(stream.get()) != 0) {
    log_failure(errno, "Failed to write %s. %m", temp);
    return false;
  }
  if (fsync(data_fd) != 0) {
    log_failure(errno, "Failed to sync %s. %m", temp);
    return false;
  }
  if (stream.close() != 0) {
    log_failure(errno, "Failed call to fclose(). %m");
    return false;
  }
  gid_t group = 0;
  if (!lookup_group_id(paths::password_group, &group)) {
    int error = errno;
    log_failure(error, "Failed getgrnam for %s: (%d) %s", paths::password_group, error, std::strerror(error));
    return false;
  }
  if (chown(temp, 0, group) != 0) {
    int error = errno;
    log_failure(error, "Failed to chown %s: (%d) %s", temp, error, std::strerror(error));
    return false;
  }
  if (rename(temp, path) != 0) {
    int error = errno;
    log_failure(error, "Failed to rename %s to %s: (%d) %s", temp, path, error, std::strerror(error));
    return false;
  }
  // Until the folder is on disk, the old entry may come back after a power
  // cut.
  return sync_password_directory();
}

}  // namespace http_auth
