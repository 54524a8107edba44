// A private file tree for one test process. The test build prefixes every
// library path with a relative HTTP_AUTH_ROOT, so a process that works in a
// fresh temporary folder of its own never meets another test's files (ctest
// -j) nor the machine's /etc and /run.
#pragma once

#include <string>

namespace test_support {

class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox &) = delete;
  Sandbox &operator=(const Sandbox &) = delete;

  // True when the build's root allows a private tree (a relative root).
  static bool available();
  // The folder the process works in (absolute).
  const std::string &dir() const { return dir_; }
  // A path as the library opens it, e.g. path("/etc/conf.d/http_auth").
  static std::string path(const std::string &system_path);
  void write(const std::string &system_path, const std::string &contents) const;
  std::string read(const std::string &system_path) const;
  bool exists(const std::string &system_path) const;
  void remove(const std::string &system_path) const;

 private:
  std::string dir_;
  std::string previous_cwd_;
};

}  // namespace test_support

// Skips the test when the build opens the real system paths.
#define REQUIRE_SANDBOX() \
  do { \
    if (!test_support::Sandbox::available()) \
      GTEST_SKIP() << "this build opens the real system paths (HTTP_AUTH_ROOT is not " \
                      "relative); file tests run only in a sandbox build"; \
  } while (0)
