// The refusal throttle by account: failed answers for one user name in a
// window, then a back-off in which new answers for it are refused
// unchecked, while answers on nonces the user's own sign-in bound go on.
#include <syslog.h>

#include "server/internal.h"
#include "server/throttle_table.h"

namespace http_auth {

namespace {

struct account_throttle {
  throttle_table table;
  unsigned int failures = 0;
  long window_seconds = 0;
};

// Written by the host's set-up while no request is decided.
constinit account_throttle accounts;

// An attacked account stays in back-off for at least what is left of its
// window, so that a window never checks more than the limit; each further
// trip doubles it, up to this many windows.
constexpr long backoff_cap_windows = 8;

}  // namespace

int start_account_throttle(const http_auth_throttle_settings &settings, bool shared) noexcept {
  accounts.failures = settings.account_failures;
  accounts.window_seconds = settings.account_window_seconds;
  return accounts.table.start(settings.accounts, shared);
}

void stop_account_throttle() noexcept { accounts.table.stop(); }

bool account_throttle_on() noexcept { return accounts.table.on(); }

size_t account_table_resident_bytes() noexcept { return accounts.table.resident_bytes(); }

namespace {

// An account out of trouble, admitted without the lock (as a client is:
// see admit_client_unlocked); also not one that is to be kept from now on.
bool admit_account_unlocked(throttle_set &s, const throttle_key &key, bool known) noexcept {
  const long now = uptime_seconds();
  for (int attempt = 0; attempt < 8; ++attempt) {
    uint64_t counts = 0;
    throttle_slot *slot = glance_slot(s, key, &counts);
    if (slot == nullptr || (known && !slot->kept) || now - slot->window_start >= accounts.window_seconds) {
      return false;
    }
    if (admit_unlocked(*slot, counts, accounts.failures)) {
      return true;
    }
    if ((counts & throttle_attention) != 0 || pending_of(counts) >= accounts.failures) {
      return false;
    }
  }
  return false;
}

}  // namespace

bool admit_account_answer(const char *name, bool known, const char *nonce) noexcept {
  if (!accounts.table.on()) {
    return true;
  }
  const throttle_key key = accounts.table.key_of(name);
  throttle_set *s = accounts.table.set_of(key);
  if (s == nullptr) {
    return true;
  }
  if (admit_account_unlocked(*s, key, known)) {
    return true;
  }
  for (int step = 0;; ++step) {
    bool in_flight = false;
    {
      robust_guard hold(s->lock, *s, repair_throttle_set);
      if (!hold.held()) {
        return true;
      }
      const long now = uptime_seconds();
      throttle_slot *slot = find_slot(*s, key);
      if (slot == nullptr) {
        slot = claim_slot(*s, key, known, now);
        if (slot == nullptr) {
          return true;
        }
      }
      slot->kept = slot->kept || known;
      if (now - slot->window_start >= accounts.window_seconds && slot->blocked_until <= now) {
        slot->window_start = now;
        slot->refusals = 0;
        clear_pending(*slot);
      }
      if (slot->refusals == 0 && slot->blocked_until <= now) {
        set_attention(*slot, false);
      }
      // Answers in flight count as failures until they are settled: guesses
      // sent at once get no more checks than the limit.
      const bool held = slot->blocked_until > now || !add_pending(*slot, accounts.failures);
      if (!held) {
        return true;
      }
      const uint32_t pending = pending_of(*slot);
      in_flight = step < in_flight_wait_steps && slot->blocked_until <= now && pending > 0 &&
                  slot->refusals < accounts.failures;
    }
    // The owner, signed in before the guessing began, answers on the nonce
    // that sign-in bound: that answer is checked as usual (and not counted),
    // without waiting. A guesser cannot have such a nonce without the
    // password.
    if (nonce != nullptr && nonce_bound_to(name, nonce)) {
      return true;
    }
    if (!in_flight) {
      return false;
    }
    wait_for_answers_in_flight();
  }
}

void settle_account_answer(const char *name, bool failed) noexcept {
  if (!accounts.table.on()) {
    return;
  }
  const long window = accounts.window_seconds;
  const long backoff = accounts.table.settle(accounts.table.key_of(name), failed, accounts.failures, window,
                                             backoff_cap_windows * window);
  if (backoff == 0) {
    return;
  }
  unsigned int repeats = 0;
  if (client_line_due(client_line_topic::account_backoff, "", &repeats)) {
    syslog(LOG_WARNING,
           "Answers for the account %.64s failed %u times; new ones are refused unchecked for %ld s (%u more "
           "accounts or trips since)",
           name, accounts.failures, backoff, repeats);
  }
}

}  // namespace http_auth
