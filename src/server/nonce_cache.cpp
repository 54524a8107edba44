// Nonces of the Digest scheme. A nonce proves by itself that this server
// issued it: its last 32 hexadecimal digits are an authenticator (HMAC-
// SHA-256 under a key made at start, truncated) over the issue time and
// microseconds it spells and an issue counter it carries. Issuing therefore
// stores nothing, and a flood of challenges costs no memory; only a nonce
// that was answered with a correct response is remembered, with the counts
// used with it and the user it is bound to, in a store of bounded size.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "core/array_bytes.h"
#include "core/owners.h"
#include "http_auth_paths.h"
#include "server/internal.h"

namespace http_auth {

constinit uint32_t nonce_cache_limit_setting GUARDED_BY(http_auth_mutex) = nonce_cache_default_limit;
constinit nonce_hook nonce_change_hook = nullptr;

namespace {

constexpr unsigned int nonce_time_digits = 8;
constexpr unsigned int microsecond_digits = 6;
constexpr unsigned int authenticator_offset = nonce_time_digits + 1 + microsecond_digits;
constexpr unsigned int mac_bytes = 12;  // 96 bits, 24 digits
constexpr unsigned int mac_digits = 2 * mac_bytes;
constexpr unsigned int serial_digits = 8;
constexpr unsigned int bound_user_length = nonce_user_capacity - 1;
static_assert(nonce_text_length == authenticator_offset + mac_digits + serial_digits);
static_assert(authenticator_offset + mac_digits + serial_digits == authenticator_offset + digest_text_capacity - 1,
              "the authenticator takes the place and size of the former MD5 text");
static_assert(sizeof(nonce_entry) + 2 * sizeof(uint32_t) <= 160, "an answered nonce costs at most 160 bytes");

// Entries dropped by expiry in one call: the rest wait for the next call,
// so that no single call holds the lock for long.
constexpr uint32_t expiry_batch = 4096;
// Memory is given back once it is four times what the population needs and
// at least this much.
constexpr size_t give_back_threshold = 64 * 1024;

// The keyed authenticator. Process-local (an OpenSSL object): the key it was
// made from lives in the store. Used with http_auth_mutex held.
constinit EVP_MAC_CTX *mac_context GUARDED_BY(http_auth_mutex) = nullptr;

// This process's own store, used until the nonces are shared: one group,
// since only this process's threads use it and they hold http_auth_mutex.
constinit nonce_group local_group{};
constinit nonce_store local_store{.groups = &local_group,
                                  .group_count = 1,
                                  .limit = 0,
                                  .key_time = 0,
                                  .key = {},
                                  .index_salt = 0,
                                  .issue_serial = {},
                                  .clean_pass = {},
                                  .summary = {}};
// The store in use; switched only by nonce_cache_init and release_store,
// with the lock held, and read without it for the population.
constinit std::atomic<nonce_store *> current_store{&local_store};
// The shared mapping, once made: the store at its start. Kept across
// nonce_cache_free, so that a server started again (or in a forked child)
// uses the same store.
constinit nonce_store *shared_segment GUARDED_BY(http_auth_mutex) = nullptr;
constinit size_t shared_segment_size GUARDED_BY(http_auth_mutex) = 0;
// This process has a key and a MAC for the store in use.
constinit bool store_ready GUARDED_BY(http_auth_mutex) = false;

nonce_store &store() noexcept { return *current_store.load(std::memory_order_relaxed); }
bool sharing() noexcept { return current_store.load(std::memory_order_relaxed) != &local_store; }

// Set in the child of a fork: a host that starts the server and then forks
// would otherwise give every child the same key, and a request answered in
// one child could be replayed in another, whose store has never seen it.
// The child makes a key of its own on first use.
constinit bool forked_since_key = false;
constinit bool fork_handler_registered GUARDED_BY(http_auth_mutex) = false;

void note_fork_in_child() noexcept { forked_since_key = true; }

const char hex_digits[] = "0123456789abcdef";

void put_le32(unsigned char *out, uint32_t value) noexcept {
  out[0] = static_cast<unsigned char>(value);
  out[1] = static_cast<unsigned char>(value >> 8);
  out[2] = static_cast<unsigned char>(value >> 16);
  out[3] = static_cast<unsigned char>(value >> 24);
}

// The authenticator's digits for a nonce id; false when the MAC fails.
[[nodiscard]] bool authenticator_text(const nonce_id &id, char out[mac_digits]) noexcept REQUIRES(http_auth_mutex) {
  unsigned char material[12];
  put_le32(material, id.issue_time);
  put_le32(material + 4, id.microseconds);
  put_le32(material + 8, id.serial);
  unsigned char mac[EVP_MAX_MD_SIZE];
  size_t mac_length = 0;
  if (mac_context == nullptr || EVP_MAC_init(mac_context, nullptr, 0, nullptr) != 1 ||
      EVP_MAC_update(mac_context, material, sizeof material) != 1 ||
      EVP_MAC_final(mac_context, mac, &mac_length, sizeof mac) != 1 || mac_length < mac_bytes) {
    return false;
  }
  for (unsigned int i = 0; i < mac_bytes; ++i) {
    out[2 * i] = hex_digits[mac[i] >> 4];
    out[2 * i + 1] = hex_digits[mac[i] & 0xf];
  }
  return true;
}

bool same_id(const nonce_id &a, const nonce_id &b) noexcept {
  return a.issue_time == b.issue_time && a.microseconds == b.microseconds && a.serial == b.serial;
}

// Issue order: by time, then by counter. Both are taken under the lock, so
// they rise together; the counter may wrap, which within one second it
// cannot do twice.
bool issued_before(const nonce_id &a, const nonce_id &b) noexcept {
  if (a.issue_time != b.issue_time) {
    return static_cast<int32_t>(a.issue_time - b.issue_time) < 0;
  }
  return static_cast<int32_t>(a.serial - b.serial) < 0;
}

uint32_t id_hash(const nonce_id &id) noexcept REQUIRES(http_auth_mutex) {
  uint64_t h = (static_cast<uint64_t>(id.issue_time) << 32 | id.microseconds) ^ store().index_salt;
  h = (h ^ (h >> 31)) * 0xff51afd7ed558ccdu;
  h ^= static_cast<uint64_t>(id.serial) * 0x9e3779b97f4a7c15u;
  h = (h ^ (h >> 29)) * 0xc4ceb9fe1a85ec53u;
  h ^= h >> 32;
  return static_cast<uint32_t>(h);
}

// The group by the hash's top bits, the index slot by its low ones: a
// group's index holds far fewer than 2^26 slots, so the two never overlap.
nonce_group &group_of(const nonce_id &id) noexcept REQUIRES(http_auth_mutex) {
  uint32_t count = store().group_count;
  uint32_t number = count == 1 ? 0 : id_hash(id) >> (32 - static_cast<unsigned int>(__builtin_ctz(count)));
  return store().groups[number];
}

nonce_group_summary &summary(const nonce_group &g) noexcept { return store().summary[g.number]; }

uint32_t current_count(const nonce_group &g) noexcept { return summary(g).count.load(std::memory_order_relaxed); }

void set_count(nonce_group &g, uint32_t count) noexcept { summary(g).count.store(count, std::memory_order_release); }

uint32_t ring_position(const nonce_group &g, uint32_t k) noexcept REQUIRES(http_auth_mutex, g.lock) {
  return (g.head + k) % g.limit;
}

void publish_oldest(nonce_group &g) noexcept REQUIRES(http_auth_mutex, g.lock) {
  uint32_t oldest = current_count(g) == 0 ? 0 : g.entries[g.head].id.issue_time;
  // Written only when it changes: every check reads it, and a store to a
  // line that other processors read takes it from them.
  if (summary(g).oldest_issue_time.load(std::memory_order_relaxed) != oldest) {
    summary(g).oldest_issue_time.store(oldest, std::memory_order_relaxed);
  }
}

// The ring position of the remembered nonce with this id, or UINT32_MAX.
uint32_t index_find(const nonce_group &g, const nonce_id &id) noexcept REQUIRES(http_auth_mutex, g.lock) {
  uint32_t mask = g.index_size - 1;
  for (uint32_t i = id_hash(id) & mask; g.index[i] != 0; i = (i + 1) & mask) {
    uint32_t position = g.index[i] - 1;
    if (same_id(g.entries[position].id, id)) {
      return position;
    }
  }
  return UINT32_MAX;
}

void index_insert(nonce_group &g, uint32_t position) noexcept REQUIRES(http_auth_mutex, g.lock) {
  uint32_t mask = g.index_size - 1;
  uint32_t i = id_hash(g.entries[position].id) & mask;
  while (g.index[i] != 0) {
    i = (i + 1) & mask;
  }
  g.index[i] = position + 1;
}

// Removal by backward shift, so that no tombstones build up.
void index_remove(nonce_group &g, uint32_t position) noexcept REQUIRES(http_auth_mutex, g.lock) {
  uint32_t mask = g.index_size - 1;
  uint32_t i = id_hash(g.entries[position].id) & mask;
  while (g.index[i] != position + 1) {
    if (g.index[i] == 0) {
      return;
    }
    i = (i + 1) & mask;
  }
  uint32_t hole = i;
  uint32_t j = i;
  for (;;) {
    j = (j + 1) & mask;
    if (g.index[j] == 0) {
      break;
    }
    uint32_t home = id_hash(g.entries[g.index[j] - 1].id) & mask;
    // The slot may move into the hole unless its home lies cyclically in
    // (hole, j].
    bool home_after_hole = hole <= j ? (home > hole && home <= j) : (home > hole || home <= j);
    if (!home_after_hole) {
      g.index[hole] = g.index[j];
      hole = j;
    }
  }
  g.index[hole] = 0;
}

void note_dropped(nonce_group &g, const nonce_id &id) noexcept REQUIRES(http_auth_mutex, g.lock) {
  if (!g.any_dropped || issued_before(g.dropped_up_to, id)) {
    g.dropped_up_to = id;
    g.any_dropped = true;
  }
}

void drop_oldest(nonce_group &g) noexcept REQUIRES(http_auth_mutex, g.lock) {
  note_dropped(g, g.entries[g.head].id);
  index_remove(g, g.head);
  g.head = (g.head + 1) % g.limit;
  set_count(g, current_count(g) - 1);
}

// A process may die between any two stores: the compiler must keep a
// record before its mark and the mark before the change.
void order_stores() noexcept { std::atomic_signal_fence(std::memory_order_seq_cst); }

// A change of a group of the shared store, undone as a whole when its
// process dies before the end (see nonce_journal). The store of one process
// needs none: no other process sees it half changed.
void journal_begin(nonce_group &g) noexcept REQUIRES(http_auth_mutex, g.lock) {
  nonce_journal &journal = g.journal;
  journal.head = g.head;
  journal.count = current_count(g);
  journal.touched = g.touched;
  journal.dropped_up_to = g.dropped_up_to;
  journal.newest = g.newest;
  journal.any_dropped = g.any_dropped;
  journal.state_recorded = true;
  journal.entry_position = UINT32_MAX;
  order_stores();
  journal.active.store(1, std::memory_order_relaxed);
  order_stores();
}

// A change of one entry alone: the ring's fields stay as they are.
void journal_begin_entry(nonce_group &g, uint32_t position) noexcept REQUIRES(http_auth_mutex, g.lock) {
  nonce_journal &journal = g.journal;
  journal.state_recorded = false;
  journal.entry = g.entries[position];
  journal.entry_position = position;
  order_stores();
  journal.active.store(1, std::memory_order_relaxed);
  order_stores();
}

// Before the first write to an entry within a change.
void journal_entry(nonce_group &g, uint32_t position) noexcept REQUIRES(http_auth_mutex, g.lock) {
  nonce_journal &journal = g.journal;
  if (journal.entry_position != UINT32_MAX) {
    return;  // a change writes one entry at most
  }
  journal.entry = g.entries[position];
  order_stores();
  journal.entry_position = position;
  order_stores();
}

// The counts of one entry, as nearly every check changes them: recorded
// beside the group's lock, on a line the check takes anyway.
void journal_begin_counts(nonce_group &g, uint32_t position) noexcept REQUIRES(http_auth_mutex, g.lock) {
  const nonce_entry &entry = g.entries[position];
  g.saved_window[0] = entry.window[0];
  g.saved_window[1] = entry.window[1];
  g.saved_highest_nc = entry.highest_nc;
  order_stores();
  g.count_change_position = position;
  order_stores();
}

// Begun when the change is known: a change of the ring's fields, of one
// entry, or of one entry's counts. Nothing for the store of one process.
// Made with the group's lock held and declared after its hold, so it ends
// first: the analysis cannot tie the member's lock to the holder's, hence
// the methods are not checked.
class journal_scope {
 public:
  explicit journal_scope(nonce_group &g) noexcept REQUIRES(http_auth_mutex, g.lock) : group_(g) {}
  ~journal_scope() NO_THREAD_SAFETY_ANALYSIS {
    order_stores();
    if (kind_ == kind::counts) {
      group_.count_change_position = UINT32_MAX;
    } else if (kind_ == kind::group) {
      group_.journal.active.store(0, std::memory_order_relaxed);
    }
  }
  journal_scope(const journal_scope &) = delete;
  journal_scope &operator=(const journal_scope &) = delete;

