// The server's lifecycle and configuration: its flags, the configuration
// file's settings, and the close after a fatal error.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "core/internal.h"
#include "core/robust_mutex.h"
#include "crypto/internal.h"
#include "identity/internal.h"

namespace http_auth {

// A flag byte that request and challenge entries test, and the reload
// requests set, without the lock. Relaxed: a flag written by one thread only
// needs to be seen eventually by another.
class relaxed_flag {
 public:
  constexpr explicit relaxed_flag(unsigned char initial = 0) noexcept : value_(initial) {}
  bool get() const noexcept { return value_.load(std::memory_order_relaxed) != 0; }
  void set(bool on) noexcept { value_.store(on ? 1 : 0, std::memory_order_relaxed); }

 private:
  std::atomic<unsigned char> value_;
};

struct server_state_flags {
  relaxed_flag basic_enabled;
  relaxed_flag digest_enabled;
  relaxed_flag initialized;
  relaxed_flag qop_from_config;
  relaxed_flag reload_password_file;
  relaxed_flag reload_policy;
};
extern server_state_flags server_state;
// 1 at load, not among the zeroed flags, and not reset by close.
extern relaxed_flag qop_enabled;

inline constexpr unsigned int qop_value_capacity = 4;
inline constexpr unsigned int policy_value_capacity = 13;
inline constexpr char oidc_enabled_line[] = "Define OIDC_AUTH_ENABLED yes";

[[nodiscard]] bool read_config_value(const char *key, char *dst, unsigned int capacity) noexcept;
void read_qop_setting() noexcept;
[[nodiscard]] int read_policy_setting() noexcept;
[[nodiscard]] int apply_policy_reload() noexcept;
[[nodiscard]] bool parameters_file_has_line(const char *line) noexcept;
// "NONCE_CACHE_SIZE" into nonce_cache_limit_setting: the default when the
// key is absent, and when its value is out of bounds (with a warning).
void read_nonce_cache_setting() noexcept REQUIRES(http_auth_mutex);
void close_server_at_exit() noexcept;
// Starts a server that ran in this process and has been closed since (by
// the host, or by the library after a fatal error) again, with the flags of
// its start: HTTP_AUTH_OK, or HTTP_AUTH_FATAL from the start (its reason
// logged); HTTP_AUTH_NOT_INITIALIZED for a server that never ran.
[[nodiscard]] int restart_closed_server() noexcept;
// A failure the server cannot go on after: closes the server, then logs
// message (an exact text; none when null, for a failure whose reason its
// own code has logged) and gives HTTP_AUTH_FATAL.
[[nodiscard]] int close_server_fatal(const char *message = nullptr) noexcept;

}  // namespace http_auth
