// The account service's answers on placeholder accounts.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "core/internal.h"
#include "core/robust_mutex.h"
#include "crypto/internal.h"
#include "identity/internal.h"

namespace http_auth {

// The account service's verdict on a placeholder account. unavailable: the
// service did not answer within account_call_timeout_ms, or
// account_calls_max calls were already in flight (refused at once); both
// are logged once per episode.
enum class account_answer { accepted, refused, not_allowed, unavailable };
inline constexpr int account_call_timeout_ms = 2000;
inline constexpr unsigned int account_calls_max = 4;
// At most one call per account is in flight; others for the same account
// wait their turn (account_waiters_max of them in all), and one client
// group holds at most account_calls_per_group calls and waiting places.
inline constexpr unsigned int account_waiters_max = 16;
inline constexpr unsigned int account_calls_per_group = 2;
[[nodiscard]] account_answer ask_account_service(const char *name, const char *password) noexcept;
// The same in two halves, so that the worker can do other work while the
// service answers. start_account_call gives the call in flight, or null with
// *early holding the answer (the limit was reached, nothing could be
// started); every call it gives is passed to finish_account_call once, which
// waits until account_call_timeout_ms after the start at most.
struct account_call;
[[nodiscard]] account_call *start_account_call(const char *name, const char *password, account_answer *early) noexcept;
[[nodiscard]] account_answer finish_account_call(account_call *call) noexcept;

}  // namespace http_auth
