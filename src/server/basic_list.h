// The Basic credential list and its password check.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "core/internal.h"
#include "core/robust_mutex.h"
#include "crypto/internal.h"
#include "identity/internal.h"

namespace http_auth {

struct basic_user {
  char *name;
  char *hash;
  basic_user *next;
};
extern basic_user *basic_user_list GUARDED_BY(http_auth_mutex);

// 0 when the whole file was read; -1 on any failure (logged);
// basic_load_unsettled when the file changed while it was read, or looks
// like one being rewritten in place (empty, or its last line without a line
// end, and written less than basic_settle_seconds ago): the entries read are
// in the list all the same, and the caller decides whether to keep them.
[[nodiscard]] int load_basic_users() noexcept;
inline constexpr int basic_load_unsettled = 1;
inline constexpr long basic_settle_seconds = 2;
void free_basic_users() noexcept;
// Valid only until the list is next freed; hold http_auth_mutex while using it.
basic_user *find_basic_user(const char *name) noexcept;
[[nodiscard]] int check_basic_password(const char *name, const char *password) noexcept;

}  // namespace http_auth
