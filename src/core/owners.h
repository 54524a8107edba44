// Scope-bound owners of descriptors, streams and heap memory. Destructors
// keep errno as it was, so an early return never changes what a failing
// call reported.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/internal.h"

namespace http_auth {

class unique_fd {
 public:
  unique_fd() noexcept = default;
  explicit unique_fd(int fd) noexcept : fd_(fd) {}
  ~unique_fd() { reset(); }
  unique_fd(unique_fd &&other) noexcept : fd_(other.release()) {}
  unique_fd &operator=(unique_fd &&other) noexcept {
    if (this != &other) {
      reset(other.release());
    }
    return *this;
  }
  unique_fd(const unique_fd &) = delete;
  unique_fd &operator=(const unique_fd &) = delete;

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) {
      errno_scope kept;
      ::close(fd_);
    }
    fd_ = fd;
  }
  // Explicit close whose result matters to the caller.
  int close() noexcept { return ::close(release()); }

 private:
  int fd_ = -1;
};

// A stream closed exactly once, by retry_fclose.
class unique_file {
 public:
  unique_file() noexcept = default;
  explicit unique_file(FILE *stream) noexcept : stream_(stream) {}
  ~unique_file() {
    if (stream_ != nullptr) {
      errno_scope kept;
      retry_fclose(stream_);
    }
  }
  unique_file(const unique_file &) = delete;
  unique_file &operator=(const unique_file &) = delete;

  FILE *get() const noexcept { return stream_; }
  explicit operator bool() const noexcept { return stream_ != nullptr; }
  FILE *release() noexcept {
    FILE *stream = stream_;
    stream_ = nullptr;
    return stream;
  }
  // Explicit close whose failure the caller logs.
  int close() noexcept { return retry_fclose(release()); }

 private:
  FILE *stream_ = nullptr;
};

struct free_deleter {
  void operator()(void *p) const noexcept {
    errno_scope kept;
    std::free(p);
  }
};
template <typename T>
using unique_malloc = std::unique_ptr<T, free_deleter>;

}  // namespace http_auth
