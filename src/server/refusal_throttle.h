// The throttle of refusals, by client and by account.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "core/internal.h"
#include "core/robust_mutex.h"
#include "crypto/internal.h"
#include "identity/internal.h"
#include "server/client_request.h"

namespace http_auth {

// The challenge for a client in back-off into out: the same text for a
// second, so that a flood of them remembers one nonce a second. The status
// of http_auth_server_www_auth when none can be made.
[[nodiscard]] int throttled_challenge(int realm_type, char *out, unsigned int capacity) noexcept;
// Set up by http_auth_server_set_throttle; off until then.
bool client_throttle_on() noexcept;
// For one request about to be checked: 0 when its credentials may be
// checked (the admission then counts for the client until it is settled),
// else the seconds of back-off the client has left (nothing to settle).
[[nodiscard]] long throttle_admit_client(const char *client_address) noexcept;
// The outcome of an admitted request: refused counts a refusal of the
// client (and may start its back-off, logged), otherwise the admission
// goes without a trace.
void throttle_settle_client(const char *client_address, bool refused) noexcept;
// Whether a refusal with status counts against the client: credentials
// checked and found wrong (a stale nonce is a normal step of a good client),
// unless the account service, not the password, refused; and an answer for
// another uri.
bool refusal_counts(int status, const request_facts &facts) noexcept;
// A Digest answer for another uri than the request's target: noted for the
// throttle, and logged once per episode and client.
void note_uri_mismatch(const char *uri, const char *target) noexcept;

bool account_throttle_on() noexcept;
// Whether a new answer naming name is to be checked: false while the
// account is in back-off or as many answers as its limit allows are in
// flight, unless the answer comes on a Digest nonce (null for Basic) that an
// earlier success bound to that name. known: the password files hold the
// name (such names are not pushed out of the table by names they do not).
// An admitted answer is settled once checked.
[[nodiscard]] bool admit_account_answer(const char *name, bool known, const char *nonce) noexcept;
// The outcome of an admitted answer: failed counts a failure of the
// account (and may start its back-off, logged).
void settle_account_answer(const char *name, bool failed) noexcept;
// Bytes of the client and account tables in memory now (for tests).
[[nodiscard]] size_t throttle_resident_bytes() noexcept;
[[nodiscard]] size_t account_table_resident_bytes() noexcept;
// The accounts' part of http_auth_server_set_throttle: 0 or the errno value.
[[nodiscard]] int start_account_throttle(const http_auth_throttle_settings &settings, bool shared) noexcept;
void stop_account_throttle() noexcept;

}  // namespace http_auth