  void begin() noexcept NO_THREAD_SAFETY_ANALYSIS {
    if (kind_ == kind::none && sharing()) {
      journal_begin(group_);
      kind_ = kind::group;
    }
  }
  void begin_entry(uint32_t position) noexcept NO_THREAD_SAFETY_ANALYSIS {
    if (kind_ == kind::none && sharing()) {
      journal_begin_entry(group_, position);
      kind_ = kind::group;
    }
  }
  void begin_counts(uint32_t position) noexcept NO_THREAD_SAFETY_ANALYSIS {
    if (kind_ == kind::none && sharing()) {
      journal_begin_counts(group_, position);
      kind_ = kind::counts;
    }
  }

 private:
  enum class kind { none, group, counts };
  nonce_group &group_;
  kind kind_ = kind::none;
};

void note_entry_change(nonce_group &g, uint32_t position) noexcept REQUIRES(http_auth_mutex, g.lock) {
  if (sharing()) {
    journal_entry(g, position);
  }
}

// The holder of a group's lock died: undo its change, if one was under way,
// and build the index again from the ring, which the undone state describes
// (a death in the middle of an index update or of clearing the index leaves
// it wrong either way). Idempotent, and the marks go last, so a death during
// the repair is repaired by the next holder.
void repair_group(nonce_group &g) noexcept REQUIRES(http_auth_mutex, g.lock) {
  if (g.count_change_position < g.limit) {
    nonce_entry &entry = g.entries[g.count_change_position];
    entry.window[0] = g.saved_window[0];
    entry.window[1] = g.saved_window[1];
    entry.highest_nc = g.saved_highest_nc;
  }
  nonce_journal &journal = g.journal;
  uint32_t active = journal.active.load(std::memory_order_relaxed);
  if (active == 1) {
    if (journal.state_recorded) {
      g.head = journal.head;
      set_count(g, journal.count);
      g.touched = journal.touched;
      g.dropped_up_to = journal.dropped_up_to;
      g.newest = journal.newest;
      g.any_dropped = journal.any_dropped;
    }
    if (journal.entry_position < g.limit) {
      g.entries[journal.entry_position] = journal.entry;
    }
  }
  if (active != 0) {
    store().clean_pass.store(UINT64_MAX, std::memory_order_relaxed);
    std::memset(g.index, 0, g.index_size * sizeof(uint32_t));
    for (uint32_t k = 0; k < current_count(g); ++k) {
      index_insert(g, ring_position(g, k));
    }
    publish_oldest(g);
  }
  order_stores();
  journal.active.store(0, std::memory_order_relaxed);
  g.count_change_position = UINT32_MAX;
}

// A group's lock, taken after http_auth_mutex; at run time only in the
// shared store (the store of one process has no other process to fear).
// held() is false only when the lock cannot be had at all, and the group is
// then treated as not running.
class SCOPED_CAPABILITY group_lock {
 public:
  explicit group_lock(nonce_group &g) noexcept ACQUIRE(g.lock) : guard_(g.lock, g, repair_group, sharing()) {}
  ~group_lock() RELEASE() = default;
  group_lock(const group_lock &) = delete;
  group_lock &operator=(const group_lock &) = delete;

