// The refusal throttle by client: refusals of one client group in a window,
// then a back-off in which its credentials are refused unchecked; and the
// host's setting up of both throttles.
#include <syslog.h>

#include <cstring>

#include "server/internal.h"
#include "server/throttle_table.h"

namespace http_auth {

namespace {

struct client_throttle {
  throttle_table table;
  http_auth_throttle_settings settings = {};
};

// Written by the host's set-up while no request is decided; read by the
// requests after it.
constinit client_throttle clients;

constexpr http_auth_throttle_settings throttle_defaults = HTTP_AUTH_THROTTLE_DEFAULTS;

bool valid(const http_auth_throttle_settings &s) noexcept {
  if (s.ipv6_prefix > 128) {
    return false;
  }
  const bool clients_valid = s.refusals == 0 || (s.window_seconds != 0 && s.first_backoff_seconds != 0 &&
                                                 s.max_backoff_seconds >= s.first_backoff_seconds && s.addresses != 0 &&
                                                 s.addresses <= HTTP_AUTH_THROTTLE_MAX_ENTRIES);
  const bool accounts_valid = s.account_failures == 0 || (s.account_window_seconds != 0 && s.accounts != 0 &&
                                                          s.accounts <= HTTP_AUTH_THROTTLE_MAX_ENTRIES);
  return clients_valid && accounts_valid;
}

throttle_key key_of_client(const char *client_address) noexcept {
  char group[client_group_capacity];
  client_group(client_address, group);
  return clients.table.key_of(group);
}

// The challenge for clients in back-off, per realm, made again once a
// second: each challenge remembers a nonce, and a client in back-off may
// send thousands of requests a second.
struct held_challenge {
  char text[HTTP_AUTH_WWW_AUTH_MAX_CAPACITY];
  long made_at;
  bool made;
};
constinit held_challenge held_challenges[2] GUARDED_BY(http_auth_mutex) = {};

}  // namespace

int throttled_challenge(int realm_type, char *out, unsigned int capacity) noexcept {
  library_lock lock;
  held_challenge &held = held_challenges[realm_type == REALM_TYPE_WS ? 1 : 0];
  const long now = uptime_seconds();
  if (!held.made || held.made_at != now) {
    int status = http_auth_server_www_auth(held.text, sizeof held.text, realm_type, HTTP_AUTH_BAD_CREDENTIALS);
    held.made = status == HTTP_AUTH_OK;
    held.made_at = now;
    if (!held.made) {
      return status;
    }
  }
  const size_t length = std::strlen(held.text);
  if (length >= capacity) {
    return HTTP_AUTH_TARGET_TOO_SMALL;
  }
  std::memcpy(out, held.text, length + 1);
  return HTTP_AUTH_OK;
}

bool client_throttle_on() noexcept { return clients.table.on(); }

size_t throttle_resident_bytes() noexcept { return clients.table.resident_bytes() + account_table_resident_bytes(); }

namespace {

// A client out of trouble, admitted without the lock: its place found and
// its answer in flight counted by one swap. False when the lock is needed:
// the client is not remembered, has refusals in the window or a back-off
// since, its window is over, or its answers in flight reach the limit.
bool admit_client_unlocked(throttle_set &s, const throttle_key &key) noexcept {
  const http_auth_throttle_settings &settings = clients.settings;
  const long now = uptime_seconds();
  for (int attempt = 0; attempt < 8; ++attempt) {
    uint64_t counts = 0;
    throttle_slot *slot = glance_slot(s, key, &counts);
    if (slot == nullptr || now - slot->window_start >= static_cast<long>(settings.window_seconds)) {
      return false;
    }
    if (admit_unlocked(*slot, counts, settings.refusals)) {
      if (slot->last_seen != now) {
        slot->last_seen = now;
      }
      return true;
    }
    if ((counts & throttle_attention) != 0 || pending_of(counts) >= settings.refusals) {
      return false;
    }
  }
  return false;
}

// One look at the client's place, under its set's lock. in_flight: refused
// only because of answers in flight, which the caller may wait for.
long admit_client_once(throttle_set *s, const throttle_key &key, bool may_wait, bool *in_flight) noexcept {
  const http_auth_throttle_settings &settings = clients.settings;
  robust_guard hold(s->lock, *s, repair_throttle_set);
  if (!hold.held()) {
    return 0;
  }
  const long now = uptime_seconds();
  throttle_slot *slot = find_slot(*s, key);
  if (slot == nullptr) {
    slot = claim_slot(*s, key, false, now);
    if (slot == nullptr) {
      // Every client of its set is in back-off: not remembered, and held
      // back by the account throttle alone.
      return 0;
    }
  }
  if (slot->blocked_until > now) {
    return slot->blocked_until - now;
  }
  if (now - slot->window_start >= static_cast<long>(settings.window_seconds)) {
    slot->window_start = now;
    slot->refusals = 0;
    // A process that ended between admission and settlement leaves no
    // count behind for longer than a window.
    clear_pending(*slot);
  }
  // Out of trouble again: the next admissions need no lock.
  if (slot->refusals == 0) {
    set_attention(*slot, false);
  }
  slot->last_seen = now;
  // Answers in flight count as refusals until they are settled: a burst of
  // simultaneous guesses gets no more checks than the limit.
  if (!add_pending(*slot, settings.refusals)) {
    const uint32_t pending = pending_of(*slot);
    *in_flight = may_wait && pending > 0 && slot->refusals < settings.refusals;
    return 1;
  }
  return 0;
}

}  // namespace

long throttle_admit_client(const char *client_address) noexcept {
  if (!clients.table.on() || client_address == nullptr) {
    return 0;
  }
  const throttle_key key = key_of_client(client_address);
  throttle_set *s = clients.table.set_of(key);
  if (s == nullptr) {
    return 0;
  }
  if (admit_client_unlocked(*s, key)) {
    return 0;
  }
  for (int step = 0;; ++step) {
    bool in_flight = false;
    const long result = admit_client_once(s, key, step < in_flight_wait_steps, &in_flight);
    if (!in_flight) {
      return result;
    }
    wait_for_answers_in_flight();
  }
}

void throttle_settle_client(const char *client_address, bool refused) noexcept {
  if (!clients.table.on() || client_address == nullptr) {
    return;
  }
  const http_auth_throttle_settings &settings = clients.settings;
  const long backoff = clients.table.settle(key_of_client(client_address), refused, settings.refusals,
                                            static_cast<long>(settings.first_backoff_seconds),
                                            static_cast<long>(settings.max_backoff_seconds));
  if (backoff == 0) {
    return;
  }
  char group[client_group_capacity];
  client_group(client_address, group);
  unsigned int repeats = 0;
  // A trip is rare for one client by itself: each is a line, within the
  // budget that rotating clients meet.
  if (client_line_due(client_line_topic::client_backoff, group, &repeats, 0)) {
    syslog(LOG_WARNING, "Credentials from %s refused too often; they get 401 unchecked for %ld s (%u trips not logged)",
           group, backoff, repeats);
  }
}

void note_uri_mismatch(const char *uri, const char *target) noexcept {
  request_facts *facts = current_request();
  char group[client_group_capacity];
  client_group(facts != nullptr ? facts->client_address : nullptr, group);
  if (facts != nullptr) {
    facts->uri_mismatch = true;
  }
  unsigned int repeats = 0;
  if (client_line_due(client_line_topic::uri_mismatch, group, &repeats)) {
    // Both texts come from the client: cut short, so that one request
    // cannot write kilobytes of log.
    syslog(LOG_ERR, "Digest uri \"%.80s\" does not match the request \"%.80s\" from %s (%u more from there since)", uri,
           target, group[0] != '\0' ? group : "an unnamed client", repeats);
  }
}

bool refusal_counts(int status, const request_facts &facts) noexcept {
  if (facts.uri_mismatch) {
    return true;
  }
  if (facts.service_refusal) {
    return false;
  }
  return status == HTTP_AUTH_BAD_USER_NAME || status == HTTP_AUTH_BAD_CREDENTIALS || status == HTTP_AUTH_BAD_NONCE ||
         status == HTTP_AUTH_NOT_ALLOWED;
}

}  // namespace http_auth

