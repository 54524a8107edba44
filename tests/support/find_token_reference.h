// The token search written the plain way: one strcasestr per candidate and
// a fresh count of the quotes before each one. Its cost grows with the
// square of the text; the library's search must give the same answers.
// Header-only, so that the fuzz targets can use it without the test support.
#pragma once

#include <cstring>

namespace reference {

inline bool is_token_char(unsigned char c) {
  return c != '\0' && c < 128 &&
         std::strchr(
             "!#$%&*+-.^_`|~0123456789"
             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz",
             c) != nullptr;
}

inline const char *find_token(const char *text, const char *token) {
  if (text == nullptr || token == nullptr || *text == '\0' || *token == '\0') {
    return nullptr;
  }
  size_t length = std::strlen(token);
  const char *start = text;
  for (;;) {
    const char *at = strcasestr(start, token);
    if (at == nullptr) {
      return nullptr;
    }
    auto after = static_cast<unsigned char>(at[length]);
    bool accepted = false;
    if (at == text) {
      accepted = !is_token_char(after);
    } else {
      size_t quotes = 0;
      for (const char *p = text; p < at; ++p) {
        quotes += *p == '"';
      }
      accepted = !is_token_char(static_cast<unsigned char>(at[-1])) && !is_token_char(after) && quotes % 2 == 0;
    }
    if (accepted) {
      return at;
    }
    start = at + 1;
  }
}

// A field name: an accepted word followed by a colon; otherwise a new
// search one byte after the word.
inline const char *find_header_field(const char *text, const char *name) {
  const char *from = text;
  for (;;) {
    const char *at = find_token(from, name);
    if (at == nullptr || at[std::strlen(name)] == ':') {
      return at;
    }
    from = at + 1;
  }
}

}  // namespace reference