  [[nodiscard]] bool usable() const noexcept { return guard_.held(); }

 private:
  robust_guard guard_;
};

// Hands the pages of [first, last) of the mapping back to the system; they
// read as zero bytes when touched again.
void give_back(const void *first, const void *last) noexcept {
  auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  uintptr_t begin = (reinterpret_cast<uintptr_t>(first) + page - 1) & ~(page - 1);
  uintptr_t end = reinterpret_cast<uintptr_t>(last) & ~(page - 1);
  if (begin < end) {
    // Shared pages belong to the mapping's memory object, which keeps them
    // through MADV_DONTNEED; MADV_REMOVE frees them. Nothing relies on
    // shared pages reading as zero afterwards (an emulator may ignore the
    // advice).
    (void)madvise(reinterpret_cast<void *>(begin), end - begin, sharing() ? MADV_REMOVE : MADV_DONTNEED);
  }
}

void give_back_group(const nonce_group &g) noexcept REQUIRES(http_auth_mutex, g.lock) {
  give_back(g.entries, reinterpret_cast<const char *>(g.entries) + g.mapping_size);
}

// After a burst: an empty group gives back everything (the index then reads
// as all free), a group mostly emptied gives back the ring around its live
// entries.
void give_back_memory(nonce_group &g) noexcept REQUIRES(http_auth_mutex, g.lock) {
  uint32_t count = current_count(g);
  if (g.touched == 0 || (count != 0 && g.touched < 4 * static_cast<uint64_t>(count)) ||
      g.touched * sizeof(nonce_entry) < give_back_threshold) {
    return;
  }
  if (count == 0) {
    give_back_group(g);
    g.head = 0;
  } else {
    const nonce_entry *ring = g.entries;
    uint32_t end = g.head + count;
    if (end <= g.limit) {
      give_back(ring, ring + g.head);
      give_back(ring + end, ring + g.limit);
    } else {
      give_back(ring + (end - g.limit), ring + g.head);
    }
  }
  g.touched = count;
}

// Empties the group without a walk; clear_emptied_group then makes the
// index all free again, after the change has ended, since the memory it
// gives back cannot be put back by an undo.
void drop_all(nonce_group &g) noexcept REQUIRES(http_auth_mutex, g.lock) {
  note_dropped(g, g.newest);
  g.head = 0;
  g.touched = 0;
  set_count(g, 0);
}

void clear_emptied_group(nonce_group &g) noexcept REQUIRES(http_auth_mutex, g.lock) {
  if (sharing()) {
    // Shared pages need not read as zero once given back; a death in the
    // middle leaves the next holder to clear the index.
    g.journal.active.store(2, std::memory_order_relaxed);
    order_stores();
    std::memset(g.index, 0, g.index_size * sizeof(uint32_t));
  }
  give_back_group(g);
  order_stores();
  g.journal.active.store(0, std::memory_order_relaxed);
}

// Expiry by the lifetime of the moment and the return of memory, for one
// group under its lock.
void maintain(nonce_group &g, uint32_t now, unsigned int life) noexcept REQUIRES(http_auth_mutex, g.lock) {
  if (now < life || current_count(g) == 0 || now - g.entries[g.head].id.issue_time <= life) {
    return;
  }
  bool emptied = false;
  {
    journal_scope change(g);
    change.begin();
    if (current_count(g) > expiry_batch && now - g.newest.issue_time > life) {
      drop_all(g);
      emptied = true;
    }
    for (uint32_t budget = expiry_batch;
         budget != 0 && current_count(g) != 0 && now - g.entries[g.head].id.issue_time > life; --budget) {
      drop_oldest(g);
    }
  }
  if (emptied) {
    clear_emptied_group(g);
  }
  give_back_memory(g);
  publish_oldest(g);
}

// A group with something to expire, judged without its lock from what it
// published.
bool expiry_due(const nonce_group_summary &s, uint32_t now, unsigned int life) noexcept {
  return s.count.load(std::memory_order_acquire) != 0 &&
         now - s.oldest_issue_time.load(std::memory_order_relaxed) > life;
}

uint64_t pass_key(uint32_t now, unsigned int life) noexcept { return static_cast<uint64_t>(now) << 32 | life; }

// On every issue and check: the groups with something to expire, each
// under its lock in turn, by the lifetime the caller judged its request by.
void expire_groups(uint32_t now, unsigned int life) noexcept REQUIRES(http_auth_mutex) {
  if (now < life || store().clean_pass.load(std::memory_order_relaxed) == pass_key(now, life)) {
    return;
  }
  bool clean = true;
  for (uint32_t number = 0; number < store().group_count; ++number) {
    if (!expiry_due(store().summary[number], now, life)) {
      continue;
    }
    nonce_group &g = store().groups[number];
    group_lock shared(g);
    if (shared.usable()) {
      maintain(g, now, life);
    }
    // Left due by the batch's bound, or by a lock that cannot be had.
    clean = clean && !expiry_due(store().summary[number], now, life);
  }
  if (clean) {
    store().clean_pass.store(pass_key(now, life), std::memory_order_relaxed);
  }
}

// The first correct answer to a nonce: its entry, at the group's limit in
// the place of its oldest one.
nonce_entry &remember(nonce_group &g, const nonce_id &id) noexcept REQUIRES(http_auth_mutex, g.lock) {
  if (current_count(g) == g.limit) {
    drop_oldest(g);
    // The next oldest may be older by issue: it was answered later.
    store().clean_pass.store(UINT64_MAX, std::memory_order_relaxed);
  }
  uint32_t position = ring_position(g, current_count(g));
  note_entry_change(g, position);
  nonce_entry &entry = g.entries[position];
  std::memset(&entry, 0, sizeof entry);
  entry.id = id;
  index_insert(g, position);
  if (current_count(g) == 0 || issued_before(g.newest, id)) {
    g.newest = id;
  }
  set_count(g, current_count(g) + 1);
  if (g.touched < g.limit) {
    ++g.touched;
  }
  publish_oldest(g);
  return entry;
}

// The count rules: a new highest count moves the window; a count inside
// the window is taken once; a count below it is too old to judge.
[[nodiscard]] int take_count(nonce_entry &entry, uint32_t nc) noexcept {
  if (nc == 0) {
    return HTTP_AUTH_OK;
  }
  if (nc > entry.highest_nc) {
    uint32_t shift = nc - entry.highest_nc;
    if (shift >= nonce_count_window) {
      entry.window[0] = 0;
      entry.window[1] = 0;
    } else if (shift >= 64) {
      entry.window[1] = entry.window[0] << (shift - 64);
      entry.window[0] = 0;
    } else {
      entry.window[1] = (entry.window[1] << shift) | (entry.window[0] >> (64 - shift));
      entry.window[0] <<= shift;
    }
    entry.window[0] |= 1;
    if (nonce_change_hook != nullptr) {
      nonce_change_hook();
    }
    entry.highest_nc = nc;
    return HTTP_AUTH_OK;
  }
  uint32_t back = entry.highest_nc - nc;
  if (back >= nonce_count_window) {
    return HTTP_AUTH_STALE_NONCE;
  }
  uint64_t bit = uint64_t{1} << (back % 64);
  uint64_t &word = entry.window[back / 64];
  if ((word & bit) != 0) {
    return HTTP_AUTH_BAD_NONCE;  // a replay
  }
  word |= bit;  // out of order, not used before
  return HTTP_AUTH_OK;
}

// A digit of the lowercase hexadecimal form that nonces are issued in.
bool is_lower_hex(char c) noexcept { return hex_digit_value(c) >= 0 && !(c >= 'A' && c <= 'F'); }

// The id that a nonce text of the exact issued shape spells, its issue time
// as nonce_issue_time read it; false for any other text.
[[nodiscard]] bool parse_nonce(const char *nonce, long issued, nonce_id *id) noexcept {
  if (strnlen(nonce, nonce_capacity) != nonce_text_length || nonce[nonce_time_digits] != 'Y') {
    return false;
  }
  for (unsigned int i = 0; i < nonce_time_digits; ++i) {
    if (!is_lower_hex(nonce[i])) {
      return false;
    }
  }
  uint32_t microseconds = 0;
  for (unsigned int i = nonce_time_digits + 1; i < authenticator_offset; ++i) {
    if (nonce[i] < '0' || nonce[i] > '9') {
      return false;
    }
    microseconds = microseconds * 10 + static_cast<uint32_t>(nonce[i] - '0');
  }
  uint32_t serial = 0;
  for (unsigned int i = authenticator_offset; i < nonce_text_length; ++i) {
    if (!is_lower_hex(nonce[i])) {
      return false;
    }
    if (i >= authenticator_offset + mac_digits) {
      serial = serial << 4 | static_cast<uint32_t>(hex_digit_value(nonce[i]));
    }
  }
  *id = nonce_id{static_cast<uint32_t>(issued), microseconds, serial};
  return true;
}

// A key from the kernel's random source; false (logged) when none can be
// had: a guessable key would let anyone make nonces.
[[nodiscard]] bool make_key(unsigned char key[nonce_key_size]) noexcept {
  size_t got = 0;
  while (got < nonce_key_size) {
    ssize_t n = getrandom(key + got, nonce_key_size - got, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    got += static_cast<size_t>(n);
  }
  if (got == nonce_key_size) {
    return true;
  }
  // Without getrandom (an old kernel), the device file.
  unique_file stream(retry_fopen(paths::random_device, "re"));
  if (!stream) {
    syslog(LOG_ERR, "Could not open %s. %m", paths::random_device);
    return false;
  }
  if (std::fread(key, 1, nonce_key_size, stream.get()) != nonce_key_size) {
    syslog(LOG_ERR, "Could not read from %s. %m", paths::random_device);
    return false;
  }
  return true;
}

[[nodiscard]] EVP_MAC_CTX *make_mac(const unsigned char key[nonce_key_size]) noexcept {
  EVP_MAC *mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
  if (mac == nullptr) {
    return nullptr;
  }
  EVP_MAC_CTX *context = EVP_MAC_CTX_new(mac);
  EVP_MAC_free(mac);
  if (context == nullptr) {
    return nullptr;
  }
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(context, key, nonce_key_size, params) != 1) {
    EVP_MAC_CTX_free(context);
    return nullptr;
  }
  return context;
}

uint32_t index_size_for(uint32_t limit) noexcept {
  uint32_t size = 8;
  while (size < 2 * static_cast<uint64_t>(limit)) {
    size <<= 1;
  }
  return size;
}

// The bytes of a group's ring and then its index, in whole pages, so that
// giving them all back clears the index entirely and touches no other group.
// On a 32-bit target size_t is as narrow as the counts.
[[nodiscard]] bool group_bytes(uint32_t limit, size_t *entries_size, size_t *size) noexcept {
  static_assert(sizeof(nonce_entry) % alignof(uint32_t) == 0, "the index after the entries is aligned");
  auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  size_t index_bytes = 0;
  bool fits = array_bytes(limit, sizeof(nonce_entry), entries_size) &&
              array_bytes(index_size_for(limit), sizeof(uint32_t), &index_bytes) &&
              !__builtin_add_overflow(*entries_size, index_bytes, size) && *size <= SIZE_MAX - page;
  if (fits) {
    *size = (*size + page - 1) / page * page;
  }
  return fits;
}

// The group's bytes at region; gives their size.
size_t set_up_group(nonce_store &s, nonce_group &g, uint32_t number, char *region, uint32_t limit) noexcept
    REQUIRES(http_auth_mutex) {
  size_t entries_size = 0;
  size_t size = 0;
  (void)group_bytes(limit, &entries_size, &size);  // checked by the caller
  // No other process can reach the group yet: nothing to take.
  robust_guard unreachable(g.lock, g, repair_group, false);
  g.number = number;
  g.entries = reinterpret_cast<nonce_entry *>(region);
  g.index = reinterpret_cast<uint32_t *>(region + entries_size);
  g.mapping_size = size;
  g.limit = limit;
  g.index_size = index_size_for(limit);
  g.head = 0;
  g.touched = 0;
  g.any_dropped = false;
  g.dropped_up_to = nonce_id{};
  g.newest = nonce_id{};
  g.count_change_position = UINT32_MAX;
  g.journal.entry_position = UINT32_MAX;
  s.summary[number].count.store(0, std::memory_order_release);
  s.summary[number].oldest_issue_time.store(0, std::memory_order_relaxed);
  return size;
}

// Groups of the shared store for a limit: as many as keep each at least
// nonce_group_min_entries, up to nonce_max_groups; the limit is shared out
// among them to the entry.
uint32_t groups_for(uint32_t limit) noexcept {
  uint32_t groups = 1;
  while (groups < nonce_max_groups && limit / (2 * groups) >= nonce_group_min_entries) {
    groups *= 2;
  }
  return groups;
}

uint32_t group_limit(uint32_t limit, uint32_t groups, uint32_t number) noexcept {
  return limit / groups + (number < limit % groups ? 1 : 0);
}

void release_store() noexcept REQUIRES(http_auth_mutex) {
  store().clean_pass.store(UINT64_MAX, std::memory_order_relaxed);
  if (mac_context != nullptr) {
    EVP_MAC_CTX_free(mac_context);
    mac_context = nullptr;
  }
  if (sharing()) {
    // Other processes go on with the shared store, and so does this one at
    // its next start.
    store_ready = false;
    current_store.store(&local_store, std::memory_order_relaxed);
    return;
  }
  nonce_group &g = local_group;
  robust_guard own(g.lock, g, repair_group, false);
  if (g.entries != nullptr) {
    (void)munmap(g.entries, g.mapping_size);
  }
  g.entries = nullptr;
  g.index = nullptr;
  g.mapping_size = 0;
  g.head = 0;
  g.touched = 0;
  set_count(g, 0);
  publish_oldest(g);
  explicit_bzero(store().key, sizeof store().key);
  store_ready = false;
}

// With the lock held: a key made now for the store in use. False when no key
// can be had; the store is then released.
[[nodiscard]] bool new_key() noexcept REQUIRES(http_auth_mutex) {
  store().key_time = static_cast<uint32_t>(uptime_seconds());
  if (!make_key(store().key)) {
    release_store();
    return false;
  }
  std::memcpy(&store().index_salt, store().key + nonce_key_size - sizeof store().index_salt, sizeof store().index_salt);
  if (mac_context == nullptr) {
    mac_context = make_mac(store().key);
  } else if (EVP_MAC_init(mac_context, store().key, nonce_key_size, nullptr) != 1) {
    EVP_MAC_CTX_free(mac_context);
    mac_context = nullptr;
  }
  if (mac_context == nullptr) {
    syslog(LOG_ERR, "Could not initialize HTTP Authentication lib. Allocation error: %m");
    release_store();
    return false;
  }
  return true;
}

// With the lock held, on every issue and check: the child of a fork starts
// over with a key of its own.
void rekey_after_fork() noexcept REQUIRES(http_auth_mutex) {
  if (!forked_since_key) {
    return;
  }
  forked_since_key = false;
  if (!store_ready || sharing()) {
    return;  // the shared key is meant for every process
  }
  nonce_group &g = local_group;
  robust_guard own(g.lock, g, repair_group, false);
  give_back_group(g);
  g.head = 0;
  g.touched = 0;
  g.any_dropped = false;
  set_count(g, 0);
  publish_oldest(g);
  (void)new_key();
}

}  // namespace

uint32_t parse_nonce_cache_limit(const char *value) noexcept {
  uint64_t limit = 0;
  if (value[0] == '\0') {
    return 0;
  }
  for (const char *c = value; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') {
      return 0;
    }
    limit = limit * 10 + static_cast<uint64_t>(*c - '0');
    if (limit > nonce_cache_max_limit) {
      return 0;
    }
  }
  return limit < nonce_cache_min_limit ? 0 : static_cast<uint32_t>(limit);
}

