// The realms, from the device identity.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "core/internal.h"
#include "core/robust_mutex.h"
#include "crypto/internal.h"
#include "identity/internal.h"

namespace http_auth {

inline constexpr unsigned int realm_capacity = 57;  // 56 characters

// The web-service realm for REALM_TYPE_WS, the device realm otherwise; null
// while the device identity is unknown (the service did not answer both
// properties yet). May query the service, without the lock, when a query
// is due: call it before taking http_auth_mutex. With may_query false it
// never asks the service and is null until some query has succeeded.
const char *server_realm(int realm_type, bool may_query = true) noexcept;

}  // namespace http_auth
