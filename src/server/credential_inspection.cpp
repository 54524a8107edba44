// What tests and benchmarks read of the credential tables, so that they
// depend on the tables' behaviour rather than on their layout.
#include <cstring>

#include "server/credential_table.h"

namespace http_auth::credential_inspection {

namespace {

// The algorithm's enum value is the index, so credential_tables must keep the order of
// digest_algorithm.
const credential_table &table_of(digest_algorithm algorithm) noexcept REQUIRES_SHARED(credential_lock) {
  return credential_tables[static_cast<unsigned int>(algorithm)];
}

}  // namespace

unsigned int slots(digest_algorithm algorithm) noexcept {
  credential_lookup shared;
  return table_of(algorithm).count;
}

bool entry(digest_algorithm algorithm, unsigned int k, entry_facts *facts) noexcept {
  credential_lookup shared;
  const credential_table &table = table_of(algorithm);
  // Counts slots, not users: an empty slot below count still returns true, with used false. On
  // false, *facts is left untouched.
  if (k >= table.count) {
    return false;
  }
  const credential_entry &slot = table.entries[k];
  *facts = entry_facts{};
  facts->used = slot.user[0] != '\0';
  const auto *bytes = reinterpret_cast<const unsigned char *>(&slot);
  // Stays true only while each byte of the slot is zero, so a slot without a user that still holds
  // an old HA1 is unused but not clear.
  facts->clear = true;
  for (size_t i = 0; i < sizeof slot; ++i) {
    facts->clear = facts->clear && bytes[i] == 0;
  }
  // Gives the name as the file writes it: base64 when the realm contains "_WS_", otherwise plain.
  user_field_of(slot.user, slot.realm, facts->user_field);
  copy_bounded(facts->realm, slot.realm, sizeof facts->realm);
  std::memcpy(facts->ha1, slot.ha1, digest_hash_size(algorithm));
  facts->tied = slot.tied;
  std::memcpy(facts->tie, slot.tie, sizeof facts->tie);
  return true;
}

// The lookup ends on return, so the pointer shows where the entries lie but does not keep them
// locked.
const void *storage(digest_algorithm algorithm) noexcept {
  credential_lookup shared;
  return table_of(algorithm).entries;
}

bool digest_loaded() noexcept {
  credential_lookup shared;
  return table_of(digest_algorithm::md5).loaded;
}

// Reads the MD5 table's flag alone; the other algorithms' tables carry their own.
bool digest_stopped_early() noexcept {
  credential_lookup shared;
  return table_of(digest_algorithm::md5).stopped_early;
}

}  // namespace http_auth::credential_inspection
