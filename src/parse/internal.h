// Header parsing: the character rules of header text, token search,
// parameter readers and header field extraction. Pure functions: no state,
// no lock, no allocation.
#pragma once

#include <array>
#include <cstdint>

#include "core/internal.h"

namespace http_auth {

// The table behind is_token_char, inline: the parameter walk asks it for
// every byte of a header.
inline constexpr std::array<bool, 256> token_char_table = [] {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) {
    table[c] = true;
  }
  for (int c = 'A'; c <= 'Z'; ++c) {
    table[c] = true;
    table[c - 'A' + 'a'] = true;
  }
  // RFC 2616 also allows the apostrophe in a token; here it separates, so
  // that a value written between apostrophes reads as a word.
  for (char c : {'!', '#', '$', '%', '&', '*', '+', '-', '.', '^', '_', '`', '|', '~'}) {
    table[static_cast<unsigned char>(c)] = true;
  }
  return table;
}();

// RFC 2616 token characters, except that the apostrophe is a separator.
inline bool is_token_char(unsigned char c) noexcept { return token_char_table[c]; }

// True when p starts or continues linear white space: SP, HT, or the CR or
// LF of a folded line break (CR LF followed by SP or HT). text is the first
// byte of the text being scanned; nothing before it is read. Inline: the
// readers ask it around every value.
inline bool is_lws_at(const char *text, const char *p) noexcept {
  switch (*p) {
    case ' ':
    case '\t':
      return true;
    case '\r':
      // Only a folded line break is white space; a line end is not.
      return p[1] == '\n' && (p[2] == ' ' || p[2] == '\t');
    case '\n':
      return p > text && p[-1] == '\r' && (p[1] == ' ' || p[1] == '\t');
    default:
      return false;
  }
}
// First position at or after p where is_lws_at is false.
inline const char *skip_lws(const char *text, const char *p) noexcept {
  while (is_lws_at(text, p)) {
    ++p;
  }
  return p;
}
// The CR of the first CR LF at or after p that does not fold the line, or
// null.
const char *find_header_end(const char *p) noexcept;

enum param_kind : int {
  PARAM_QUOTED = 1,
  PARAM_TOKEN = 2,
  PARAM_HEX = 3,
};

// The common reader behind http_auth_get_string_value,
// http_auth_get_token_value and get_hex_value. number is written only when a
// PARAM_HEX read returns 0.
[[nodiscard]] int read_param_value(const char *text, const char *name, char *dst, unsigned int capacity,
                                   uint32_t *number, int kind) noexcept;
// Several parameters of one header text in one walk over it. Each query
// ends with exactly what its reader gives for the same text, name, buffer
// and capacity: read_param_value for PARAM_QUOTED, PARAM_TOKEN and
// PARAM_HEX (the current header line only, the first occurrence that reads,
// a value too long at once), and for PARAM_TOKEN_AT_FIRST what
// http_auth_read_token_value gives at the first occurrence that
// http_auth_find_token accepts in the whole text (HTTP_AUTH_NOT_FOUND when
// there is none). Names are made of token characters.
inline constexpr int PARAM_TOKEN_AT_FIRST = 4;
struct param_query {
  const char *name;
  int kind;
  char *dst;
  unsigned int capacity;
  uint32_t *number;  // PARAM_HEX only
  // Results.
  int status = HTTP_AUTH_NOT_FOUND;
  // PARAM_TOKEN_AT_FIRST: the occurrence read, or null when the name does
  // not occur.
  const char *at = nullptr;
  // A number beyond 32 bits was met (the reader leaves ERANGE in errno).
  bool range_error = false;
  // With status HTTP_AUTH_OK: the length of the value in dst.
  size_t value_length = 0;
  // Working state.
  size_t length = 0;
  bool done = false;
};
void read_params(const char *text, param_query *queries, unsigned int count) noexcept;
// Reads a hexadecimal parameter that fits 32 bits (the nonce count).
[[nodiscard]] int get_hex_value(const char *text, const char *name, char *dst, unsigned int capacity,
                                uint32_t *number) noexcept;

// First occurrence of name that is a field name (a whole token directly
// followed by ':'), or null.
const char *find_header_field(const char *text, const char *name) noexcept;
// 1 when the field was found (dst then holds the combined line), 0 when text
// or dst is null or there is no such field.
int extract_header_values(const char *name, const char *text, char *dst, unsigned int capacity) noexcept;

}  // namespace http_auth
