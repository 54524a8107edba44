// The nonce store's parts and the layout they share: the nonce text and
// key (nonce_text.cpp), the verdicts of authentic nonces that spare their
// HMAC (nonce_verdicts.cpp), a group's ring and index (nonce_group.cpp), the
// journal and crash repair (nonce_journal.cpp), the groups' mapping,
// private or shared (nonce_shared.cpp), expiry (nonce_expiry.cpp) and the façade
// (nonce_cache.cpp). Private to those sources: the rest of the library uses
// the operations of server/internal.h, and tests and benchmarks read the
// store through the inspection interface declared there.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/robust_mutex.h"
#include "server/internal.h"

namespace http_auth {

// ---- The layout ----------------------------------------------------------

// What a nonce's text says besides its authenticator: the uptime and the
// wall clock's microseconds at issue, and the issue counter that tells
// nonces of the same microsecond apart.
struct nonce_id {
  uint32_t issue_time;
  uint32_t microseconds;
  uint32_t serial;
};

// One answered nonce. Plain data without pointers, so that the store can be
// a flat mapping; on cache lines of its own (two), so that processes
// checking different nonces of the shared store never write to one line.
struct alignas(64) nonce_entry {
  // Bit k (word k / 64, bit k % 64): the count highest_nc - k was used.
  uint64_t window[nonce_count_window / 64];
  nonce_id id;
  uint32_t highest_nc;  // 0 before the first count
  // Empty until bound; not terminated when the name has all 64 characters.
  char user[nonce_user_capacity - 1];
  // The session key of the first -sess answer (its first bytes, as many as
  // the algorithm's hash has); all zero for none. A client that keeps that
  // key while it sends a new cnonce with each request (RFC 2617 section
  // 3.2.2.2) is judged by it.
  unsigned char session_key[max_hash_size];
};
static_assert(sizeof(nonce_entry) == 128, "an entry on two cache lines");

// The state that a change of a group may leave half done: the ring's fields
// and one entry as they were before the change began. A process that dies
// holding the shared store's lock of the group leaves it behind, and the
// next holder puts both back, so the change is undone as a whole (its
// request was never answered).
struct nonce_journal {
  // 0: none; 1: a change to undo; 2: the index was being cleared after the
  // group emptied, and only needs building again.
  std::atomic<uint32_t> active;
  bool state_recorded;  // false: the change writes one entry only
  uint32_t head;
  uint32_t count;
  uint32_t touched;
  nonce_id dropped_up_to;
  nonce_id newest;
  bool any_dropped;
  uint32_t entry_position;  // UINT32_MAX: no entry recorded
  nonce_entry entry;
};

// What every check reads of the groups without their locks: each group's
// population, and the uptime of its oldest entry (for the test whether
// anything expired). Written under the group's lock, only when they change.
// The counts are an array of their own: every request sums them all, and
// apart from the issue times they fill half the lines.
struct nonce_group_summaries {
  std::atomic<uint32_t> count[nonce_max_groups];
  std::atomic<uint32_t> oldest_issue_time[nonce_max_groups];
};
// One group's two figures in the arrays above.
struct nonce_group_summary {
  std::atomic<uint32_t> &count;
  std::atomic<uint32_t> &oldest_issue_time;
};

// One share of the answered nonces: those whose keyed hash picks it,
// oldest first in a ring of limit entries, and an open-addressing index
// over them (slot value: ring position + 1, 0 when free). Ring and index
// are made at init and never resized, so no operation copies them; pages
// that a past burst filled are given back when the population falls. Both
// stores have as many groups as their limit gives, each under a lock of its
// own, so that threads or processes checking different nonces rarely wait
// for each other; the two differ only in their memory and in the lock's
// kind (robust and process-shared in the shared store, private to the
// process in the other). All fields are used under the group's lock; a
// check of a nonce in use holds that lock alone, the rest of the store's
// operations hold http_auth_mutex first.
struct alignas(64) nonce_group {
  // The lock and the record of a change of one entry's counts, which is what
  // nearly every check writes, on the first line together: a check moves
  // just this line and its entry's between processors.
  robust_shared_mutex lock;
  uint32_t count_change_position GUARDED_BY(lock);  // UINT32_MAX: none
  uint32_t saved_highest_nc GUARDED_BY(lock);
  uint64_t saved_window[nonce_count_window / 64] GUARDED_BY(lock);