int nonce_cache_init() noexcept {
  library_lock lock;
  release_store();
  if (shared_segment != nullptr) {
    mac_context = make_mac(shared_segment->key);
    if (mac_context == nullptr) {
      syslog(LOG_ERR, "Could not initialize HTTP Authentication lib. Allocation error: %m");
      syslog(LOG_ERR, "Could not properly initialize HTTP Authentication internal data.");
      return HTTP_AUTH_FATAL;
    }
    current_store.store(shared_segment, std::memory_order_relaxed);
    store().clean_pass.store(UINT64_MAX, std::memory_order_relaxed);
    forked_since_key = false;
    store_ready = true;
    return HTTP_AUTH_OK;
  }
  uint32_t limit = nonce_cache_limit_setting;
  if (limit < nonce_cache_min_limit || limit > nonce_cache_max_limit) {
    limit = nonce_cache_default_limit;
  }
  size_t entries_size = 0;
  size_t size = 0;
  bool fits = group_bytes(limit, &entries_size, &size);
  // Committed, so that memory is there when a page is first touched, but
  // resident only where entries have been written.
  void *mapping = fits ? mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) : MAP_FAILED;
  if (!fits) {
    errno = ENOMEM;
  }
  if (mapping == MAP_FAILED) {
    syslog(LOG_ERR, "Could not initialize HTTP Authentication lib. Allocation error: %m");
    syslog(LOG_ERR, "Could not properly initialize HTTP Authentication internal data.");
    return HTTP_AUTH_FATAL;
  }
  (void)set_up_group(local_store, local_group, 0, static_cast<char *>(mapping), limit);
  store().limit = limit;
  if (!new_key()) {
    syslog(LOG_ERR, "Could not properly initialize HTTP Authentication internal data.");
    return HTTP_AUTH_FATAL;
  }
  if (!fork_handler_registered) {
    fork_handler_registered = pthread_atfork(nullptr, nullptr, note_fork_in_child) == 0;
  }
  forked_since_key = false;
  store_ready = true;
  return HTTP_AUTH_OK;
}

