// The bound on log lines that clients cause: by episode and address, and by
// a budget of lines per second in all.
#include <cstring>

#include "core/internal.h"

namespace http_auth {

namespace {

// Addresses remembered at once. A flood from more addresses pushes out the
// oldest; what it can then log is bounded by the budget alone.
constexpr unsigned int remembered_addresses = 64;
constexpr unsigned int address_capacity = 64;

struct client_line_entry {
  bool used;
  client_line_topic topic;
  char address[address_capacity];
  // No line yet: the first is due at once, whatever the episode's length.
  bool logged;
  long last_line;
  unsigned int repeats;
};

struct client_line_state {
  client_line_entry entries[remembered_addresses];
  // Lines that may be written now, refilled by the second.
  unsigned int budget;
  long budget_time;
  bool started;
};

constinit client_line_state lines GUARDED_BY(http_auth_mutex) = {};

client_line_entry *entry_for(client_line_topic topic, const char *address, long now) noexcept
    REQUIRES(http_auth_mutex) {
  client_line_entry *oldest = &lines.entries[0];
  for (client_line_entry &entry : lines.entries) {
    if (entry.used && entry.topic == topic && std::strncmp(entry.address, address, address_capacity - 1) == 0) {
      return &entry;
    }
    if (!entry.used || (oldest->used && entry.last_line < oldest->last_line)) {
      oldest = &entry;
    }
  }
  *oldest = client_line_entry{};
  oldest->used = true;
  oldest->topic = topic;
  copy_bounded(oldest->address, address, address_capacity);
  oldest->last_line = now;
  return oldest;
}

bool take_budget(long now) noexcept REQUIRES(http_auth_mutex) {
  if (!lines.started || now < lines.budget_time) {
    lines.started = true;
    lines.budget = client_lines_burst;
    lines.budget_time = now;
  }
  long elapsed = now - lines.budget_time;
  if (elapsed > 0) {
    unsigned long refill = static_cast<unsigned long>(elapsed) * client_lines_per_second;
    lines.budget = refill >= client_lines_burst - lines.budget ? client_lines_burst
                                                               : lines.budget + static_cast<unsigned int>(refill);
    lines.budget_time = now;
  }
  if (lines.budget == 0) {
    return false;
  }
  --lines.budget;
  return true;
}

}  // namespace

bool client_line_due(client_line_topic topic, const char *address, unsigned int *repeats,
                     long repeat_seconds) noexcept {
  const long now = uptime_seconds();
  library_lock lock;
  client_line_entry *entry = entry_for(topic, address != nullptr ? address : "", now);
  if ((entry->logged && now - entry->last_line < repeat_seconds) || !take_budget(now)) {
    ++entry->repeats;
    return false;
  }
  *repeats = entry->repeats;
  entry->repeats = 0;
  entry->logged = true;
  entry->last_line = now;
  return true;
}

}  // namespace http_auth