  alignas(64) nonce_entry *entries PT_GUARDED_BY(lock);  // limit of them
  // index_size slots, a power of two, at least 2 * limit.
  uint32_t *index PT_GUARDED_BY(lock);
  size_t mapping_size GUARDED_BY(lock);  // entries and index
  uint32_t number;                       // its place in the store
  uint32_t limit GUARDED_BY(lock);
  uint32_t index_size GUARDED_BY(lock);
  uint32_t head GUARDED_BY(lock);
  // Entries written since memory was last given back: what is resident.
  uint32_t touched GUARDED_BY(lock);
  // The newest nonce of the group that was dropped (expired or over the
  // limit): a nonce of the group not remembered that is not newer was
  // either dropped or never answered before a later one was dropped, and is
  // told to retry as stale.
  nonce_id dropped_up_to GUARDED_BY(lock);
  bool any_dropped GUARDED_BY(lock);
  // The newest nonce remembered: once it has expired, all of the group's
  // have, and the group is emptied at once.
  nonce_id newest GUARDED_BY(lock);
  nonce_journal journal GUARDED_BY(lock);
};

// The answered nonces, in groups chosen by a keyed hash of the nonce. Only
// nonces that were answered with a correct response are remembered: a
// challenge stores nothing.
//
// The record and its groups live in this process's memory, with each
// group's entries and index on pages of their own in a private mapping; or,
// once a host has shared the nonces (http_auth_server_share_nonces), at the
// start of a shared mapping that every process forked from the host uses,
// with the groups after the record and then each group's entries and index,
// at the same address in every process.
struct nonce_store {
  // Never freed while a process may use the store: a check reaches a
  // group's lock without the library lock.
  nonce_group *groups;
  // A power of two, set by each start of the store before it is in use and
  // read without a lock (a check that read an earlier one finds the key
  // changed once it holds the group's lock).
  std::atomic<uint32_t> group_count;
  uint32_t limit GUARDED_BY(http_auth_mutex);  // the groups' limits together
  // Uptime when the key was made: an unauthentic nonce from no later is one
  // of an earlier key (a restart), not a forgery.
  uint32_t key_time GUARDED_BY(http_auth_mutex);
  unsigned char key[nonce_key_size] GUARDED_BY(http_auth_mutex);
  // Set with the key; read under a group's lock alone by the checks that
  // find the key unchanged once they hold it.
  std::atomic<uint64_t> index_salt;
  // Taken by every challenge, without a lock.
  alignas(64) std::atomic<uint32_t> issue_serial;
  // The second (high half) and lifetime (low half) of the last pass over
  // the groups that left none with anything to expire, or UINT64_MAX.
  // Within them nothing becomes due, since an entry is remembered only while
  // its nonce is young enough, so the pass is skipped until the second or
  // the lifetime changes; a drop at a group's limit, which may bring an
  // older nonce to its head, clears it.
  alignas(64) std::atomic<uint64_t> clean_pass;
  alignas(64) nonce_group_summaries summaries;

