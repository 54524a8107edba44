// Device identity from the device-information service: the serial number
// and the brand, which the server builds its realms from and the client puts
// into its cnonce.
//
// The service may start after the web server, or hang. A query that fails
// or comes back incomplete is therefore not kept: the identity stays
// unknown, and the service is asked again, at most once every
// identity_retry_seconds, until it answers; from then on it is fixed for the
// life of the process. Each call has a short timeout and a query a bound in
// all, and a query runs without the library lock, by one thread at a time:
// the others learn at once that the identity is unknown instead of waiting
// for the service.
#include <syslog.h>
#include <time.h>

#include <algorithm>
#include <atomic>

#include "core/glib_owners.h"
#include "identity/internal.h"

namespace http_auth {
namespace {

constexpr char device_service_name[] = "com.zarn.Tessaline1";
constexpr char device_service_path[] = "/com/zarn/Tessaline1";
constexpr char device_service_interface[] = "com.zarn.Tessaline1";

constexpr char empty_text[] = "";

// Published with release once both texts are set, read with acquire: a
// thread that sees the serial number set reads the brand too.
constinit std::atomic<const char *> known_brand{nullptr};
constinit std::atomic<const char *> known_serial_number{nullptr};
// Held by the one thread that queries the service.
constinit std::atomic<bool> query_running{false};
// Uptime before which no new query is made after a failed one.
constinit std::atomic<long> next_query_at{0};
constinit log_episode identity_unknown;

long monotonic_ms() noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool load_identity(device_identity *identity) noexcept {
  const char *serial = known_serial_number.load(std::memory_order_acquire);
  if (serial == nullptr) {
    return false;
  }
  *identity = {known_brand.load(std::memory_order_relaxed), serial};
  return true;
}

// Both properties, within identity_query_timeout_ms in all, the brand only
// once the serial number came. report: log each
// failure (the first query of an episode); the queries that follow a failed
// one are silent.
bool query_identity(bool report) noexcept {
  long start = monotonic_ms();
  unique_gchar serial(device_info_get("SerialNumber", device_call_timeout_ms, report));
  if (!serial) {
    // The query has failed already: a service that does not answer one
    // property costs one call's timeout, not two.
    if (report) {
      syslog(LOG_ERR, "Failed to get serial number: %m");
    }
    return false;
  }
  long left = identity_query_timeout_ms - (monotonic_ms() - start);
  unique_gchar brand;
  if (left > 0) {
    brand.reset(device_info_get("Brand", static_cast<int>(std::min<long>(device_call_timeout_ms, left)), report));
  }
  if (!brand && report) {
    syslog(LOG_ERR, "Failed to get brand name: %m");
  }
  if (!brand) {
    return false;
  }
  // One query runs at a time, so nothing is published twice.
  known_brand.store(brand.release(), std::memory_order_relaxed);
  known_serial_number.store(serial.release(), std::memory_order_release);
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
  unique_gvariant reply(g_dbus_connection_call_sync(
      bus.get(), device_service_name, device_service_path, device_service_interface, "Get",
      g_variant_new("(as)", &names), nullptr, G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, gerror_out(error)));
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

bool device_identity_if_known(device_identity *identity) noexcept { return load_identity(identity); }

bool known_device_identity(device_identity *identity) noexcept {
  if (load_identity(identity)) {
    return true;
  }
  if (uptime_seconds() < next_query_at.load(std::memory_order_relaxed)) {
    return false;
  }
  if (query_running.exchange(true, std::memory_order_acq_rel)) {
    return false;
  }
  bool known = load_identity(identity) || (query_identity(!identity_unknown.active()) && load_identity(identity));
  if (known) {
    if (identity_unknown.end()) {
      syslog(LOG_ERR, "Device identity known: brand %s, serial number %s", identity->brand, identity->serial_number);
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
  return known;
}

}  // namespace http_auth
