// Device identity: the serial number and the brand that the device-information
// service answers over the system D-Bus, for the server's realms.
#pragma once

#include <gio/gio.h>

#include "core/internal.h"

namespace http_auth {

// One call of the device-information service may take this long, one query
// of both properties this long in all; a failed query is repeated at most
// once every identity_retry_seconds.
inline constexpr int device_call_timeout_ms = 2000;
inline constexpr long identity_query_timeout_ms = 3000;
inline constexpr long identity_retry_seconds = 3;

// A GLib-allocated value (release with g_free), or null on any failure,
// logged when report is set.
gchar *device_info_get(const char *name, int timeout_ms = device_call_timeout_ms, bool report = true) noexcept;
// Never null; the empty text when the service gave none. Process lifetime.
const char *device_serial_number() noexcept;

// The brand and the serial number, both answered by the service; texts that
// live as long as the process.
struct device_identity {
  const char *brand;
  const char *serial_number;
};
// True with *identity filled once the service has answered both properties;
// false while it has not. A failed or incomplete query is not kept: when one
// is due, this call asks the service again (without the library lock; the
// other threads meanwhile get false at once). Call it before taking
// http_auth_mutex.
[[nodiscard]] bool known_device_identity(device_identity *identity) noexcept;
// The same without ever asking the service: false while no query has
// succeeded yet.
[[nodiscard]] bool device_identity_if_known(device_identity *identity) noexcept;

}  // namespace http_auth