  nonce_group_summary summary(uint32_t number) noexcept {
    return {summaries.count[number], summaries.oldest_issue_time[number]};
  }
};

// ---- The store in use (nonce_cache.cpp) -----------------------------------

// This process's own store, and the store in use: that one, or the shared
// one. Switched only with http_auth_mutex held; read without it for the
// population.
extern nonce_store local_nonce_store;
extern std::atomic<nonce_store *> current_nonce_store;

inline nonce_store &store() noexcept { return *current_nonce_store.load(std::memory_order_relaxed); }
inline bool sharing() noexcept { return current_nonce_store.load(std::memory_order_relaxed) != &local_nonce_store; }
inline uint32_t group_count() noexcept { return store().group_count.load(std::memory_order_relaxed); }

// ---- The nonce text and key (nonce_text.cpp) ------------------------------

inline constexpr unsigned int nonce_time_digits = 8;
inline constexpr unsigned int microsecond_digits = 6;
inline constexpr unsigned int authenticator_offset = nonce_time_digits + 1 + microsecond_digits;
inline constexpr unsigned int mac_bytes = 12;  // 96 bits, 24 digits
inline constexpr unsigned int mac_digits = 2 * mac_bytes;
inline constexpr unsigned int serial_digits = 8;
static_assert(nonce_text_length == authenticator_offset + mac_digits + serial_digits);
static_assert(authenticator_offset + mac_digits + serial_digits == authenticator_offset + digest_text_capacity - 1,
              "the authenticator takes the place and size of the former MD5 text");
static_assert(sizeof(nonce_entry) + 2 * sizeof(uint32_t) <= 160, "an answered nonce costs at most 160 bytes");

inline bool same_id(const nonce_id &a, const nonce_id &b) noexcept {
  return a.issue_time == b.issue_time && a.microseconds == b.microseconds && a.serial == b.serial;
}

// Issue order: by time, then by counter. Both are taken under the lock, so
// they rise together; the counter may wrap, which within one second it
// cannot do twice.
inline bool issued_before(const nonce_id &a, const nonce_id &b) noexcept {
  if (a.issue_time != b.issue_time) {
    return static_cast<int32_t>(a.issue_time - b.issue_time) < 0;
  }
  return static_cast<int32_t>(a.serial - b.serial) < 0;
}

// The id that a nonce text of the exact issued shape spells, its issue time
// as nonce_issue_time read it; false for any other text.
[[nodiscard]] bool parse_nonce(const char *nonce, long issued, nonce_id *id) noexcept;
// The text of a nonce id into dst. Unkeyed (the server is not running) or
// when the MAC fails, the authenticator is all zeros: a nonce of the right
// shape that no check accepts.
void write_nonce_text(const nonce_id &id, bool keyed, char dst[nonce_capacity]) noexcept REQUIRES(http_auth_mutex);
// Whether the nonce's authenticator is the one of its id under the key in use.
[[nodiscard]] bool nonce_is_authentic(const nonce_id &id, const char *nonce) noexcept REQUIRES(http_auth_mutex);
// The same judged without the lock, under the key as last published: false
// when a key was being set meanwhile (judge again under the lock); else
// *authentic is the verdict and *key_version the key it was reached under,
// which the caller compares with nonce_key_version once it holds the lock.
[[nodiscard]] bool judge_nonce_unlocked(const nonce_id &id, const char *nonce, uint64_t *key_version,
                                        bool *authentic) noexcept;
// The text of a nonce id made without the lock, under the key as last
// published: false when there was none or it was being set meanwhile (the
// authenticator is then all zeros: make it again under the lock); else
// *key_version is the key it was made under.
[[nodiscard]] bool write_nonce_text_unlocked(const nonce_id &id, char dst[nonce_capacity],
                                             uint64_t *key_version) noexcept;
// The key in use, as judge_nonce_unlocked and write_nonce_text_unlocked
// give it; changed with every key that is set or dropped.
uint64_t nonce_key_version() noexcept;
// A key from the kernel's random source; false (logged) when none can be
// had: a guessable key would let anyone make nonces.
[[nodiscard]] bool make_nonce_key(unsigned char key[nonce_key_size]) noexcept;
// This process's MAC made (or keyed again) from key; false when OpenSSL
// cannot make it (nothing logged), with no MAC left.
[[nodiscard]] bool use_nonce_key(const unsigned char key[nonce_key_size]) noexcept REQUIRES(http_auth_mutex);
void drop_nonce_mac() noexcept REQUIRES(http_auth_mutex);
// The salt of the index hash, taken from the key's last bytes.
uint64_t nonce_index_salt(const unsigned char key[nonce_key_size]) noexcept;

// ---- The verdicts remembered (nonce_verdicts.cpp) ------------------------
//
// Without a lock, from any thread; nothing allocated.

// Whether this process found the nonce of this id authentic under the key
// of key_version, with exactly these mac_digits digits as its authenticator.
[[nodiscard]] bool verdict_remembered(const nonce_id &id, const char *authenticator, uint64_t key_version) noexcept;
// Keeps the authenticator that this process computed for id under the key
// of key_version (never one that a request presented), unless another
// thread is writing the place it would take.
void remember_verdict(const nonce_id &id, const char computed[mac_digits], uint64_t key_version) noexcept;
// Every verdict dropped; run in the child of a fork, alone.
void forget_verdicts() noexcept;
// Before the first verdict: the salt of their places made, and the child of
// every later fork made to forget them.
void prepare_verdicts() noexcept REQUIRES(http_auth_mutex);
// The verdicts stored since the process started (or forked): one for each
// HMAC that found a nonce authentic and was kept.
uint64_t verdicts_stored() noexcept;

// ---- A group: ring, index, remember, take a count (nonce_group.cpp) -------
//
// No locks are taken here: every function runs with the group's lock held.

// A hash of the id that nobody who does not know the salt can aim.
inline uint32_t salted_id_hash(const nonce_id &id, uint64_t salt) noexcept {
  uint64_t h = (static_cast<uint64_t>(id.issue_time) << 32 | id.microseconds) ^ salt;
  h = (h ^ (h >> 31)) * 0xff51afd7ed558ccdu;
  h ^= static_cast<uint64_t>(id.serial) * 0x9e3779b97f4a7c15u;
  h = (h ^ (h >> 29)) * 0xc4ceb9fe1a85ec53u;
  h ^= h >> 32;
  return static_cast<uint32_t>(h);
}

inline uint32_t id_hash(const nonce_id &id) noexcept {
  return salted_id_hash(id, store().index_salt.load(std::memory_order_relaxed));
}

inline nonce_group_summary summary(const nonce_group &g) noexcept { return store().summary(g.number); }
inline uint32_t current_count(const nonce_group &g) noexcept {
  return summary(g).count.load(std::memory_order_relaxed);
}
inline void set_count(nonce_group &g, uint32_t count) noexcept {
  summary(g).count.store(count, std::memory_order_release);
}

uint32_t ring_position(const nonce_group &g, uint32_t k) noexcept REQUIRES(g.lock);
// Publishes the issue time of the oldest entry, for checks made without the lock.
void publish_oldest(nonce_group &g) noexcept REQUIRES(g.lock);
// The ring position of the remembered nonce with this id, or UINT32_MAX.
uint32_t index_find(const nonce_group &g, const nonce_id &id) noexcept REQUIRES(g.lock);
// The index made again from the ring alone.
void rebuild_index(nonce_group &g) noexcept REQUIRES(g.lock);
void note_dropped(nonce_group &g, const nonce_id &id) noexcept REQUIRES(g.lock);
void drop_oldest(nonce_group &g) noexcept REQUIRES(g.lock);
// The first correct answer to a nonce, in two steps so that the journal can
// record the entry in between: room at the group's limit (its oldest entry
// dropped), giving the position, then the entry written there.
uint32_t make_room(nonce_group &g) noexcept REQUIRES(g.lock);
nonce_entry &remember_at(nonce_group &g, uint32_t position, const nonce_id &id) noexcept REQUIRES(g.lock);
// The user an entry is bound to: the name's first 64 characters in, and a
// terminated copy out.
void bind_user(nonce_entry &entry, const char *user) noexcept;
void copy_entry_user(const nonce_entry &entry, char out[nonce_user_capacity]) noexcept;
// The session key of the entry's first -sess answer: whether it has one,
// and the first key_size bytes of one put in (nothing for a null key).
bool has_session_key(const nonce_entry &entry) noexcept;
void keep_session_key(nonce_entry &entry, const unsigned char *session_key, unsigned int key_size) noexcept;
// The count rules: a new highest count moves the window; a count inside
// the window is taken once; a count below it is too old to judge.
[[nodiscard]] int take_count(nonce_entry &entry, uint32_t nc) noexcept;

// ---- The journal and crash repair (nonce_journal.cpp) ---------------------

// A process may die between any two stores: the compiler must keep a
// record before its mark and the mark before the change.
inline void order_stores() noexcept { std::atomic_signal_fence(std::memory_order_seq_cst); }

void journal_begin(nonce_group &g) noexcept REQUIRES(g.lock);
void journal_begin_entry(nonce_group &g, uint32_t position) noexcept REQUIRES(g.lock);
void journal_entry(nonce_group &g, uint32_t position) noexcept REQUIRES(g.lock);
void journal_begin_counts(nonce_group &g, uint32_t position) noexcept REQUIRES(g.lock);
// Around the clearing of an emptied group's index, which an undo cannot
// put back: a death in between leaves the next holder to build it again.
void journal_begin_clearing(nonce_group &g) noexcept REQUIRES(g.lock);
void journal_end_clearing(nonce_group &g) noexcept REQUIRES(g.lock);
// The holder of a group's lock died: undo its change and build the index again.
void repair_group(nonce_group &g) noexcept REQUIRES(g.lock);
// Changes that tried to record a second entry: the journal keeps one, so
// such a change could not be undone whole. Always 0 (a debug build stops at
// the first).
uint32_t journal_rule_breaks() noexcept;

// Begun when the change is known: a change of the ring's fields, of one
// entry, or of one entry's counts. Nothing for the store of one process.
// Made with the group's lock held and declared after its hold, so it ends
// first: the analysis cannot tie the member's lock to the holder's, hence
// the methods are not checked.
class journal_scope {
 public:
  explicit journal_scope(nonce_group &g) noexcept REQUIRES(g.lock) : group_(g) {}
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
  // Before the first write to an entry within a change of the ring.
  void entry(uint32_t position) noexcept NO_THREAD_SAFETY_ANALYSIS {
    if (kind_ == kind::group) {
      journal_entry(group_, position);
    }
  }

