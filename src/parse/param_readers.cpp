#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "parse/internal.h"
#include "parse/token_search.h"

namespace http_auth {
namespace {

// The outcome of a read at one occurrence that gave no value; the readers
// then try the next occurrence, and report it when there is none.
constexpr int read_failed = HTTP_AUTH_NOT_FOUND;

constexpr unsigned char fold(unsigned char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

bool bad_destination(const char *dst, unsigned int capacity) noexcept { return dst == nullptr || capacity < 2; }

// The capacity a value needs. Beyond INT_MAX it cannot be told exactly, and
// INT_MAX still says that it does not fit.
int needed_capacity(size_t length) noexcept {
  return length >= static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(length + 1);
}

// Values are reported whole or not at all: a truncated nonce or uri would be
// a wrong value, not a shorter one.
int copy_value(const char *value, size_t length, char *dst, unsigned int capacity) noexcept {
  if (length >= capacity) {
    return needed_capacity(length);
  }
  std::memcpy(dst, value, length);
  dst[length] = '\0';
  return HTTP_AUTH_OK;
}

// name (length bytes, not empty) stands at p as a whole word.
bool word_at(const char *p, const char *name, size_t length) noexcept {
  for (size_t i = 0; i < length; ++i) {
    if (fold(static_cast<unsigned char>(p[i])) != fold(static_cast<unsigned char>(name[i]))) {
      return false;
    }
  }
  return !is_token_char(static_cast<unsigned char>(p[length]));
}

// The token value of name=value standing at the start of text, as the
// span [*value, *value_end); false when the name or the equals sign is not
// there.
bool find_token_value(const char *text, const char *name, size_t length, const char **value,
                      const char **value_end) noexcept {
  const char *p = skip_lws(text, text);
  if (length == 0 || !word_at(p, name, length)) {
    return false;
  }
  p = skip_lws(text, p + length);
  if (*p != '=') {
    return false;
  }
  ++p;
  // Values come quoted, apostrophe-quoted or bare; the token inside is the
  // value either way.
  while (is_lws_at(text, p) || *p == '"' || *p == '\'') {
    ++p;
  }
  *value = p;
  while (is_token_char(static_cast<unsigned char>(*p))) {
    ++p;
  }
  *value_end = p;
  return true;
}

int read_token_at(const char *text, const char *name, size_t length, char *dst, unsigned int capacity) noexcept {
  const char *value = nullptr;
  const char *value_end = nullptr;
  if (!find_token_value(text, name, length, &value, &value_end)) {
    return read_failed;
  }
  return copy_value(value, static_cast<size_t>(value_end - value), dst, capacity);
}

int read_quoted_at(const char *text, const char *after_name, char *dst, unsigned int capacity) noexcept {
  const char *p = skip_lws(text, after_name);
  if (*p != '=') {
    return read_failed;
  }
  p = skip_lws(text, p + 1);
  if (*p != '"') {
    return read_failed;
  }
  // No escapes: peers put backslashes in values (Windows user names) and
  // mean them literally.
  const char *close = std::strchr(p + 1, '"');
  if (close == nullptr) {
    return read_failed;
  }
  return copy_value(p + 1, static_cast<size_t>(close - p - 1), dst, capacity);
}

// range_error is set when the value was a number too large for 32 bits.
int read_hex_at(const char *at, const char *name, size_t length, char *dst, unsigned int capacity, uint32_t *number,
                bool *range_error) noexcept {
  const char *value = nullptr;
  const char *value_end = nullptr;
  if (!find_token_value(at, name, length, &value, &value_end)) {
    return read_failed;
  }
  auto value_length = static_cast<size_t>(value_end - value);
  if (value_length >= capacity) {
    return needed_capacity(value_length);
  }
  // strtoul would negate the number instead of refusing it.
  if (value_length == 0 || *value == '-') {
    return read_failed;
  }
  // The conversion runs on the text itself, so that dst is written only
  // with a value that is taken. It cannot run past the value: every byte it
  // accepts after the first is a token character.
  char *stop = nullptr;
  unsigned long converted = 0;
  bool overflow = false;
  {
    errno_scope kept;
    errno = 0;
    converted = std::strtoul(value, &stop, 16);
    // unsigned long is wider than the nonce count here: a number beyond 32
    // bits is the range error it would be where both are 32 bits wide.
    overflow = errno == ERANGE || converted > std::numeric_limits<uint32_t>::max();
  }
  if (overflow) {
    *range_error = true;
  }
  if (stop != value_end || overflow) {
    return read_failed;
  }
  int result = copy_value(value, value_length, dst, capacity);
  *number = static_cast<uint32_t>(converted);
  return result;
}

}  // namespace

int read_param_value(const char *text, const char *name, char *dst, unsigned int capacity, uint32_t *number,
                     int kind) noexcept {
  if (text == nullptr || name == nullptr) {
    return HTTP_AUTH_BAD_INPUT;
  }
  if (bad_destination(dst, capacity)) {
    return HTTP_AUTH_BAD_INPUT;
  }
  if (kind == PARAM_HEX && number == nullptr) {
    return HTTP_AUTH_BAD_INPUT;
  }
  // Only the header line in which text starts is searched: a block of
  // headers may hold the same parameter name in an unrelated header.
  const char *line_end = find_header_end(text);
  token_search search(text, name);
  size_t length = search.token_length();
  bool range_error = false;
  int result = HTTP_AUTH_NOT_FOUND;
  for (const char *at = search.next(); at != nullptr; at = search.next()) {
    if (line_end != nullptr && at >= line_end) {
      break;
    }
    if (kind == PARAM_TOKEN) {
      result = read_token_at(at, name, length, dst, capacity);
    } else if (kind == PARAM_HEX) {
      result = read_hex_at(at, name, length, dst, capacity, number, &range_error);
    } else {
      result = read_quoted_at(text, at + length, dst, capacity);
    }
    if (result >= 0) {
      break;
    }
    result = HTTP_AUTH_NOT_FOUND;
  }
  // A conversion that overflowed tells the caller so through errno, as
  // strtoul itself does, even when a later occurrence gave the value.
  if (range_error) {
    errno = ERANGE;
  }
  return result;
}

void read_params(const char *text, param_query *queries, unsigned int count) noexcept {
  unsigned int open = 0;
  for (unsigned int i = 0; i < count; ++i) {
    param_query &q = queries[i];
    q.status = HTTP_AUTH_NOT_FOUND;
    q.at = nullptr;
    q.range_error = false;
    q.done = text == nullptr || q.name == nullptr || q.name[0] == '\0';
    if (q.done) {
      q.status = HTTP_AUTH_BAD_INPUT;
    } else if (q.kind != PARAM_TOKEN_AT_FIRST &&
               (bad_destination(q.dst, q.capacity) || (q.kind == PARAM_HEX && q.number == nullptr))) {
      q.status = HTTP_AUTH_BAD_INPUT;
      q.done = true;
    } else {
      q.length = std::strlen(q.name);
      ++open;
    }
  }
  if (open == 0) {
    return;
  }
  // The readers search with token_search, whose accepted occurrences are
  // whole words outside quotes: since a name is made of token characters,
  // each is a maximal run of token characters, with an even number of
  // quotes before it in the text, equal to the name but for letter case.
  // One walk over the runs therefore meets every occurrence of every name
  // in the order the readers meet them, and reads there exactly as they do.
  const char *line_end = find_header_end(text);
  bool quotes_odd = false;
  const char *p = text;
  while (*p != '\0' && open > 0) {
    if (p == line_end) {
      // Past the current header line only the first-occurrence queries
      // still look.
      for (unsigned int i = 0; i < count; ++i) {
        if (!queries[i].done && queries[i].kind != PARAM_TOKEN_AT_FIRST) {
          queries[i].done = true;
          --open;
        }
      }
      line_end = nullptr;
      continue;
    }
    if (*p == '"') {
      quotes_odd = !quotes_odd;
      ++p;
      continue;
    }
    if (quotes_odd) {
      // Nothing inside a quoted string is a name: on to its closing quote,
      // unless the line or the text ends first.
      const char *close = std::strchr(p, '"');
      const char *stop = close != nullptr ? close : p + std::strlen(p);
      p = line_end != nullptr && line_end > p && line_end < stop ? line_end : stop;
      continue;
    }
    if (!is_token_char(static_cast<unsigned char>(*p))) {
      ++p;
      continue;
    }
    const char *run = p;
    while (is_token_char(static_cast<unsigned char>(*p))) {
      ++p;
    }
    if (quotes_odd) {
      continue;
    }
    auto run_length = static_cast<size_t>(p - run);
    for (unsigned int i = 0; i < count; ++i) {
      param_query &q = queries[i];
      if (q.done || q.length != run_length || !word_at(run, q.name, run_length)) {
        continue;
      }
      if (q.kind == PARAM_TOKEN_AT_FIRST) {
        q.at = run;
        q.status = bad_destination(q.dst, q.capacity) ? HTTP_AUTH_BAD_INPUT
                                                      : read_token_at(run, q.name, run_length, q.dst, q.capacity);
        q.done = true;
        --open;
        continue;
      }
      if (line_end != nullptr && run >= line_end) {
        q.done = true;
        --open;
        continue;
      }
      int result;
      if (q.kind == PARAM_TOKEN) {
        result = read_token_at(run, q.name, run_length, q.dst, q.capacity);
      } else if (q.kind == PARAM_HEX) {
        result = read_hex_at(run, q.name, run_length, q.dst, q.capacity, q.number, &q.range_error);
      } else {
        result = read_quoted_at(text, run + run_length, q.dst, q.capacity);
      }
      if (result >= 0) {
        q.status = result;
        q.done = true;
        --open;
      }
    }
  }
}

int get_hex_value(const char *text, const char *name, char *dst, unsigned int capacity, uint32_t *number) noexcept {
  return read_param_value(text, name, dst, capacity, number, PARAM_HEX);
}

}  // namespace http_auth

HTTP_AUTH_EXPORT int http_auth_read_token_value(const char *text, const char *name, char *dst,
                                                unsigned int capacity) noexcept {
  if (name == nullptr || text == nullptr || http_auth::bad_destination(dst, capacity)) {
    return HTTP_AUTH_BAD_INPUT;
  }
  return http_auth::read_token_at(text, name, std::strlen(name), dst, capacity);
}

HTTP_AUTH_EXPORT int http_auth_get_string_value(const char *text, const char *name, char *dst,
                                                unsigned int capacity) noexcept {
  return http_auth::read_param_value(text, name, dst, capacity, nullptr, http_auth::PARAM_QUOTED);
}

HTTP_AUTH_EXPORT int http_auth_get_token_value(const char *text, const char *name, char *dst,
                                               unsigned int capacity) noexcept {
  return http_auth::read_param_value(text, name, dst, capacity, nullptr, http_auth::PARAM_TOKEN);
}
