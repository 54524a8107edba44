// Which Digest algorithms the server offers, in its order of preference, and
// whether its challenges name UTF-8 as the charset (RFC 7616 section 4,
// RFC 7617 section 2.1). Both come from optional keys of the configuration
// file; without them the server offers MD5 alone, as it always has.
#include <strings.h>
#include <syslog.h>

#include <cstring>

#include "http_auth_paths.h"
#include "server/internal.h"

namespace http_auth {

namespace {

// Packed into one word so that the request check, which holds no lock,
// reads a consistent offer with one load: bits 0-1 the count, then per line
// two bits of algorithm and one of the -sess form, then the charset bit.
constexpr unsigned int count_bits = 2;
constexpr unsigned int algorithm_bits = 2;
constexpr unsigned int line_bits = algorithm_bits + 1;
constexpr uint32_t charset_bit = 1u << (count_bits + line_bits * max_offer_lines);
static_assert(max_offer_lines < (1u << count_bits) && digest_algorithm_count <= (1u << algorithm_bits));

constexpr uint32_t pack(const digest_offer &offer) noexcept {
  uint32_t word = offer.count;
  for (unsigned int i = 0; i < offer.count; ++i) {
    const uint32_t line =
        static_cast<uint32_t>(offer.lines[i].algorithm) | (offer.lines[i].session ? 1u << algorithm_bits : 0u);
    word |= line << (count_bits + line_bits * i);
  }
  return offer.utf8_charset ? word | charset_bit : word;
}

constexpr digest_offer md5_offer{{{digest_algorithm::md5, false}}, 1, false};
constinit std::atomic<uint32_t> offer_word{pack(md5_offer)};

constinit log_episode unknown_algorithm_episode;

constexpr char algorithms_key[] = "DIGEST_ALGORITHMS";
constexpr char charset_key[] = "AUTH_CHARSET";
// Room for every name twice over with separators: longer lines are not
// lists this server writes.
constexpr int list_line_capacity = 128;
constexpr int list_max_lines = 10;

bool is_blank(char c) noexcept { return c == ' ' || c == '\t'; }

// The value of "KEY = value" when the line holds the key as its first word,
// with the quotes and blanks around the value dropped; null otherwise.
char *value_of_line(char *line, const char *key) noexcept {
  while (is_blank(*line)) {
    ++line;
  }
  const size_t key_length = std::strlen(key);
  if (strncasecmp(line, key, key_length) != 0) {
    return nullptr;
  }
  line += key_length;
  while (is_blank(*line)) {
    ++line;
  }
  if (*line != '=') {
    return nullptr;
  }
  ++line;
  while (is_blank(*line) || *line == '"' || *line == '\'') {
    ++line;
  }
  size_t length = std::strcspn(line, "\"'\r\n");
  while (length > 0 && is_blank(line[length - 1])) {
    --length;
  }
  line[length] = '\0';
  return line;
}

}  // namespace

bool digest_offer::offers(digest_algorithm algorithm) const noexcept {
  for (unsigned int i = 0; i < count; ++i) {
    if (lines[i].algorithm == algorithm) {
      return true;
    }
  }
  return false;
}

bool digest_offer::offers(const digest_algorithm_choice &line) const noexcept {
  for (unsigned int i = 0; i < count; ++i) {
    if (lines[i].algorithm == line.algorithm && lines[i].session == line.session) {
      return true;
    }
  }
  return false;
}

bool extra_algorithms_changed(const digest_offer &before, const digest_offer &after) noexcept {
  for (digest_algorithm algorithm : {digest_algorithm::sha_256, digest_algorithm::sha_512_256}) {
    if (before.offers(algorithm) != after.offers(algorithm)) {
      return true;
    }
  }
  return false;
}

digest_offer current_digest_offer() noexcept {
  const uint32_t word = offer_word.load(std::memory_order_relaxed);
  digest_offer offer{};
  offer.count = word & ((1u << count_bits) - 1);
  for (unsigned int i = 0; i < offer.count; ++i) {
    const uint32_t line = word >> (count_bits + line_bits * i);
    offer.lines[i].algorithm = static_cast<digest_algorithm>(line & ((1u << algorithm_bits) - 1));
    offer.lines[i].session = (line & (1u << algorithm_bits)) != 0;
  }
  offer.utf8_charset = (word & charset_bit) != 0;
  return offer;
}

void set_digest_offer(const digest_offer &offer) noexcept { offer_word.store(pack(offer), std::memory_order_relaxed); }

namespace {

enum class skip_reason { kept, unknown, needs_qop, no_room };

skip_reason add_offered_line(const char *name, size_t length, bool qop, digest_offer *offer) noexcept {
  digest_algorithm_choice choice{};
  if (!parse_digest_algorithm(name, length, &choice)) {
    return skip_reason::unknown;
  }
  // Its answer is made with a cnonce, which a request carries only with
  // qop: no client could answer the line.
  if (choice.session && !qop) {
    return skip_reason::needs_qop;
  }
  if (offer->offers(choice)) {
    return skip_reason::kept;
  }
  digest_offer longer = *offer;
  longer.lines[longer.count++] = choice;
  // Every challenge fits the room the public header promises; the lines
  // beyond it are the least preferred ones, so they go.
  if (longer.count > max_offer_lines || longest_challenge_length(longer) >= HTTP_AUTH_WWW_AUTH_MAX_CAPACITY) {
    return skip_reason::no_room;
  }
  offer->lines[offer->count++] = choice;
  return skip_reason::kept;
}

void log_skipped(skip_reason reason, const char *name, size_t length) noexcept {
  const int shown = static_cast<int>(length < digest_algorithm_name_capacity ? length : digest_algorithm_name_capacity);
  switch (reason) {
    case skip_reason::unknown:
      syslog(LOG_ERR, "Unknown Digest algorithm in %s skipped: %.*s", paths::config_file, shown, name);
      break;
    case skip_reason::needs_qop:
      syslog(LOG_ERR, "Digest algorithm in %s skipped without qop: %.*s", paths::config_file, shown, name);
      break;
    case skip_reason::no_room:
      syslog(LOG_ERR, "Digest algorithm in %s skipped, the challenge has no room for it: %.*s", paths::config_file,
             shown, name);
      break;
    case skip_reason::kept:
      break;
  }
}

}  // namespace

bool parse_digest_offer_list(const char *list, bool qop, digest_offer *offer) noexcept {
  const bool utf8 = offer->utf8_charset;
  offer->count = 0;
  bool all_kept = true;
  const char *p = list;
  while (*p != '\0') {
    const size_t length = std::strcspn(p, ", \t");
    const skip_reason reason = length > 0 ? add_offered_line(p, length, qop, offer) : skip_reason::kept;
    if (reason != skip_reason::kept) {
      all_kept = false;
      if (unknown_algorithm_episode.begin()) {
        log_skipped(reason, p, length);
      }
    }
    p += length;
    while (*p == ',' || is_blank(*p)) {
      ++p;
    }
  }
  if (offer->count == 0) {
    *offer = md5_offer;
  }
  offer->utf8_charset = utf8;
  return all_kept;
}

void read_digest_offer_setting() noexcept {
  library_lock lock;
  digest_offer offer = md5_offer;
  bool all_known = true;
  bool list_seen = false;
  bool charset_seen = false;
  // Read quietly: the keys are optional, and the policy reader has already
  // reported a file it could not open. The first line of each key counts.
  FILE *stream = retry_fopen(paths::config_file, "re");
  if (stream != nullptr) {
    char line[list_line_capacity];
    for (int lines = 0; lines < list_max_lines && std::fgets(line, sizeof line, stream) != nullptr; ++lines) {
      if (const char *value = value_of_line(line, algorithms_key); value != nullptr && !list_seen) {
        list_seen = true;
        all_known = parse_digest_offer_list(value, qop_enabled.get(), &offer);
      } else if (const char *charset = value_of_line(line, charset_key); charset != nullptr && !charset_seen) {
        charset_seen = true;
        // UTF-8 is the only charset either RFC allows to be named.
        offer.utf8_charset = strcasecmp(charset, "UTF-8") == 0;
      }
    }
    (void)retry_fclose(stream);
  }
  if (all_known) {
    (void)unknown_algorithm_episode.end();
  }
  set_digest_offer(offer);
}

}  // namespace http_auth
