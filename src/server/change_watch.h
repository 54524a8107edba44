// The one change watch of the files the library reads.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "core/internal.h"
#include "core/robust_mutex.h"
#include "crypto/internal.h"
#include "identity/internal.h"

namespace http_auth {

enum class watched_file : unsigned int {
  basic_passwd,
  digest_passwd,
  sha256_passwd,
  sha512_256_passwd,
  config,
  parameters,
};
inline constexpr unsigned int watched_file_count = 6;

// One look at every file the library reads, made once per request: one
// system call on this thread's change queue (reads of it and of the
// process's queue when it held events), and a comparison of the status of
// each file the queue cannot vouch for. Every change made before the call
// began is counted by it. With request_reloads_of_changed, a change of a
// password file since the last such look requests their reload, one of the
// configuration file the policy's (http_auth_server_read_password_file,
// http_auth_server_read_policy), before the call returns.
void look_for_file_changes(bool request_reloads_of_changed) noexcept;
// The look of a request that began at request_began (CLOCK_MONOTONIC, in
// nanoseconds; 0 when not known): when a look that began later has ended,
// in any thread, it counted every change made before this request began,
// and only the reloads still due are requested; otherwise the look above.
// Requests that arrive together then make one system call between them.
void look_for_file_changes_since(bool request_reloads_of_changed, uint64_t request_began) noexcept;
// At server start, before the files are read: what changed until now needs
// no reload.
void watch_files_from_now() noexcept;
// The changes of the file that the looks so far have counted.
[[nodiscard]] uint32_t file_change_count(watched_file file) noexcept;
// parameters_file_has_line after a look: read again only when a look has
// counted a change of the file since the last read, and on every call where
// the queue cannot vouch for the file.
[[nodiscard]] bool parameters_file_has_line_since_look(const char *line) noexcept;
// A look without reload requests, then the above.
[[nodiscard]] bool watched_parameters_file_has_line(const char *line) noexcept;

}  // namespace http_auth
