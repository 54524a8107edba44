// Device identity: the serial number and the brand that the device-information
// service answers over the system D-Bus. Shared by the server (its realms) and
// the client (its cnonce).
#pragma once

#include <gio/gio.h>

#include "core/internal.h"

namespace http_auth {

// A GLib-allocated value (release with g_free), or null on any failure.
gchar *device_info_get(const char *name) noexcept;
// Never null; the empty text when the service gave none. Process lifetime.
const char *device_serial_number() noexcept;

}  // namespace http_auth
