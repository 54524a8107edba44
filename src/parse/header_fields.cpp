#include <algorithm>
#include <cstring>

#include "parse/internal.h"
#include "parse/token_search.h"

namespace http_auth {
namespace {

// The next occurrence that names a field: a whole word directly followed by
// the colon. A word without the colon is passed over and the search goes on
// as a new search one byte after its start.
const char *next_field(token_search &search) noexcept {
  for (;;) {
    const char *at = search.next();
    if (at == nullptr || at[search.token_length()] == ':') {
      return at;
    }
    search.rebase(at + 1);
  }
}

bool all_lws(const char *text, const char *from, const char *to) noexcept {
  for (const char *p = from; p < to; ++p) {
    if (!is_lws_at(text, p)) {
      return false;
    }
  }
  return true;
}

// find_header_end for positions that only move forward: a position before
// the end found last has that same end, so a line holding many field names
// is scanned once.
class line_ends {
 public:
  const char *from(const char *p) noexcept {
    if (scanned_ != nullptr && p >= scanned_ && (end_ == nullptr || p <= end_)) {
      return end_;
    }
    scanned_ = p;
    end_ = find_header_end(p);
    return end_;
  }

 private:
  const char *scanned_ = nullptr;
  const char *end_ = nullptr;
};

class bounded_text {
 public:
  bounded_text(char *dst, size_t limit) noexcept : dst_(dst), limit_(limit) {}
  // Takes what fits of [from, from + count): the extraction cuts a long
  // combined header instead of failing.
  void append(const char *from, size_t count) noexcept {
    size_t n = std::min(count, limit_ - used_);
    std::memcpy(dst_ + used_, from, n);
    used_ += n;
    dst_[used_] = '\0';
  }

 private:
  char *dst_;
  size_t limit_;
  size_t used_ = 0;
};

int extract_named_header(const char *name, const char *text, char *dst, unsigned int capacity) noexcept {
  return extract_header_values(name, text, dst, capacity) == 1 ? HTTP_AUTH_OK : HTTP_AUTH_OTHER_ERROR;
}

}  // namespace

const char *find_header_field(const char *text, const char *name) noexcept {
  token_search search(text, name);
  return next_field(search);
}

int extract_header_values(const char *name, const char *text, char *dst, unsigned int capacity) noexcept {
  if (dst == nullptr) {
    return 0;
  }
  // A capacity of 0 leaves no room even for the terminator.
  if (capacity > 0) {
    dst[0] = '\0';
  }
  if (text == nullptr) {
    return 0;
  }
  token_search search(text, name);
  const char *field = next_field(search);
  if (field == nullptr) {
    return 0;
  }
  line_ends ends;
  const char *line_end = ends.from(field);
  // A header block is complete up to its last CR LF; a line after it may
  // still be arriving, so it counts as found but gives nothing.
  if (line_end == nullptr || capacity == 0) {
    return 1;
  }
  bounded_text out(dst, capacity - 1);
  out.append(field, static_cast<size_t>(line_end - field));
  size_t length = search.token_length();
  // Repeated fields combine into one comma-separated list (RFC 2616 4.2).
  search.rebase(line_end);
  for (const char *more = next_field(search); more != nullptr; more = next_field(search)) {
    const char *value = more + length + 1;
    search.rebase(more + length);
    const char *value_end = ends.from(value);
    if (value_end == nullptr || all_lws(text, value, value_end)) {
      continue;
    }
    out.append(",", 1);
    out.append(value, static_cast<size_t>(value_end - value));
  }
  return 1;
}

}  // namespace http_auth

HTTP_AUTH_EXPORT int http_auth_www_authenticate_h(const char *text, char *dst, unsigned int capacity) noexcept {
  return http_auth::extract_named_header("WWW-Authenticate", text, dst, capacity);
}

HTTP_AUTH_EXPORT int http_auth_proxy_authenticate_h(const char *text, char *dst, unsigned int capacity) noexcept {
  return http_auth::extract_named_header("Proxy-Authenticate", text, dst, capacity);
}

HTTP_AUTH_EXPORT int http_auth_authentication_info_h(const char *text, char *dst, unsigned int capacity) noexcept {
  return http_auth::extract_named_header("Authentication-Info", text, dst, capacity);
}

HTTP_AUTH_EXPORT int http_auth_authorization_h(const char *text, char *dst, unsigned int capacity) noexcept {
  return http_auth::extract_named_header("Authorization", text, dst, capacity);
}
