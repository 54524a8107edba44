// The client of a request, and what the library learns of the request
// while it decides it.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "core/internal.h"
#include "core/robust_mutex.h"
#include "crypto/internal.h"
#include "identity/internal.h"

namespace http_auth {

// What a client may hold is shared out by group: an IPv4 address alone, an
// IPv6 address by its first client_ipv6_prefix() bits (the rest of a /64 is
// the same host's to choose). Other texts are groups of their own.
inline constexpr unsigned int client_ipv6_prefix_default = 64;
inline constexpr unsigned int client_group_capacity = 64;
void set_client_ipv6_prefix(unsigned int bits) noexcept;
unsigned int client_ipv6_prefix() noexcept;
// The group of address into group: empty for a null address.
void client_group(const char *address, char (&group)[client_group_capacity]) noexcept;

// What the library learns of one request while a host's call decides it,
// for the parts that count refusals. Only the deciding thread touches it.
struct request_facts {
  // As the host gave it; null when it did not say.
  const char *client_address = nullptr;
  // Refused because the account service was late or had no room: not a
  // failure of the user's password, so not counted against anyone.
  bool service_refusal = false;
  // The Digest answer was computed over another uri than the request's.
  bool uri_mismatch = false;
  // The group of client_address, once a part has asked for it: the throttle
  // asks at admission and at settlement.
  bool group_known = false;
  char group[client_group_capacity];
};
// The facts of the request this thread decides, or null outside one.
request_facts *current_request() noexcept;
// Makes facts the current request of this thread for its scope.
class request_scope {
 public:
  explicit request_scope(const char *client_address) noexcept;
  ~request_scope();
  request_scope(const request_scope &) = delete;
  request_scope &operator=(const request_scope &) = delete;
  request_facts facts;

 private:
  request_facts *previous_;
};

}  // namespace http_auth
