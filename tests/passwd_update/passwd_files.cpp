/*
 * Builds the lines a password file should hold and reads the file back, so that a test can compare
 * the two exactly. Paths go through the sandbox root, and a file that cannot be opened reads as
 * empty, the same as an empty one. The form check splits its text with the same line splitter the
 * tests use, which keeps line ends.
 */
#include "passwd_update/passwd_files.h"

#include <fcntl.h>
#include <unistd.h>
#include <cctype>

#include <cstring>

#include "support/sandbox.h"

namespace passwd_files {

const char *realm_of(int realm_type) { return realm_type == 1 ? ws_realm : device_realm; }

std::string line(const std::string &user, int realm_type, const std::string &password) {
  std::string realm = realm_of(realm_type);
  std::string stored = realm_type == 1 ? base64(user) : user;
  // The hash takes the plain name even where the stored one is base64: "bob" in the web-service
  // realm is stored as "Ym9i" but hashed as "bob".
  return stored + ":" + realm + ":" + md5_hex(user + ":" + realm + ":" + password) + "\n";
}

// Plain system calls, never a stream: the read must see one state of the
// file, and the test code must not depend on what the library's streams do.
std::string read(const char *system_path) {
  std::string path = test_support::Sandbox::path(system_path);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return {};
  }
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

void write(const char *system_path, const std::string &contents) {
  std::string path = test_support::Sandbox::path(system_path);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (fd < 0) {
    return;
  }
  ssize_t written = ::write(fd, contents.data(), contents.size());
  (void)written;
  ::close(fd);
}

bool exists(const char *system_path) { return ::access(test_support::Sandbox::path(system_path).c_str(), F_OK) == 0; }

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      // A tail without a line end is kept as it is, so "a\nb" gives "a\n" and "b", and well_formed
      // can refuse it.
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start + 1));
    start = end + 1;
  }
  return lines;
}

bool well_formed(const std::string &text) {
  for (const std::string &l : lines_of(text)) {
    size_t first = l.find(':');
    size_t second = first == std::string::npos ? first : l.find(':', first + 1);
    if (second == std::string::npos || first == 0 || second == first + 1) {
      return false;
    }
    std::string ha1 = l.substr(second + 1);
    // 32 digits and the line end; a further field makes this longer and fails.
    if (ha1.size() != 33 || ha1.back() != '\n') {
      return false;
    }
    for (size_t i = 0; i < 32; ++i) {
      // strchr also finds the terminating null, so a zero byte needs its own test.
      if (std::strchr("0123456789abcdef", ha1[i]) == nullptr || ha1[i] == '\0') {
        return false;
      }
    }
  }
  // Empty text has no lines and passes, so callers must test for it themselves.
  return true;
}

std::string case_name(const char *label) {
  std::string name;
  for (const char *p = label; *p != '\0'; ++p) {
    if (std::isalnum(static_cast<unsigned char>(*p))) {
      name += *p;
    } else if (!name.empty() && name.back() != '_') {
      // "read (its" becomes "read_its"; a leading run adds nothing.
      name += '_';
    }
  }
  while (!name.empty() && name.back() == '_') {
    name.pop_back();
  }
  return name;
}

}  // namespace passwd_files
