#include "answer.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string_view>

namespace http_auth_request {

namespace {

#define FIELDS_END "Content-Length: 0\r\nConnection: close\r\n\r\n"

// Appends whole pieces or marks the answer as not fitting.
struct answer_text {
  char *out;
  size_t capacity;
  size_t length = 0;
  bool fits = true;

  void add(std::string_view piece) {
    if (!fits || piece.size() >= capacity - length) {
      fits = false;
      return;
    }
    std::memcpy(out + length, piece.data(), piece.size());
    length += piece.size();
    out[length] = '\0';
  }
};

bool printable(std::string_view text) {
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7f) {
      return false;
    }
  }
  return true;
}

// The value of a "Name: value" line when its name is name.
bool value_of(std::string_view line, std::string_view name, std::string_view *value) {
  if (line.size() <= name.size() || line[name.size()] != ':' ||
      strncasecmp(line.data(), name.data(), name.size()) != 0) {
    return false;
  }
  line.remove_prefix(name.size() + 1);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    line.remove_prefix(1);
  }
  *value = line;
  return true;
}

// The decision's lines, each ended by CR LF; WWW-Authenticate lines renamed
// to the numbered fields. false when there are more challenges than fields
// or a line holds a control character.
bool add_lines(answer_text &answer, const char *headers) {
  unsigned int challenges = 0;
  std::string_view rest(headers);
  while (!rest.empty()) {
    size_t end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    if (line.empty()) {
      continue;
    }
    if (!printable(line)) {
      return false;
    }
    std::string_view challenge;
    if (value_of(line, "WWW-Authenticate", &challenge)) {
      if (++challenges > max_challenges) {
        return false;
      }
      char name[40];
      std::snprintf(name, sizeof name, "X-Http-Auth-Challenge-%u: ", challenges);
      answer.add(name);
      answer.add(challenge);
    } else {
      answer.add(line);
    }
    answer.add("\r\n");
  }
  return true;
}

}  // namespace

const char internal_error_answer[] = "HTTP/1.1 500 Internal Server Error\r\n" FIELDS_END;
const char bad_request_answer[] = "HTTP/1.1 400 Bad Request\r\n" FIELDS_END;
const char not_found_answer[] = "HTTP/1.1 404 Not Found\r\n" FIELDS_END;

size_t write_answer(int http_status, const char *user, const char *headers, char *out, size_t capacity) noexcept {
  if (capacity == 0 || headers == nullptr) {
    return 0;
  }
  answer_text answer{out, capacity};
  out[0] = '\0';
  switch (http_status) {
    case 200:
      answer.add("HTTP/1.1 200 OK\r\n");
      // Names come from the password files, which hold no line ends; one
      // that did is left out rather than let it end the field.
      if (user != nullptr && *user != '\0' && printable(user)) {
        answer.add("X-Http-Auth-User: ");
        answer.add(user);
        answer.add("\r\n");
      }
      break;
    case 401:
      answer.add("HTTP/1.1 401 Unauthorized\r\n");
      break;
    case 400:
      answer.add("HTTP/1.1 403 Forbidden\r\nX-Http-Auth-Status: 400\r\n");
      break;
    case 500:
      answer.add("HTTP/1.1 403 Forbidden\r\nX-Http-Auth-Status: 500\r\n");
      break;
    case 503:
      answer.add("HTTP/1.1 403 Forbidden\r\nX-Http-Auth-Status: 503\r\n");
      break;
    default:
      return 0;
  }
  if (!add_lines(answer, headers)) {
    return 0;
  }
  answer.add(FIELDS_END);
  return answer.fits ? answer.length : 0;
}

}  // namespace http_auth_request
