// The Basic password file ("name:hash" lines) is replaced, never edited in
// place: the new text goes to a file beside it, which gets the old file's
// owner and mode, reaches the disk, and is renamed over it, all under the
// exclusive lock that the library's loader takes too. A serving process
// therefore reads the complete old file or the complete new one.
#include "basic_users.h"

#include <crypt.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "http_auth.h"

namespace basic_users {

namespace {

constexpr size_t name_max_length = 64;
constexpr size_t password_max_length = 64;
// More than any Basic file of a device holds; a larger one is not ours.
constexpr off_t file_max_size = 16 * 1024 * 1024;
constexpr mode_t new_file_mode = 0640;

enum result { done = 0, refused = 1, file_failed = 4 };

// Closes a descriptor when the scope ends.
class fd_owner {
 public:
  explicit fd_owner(int fd = -1) : fd_(fd) {}
  ~fd_owner() { reset(); }
  fd_owner(const fd_owner &) = delete;
  fd_owner &operator=(const fd_owner &) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      close(fd_);
    }
    fd_ = fd;
  }

 private:
  int fd_;
};

const char *program_name = "";

int fail(const char *what, const std::string &path) {
  std::fprintf(stderr, "%s: %s %s: %s\n", program_name, what, path.c_str(), std::strerror(errno));
  return file_failed;
}

int refuse(int status) {
  std::fprintf(stderr, "%s: %s\n", program_name, http_auth_translated_error(status));
  return refused;
}

// The name is the text before the first ':' of a line, as the loader reads
// it; a line end or other control character would split or hide the line.
bool name_allowed(const char *user) {
  size_t length = strnlen(user, name_max_length + 1);
  if (length < 1 || length > name_max_length) {
    return false;
  }
  for (size_t i = 0; i < length; ++i) {
    auto c = static_cast<unsigned char>(user[i]);
    if (c == ':' || c < 0x20 || c == 0x7f) {
      return false;
    }
  }
  return user[0] != '#';
}

bool password_allowed(const char *password) {
  size_t length = strnlen(password, password_max_length + 1);
  return length >= 1 && length <= password_max_length;
}

// A fresh hash of password with libxcrypt's recommended method (yescrypt on
// Debian 12) or bcrypt; empty when libxcrypt refuses.
std::string make_hash(const char *password, hash_method method) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  const char *prefix = method == hash_method::bcrypt ? "$2b$" : nullptr;
  if (crypt_gensalt_rn(prefix, 0, nullptr, 0, setting, sizeof setting) == nullptr) {
    return "";
  }
  crypt_data data{};
  const char *hash = crypt_rn(password, setting, &data, sizeof data);
  std::string result = hash != nullptr && hash[0] != '*' ? hash : "";
  explicit_bzero(&data, sizeof data);
  return result;
}

std::string folder_of(const std::string &path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Opens the file (creating it when missing) and takes the exclusive lock on
// the file that the path names once the lock is granted: another writer may
// rename its new file over the path while we wait.
bool lock_current(const std::string &path, fd_owner &held) {
  for (;;) {
    held.reset(open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, new_file_mode));
    if (held.get() < 0) {
      return false;
    }
    int locked;
    do {
      locked = flock(held.get(), LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
      return false;
    }
    struct stat mine {};
    struct stat named {};
    if (fstat(held.get(), &mine) != 0) {
      return false;
    }
    if (stat(path.c_str(), &named) == 0 && named.st_dev == mine.st_dev && named.st_ino == mine.st_ino) {
      return true;
    }
  }
}

bool read_all(int fd, std::string &text) {
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    return false;
  }
  if (st.st_size > file_max_size) {
    errno = EFBIG;
    return false;
  }
  char buffer[8192];
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return false;
    }
    if (got == 0) {
      return true;
    }
    text.append(buffer, static_cast<size_t>(got));
    if (text.size() > static_cast<size_t>(file_max_size)) {
      errno = EFBIG;
      return false;
    }
  }
}

