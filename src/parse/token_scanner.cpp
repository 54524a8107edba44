#include <cstring>

#include "parse/internal.h"
#include "parse/token_search.h"

namespace http_auth {
namespace {

constexpr bool is_blank(char c) noexcept { return c == ' ' || c == '\t'; }

}  // namespace

bool is_lws_at(const char *text, const char *p) noexcept {
  switch (*p) {
    case ' ':
    case '\t':
      return true;
    case '\r':
      // Only a folded line break is white space; a line end is not.
      return p[1] == '\n' && is_blank(p[2]);
    case '\n':
      return p > text && p[-1] == '\r' && is_blank(p[1]);
    default:
      return false;
  }
}

const char *skip_lws(const char *text, const char *p) noexcept {
  while (is_lws_at(text, p)) {
    ++p;
  }
  return p;
}

const char *find_header_end(const char *p) noexcept {
  for (;;) {
    const char *cr = std::strstr(p, "\r\n");
    if (cr == nullptr) {
      return nullptr;
    }
    if (!is_lws_at(cr, cr)) {
      return cr;
    }
    p = cr + 1;
  }
}

}  // namespace http_auth

HTTP_AUTH_EXPORT const char *http_auth_find_token(const char *text, const char *token) noexcept {
  http_auth::token_search search(text, token);
  return search.next();
}

HTTP_AUTH_EXPORT const char *http_auth_strwrd(const char *text, const char *token) noexcept {
  return http_auth_find_token(text, token);
}
