// The header texts of the library, "Name: value" lines separated by CR LF,
// taken apart into names and values for a host's header table. Nothing here
// knows httpd, so that it is tested on its own.
#pragma once

#include <string_view>

namespace http_auth_host {

struct header_line {
  std::string_view name;
  std::string_view value;
};

// Calls take(line) for each non-empty line of text in order. A line without
// a colon has an empty name and the whole line as its value; blanks after
// the colon are not part of the value.
template <typename Take>
void for_each_header_line(std::string_view text, Take take) {
  while (!text.empty()) {
    size_t end = text.find("\r\n");
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 2);
    if (line.empty()) {
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      take(header_line{std::string_view(), line});
      continue;
    }
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
    }
    take(header_line{line.substr(0, colon), value});
  }
}

}  // namespace http_auth_host
