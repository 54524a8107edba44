#include <array>
#include <climits>
#include <cstring>
#include <limits>

#include "parse/internal.h"
#include "parse/token_search.h"

namespace http_auth {
namespace {

// The outcome of a read at one occurrence that gave no value; the readers
// then try the next occurrence, and report it when there is none.
constexpr int read_failed = HTTP_AUTH_NOT_FOUND;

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
  return ascii_case_equal_n(p, name, length) && !is_token_char(static_cast<unsigned char>(p[length]));
}

// The token value of a name=value whose name ends at after_name, as the
// span [*value, *value_end); false when the equals sign is not there. text
// is the first byte that may be read (for a folded line break).
bool token_value_after(const char *text, const char *after_name, const char **value, const char **value_end) noexcept {
  const char *p = skip_lws(text, after_name);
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

// The token value of name=value standing at the start of text.
bool find_token_value(const char *text, const char *name, size_t length, const char **value,
                      const char **value_end) noexcept {
  const char *p = skip_lws(text, text);
  if (length == 0 || !word_at(p, name, length)) {
    return false;
  }
  return token_value_after(text, p + length, value, value_end);
}

int read_token_at(const char *text, const char *name, size_t length, char *dst, unsigned int capacity) noexcept {
  const char *value = nullptr;
  const char *value_end = nullptr;
  if (!find_token_value(text, name, length, &value, &value_end)) {
    return read_failed;
  }
  return copy_value(value, static_cast<size_t>(value_end - value), dst, capacity);
}

// *open and *close, when given, receive the quotes of a value that reads
// (whether or not it fits).
int read_quoted_at(const char *text, const char *after_name, char *dst, unsigned int capacity,
                   const char **open = nullptr, const char **close = nullptr) noexcept {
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
  const char *end = std::strchr(p + 1, '"');
  if (end == nullptr) {
    return read_failed;
  }
  if (open != nullptr) {
    *open = p;
    *close = end;
  }
  return copy_value(p + 1, static_cast<size_t>(end - p - 1), dst, capacity);
}

// The nonce count in [value, value_end); range_error is set when it was a
// number too large for 32 bits.
int read_hex_value(const char *value, const char *value_end, char *dst, unsigned int capacity, uint32_t *number,
                   bool *range_error) noexcept {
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
  const char *stop = nullptr;
  bool out_of_range = false;
  unsigned long converted = c_strtoul_hex(value, &stop, &out_of_range);
  // unsigned long is wider than the nonce count here: a number beyond 32
  // bits is the range error it would be where both are 32 bits wide.
  bool overflow = out_of_range || converted > std::numeric_limits<uint32_t>::max();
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

int read_hex_at(const char *at, const char *name, size_t length, char *dst, unsigned int capacity, uint32_t *number,
                bool *range_error) noexcept {
  const char *value = nullptr;
  const char *value_end = nullptr;
  if (!find_token_value(at, name, length, &value, &value_end)) {
    return read_failed;
  }
  return read_hex_value(value, value_end, dst, capacity, number, range_error);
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

namespace {

// What the walk does with a byte outside quotes.
enum walk_class : unsigned char { walk_other, walk_token, walk_quote, walk_end };
constexpr std::array<unsigned char, 256> walk_class_table = [] {
  std::array<unsigned char, 256> table{};
  for (int c = 0; c < 256; ++c) {
    table[c] = token_char_table[c] ? walk_token : walk_other;
  }
  table['"'] = walk_quote;
  table[0] = walk_end;
  return table;
}();

// One walk serves at most this many queries: the open ones are the bits of
// one word.
constexpr unsigned int walk_queries = 32;
// Names are dispatched by their length and their first and last letters,
// so that a run of token characters is compared with the few names that
// could be it rather than with every name. The weights put each name of a
// Digest answer in a bucket of its own.
constexpr unsigned int walk_buckets = 16;

unsigned int name_bucket(const char *name, size_t length) noexcept {
  const unsigned int first = fold_letter(static_cast<unsigned char>(name[0]));
  const unsigned int last = fold_letter(static_cast<unsigned char>(name[length - 1]));
  return (static_cast<unsigned int>(length) * 9 + first * 9 + last) % walk_buckets;
}

void read_some_params(const char *text, param_query *queries, unsigned int count) noexcept {
  // Bit i: query i still looks; in line_bound, it looks only in the header
  // line in which text starts.
  uint32_t open = 0;
  uint32_t line_bound = 0;
  uint32_t buckets[walk_buckets] = {};
  for (unsigned int i = 0; i < count; ++i) {
    param_query &q = queries[i];
    q.status = HTTP_AUTH_NOT_FOUND;
    q.at = nullptr;
    q.range_error = false;
    q.value_length = 0;
    q.done = text == nullptr || q.name == nullptr || q.name[0] == '\0';
    if (q.done) {
      q.status = HTTP_AUTH_BAD_INPUT;
      continue;
    }
    if (q.kind != PARAM_TOKEN_AT_FIRST &&
        (bad_destination(q.dst, q.capacity) || (q.kind == PARAM_HEX && q.number == nullptr))) {
      q.status = HTTP_AUTH_BAD_INPUT;
      q.done = true;
      continue;
    }
    q.length = std::strlen(q.name);
    const uint32_t bit = uint32_t{1} << i;
    open |= bit;
    if (q.kind != PARAM_TOKEN_AT_FIRST) {
      line_bound |= bit;
    }
    buckets[name_bucket(q.name, q.length)] |= bit;
  }
  // The readers search with token_search, whose accepted occurrences are
  // whole words outside quotes: since a name is made of token characters,
  // each is a maximal run of token characters, with an even number of
  // quotes before it in the text, equal to the name but for letter case.
  // One walk over the runs therefore meets every occurrence of every name
  // in the order the readers meet them, and reads there exactly as they do.
  // The end of the first header line is looked for only when a query is
  // bound to it; a quoted value that a query has just read is passed over
  // up to the closing quote that the read found.
  const char *const line_end = line_bound != 0 ? find_header_end(text) : nullptr;
  const char *known_open = nullptr;
  const char *known_close = nullptr;
  const char *p = text;
  const auto finish = [&](unsigned int i) noexcept {
    queries[i].done = true;
    open &= ~(uint32_t{1} << i);
    line_bound &= ~(uint32_t{1} << i);
  };
  while (open != 0) {
    switch (walk_class_table[static_cast<unsigned char>(*p)]) {
      case walk_end:
        return;
      case walk_other:
        ++p;
        continue;
      case walk_quote: {
        // Nothing inside a quoted string is a name. Without a closing quote
        // the rest of the text is inside it.
        const char *close = p == known_open ? known_close : std::strchr(p + 1, '"');
        if (close == nullptr) {
          return;
        }
        p = close + 1;
        continue;
      }
      default:
        break;
    }
    if (line_bound != 0 && line_end != nullptr && p > line_end) {
      // Past the current header line only the first-occurrence queries
      // still look.
      open &= ~line_bound;
      line_bound = 0;
      if (open == 0) {
        return;
      }
    }
    const char *run = p;
    do {
      ++p;
    } while (walk_class_table[static_cast<unsigned char>(*p)] == walk_token);
    auto run_length = static_cast<size_t>(p - run);
    uint32_t candidates = buckets[name_bucket(run, run_length)] & open;
    while (candidates != 0) {
      const auto i = static_cast<unsigned int>(__builtin_ctz(candidates));
      candidates &= candidates - 1;
      param_query &q = queries[i];
      if (q.length != run_length || !word_at(run, q.name, run_length)) {
        continue;
      }
      // The name is there: only what follows it is read.
      const char *value = nullptr;
      const char *value_end = nullptr;
      if (q.kind == PARAM_TOKEN_AT_FIRST) {
        q.at = run;
        if (bad_destination(q.dst, q.capacity)) {
          q.status = HTTP_AUTH_BAD_INPUT;
        } else if (token_value_after(run, p, &value, &value_end)) {
          q.value_length = static_cast<size_t>(value_end - value);
          q.status = copy_value(value, q.value_length, q.dst, q.capacity);
        }
        finish(i);
        continue;
      }
      int result = read_failed;
      if (q.kind == PARAM_TOKEN) {
        if (token_value_after(run, p, &value, &value_end)) {
          result = copy_value(value, static_cast<size_t>(value_end - value), q.dst, q.capacity);
        }
      } else if (q.kind == PARAM_HEX) {
        if (token_value_after(run, p, &value, &value_end)) {
          result = read_hex_value(value, value_end, q.dst, q.capacity, q.number, &q.range_error);
        }
      } else {
        result = read_quoted_at(text, run + run_length, q.dst, q.capacity, &known_open, &known_close);
        if (result == HTTP_AUTH_OK) {
          // The quotes of the value read; the value is what lies between.
          value = known_open + 1;
          value_end = known_close;
        }
      }
      if (result == HTTP_AUTH_OK) {
        q.value_length = static_cast<size_t>(value_end - value);
      }
      if (result >= 0) {
        q.status = result;
        finish(i);
      }
    }
  }
}

}  // namespace

void read_params(const char *text, param_query *queries, unsigned int count) noexcept {
  // Each query's result depends on the text alone, so a longer list is read
  // in several walks.
  for (unsigned int first = 0; first < count; first += walk_queries) {
    read_some_params(text, queries + first, count - first < walk_queries ? count - first : walk_queries);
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
