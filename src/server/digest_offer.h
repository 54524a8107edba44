// The Digest algorithms that challenges offer, and their settings.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "core/internal.h"
#include "core/robust_mutex.h"
#include "crypto/internal.h"
#include "identity/internal.h"

namespace http_auth {

// The challenge's Digest lines, at most three.
inline constexpr unsigned int max_offer_lines = 3;

// The Digest lines that challenges offer, each an algorithm in its plain or
// -sess form, in the server's order of preference, and whether challenges
// name UTF-8 as the charset. MD5 alone and no charset, unless the
// configuration file says otherwise ("DIGEST_ALGORITHMS", "AUTH_CHARSET").
// A request may answer either form of an offered algorithm: the form only
// decides how the key is made from the same stored hash.
struct digest_offer {
  digest_algorithm_choice lines[max_offer_lines];
  unsigned int count;
  bool utf8_charset;

  // In either form.
  [[nodiscard]] bool offers(digest_algorithm algorithm) const noexcept;
  [[nodiscard]] bool offers(const digest_algorithm_choice &line) const noexcept;
  // The offer of a server that was never configured otherwise: every text
  // it writes stays as it always was.
  [[nodiscard]] bool md5_only() const noexcept {
    return count == 1 && lines[0].algorithm == digest_algorithm::md5 && !lines[0].session;
  }
};

// One relaxed load: the request check reads it without the lock.
[[nodiscard]] digest_offer current_digest_offer() noexcept;
void set_digest_offer(const digest_offer &offer) noexcept;
// Names separated by commas or blanks, letter case ignored, duplicates
// dropped. Skipped, and logged once per episode: an unknown name; a -sess
// form without qop (its answer needs a cnonce, which only qop carries); a
// name whose line would let the longest challenge outgrow
// HTTP_AUTH_WWW_AUTH_MAX_CAPACITY (so at most three lines, and of three
// lines with a -sess form among them at most one for a SHA algorithm). A
// list with no name kept gives MD5 alone. False when some name was skipped.
// Leaves utf8_charset alone.
bool parse_digest_offer_list(const char *list, bool qop, digest_offer *offer) noexcept;
// Whether the two offers differ in an algorithm that has a password file of
// its own (any but MD5).
[[nodiscard]] bool extra_algorithms_changed(const digest_offer &before, const digest_offer &after) noexcept;
// The length of the longest challenge text these lines can give: the
// longest realm, qop, charset and the Basic line after them.
[[nodiscard]] unsigned int longest_challenge_length(const digest_offer &offer) noexcept;
// Reads both keys (on init and on a policy reload) and sets the offer.
void read_digest_offer_setting() noexcept;

}  // namespace http_auth