using namespace http_auth;

HTTP_AUTH_EXPORT int http_auth_server_set_throttle(const http_auth_throttle_settings *settings,
                                                   unsigned int flags) noexcept {
  if (settings != nullptr && !valid(*settings)) {
    return HTTP_AUTH_BAD_INPUT;
  }
  clients.table.stop();
  stop_account_throttle();
  set_client_ipv6_prefix(settings != nullptr ? settings->ipv6_prefix : throttle_defaults.ipv6_prefix);
  if (settings == nullptr) {
    return HTTP_AUTH_OK;
  }
  const bool shared = (flags & HTTP_AUTH_THROTTLE_SHARED) != 0;
  clients.settings = *settings;
  if (settings->refusals != 0) {
    if (int status = clients.table.start(settings->addresses, shared); status != 0) {
      errno = status;
      syslog(LOG_ERR, "The refusal throttle cannot be set up (%m); it is off");
      return HTTP_AUTH_OTHER_ERROR;
    }
  }
  if (settings->account_failures != 0) {
    if (int status = start_account_throttle(*settings, shared); status != 0) {
      clients.table.stop();
      errno = status;
      syslog(LOG_ERR, "The refusal throttle cannot be set up (%m); it is off");
      return HTTP_AUTH_OTHER_ERROR;
    }
  }
  return HTTP_AUTH_OK;
}