bool write_all(int fd, const std::string &text) {
  size_t done_bytes = 0;
  while (done_bytes < text.size()) {
    ssize_t put = write(fd, text.data() + done_bytes, text.size() - done_bytes);
    if (put < 0 && errno == EINTR) {
      continue;
    }
    if (put <= 0) {
      return false;
    }
    done_bytes += static_cast<size_t>(put);
  }
  return true;
}

// The lines of the file, each with its line end; a last line without one
// gets it, so that an appended line starts a line of its own.
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start) + "\n");
      break;
    }
    lines.push_back(text.substr(start, end - start + 1));
    start = end + 1;
  }
  return lines;
}

bool is_line_of(const std::string &line, const char *user) {
  size_t length = std::strlen(user);
  return line.size() > length && line.compare(0, length, user) == 0 && line[length] == ':';
}

// Writes text beside path with the locked file's owner and mode, syncs it,
// renames it over path and syncs the folder, so that the new file is there
// after a power cut.
int replace(const std::string &path, const std::string &temporary, int locked_fd, const std::string &text) {
  struct stat old {};
  if (fstat(locked_fd, &old) != 0) {
    return fail("Failed to read", path);
  }
  fd_owner out(open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (out.get() < 0) {
    return fail("Failed to open", temporary);
  }
  if (!write_all(out.get(), text)) {
    return fail("Failed to write", temporary);
  }
  if (fchown(out.get(), old.st_uid, old.st_gid) != 0) {
    return fail("Failed to chown", temporary);
  }
  if (fchmod(out.get(), old.st_mode & 07777) != 0) {
    return fail("Failed to chmod", temporary);
  }
  if (fsync(out.get()) != 0) {
    return fail("Failed to sync", temporary);
  }
  // Synced above: a close that fails then loses nothing.
  out.reset();
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    return fail("Failed to rename", temporary);
  }
  const std::string folder = folder_of(path);
  fd_owner dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0 || fsync(dir.get()) != 0) {
    return fail("Failed to sync", folder);
  }
  return done;
}

}  // namespace

int change(const char *program, const char *path_text, const char *temporary_path, const char *user,
           const char *password, int action, hash_method method) {
  program_name = program;
  if (!name_allowed(user)) {
    return refuse(HTTP_AUTH_BAD_USER_NAME);
  }
  std::string hash;
  if (action != PASSWD_REMOVE) {
    if (!password_allowed(password)) {
      return refuse(HTTP_AUTH_BAD_PASSWORD);
    }
    hash = make_hash(password, method);
    if (hash.empty()) {
      std::fprintf(stderr, "%s: libxcrypt made no hash: %s\n", program, std::strerror(errno));
      return file_failed;
    }
  }

  const std::string path = path_text;
  fd_owner held;
  if (!lock_current(path, held)) {
    return fail("Failed to lock", path);
  }
  std::string text;
  if (!read_all(held.get(), text)) {
    return fail("Failed to read", path);
  }

  std::vector<std::string> lines = lines_of(text);
  std::string replaced;
  bool found = false;
  for (const std::string &line : lines) {
    if (!is_line_of(line, user)) {
      replaced += line;
      continue;
    }
    if (action == PASSWD_ADD) {
      return refuse(HTTP_AUTH_DUPLICATE);
    }
    // The loader takes the first line of a name; later ones go, so that
    // none of them can come back into force.
    if (action == PASSWD_MODIFY && !found) {
      replaced += std::string(user) + ":" + hash + "\n";
    }
    found = true;
  }
  if (action != PASSWD_REMOVE && !found) {
    replaced += std::string(user) + ":" + hash + "\n";
  }
  explicit_bzero(hash.data(), hash.size());
  int status = replace(path, temporary_path, held.get(), replaced);
  (void)flock(held.get(), LOCK_UN);
  return status;
}

}  // namespace basic_users
