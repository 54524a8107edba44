// The client a request comes from, as the parts that share out what one
// client may hold see it: an IPv4 address by itself, an IPv6 address by its
// network prefix (one host is given a whole /64, and may use any address of
// it), and the request this thread decides.
#include <arpa/inet.h>

#include <atomic>
#include <cstring>

#include "server/internal.h"

namespace http_auth {

namespace {

constinit std::atomic<unsigned int> ipv6_prefix{client_ipv6_prefix_default};

constinit thread_local request_facts *current HTTP_AUTH_REQUEST_TLS = nullptr;

}  // namespace

void set_client_ipv6_prefix(unsigned int bits) noexcept {
  ipv6_prefix.store(bits > 128 ? 128 : bits, std::memory_order_relaxed);
}

unsigned int client_ipv6_prefix() noexcept { return ipv6_prefix.load(std::memory_order_relaxed); }

namespace {

// What inet_pton takes as an IPv4 address: four decimal numbers up to 255,
// without leading zeros, between three dots. Read here: the C library's
// reader is code of its own that every request would fetch.
bool reads_as_ipv4(const char *text) noexcept {
  unsigned int parts = 0;
  unsigned int value = 0;
  bool in_number = false;
  for (const char *p = text; *p != '\0'; ++p) {
    const char c = *p;
    if (c >= '0' && c <= '9') {
      if (in_number && value == 0) {
        return false;
      }
      value = value * 10 + static_cast<unsigned int>(c - '0');
      if (value > 255) {
        return false;
      }
      if (!in_number) {
        in_number = true;
        ++parts;
        if (parts > 4) {
          return false;
        }
      }
    } else if (c == '.' && in_number && parts < 4) {
      in_number = false;
      value = 0;
    } else {
      return false;
    }
  }
  return parts == 4 && in_number;
}

void group_of_address(const char *address, char (&group)[client_group_capacity]) noexcept {
  // An IPv4 address is its own group, in the one form inet_ntop writes, so
  // the text is the group, and inet_ntop's formatting is saved on every
  // request.
  if (reads_as_ipv4(address)) {
    copy_bounded(group, address, client_group_capacity);
    return;
  }
  // A zone names a link of this host, not another client.
  char plain[INET6_ADDRSTRLEN];
  const size_t length = std::strcspn(address, "%");
  if (length >= sizeof plain) {
    copy_bounded(group, address, client_group_capacity);
    return;
  }
  std::memcpy(plain, address, length);
  plain[length] = '\0';
  if (reads_as_ipv4(plain)) {
    copy_bounded(group, plain, client_group_capacity);
    return;
  }
  unsigned char bytes[16];
  if (inet_pton(AF_INET6, plain, bytes) != 1) {
    // Not an address (a host's own name for a peer): taken as it is.
    copy_bounded(group, address, client_group_capacity);
    return;
  }
  static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(bytes, mapped, sizeof mapped) == 0) {
    (void)inet_ntop(AF_INET, bytes + 12, group, client_group_capacity);
    return;
  }
  const unsigned int bits = client_ipv6_prefix();
  for (unsigned int i = 0; i < 16; ++i) {
    const unsigned int kept = bits > 8 * i ? bits - 8 * i : 0;
    if (kept < 8) {
      bytes[i] = static_cast<unsigned char>(bytes[i] & (0xff00u >> kept));
    }
  }
  char text[INET6_ADDRSTRLEN];
  (void)inet_ntop(AF_INET6, bytes, text, sizeof text);
  char suffix[8];
  std::snprintf(suffix, sizeof suffix, "/%u", bits);
  copy_bounded(group, text, client_group_capacity);
  if (append_bounded(group, client_group_capacity, suffix, static_cast<unsigned int>(std::strlen(suffix))) !=
      HTTP_AUTH_OK) {
    copy_bounded(group, text, client_group_capacity);
  }
}

}  // namespace

void client_group(const char *address, char (&group)[client_group_capacity]) noexcept {
  group[0] = '\0';
  if (address == nullptr) {
    return;
  }
  request_facts *facts = current;
  const bool of_request = facts != nullptr && facts->client_address == address;
  if (of_request && facts->group_known) {
    std::memcpy(group, facts->group, sizeof group);
    return;
  }
  group_of_address(address, group);
  if (of_request) {
    std::memcpy(facts->group, group, sizeof group);
    facts->group_known = true;
  }
}

request_facts *current_request() noexcept { return current; }

request_scope::request_scope(const char *client_address) noexcept : previous_(current) {
  facts.client_address = client_address;
  current = &facts;
}

request_scope::~request_scope() { current = previous_; }

}  // namespace http_auth
