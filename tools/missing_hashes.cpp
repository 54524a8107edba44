#include "missing_hashes.h"

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace missing_hashes {

namespace {

struct algorithm {
  const char *name;
  const char *file_suffix;
};
constexpr algorithm extra_algorithms[] = {{"SHA-256", ".sha256"}, {"SHA-512-256", ".sha512-256"}};

// The library reads the keys from the first ten lines only.
constexpr int config_max_lines = 10;

using user_key = std::pair<std::string, std::string>;  // user field, realm

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The value of the first DIGEST_ALGORITHMS line, as the library reads it:
// the key first on its line, in any letter case.
std::string offered_list(const char *config_file) {
  FILE *stream = std::fopen(config_file, "re");
  if (stream == nullptr) {
    return "";
  }
  static constexpr char key[] = "DIGEST_ALGORITHMS";
  std::string value;
  char line[128];
  for (int lines = 0; lines < config_max_lines && std::fgets(line, sizeof line, stream) != nullptr; ++lines) {
    const char *p = line;
    while (is_blank(*p)) {
      ++p;
    }
    if (strncasecmp(p, key, sizeof key - 1) != 0) {
      continue;
    }
    p += sizeof key - 1;
    while (is_blank(*p)) {
      ++p;
    }
    if (*p != '=') {
      continue;
    }
    ++p;
    value.assign(p, std::strcspn(p, "\r\n"));
    break;
  }
  std::fclose(stream);
  return value;
}

// Whether the list names the algorithm as a whole word (commas, blanks and
// quotes separate the names).
bool names(const std::string &list, const char *name) {
  size_t at = 0;
  while (at < list.size()) {
    size_t end = list.find_first_of(", \t\"'", at);
    if (end == std::string::npos) {
      end = list.size();
    }
    if (end - at == std::strlen(name) && strncasecmp(list.c_str() + at, name, end - at) == 0) {
      return true;
    }
    at = end + 1;
  }
  return false;
}

// The user and realm fields of each "user:realm:hash" line, in file order;
// false when the file cannot be opened (errno tells why).
bool read_users(const std::string &path, std::vector<user_key> *users) {
  FILE *stream = std::fopen(path.c_str(), "re");
  if (stream == nullptr) {
    return false;
  }
  char line[512];
  while (std::fgets(line, sizeof line, stream) != nullptr) {
    const char *first = std::strchr(line, ':');
    const char *second = first != nullptr ? std::strchr(first + 1, ':') : nullptr;
    if (second == nullptr || first == line) {
      continue;
    }
    users->emplace_back(std::string(line, static_cast<size_t>(first - line)),
                        std::string(first + 1, static_cast<size_t>(second - first - 1)));
  }
  std::fclose(stream);
  return true;
}

// Web-service names are kept in base64; a field that does not decode is
// shown as it stands.
std::string shown_name(const user_key &user) {
  if (user.second.find("_WS_") == std::string::npos) {
    return user.first;
  }
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string decoded;
  unsigned int bits = 0;
  int count = 0;
  for (char c : user.first) {
    if (c == '=') {
      break;
    }
    const char *at = std::strchr(alphabet, c);
    if (at == nullptr || c == '\0') {
      return user.first;
    }
    bits = (bits << 6) | static_cast<unsigned int>(at - alphabet);
    count += 6;
    if (count >= 8) {
      count -= 8;
      decoded += static_cast<char>((bits >> count) & 0xff);
    }
  }
  return decoded;
}

}  // namespace

int list(const char *program, const char *config_file, const char *digest_file) {
  std::vector<user_key> users;
  if (!read_users(digest_file, &users)) {
    if (errno == ENOENT) {
      return 0;  // no Digest user yet: nobody lacks anything
    }
    std::fprintf(stderr, "%s: Failed to read %s: %s\n", program, digest_file, std::strerror(errno));
    return 4;
  }
  const std::string offered = offered_list(config_file);
  for (const algorithm &extra : extra_algorithms) {
    if (!names(offered, extra.name)) {
      continue;
    }
    std::vector<user_key> hashed;
    // A missing file is an empty one, as the library takes it.
    (void)read_users(std::string(digest_file) + extra.file_suffix, &hashed);
    const std::set<user_key> have(hashed.begin(), hashed.end());
    for (const user_key &user : users) {
      if (have.count(user) == 0) {
        std::printf("%s %s %s\n", extra.name, user.second.find("_WS_") == std::string::npos ? "device" : "webservice",
                    shown_name(user).c_str());
      }
    }
  }
  return 0;
}

}  // namespace missing_hashes
