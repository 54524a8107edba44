// Device identity from the device-information service, and the two realms
// built from it.
//
// The service may start after the web server, or hang. A query that fails
// or comes back incomplete is therefore not kept: the realms stay unknown,
// and the service is asked again, at most once every identity_retry_seconds,
// until it answers; from then on they are fixed for the life of the process.
// Each call has a short timeout and a query a bound in all, and a query runs
// without the library lock, by one thread at a time: the others learn at
// once that the realms are unknown instead of waiting for the service.
#include <syslog.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "core/glib_owners.h"
#include "server/internal.h"

namespace http_auth {
namespace {

constexpr char device_service_name[] = "com.zarn.Tessaline1";
constexpr char device_service_path[] = "/com/zarn/Tessaline1";
constexpr char device_service_interface[] = "com.zarn.Tessaline1";

constinit char ws_realm[realm_capacity] = "";
constinit char device_realm[realm_capacity] = "";
// Stored with release after both texts are written, loaded with acquire: a
// thread that sees it set reads finished realms without taking the lock.
constinit std::atomic<bool> realms_computed{false};
// The serial number the realms were built from; lives as long as the
// process, published before realms_computed.
constinit std::atomic<const char *> known_serial_number{nullptr};
// Held by the one thread that queries the service.
constinit std::atomic<bool> query_running{false};
// Uptime before which no new query is made after a failed one.
constinit std::atomic<long> next_query_at{0};
constinit log_episode identity_unknown;

constexpr char empty_text[] = "";

const char *chosen_realm(int realm_type) noexcept { return realm_type == REALM_TYPE_WS ? ws_realm : device_realm; }

long monotonic_ms() noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Both properties, within identity_query_timeout_ms in all, then published
// under the lock. report: log each failure (the first query of an episode);
// the queries that follow a failed one are silent.
bool query_identity(bool report) noexcept {
  long start = monotonic_ms();
  unique_gchar serial(device_info_get("SerialNumber", device_call_timeout_ms, report));
  if (!serial && report) {
    syslog(LOG_ERR, "Failed to get serial number: %m");
  }
  long left = identity_query_timeout_ms - (monotonic_ms() - start);
  unique_gchar brand;
  if (left > 0) {
    brand.reset(device_info_get("Brand", static_cast<int>(std::min<long>(device_call_timeout_ms, left)), report));
  }
  if (!brand && report) {
    syslog(LOG_ERR, "Failed to get brand name: %m");
  }
  if (!serial || !brand) {
    return false;
  }
  library_lock lock;
  if (!realms_computed.load(std::memory_order_acquire)) {
    // snprintf cuts a longer realm to its first 56 characters and
    // terminates it; a realm that does not fit is still a usable realm.
    std::snprintf(ws_realm, sizeof ws_realm, "%s_WS_%s", brand.get(), serial.get());
    std::snprintf(device_realm, sizeof device_realm, "%s_%s", brand.get(), serial.get());
    known_serial_number.store(serial.release(), std::memory_order_release);
    realms_computed.store(true, std::memory_order_release);
  }
  return true;
}

}  // namespace

gchar *device_info_get(const char *name, int timeout_ms, bool report) noexcept {
  unique_gerror error;
  unique_gconnection bus(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, gerror_out(error)));
  if (!bus) {
    if (report) {
      syslog(LOG_ERR, "Failed to connect to system message bus: %s", error ? error->message : "");
    }
    return nullptr;
  }
  GVariantBuilder names;
  g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&names, "s", name);
  // No reply type is given: the shape is checked below, so that a reply of
  // another shape is told apart from a failed call.
  unique_gvariant reply(g_dbus_connection_call_sync(bus.get(), device_service_name, device_service_path,
                                                    device_service_interface, "Get", g_variant_new("(as)", &names),
                                                    nullptr, G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr,
                                                    gerror_out(error)));
  bus.reset();
  if (error || !reply) {
    if (report) {
      syslog(LOG_ERR, "Tessaline.Get failed with message %s", error ? error->message : "");
    }
    return nullptr;
  }
  if (!g_variant_is_of_type(reply.get(), G_VARIANT_TYPE("(a{ss})"))) {
    if (report) {
      syslog(LOG_ERR, "Failed to unpack reply from Tessaline");
    }
    return nullptr;
  }
  unique_gvariant dict(g_variant_get_child_value(reply.get(), 0));
  gchar *value = nullptr;
  if (!g_variant_lookup(dict.get(), name, "s", &value)) {
    if (report) {
      syslog(LOG_ERR, "Failed to unpack property from reply");
    }
    return nullptr;
  }
  return value;
}

const char *device_serial_number() noexcept {
  const char *known = known_serial_number.load(std::memory_order_acquire);
  if (known != nullptr) {
    return known;
  }
  gchar *serial = device_info_get("SerialNumber", device_call_timeout_ms, true);
  if (serial == nullptr) {
    syslog(LOG_ERR, "Failed to get serial number: %m");
    return empty_text;
  }
  return serial;
}

const char *server_realm(int realm_type) noexcept {
  if (realms_computed.load(std::memory_order_acquire)) {
    return chosen_realm(realm_type);
  }
  if (uptime_seconds() < next_query_at.load(std::memory_order_relaxed)) {
    return nullptr;
  }
  if (query_running.exchange(true, std::memory_order_acq_rel)) {
    return nullptr;
  }
  bool known = realms_computed.load(std::memory_order_acquire) || query_identity(!identity_unknown.active());
  if (known) {
    if (identity_unknown.end()) {
      syslog(LOG_ERR, "Device identity known: realm %s", device_realm);
    }
  } else {
    next_query_at.store(uptime_seconds() + identity_retry_seconds, std::memory_order_relaxed);
    if (identity_unknown.begin()) {
      syslog(LOG_ERR,
             "Device identity unknown: no realm to offer; asking the device-information service again every %ld s",
             identity_retry_seconds);
    }
  }
  query_running.store(false, std::memory_order_release);
  return known ? chosen_realm(realm_type) : nullptr;
}

}  // namespace http_auth
