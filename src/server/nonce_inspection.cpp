// What tests and benchmarks read of the nonce store, so that they depend on
// its behaviour and its few published figures rather than on its layout.
#include "server/nonce_store.h"

namespace http_auth::nonce_inspection {

uint32_t group_count() noexcept {
  library_lock lock;
  // Qualified, since the unqualified name would find this function itself and recurse.
  return http_auth::group_count();
}

uint32_t limit() noexcept {
  library_lock lock;
  return store().limit;
}

// The library lock comes before the group's, the order the store keeps wherever both are held. On
// false, facts is left unwritten.
bool group(uint32_t number, group_facts *facts) noexcept {
  library_lock lock;
  if (number >= http_auth::group_count()) {
    return false;
  }
  nonce_group &g = store().groups[number];
  group_lock shared(g);
  if (!shared.usable()) {
    return false;
  }
  *facts = group_facts{.limit = g.limit,
                       .count = current_count(g),
                       .head = g.head,
                       .touched = g.touched,
                       .index_size = g.index_size,
                       .any_dropped = g.any_dropped,
                       .memory = g.entries,
                       .memory_size = g.mapping_size};
  return true;
}

bool entry(uint32_t number, uint32_t k, entry_facts *facts) noexcept {
  library_lock lock;
  if (number >= http_auth::group_count()) {
    return false;
  }
  nonce_group &g = store().groups[number];
  group_lock shared(g);
  if (!shared.usable() || g.entries == nullptr || k >= current_count(g)) {
    return false;
  }
  // k counts from the oldest entry, wrapping at the limit: with head 6 and limit 8, k = 3 reads
  // position (6 + 3) % 8 = 1.
  const nonce_entry &e = g.entries[ring_position(g, k)];
  facts->issue_time = e.id.issue_time;
  facts->microseconds = e.id.microseconds;
  facts->highest_nc = e.highest_nc;
  copy_entry_user(e, facts->user);
  return true;
}

// Reads the ring from oldest to newest without the index, so the answer holds even when the index
// is wrong. The serial is not compared: nonces differing only in it match alike.
bool walk_finds(uint32_t number, uint32_t issue_time, uint32_t microseconds) noexcept {
  library_lock lock;
  if (number >= http_auth::group_count()) {
    return false;
  }
  nonce_group &g = store().groups[number];
  group_lock shared(g);
  if (!shared.usable() || g.entries == nullptr) {
    return false;
  }
  const uint32_t count = current_count(g);
  for (uint32_t k = 0; k < count; ++k) {
    const nonce_entry &e = g.entries[ring_position(g, k)];
    if (e.id.issue_time == issue_time && e.id.microseconds == microseconds) {
      return true;
    }
  }
  return false;
}

void key(unsigned char out[nonce_key_size]) noexcept {
  library_lock lock;
  std::memcpy(out, store().key, nonce_key_size);
}

size_t entry_size() noexcept { return sizeof(nonce_entry); }

// Takes no lock and changes group 0's published count alone: its ring, head and index stay as they
// were, so the count need not match the entries until it is set back.
void set_population(uint32_t count) noexcept { store().summaries.count[0].store(count, std::memory_order_release); }

void expire_as_of(uint32_t now) noexcept {
  library_lock lock;
  // The lifetime is read once, before anything is dropped: a population of 1300 gives 7 seconds
  // for the whole pass, even if it falls below 1200 meanwhile. A group with more than 4096 expired
  // entries may need further calls.
  expire_groups(now, nonce_lifetime());
}

uint32_t journal_rule_breaks() noexcept { return http_auth::journal_rule_breaks(); }

uint64_t verdicts_stored() noexcept { return http_auth::verdicts_stored(); }

}  // namespace http_auth::nonce_inspection
