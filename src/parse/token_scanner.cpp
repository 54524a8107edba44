/*
 * Finds a CRLF not taken as folding whitespace, and a token's first accepted occurrence through a
 * single-use cursor.
 */
#include <cstring>

#include "parse/internal.h"
#include "parse/token_search.h"

namespace http_auth {
const char *find_header_end(const char *p) noexcept {
  for (const char *cr = std::strchr(p, '\r'); cr != nullptr; cr = std::strchr(cr + 1, '\r')) {
    // When the CR is the last byte, cr[1] reads the terminator, still in bounds.
    if (cr[1] == '\n' && !is_lws_at(cr, cr)) {
      return cr;
    }
  }
  return nullptr;
}

}  // namespace http_auth

HTTP_AUTH_EXPORT const char *http_auth_find_token(const char *text, const char *token) noexcept {
  http_auth::token_search search(text, token);
  // Null also when either argument is null or empty.
  return search.next();
}

HTTP_AUTH_EXPORT const char *http_auth_strwrd(const char *text, const char *token) noexcept {
  return http_auth_find_token(text, token);
}
