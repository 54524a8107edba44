// Captures what the library sends to syslog in this process: syslog is
// opened with LOG_PERROR and standard error goes to a file while the capture
// lives. The messages are the real ones, %m expanded.
#pragma once

#include <string>
#include <vector>

namespace test_support {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  // Every message so far, one per element, without the line end.
  std::vector<std::string> lines() const;
  // True when some message equals text exactly.
  bool has(const std::string &text) const;
  // True when some message starts with prefix.
  bool has_prefix(const std::string &prefix) const;
  void clear();

 private:
  int saved_stderr_ = -1;
  int file_ = -1;
};

}  // namespace test_support