void nonce_cache_free() noexcept {
  library_lock lock;
  release_store();
}

int nonce_cache_share(uint32_t limit) noexcept {
  library_lock lock;
  if (shared_segment != nullptr) {
    // A host that sets up again (a graceful restart of a web server) keeps
    // the store and the nonces its clients hold.
    return HTTP_AUTH_OK;
  }
  if (limit < nonce_cache_min_limit || limit > nonce_cache_max_limit) {
    limit = nonce_cache_default_limit;
  }
  uint32_t groups = groups_for(limit);
  // The record and the groups on pages of their own, then each group's
  // entries and index as in the store of one process, so that giving back a
  // group's pages never touches the record, the locks or another group.
  auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  size_t header_size = (sizeof(nonce_store) + groups * sizeof(nonce_group) + page - 1) / page * page;
  size_t size = header_size;
  bool fits = true;
  for (uint32_t number = 0; number < groups && fits; ++number) {
    size_t entries_size = 0;
    size_t group_size = 0;
    fits = group_bytes(group_limit(limit, groups, number), &entries_size, &group_size) &&
           !__builtin_add_overflow(size, group_size, &size);
  }
  void *mapping = fits ? mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0) : MAP_FAILED;
  if (!fits) {
    errno = ENOMEM;
  }
  if (mapping == MAP_FAILED) {
    syslog(LOG_ERR, "Could not initialize HTTP Authentication lib. Allocation error: %m");
    return HTTP_AUTH_OTHER_ERROR;
  }
  auto *segment = new (mapping) nonce_store{};
  segment->groups = reinterpret_cast<nonce_group *>(static_cast<char *>(mapping) + sizeof(nonce_store));
  segment->group_count = groups;
  segment->limit = limit;
  char *region = static_cast<char *>(mapping) + header_size;
  int lock_status = 0;
  for (uint32_t number = 0; number < groups; ++number) {
    auto *g = new (&segment->groups[number]) nonce_group{};
    uint32_t own_limit = group_limit(limit, groups, number);
    region += set_up_group(*segment, *g, number, region, own_limit);
    if (lock_status == 0) {
      lock_status = g->lock.init_shared();
    }
  }
  if (lock_status != 0) {
    errno = lock_status;
    syslog(LOG_ERR, "Could not share the Digest nonces between processes: %m");
    (void)munmap(mapping, size);
    return HTTP_AUTH_OTHER_ERROR;
  }
  segment->key_time = static_cast<uint32_t>(uptime_seconds());
  if (!make_key(segment->key)) {
    explicit_bzero(segment->key, sizeof segment->key);
    (void)munmap(mapping, size);
    return HTTP_AUTH_OTHER_ERROR;
  }
  std::memcpy(&segment->index_salt, segment->key + nonce_key_size - sizeof segment->index_salt,
              sizeof segment->index_salt);
  shared_segment = segment;
  shared_segment_size = size;
  return HTTP_AUTH_OK;
}

