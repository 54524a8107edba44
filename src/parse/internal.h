// Header parsing: the character rules of header text, token search,
// parameter readers and header field extraction. Pure functions: no state,
// no lock, no allocation.
#pragma once

#include <cstdint>

#include "core/internal.h"

namespace http_auth {

// RFC 2616 token characters, except that the apostrophe is a separator.
bool is_token_char(unsigned char c) noexcept;
// True when p starts or continues linear white space: SP, HT, or the CR or
// LF of a folded line break (CR LF followed by SP or HT). text is the first
// byte of the text being scanned; nothing before it is read.
bool is_lws_at(const char *text, const char *p) noexcept;
// First position at or after p where is_lws_at is false.
const char *skip_lws(const char *text, const char *p) noexcept;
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
