// Which nonce, count and cnonce the next Digest request of a target goes
// out with: the nonce a challenge or nextnonce names, and the memory of the
// nonces left behind with the counts they were last sent with.
#include <syslog.h>

#include <cstdio>
#include <cstring>

#include "client/internal.h"
#include "crypto/internal.h"
#include "parse/internal.h"

namespace http_auth {
namespace {

void nonce_digest(const char *nonce, unsigned char digest[md5_digest_size]) noexcept {
  md5_context context;
  md5_init(&context);
  md5_update(&context, nonce, static_cast<uint32_t>(std::strlen(nonce)));
  md5_final(digest, &context);
}

used_nonce *find_used(client_slot *slot, const unsigned char digest[md5_digest_size]) noexcept {
  for (used_nonce &entry : slot->used) {
    if (entry.count != 0 && std::memcmp(entry.digest, digest, md5_digest_size) == 0) {
      return &entry;
    }
  }
  return nullptr;
}

// The current nonce, with the count it was last sent with, into the memory
// of nonces left behind.
void leave_current(client_slot *slot, bool replaced) noexcept {
  if (slot->nonce[0] == '\0') {
    return;
  }
  used_nonce &entry = slot->used[slot->next_used];
  slot->next_used = (slot->next_used + 1) % client_nonce_memory;
  nonce_digest(slot->nonce, entry.digest);
  entry.count = slot->nonce_count;
  entry.replaced = replaced;
  copy_bounded(entry.cnonce, slot->cnonce, cnonce_text_capacity);
}

// The nonce of the next request becomes value. A nonce count counts the
// requests sent with its nonce (RFC 2617, 3.2.2), so a nonce met again goes
// on from the count it was last sent with: a server that keeps counts would
// refuse a count it has seen as a replay. A nonce that a nextnonce replaced
// comes back only when the server names it again itself (a nextnonce, or a
// stale challenge): a challenge that still shows it is the host's copy of
// the old one, and the server asked for the nextnonce from then on (RFC
// 2617, 3.2.3; RFC 7616, 3.5).
nonce_move move_to(client_slot *slot, const char *value, bool by_nextnonce, bool stale) noexcept {
  if (std::strcmp(value, slot->nonce) == 0) {
    ++slot->nonce_count;
    return nonce_move::same;
  }
  unsigned char digest[md5_digest_size];
  nonce_digest(value, digest);
  used_nonce *known = find_used(slot, digest);
  if (known != nullptr && known->replaced && !by_nextnonce && !stale) {
    ++slot->nonce_count;
    return nonce_move::same;
  }
  used_nonce resumed{};
  if (known != nullptr) {
    resumed = *known;
    known->count = 0;
  }
  leave_current(slot, by_nextnonce);
  copy_bounded(slot->nonce, value, client_value_capacity);
  if (known == nullptr) {
    slot->nonce_count = 1;
    return nonce_move::fresh;
  }
  slot->nonce_count = resumed.count + 1;
  copy_bounded(slot->cnonce, resumed.cnonce, client_value_capacity);
  return nonce_move::resumed;
}

}  // namespace

nonce_move track_nextnonce(const char *auth_info, const char *challenge, client_slot *slot) noexcept {
  // Both values go through a work buffer, so a refused one never replaces
  // the current nonce.
  char value[client_value_capacity];
  if (auth_info != nullptr && auth_info[0] != '\0') {
    int status = http_auth_get_string_value(auth_info, "nextnonce", value, client_value_capacity);
    if (status == HTTP_AUTH_NOT_FOUND) {
      ++slot->nonce_count;
      return nonce_move::same;
    }
    if (status == HTTP_AUTH_VALUE_MISSING) {
      syslog(LOG_ERR, "Can't read nextnonce value. Unexpected error.");
      return nonce_move::unusable;
    }
    if (status != HTTP_AUTH_OK) {
      log_unreadable(true, status);
      return nonce_move::unusable;
    }
    if (holds_line_break(value)) {
      syslog(LOG_ERR, "Can't use nextnonce value. It holds a line break.");
      return nonce_move::unusable;
    }
    return move_to(slot, value, true, false);
  }

  int status = http_auth_get_string_value(challenge, "nonce", value, client_value_capacity);
  if (status != HTTP_AUTH_OK) {
    log_unreadable(false, status);
    return nonce_move::unusable;
  }
  if (holds_line_break(value)) {
    syslog(LOG_ERR, "Can't use nonce value. It holds a line break.");
    return nonce_move::unusable;
  }
  return move_to(slot, value, false, has_token_param(challenge, "stale", "true"));
}

}  // namespace http_auth