void nonce_cache_unshare() noexcept {
  library_lock lock;
  if (sharing()) {
    release_store();
  }
  if (shared_segment != nullptr) {
    (void)munmap(shared_segment, shared_segment_size);
    shared_segment = nullptr;
    shared_segment_size = 0;
  }
}

bool nonce_cache_is_shared() noexcept { return sharing(); }

bool nonce_cache_ready() noexcept {
  library_lock lock;
  return store_ready;
}

nonce_store &nonce_cache_state() noexcept { return store(); }

uint32_t nonce_cache_population() noexcept {
  // Read without the lock: the lifetime only needs a count that some
  // recent state of the store had.
  const nonce_store &s = store();
  uint32_t count = 0;
  for (uint32_t number = 0; number < s.group_count; ++number) {
    count += s.summary[number].count.load(std::memory_order_acquire);
  }
  return count;
}

uint32_t nonce_group_of(const char *nonce) noexcept {
  nonce_id id{};
  long issued = 0;
  if (!nonce_issue_time(nonce, &issued) || !parse_nonce(nonce, issued, &id)) {
    return UINT32_MAX;
  }
  library_lock lock;
  return group_of(id).number;
}

unsigned int nonce_lifetime() noexcept {
  uint32_t count = nonce_cache_population();
  if (count > 1200) {
    return 7;
  }
  if (count > 600) {
    return 15;
  }
  if (count > 300) {
    return 30;
  }
  if (count > 100) {
    return 60;
  }
  return 120;
}

