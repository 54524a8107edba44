// The table behind the refusal throttles: set-associative, keyed by a
// keyed hash of the client group or account name, in memory of this
// process or shared with the processes it forks, each set under a robust
// process-shared lock. Pages are touched only by the sets in use, so the
// table costs memory as it is used, not at its start.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/robust_mutex.h"

namespace http_auth {

struct throttle_key {
  uint64_t high;
  uint64_t low;
};

// A field of a slot, read without the set's lock by the admissions and
// settlements that need none (see throttle_slot); written with it held,
// except a slot's last_seen and counts.
template <typename T>
class throttle_field {
 public:
  operator T() const noexcept { return value_.load(std::memory_order_relaxed); }
  throttle_field &operator=(T value) noexcept {
    value_.store(value, std::memory_order_relaxed);
    return *this;
  }

 private:
  std::atomic<T> value_;
};

// Plain data only: the table may be mapped at different addresses, and a
// zero-filled slot is an unused one.
//
// A client (or account) out of trouble is admitted and settled without the
// set's lock, by compare-and-swap on counts alone: its answers in flight
// (bits 0-30), a flag that the next admission must take the lock (bit 31:
// refusals were counted or a back-off began since an admission under the
// lock found none), and a generation (bits 32-63) that is odd while the
// slot's key is rewritten and changes with it, so that a swap made on what
// was read of another key fails.
struct throttle_slot {
  std::atomic<uint64_t> counts;
  throttle_field<uint64_t> key_high;
  throttle_field<uint64_t> key_low;
  throttle_field<bool> used;
  // Not to be pushed out by a key that is not kept itself (an account the
  // password files hold, against names nobody holds).
  throttle_field<bool> kept;
  throttle_field<uint32_t> refusals;  // in the window that began at window_start
  throttle_field<uint32_t> trips;     // back-offs so far, for the next one's length
  throttle_field<long> window_start;
  throttle_field<long> blocked_until;
  throttle_field<long> last_seen;
};

inline constexpr uint64_t throttle_pending_mask = 0x7fffffffu;
inline constexpr uint64_t throttle_attention = 1ull << 31;
inline constexpr uint64_t throttle_generation = 1ull << 32;

inline uint32_t pending_of(uint64_t counts) noexcept { return static_cast<uint32_t>(counts & throttle_pending_mask); }
inline uint32_t pending_of(const throttle_slot &slot) noexcept {
  return pending_of(slot.counts.load(std::memory_order_acquire));
}

inline constexpr unsigned int throttle_ways = 8;

struct throttle_set {
  // 0: never used; 1: its lock is being made; 2: ready.
  std::atomic<uint32_t> state;
  robust_shared_mutex lock;
  // Rewritten only with lock held, but read without it (see throttle_slot).
  throttle_slot slots[throttle_ways];
};

// Undoes what a holder that died may have left: its admissions will never
// be settled.
void repair_throttle_set(throttle_set &set) noexcept;

class throttle_table {
 public:
  constexpr throttle_table() noexcept = default;
  throttle_table(const throttle_table &) = delete;
  throttle_table &operator=(const throttle_table &) = delete;

  // Maps room for at least slots keys (whole sets), shared with the
  // processes forked later when shared is set. 0, or the errno value why
  // not: EINVAL when on already, ENOMEM, ENOTSUP where a robust shared lock
  // cannot be made.
  [[nodiscard]] int start(unsigned int slots, bool shared) noexcept;
  // Gives the mapping back, in this process only. Not while it is in use.
  void stop() noexcept;
  bool on() const noexcept { return sets_ != nullptr; }
  unsigned int slot_count() const noexcept { return set_count_ * throttle_ways; }

  throttle_key key_of(const char *text) const noexcept;
  // The set of key, made ready on its first use; null when its lock
  // cannot be made.
  throttle_set *set_of(const throttle_key &key) noexcept;
  // Settles one admitted answer of key (settle_slot, below), a right one
  // without the lock: the length of the back-off it starts, 0 when none
  // does or the key is not remembered.
  long settle(const throttle_key &key, bool failed, unsigned int limit, long first, long max) noexcept;
  // The set at index (for counting); null when never used.
  throttle_set *used_set(unsigned int index) noexcept;
  unsigned int set_count() const noexcept { return set_count_; }
  // Bytes of the mapping that have been touched (for tests).
  [[nodiscard]] size_t resident_bytes() const noexcept;

 private:
  throttle_set *sets_ = nullptr;
  unsigned int set_count_ = 0;
  bool shared_ = false;
  uint64_t seed_[2] = {0, 0};
};

// The slot of key in s, or null.
throttle_slot *find_slot(throttle_set &s, const throttle_key &key) noexcept REQUIRES(s.lock);
// The slot of key in s as seen without the lock, with the counts read
// before its key: null when key is not there or a key of s is being
// rewritten. A swap of *counts succeeds only while the slot is key's.
throttle_slot *glance_slot(throttle_set &s, const throttle_key &key, uint64_t *counts) noexcept;
// One more answer in flight for slot, with the lock held, unless its
// refusals and answers in flight reach limit: false then.
[[nodiscard]] bool add_pending(throttle_slot &slot, unsigned int limit) noexcept;
// With the lock held: the answers in flight forgotten; the flag that the
// next admission takes the lock set or cleared.
void clear_pending(throttle_slot &slot) noexcept;
void set_attention(throttle_slot &slot, bool attention) noexcept;
// Without the lock: one more answer in flight for slot while its counts
// are still read (no flag, fewer than limit in flight); false when they
// changed or would reach limit.
[[nodiscard]] bool admit_unlocked(throttle_slot &slot, uint64_t read, unsigned int limit) noexcept;
// A slot for a key not in s: a free one, else the longest unseen of those
// it may push out: never one in back-off at now, never a kept one for a key
// that is not kept. Null when every slot is of those: the key is then not
// remembered, and its refusals are not counted in this table.
throttle_slot *claim_slot(throttle_set &s, const throttle_key &key, bool kept, long now) noexcept REQUIRES(s.lock);
// The back-off of a trip: first doubled trips times, at most max.
long backoff_of(unsigned int trips, long first, long max) noexcept;
// Settles one admitted answer of slot at now, with the lock held. A failed one counts; the one
// that reaches limit starts the next back-off (first doubled for each trip
// before, at most max; a slot that stayed out of trouble for max after its
// last back-off starts again from first), whose length is returned. 0 when
// no back-off starts.
long settle_slot(throttle_slot &slot, bool failed, long now, unsigned int limit, long first, long max) noexcept;
// Answers in flight hold their places only until they are settled: a right
// one within microseconds, a wrong one after the verification's 20 ms
// pause. A key over its limit by answers in flight alone waits for them a
// little, in steps of a millisecond, instead of being refused at once, so
// that many connections of one client (a browser, a NAT, a proxy) are not
// taken for a burst of guesses, while guesses sent at once still get no
// more checks than the limit. The wait ends at its bound either way.
inline constexpr int in_flight_wait_steps = 25;
void wait_for_answers_in_flight() noexcept;

}  // namespace http_auth
