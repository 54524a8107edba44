#include <fcntl.h>
#include <sys/file.h>

#include "core/internal.h"

namespace http_auth {

int retry_open(const char *path, int flags, mode_t mode) noexcept {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

FILE *retry_fopen(const char *path, const char *mode) noexcept {
  FILE *stream;
  do {
    stream = std::fopen(path, mode);
  } while (stream == nullptr && errno == EINTR);
  return stream;
}

int retry_flock(int fd, int operation) noexcept {
  int result;
  do {
    result = ::flock(fd, operation);
  } while (result < 0 && errno == EINTR);
  return result;
}

int retry_fclose(FILE *stream) noexcept {
  // Never retried: fclose releases the stream even when it reports EINTR,
  // and a second call would touch freed memory.
  return std::fclose(stream);
}

}  // namespace http_auth