void nonce_cache_tidy() noexcept {
  // Something to expire, judged without the lock from what the groups
  // published: only then is the lock worth taking.
  if (nonce_cache_population() == 0) {
    return;
  }
  long now = uptime_seconds();
  unsigned int life = nonce_lifetime();
  if (now < static_cast<long>(life)) {
    return;
  }
  if (store().clean_pass.load(std::memory_order_relaxed) == pass_key(static_cast<uint32_t>(now), life)) {
    return;
  }
  const nonce_store &s = store();
  bool due = false;
  for (uint32_t number = 0; number < s.group_count && !due; ++number) {
    due = expiry_due(s.summary[number], static_cast<uint32_t>(now), life);
  }
  if (!due) {
    return;
  }
  library_lock lock;
  rekey_after_fork();
  if (store_ready) {
    expire_groups(static_cast<uint32_t>(now), life);
  }
}

void issue_nonce(char dst[nonce_capacity]) noexcept {
  library_lock lock;
  long now = uptime_seconds();
  struct timeval wall {};
  gettimeofday(&wall, nullptr);
  rekey_after_fork();
  bool ready = store_ready;
  if (ready) {
    expire_groups(static_cast<uint32_t>(now), nonce_lifetime());
  }
  // Shared, the counter is the siblings' too: two processes issuing in the
  // same microsecond still give different nonces.
  nonce_id id{static_cast<uint32_t>(now), static_cast<uint32_t>(wall.tv_usec),
              store().issue_serial.fetch_add(1, std::memory_order_relaxed) + 1};
  char text[nonce_capacity];
  std::snprintf(text, sizeof text, "%08lxY%06ld", static_cast<unsigned long>(id.issue_time),
                static_cast<long>(id.microseconds));
  // Without a key (the server is not running) the caller still gets a nonce
  // of the right shape, which no check accepts.
  if (!ready || !authenticator_text(id, text + authenticator_offset)) {
    std::memset(text + authenticator_offset, '0', mac_digits);
  }
  for (unsigned int i = 0; i < serial_digits; ++i) {
    text[authenticator_offset + mac_digits + i] = hex_digits[(id.serial >> (4 * (serial_digits - 1 - i))) & 0xf];
  }
  text[nonce_text_length] = '\0';
  copy_bounded(dst, text, nonce_capacity);
}

