// Nonce issuing and the nonce store, as the other parts call them; the
// store's own layout is in server/nonce_store.h.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "core/internal.h"
#include "core/robust_mutex.h"
#include "crypto/internal.h"
#include "identity/internal.h"

namespace http_auth {

inline constexpr unsigned int nonce_text_length = 47;
inline constexpr unsigned int nonce_capacity = nonce_text_length + 1;
inline constexpr unsigned int nonce_user_capacity = 65;  // 64 characters
// The nonce counts remembered below the highest one, as bits.
inline constexpr unsigned int nonce_count_window = 128;
inline constexpr unsigned int nonce_key_size = 32;
// How many answered nonces are remembered at most, unless the configuration
// file's "NONCE_CACHE_SIZE" says otherwise (within the bounds below).
inline constexpr uint32_t nonce_cache_default_limit = 16384;
inline constexpr uint32_t nonce_cache_min_limit = 16;
inline constexpr uint32_t nonce_cache_max_limit = 1u << 20;
inline constexpr unsigned int nonce_limit_value_capacity = 8;

// The most groups a store has, and the fewest entries a group holds when
// there are several: the limit is a total, and a group's share of the
// nonces in use varies by chance around its mean, which matters little
// above a few hundred.
inline constexpr uint32_t nonce_max_groups = 64;
inline constexpr uint32_t nonce_group_min_entries = 256;

// The limit for the next nonce_cache_init; set from the configuration file
// at server start.
extern uint32_t nonce_cache_limit_setting GUARDED_BY(http_auth_mutex);

[[nodiscard]] int nonce_cache_init() noexcept;
void nonce_cache_free() noexcept;
// Makes the shared store of limit entries that nonce_cache_init uses from
// then on, in this process and in every process forked from it; a store
// already shared is kept as it is. HTTP_AUTH_OTHER_ERROR (logged) when no
// mapping or key can be had.
[[nodiscard]] int nonce_cache_share(uint32_t limit) noexcept;
// Unmaps the shared store; the next nonce_cache_init makes a store of this
// process again. For tests: other processes may still use the mapping.
void nonce_cache_unshare() noexcept;
bool nonce_cache_is_shared() noexcept;
// This process has a running store (a key and its MAC).
bool nonce_cache_ready() noexcept;
// Test seam: called with the store's locks held, in the middle of changing
// an entry's counts (the window moved, the highest count not yet written).
using nonce_hook = void (*)() noexcept;
extern nonce_hook nonce_change_hook;
unsigned int nonce_lifetime() noexcept;
// The lifetime at a population of count.
unsigned int nonce_lifetime_at(uint32_t count) noexcept;
// The nonces remembered, in every group; read without the lock.
uint32_t nonce_cache_population() noexcept;
// The group that keeps the nonce of this text, or UINT32_MAX for a text not
// of the issued shape. For tests.
uint32_t nonce_group_of(const char *nonce) noexcept;
void issue_nonce(char dst[nonce_capacity]) noexcept;
// A nonce made ahead, its authenticator computed without the lock; issued
// by the second issue_nonce (made again there when the key changed since).
struct prepared_nonce {
  uint32_t issue_time;
  uint32_t microseconds;
  uint32_t serial;
  char text[nonce_capacity];
  uint64_t key_version;
  bool made;
};
void prepare_nonce(prepared_nonce *prepared) noexcept;
void issue_nonce(char dst[nonce_capacity], const prepared_nonce &prepared) noexcept;
// The issue time that a nonce's first 8 characters spell, read as strtol
// reads base 16; false when that number does not end right after them.
[[nodiscard]] bool nonce_issue_time(const char *nonce, long *issued) noexcept;
// session_key (key_size bytes; null for none): the session key of a -sess
// answer, which an accepted check remembers when the nonce has none yet.
[[nodiscard]] int check_nonce(const char *user, const char *nonce, uint32_t nc,
                              const unsigned char *session_key = nullptr, unsigned int key_size = 0) noexcept;
// The session key (key_size bytes) that the first accepted -sess answer to
// this nonce used; false when the nonce is not remembered or has none.
[[nodiscard]] bool nonce_session_key(const char *nonce, unsigned char *session_key, unsigned int key_size) noexcept;
// Whether nonce is one of the store's and bound to user (not empty): a
// nonce is bound by the first answer accepted on it. Spends nothing.
[[nodiscard]] bool nonce_bound_to(const char *user, const char *nonce) noexcept;
// Drops expired entries and gives back memory a burst left unused; cheap
// (no lock) when there is nothing to do. Every request runs it.
void nonce_cache_tidy() noexcept;
// The limit that a "NONCE_CACHE_SIZE" value asks for, or 0 when it is not a
// decimal number within the bounds.
uint32_t parse_nonce_cache_limit(const char *value) noexcept;

// What tests and benchmarks read of the nonce store in use, in place of its
// layout. Each call takes http_auth_mutex (and a group's lock where it reads
// a group), so a reader sees no change half made.
namespace nonce_inspection {
struct group_facts {
  uint32_t limit;
  uint32_t count;
  uint32_t head;        // ring position of the oldest entry
  uint32_t touched;     // entries written since memory was last given back
  uint32_t index_size;  // slots of its index
  bool any_dropped;
  const void *memory;  // the group's entries and index: memory_size bytes
  size_t memory_size;
};
struct entry_facts {
  uint32_t issue_time;
  uint32_t microseconds;
  uint32_t highest_nc;
  char user[nonce_user_capacity];
};
uint32_t group_count() noexcept;
// The groups' limits together.
uint32_t limit() noexcept;
// false for a group the store does not have.
[[nodiscard]] bool group(uint32_t number, group_facts *facts) noexcept;
// The k-th oldest entry of a group; false past its population.
[[nodiscard]] bool entry(uint32_t number, uint32_t k, entry_facts *facts) noexcept;
// Whether a group remembers the nonce of this issue time, found by a walk of
// its ring from the oldest entry under one hold of its lock: what a lookup
// would cost without the index, for the benchmark that compares the two.
[[nodiscard]] bool walk_finds(uint32_t number, uint32_t issue_time, uint32_t microseconds) noexcept;
void key(unsigned char out[nonce_key_size]) noexcept;
// The bytes one remembered nonce takes in a ring.
size_t entry_size() noexcept;
// Sets the population that group 0 publishes (for the lifetime table); the
// ring is left as it is.
void set_population(uint32_t count) noexcept;
// An expiry pass by the lifetime of the moment, as a caller makes it that
// read the clock's uptime at now before taking the locks.
void expire_as_of(uint32_t now) noexcept;
// Changes that tried to record a second entry in the journal: 0 unless the
// rule "a change writes at most one entry" was broken.
uint32_t journal_rule_breaks() noexcept;
// The verdicts of authentic nonces this process kept since it started or
// forked, one per HMAC that found a nonce authentic: checks that reuse a
// nonce add none.
uint64_t verdicts_stored() noexcept;
}  // namespace nonce_inspection

}  // namespace http_auth
