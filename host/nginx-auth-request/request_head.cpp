#include "request_head.h"

#include <strings.h>

#include <cstring>
#include <string_view>

namespace http_auth_request {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// A token character of RFC 9110: field names and methods.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
    return true;
  }
  return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// Field values: visible characters, blanks and bytes beyond ASCII; no
// control character, so that nothing a value holds can end a line.
bool is_value_char(char c) {
  auto byte = static_cast<unsigned char>(c);
  return byte == '\t' || (byte >= 0x20 && byte != 0x7f);
}

struct wanted_field {
  const char *name;
  const char *request_head::*slot;
};

constexpr wanted_field wanted_fields[] = {
    {"X-Original-Method", &request_head::original_method},
    {"X-Original-URI", &request_head::original_uri},
    {"X-Real-IP", &request_head::client_address},
    {"Authorization", &request_head::authorization},
};

// "METHOD SP target SP HTTP/x.y"; the target is the path asked for.
bool read_request_line(char *line, request_head *head) {
  char *at = line;
  while (is_token_char(*at)) {
    ++at;
  }
  if (at == line || *at != ' ') {
    return false;
  }
  char *target = ++at;
  while (*at != '\0' && *at != ' ') {
    if (!is_value_char(*at) || is_blank(*at)) {
      return false;
    }
    ++at;
  }
  if (at == target || *at != ' ' || std::strncmp(at + 1, "HTTP/1.", 7) != 0) {
    return false;
  }
  *at = '\0';
  head->path = target;
  return true;
}

bool read_field(char *line, request_head *head) {
  char *colon = line;
  while (is_token_char(*colon)) {
    ++colon;
  }
  // A line that begins with a blank would continue the one before, which
  // RFC 9112 no longer allows a sender to write.
  if (colon == line || *colon != ':') {
    return false;
  }
  *colon = '\0';
  char *value = colon + 1;
  while (is_blank(*value)) {
    ++value;
  }
  char *end = value + std::strlen(value);
  for (const char *c = value; c < end; ++c) {
    if (!is_value_char(*c)) {
      return false;
    }
  }
  while (end > value && is_blank(end[-1])) {
    --end;
  }
  *end = '\0';
  for (const auto &field : wanted_fields) {
    if (strcasecmp(line, field.name) == 0) {
      // nginx sets each of them once; two would leave the choice to us.
      if (head->*field.slot != nullptr) {
        return false;
      }
      head->*field.slot = value;
    }
  }
  return true;
}

}  // namespace

head_result read_request_head(char *data, size_t length, request_head *head) noexcept {
  data[length] = '\0';
  // A NUL inside the head would cut a field short without notice.
  char *stop = nullptr;
  for (size_t i = 0; i + 3 < length; ++i) {
    if (data[i] == '\0') {
      return head_result::malformed;
    }
    if (std::memcmp(data + i, "\r\n\r\n", 4) == 0) {
      stop = data + i;
      break;
    }
  }
  if (stop == nullptr) {
    return length >= max_head_length ? head_result::too_large : head_result::incomplete;
  }
  *head = {};
  char *line = data;
  bool first = true;
  while (line <= stop) {
    char *line_end = line;
    while (line_end < stop && !(line_end[0] == '\r' && line_end[1] == '\n')) {
      ++line_end;
    }
    *line_end = '\0';
    if (std::strchr(line, '\r') != nullptr || std::strchr(line, '\n') != nullptr) {
      return head_result::malformed;
    }
    bool read = first ? read_request_line(line, head) : read_field(line, head);
    if (!read) {
      return head_result::malformed;
    }
    first = false;
    line = line_end + 2;
  }
  return head_result::complete;
}

realm_path realm_of_path(const char *path) noexcept {
  if (path == nullptr) {
    return realm_path::unknown;
  }
  const char *query = std::strchr(path, '?');
  size_t length = query != nullptr ? static_cast<size_t>(query - path) : std::strlen(path);
  const char *slash = static_cast<const char *>(memrchr(path, '/', length));
  if (slash == nullptr) {
    return realm_path::unknown;
  }
  std::string_view segment(slash + 1, length - static_cast<size_t>(slash + 1 - path));
  if (segment == "device") {
    return realm_path::device;
  }
  if (segment == "webservice") {
    return realm_path::web_service;
  }
  return realm_path::unknown;
}

}  // namespace http_auth_request
