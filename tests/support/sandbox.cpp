/*
 * Makes a temporary folder the working directory and builds the library's paths by putting
 * HTTP_AUTH_ROOT before them. With a relative root those paths resolve against the current
 * directory, so they reach the private tree only while the process stays in that folder. The
 * destructor changes back first and then deletes the tree.
 */
#include "support/sandbox.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace test_support {

bool Sandbox::available() {
  std::string root = HTTP_AUTH_ROOT;
  // An empty root would leave "/etc/conf.d" absolute, and a root starting with a slash ignores the
  // chdir.
  return !root.empty() && root[0] != '/';
}

Sandbox::Sandbox() {
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) != nullptr) {
    previous_cwd_ = cwd;
  }
  std::string templ = (fs::temp_directory_path() / "http_auth_test.XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return;
  }
  dir_ = templ;
  if (chdir(dir_.c_str()) != 0) {
    ADD_FAILURE() << "chdir to the sandbox failed";
    return;
  }
  if (available()) {
    for (const char *d : {"/etc/conf.d", "/etc/apache2", "/run/apache2"}) {
      fs::create_directories(path(d));
    }
  }
}

Sandbox::~Sandbox() {
  if (!previous_cwd_.empty() && chdir(previous_cwd_.c_str()) != 0) {
    ADD_FAILURE() << "chdir back failed";
  }
  if (!dir_.empty() && std::getenv("HTTP_AUTH_KEEP_SANDBOX") == nullptr) {
    // The overload with an error code keeps a failed removal from throwing out of the destructor,
    // which would terminate the process.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

std::string Sandbox::path(const std::string &system_path) { return std::string(HTTP_AUTH_ROOT) + system_path; }

void Sandbox::write(const std::string &system_path, const std::string &contents) const {
  std::ofstream out(path(system_path), std::ios::binary | std::ios::trunc);
  out << contents;
  if (!out) {
    ADD_FAILURE() << "cannot write " << path(system_path);
  }
}

std::string Sandbox::read(const std::string &system_path) const {
  std::ifstream in(path(system_path), std::ios::binary);
  std::ostringstream text;
  // A file that cannot be opened gives an empty string, just like an empty file.
  text << in.rdbuf();
  return text.str();
}

bool Sandbox::exists(const std::string &system_path) const { return fs::exists(path(system_path)); }

void Sandbox::remove(const std::string &system_path) const { fs::remove(path(system_path)); }

}  // namespace test_support
