/*
 * Redirects standard error into a temporary file and reads the messages back from it. The
 * constructor keeps a duplicate of the old descriptor, which the destructor puts back. Each query
 * flushes stderr and reads the whole file again, so it sees messages written since the last one.
 */
#include "support/log_capture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace test_support {

LogCapture::LogCapture() {
  char templ[] = "/tmp/http_auth_log.XXXXXX";
  file_ = mkstemp(templ);
  if (file_ < 0) {
    ADD_FAILURE() << "mkstemp failed";
    return;
  }
  // The open descriptor keeps the file alive without its name, so nothing stays in /tmp even if
  // the process dies.
  unlink(templ);
  fflush(stderr);
  saved_stderr_ = dup(STDERR_FILENO);
  dup2(file_, STDERR_FILENO);
  openlog("http_auth_test", LOG_PERROR, LOG_USER);
}

LogCapture::~LogCapture() {
  closelog();
  fflush(stderr);
  if (saved_stderr_ >= 0) {
    dup2(saved_stderr_, STDERR_FILENO);
    close(saved_stderr_);
  }
  if (file_ >= 0) {
    close(file_);
  }
}

std::vector<std::string> LogCapture::lines() const {
  fflush(stderr);
  std::vector<std::string> result;
  std::string text;
  char buffer[4096];
  ssize_t n;
  off_t offset = 0;
  // Standard error shares this file's offset through dup2; pread leaves it alone, so reading does
  // not change where the next message lands.
  while ((n = pread(file_, buffer, sizeof buffer, offset)) > 0) {
    text.append(buffer, static_cast<size_t>(n));
    offset += n;
  }
  // glibc writes "ident: message" to stderr for LOG_PERROR; keep the message.
  const std::string prefix = "http_auth_test: ";
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    std::string line = text.substr(start, end - start);
    if (line.rfind(prefix, 0) == 0) {
      line.erase(0, prefix.size());
    }
    result.push_back(line);
    start = end + 1;
  }
  return result;
}

bool LogCapture::has(const std::string &text) const {
  for (const auto &line : lines()) {
    if (line == text) {
      return true;
    }
  }
  return false;
}

bool LogCapture::has_prefix(const std::string &prefix) const {
  for (const auto &line : lines()) {
    if (line.rfind(prefix, 0) == 0) {
      return true;
    }
  }
  return false;
}

void LogCapture::clear() {
  if (ftruncate(file_, 0) != 0) {
    ADD_FAILURE() << "ftruncate failed";
  }
  // Truncating does not move the shared offset; without the seek the next message would follow a
  // hole of zero bytes.
  lseek(file_, 0, SEEK_SET);
}

}  // namespace test_support