bool nonce_issue_time(const char *nonce, long *issued) noexcept {
  char *end = nullptr;
  long value = std::strtol(nonce, &end, 16);
  if (end != nonce + nonce_time_digits) {
    return false;
  }
  *issued = value;
  return true;
}

int check_nonce(const char *user, const char *nonce, uint32_t nc) noexcept {
  long issued = 0;
  if (!nonce_issue_time(nonce, &issued)) {
    return HTTP_AUTH_BAD_NONCE;
  }
  long now = uptime_seconds();
  long age = now - issued;
  unsigned int life = nonce_lifetime();
  if (age < 0 || age > static_cast<long>(life)) {
    return HTTP_AUTH_STALE_NONCE;
  }
  nonce_id id{};
  if (!parse_nonce(nonce, issued, &id)) {
    return HTTP_AUTH_BAD_NONCE;
  }

  library_lock lock;
  rekey_after_fork();
  if (!store_ready) {
    // Nothing to check against (the server restarts): the client is best
    // told to retry with a fresh nonce without asking its user again.
    return HTTP_AUTH_STALE_NONCE;
  }
  // Judged before any of the shared locks (the key stays as it is while the
  // store is in use), so that processes verifying at once wait on each
  // other only for the entry's group.
  char expected[mac_digits];
  bool authentic =
      authenticator_text(id, expected) && constant_time_equal(expected, nonce + authenticator_offset, mac_digits);
  expire_groups(static_cast<uint32_t>(now), life);
  if (!authentic) {
    // Made under an earlier key (before a restart of the server) or never
    // ours. Only the first is worth a retry; the second of the key's
    // second cannot be told apart and gets the retry too.
    return id.issue_time <= store().key_time ? HTTP_AUTH_STALE_NONCE : HTTP_AUTH_BAD_NONCE;
  }

  nonce_group &g = group_of(id);
  group_lock shared(g);
  if (!shared.usable()) {
    return HTTP_AUTH_STALE_NONCE;
  }
  journal_scope change(g);
  uint32_t position = index_find(g, id);
  if (position == UINT32_MAX) {
    if (g.any_dropped && !issued_before(g.dropped_up_to, id)) {
      // Dropped, or older than one that was: its counts are forgotten, so
      // it must not start afresh.
      return HTTP_AUTH_STALE_NONCE;
    }
    change.begin();
    nonce_entry &entry = remember(g, id);
    (void)take_count(entry, nc);
    copy_bounded(entry.user, user, nonce_user_capacity);
    return HTTP_AUTH_OK;
  }

  nonce_entry &entry = g.entries[position];
  // Another user's answer, however right for that user, spends none of the
  // counts of the nonce's own user, whose next answer would meet them used.
  if (entry.user[0] != '\0' && std::strncmp(entry.user, user, bound_user_length) != 0) {
    return HTTP_AUTH_BAD_NONCE;
  }
  bool binds = entry.user[0] == '\0' && user[0] != '\0';
  if (binds) {
    change.begin_entry(position);
  } else {
    change.begin_counts(position);
  }
  int counted = take_count(entry, nc);
  if (counted != HTTP_AUTH_OK) {
    return counted;
  }
  if (binds) {
    copy_bounded(entry.user, user, nonce_user_capacity);
  }
  return HTTP_AUTH_OK;
}

}  // namespace http_auth

namespace http_auth {

bool nonce_bound_to(const char *user, const char *nonce) noexcept {
  long issued = 0;
  nonce_id id{};
  if (user[0] == '\0' || !nonce_issue_time(nonce, &issued) || !parse_nonce(nonce, issued, &id)) {
    return false;
  }
  library_lock lock;
  rekey_after_fork();
  char expected[mac_digits];
  if (!store_ready || !authenticator_text(id, expected) ||
      !constant_time_equal(expected, nonce + authenticator_offset, mac_digits)) {
    return false;
  }
  nonce_group &g = group_of(id);
  group_lock shared(g);
  if (!shared.usable()) {
    return false;
  }
  uint32_t position = index_find(g, id);
  return position != UINT32_MAX && std::strncmp(g.entries[position].user, user, bound_user_length) == 0;
}

}  // namespace http_auth
