/*
 * Creates a password file exclusively, then sets its owner, group and mode through the open
 * descriptor. A failure that ends setup unlinks the path first, because a later call would accept
 * a leftover as already existing.
 */
#include "new_password_file.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "http_auth_paths.h"

namespace new_password_file {

namespace {

constexpr mode_t file_mode = 0640;

int fail(const char *program, const char *what, const char *path, int error) {
  std::fprintf(stderr, "%s: %s %s: %s\n", program, what, path, std::strerror(error));
  return 4;
}

}  // namespace

int ensure(const char *program, const char *path) {
  // Root's umask must not decide who reads the file, so the mode is set
  // after the creation; until then only root can open it.
  int fd;
  // O_EXCL joins the existence test to the creation, so of two concurrent runs one creates the
  // file and the other gets EEXIST, which counts as success.
  do {
    fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return errno == EEXIST ? 0 : fail(program, "Failed to create", path, errno);
  }
  const group *entry = getgrnam(http_auth::paths::password_group);
  if (entry == nullptr) {
    int error = errno != 0 ? errno : ENOENT;
    (void)unlink(path);
    close(fd);
    std::fprintf(stderr, "%s: the group %s of the password files does not exist: %s\n", program,
                 http_auth::paths::password_group, std::strerror(error));
    return 4;
  }
  const bool owned = fchown(fd, 0, entry->gr_gid) == 0;
  // Saved at once, since unlink and close may overwrite errno.
  const int chown_error = errno;
  if (!owned && getuid() == 0) {
    (void)unlink(path);
    close(fd);
    return fail(program, "Failed to chown", path, chown_error);
  }
  // Follows fchown, so group read is not granted before the ownership change has been tried.
  if (fchmod(fd, file_mode) != 0) {
    int error = errno;
    (void)unlink(path);
    close(fd);
    return fail(program, "Failed to chmod", path, error);
  }
  close(fd);
  return 0;
}

}  // namespace new_password_file