 private:
  enum class kind { none, group, counts };
  nonce_group &group_;
  kind kind_ = kind::none;
};

// ---- The groups' mapping and their lock (nonce_shared.cpp) ----------------

// A group's lock, taken after http_auth_mutex where both are held, in the
// store of one process too: a check of a nonce in use holds it alone.
// usable() is false only when the lock cannot be had at all, and the group
// is then treated as not running.
class SCOPED_CAPABILITY group_lock {
 public:
  explicit group_lock(nonce_group &g) noexcept ACQUIRE(g.lock) : guard_(g.lock, g, repair_group) {}
  ~group_lock() RELEASE() = default;
  group_lock(const group_lock &) = delete;
  group_lock &operator=(const group_lock &) = delete;

  [[nodiscard]] bool usable() const noexcept { return guard_.held(); }

 private:
  robust_guard guard_;
};

// Where a store's groups live: this process's memory, or a mapping that the
// processes forked from this one share.
enum class store_memory { process, shared };

// The mapping of a store of limit entries, its groups as many as the limit
// gives: for the shared store the record and its groups first, on pages of
// their own (header_size bytes), then each group's ring and index on pages
// of their own, so that giving back a group's pages never touches the
// record, the locks or another group.
struct store_mapping {
  store_memory memory;
  char *start;
  size_t size;
  size_t header_size;
  uint32_t groups;
};
// Committed, so that memory is there when a page is first touched, but
// resident only where entries have been written. False (errno set; ENOMEM
// when the sizes do not fit size_t) when no mapping can be had.
[[nodiscard]] bool map_store(uint32_t limit, store_memory memory, store_mapping *mapping) noexcept;
// The groups of s (s.groups, as many as the mapping has) set up empty over
// the mapping, each with its share of limit, and s.group_count and s.limit
// set. A group of the shared store is not reachable yet and gets its lock
// made process-shared and robust; one of this process's store may still be
// held by a check of the store's previous start, and is set up under its
// lock. 0, or the error of a lock that could not be made.
[[nodiscard]] int set_up_groups(nonce_store &s, const store_mapping &mapping, uint32_t limit) noexcept
    REQUIRES(http_auth_mutex);
// The shared store once made (it outlives nonce_cache_free), or null.
nonce_store *shared_nonce_segment() noexcept REQUIRES(http_auth_mutex);
// Unmaps the shared store (for tests: other processes may still use it).
void unmap_shared_segment() noexcept REQUIRES(http_auth_mutex);

// ---- Expiry and the return of memory (nonce_expiry.cpp) -------------------

// Hands a group's whole mapping back to the system.
void give_back_group(const nonce_group &g) noexcept REQUIRES(g.lock);
// Something to expire in some group by the lifetime given, judged without a
// lock from what the groups published.
[[nodiscard]] bool expiry_due_somewhere(uint32_t now, unsigned int life) noexcept;
// The groups with something to expire, each under its lock in turn.
void expire_groups(uint32_t now, unsigned int life) noexcept REQUIRES(http_auth_mutex);

}  // namespace http_auth
