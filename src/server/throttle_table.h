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

// Plain data only: the table may be mapped at different addresses.
struct throttle_slot {
  throttle_key key;
  bool used;
  // Not to be pushed out by a key that is not kept itself (an account the
  // password files hold, against names nobody holds).
  bool kept;
  uint32_t refusals;  // in the window that began at window_start
  uint32_t pending;   // admitted, not yet settled
  uint32_t trips;     // back-offs so far, for the next one's length
  long window_start;
  long blocked_until;
  long last_seen;
};

inline constexpr unsigned int throttle_ways = 8;

struct throttle_set {
  // 0: never used; 1: its lock is being made; 2: ready.
  std::atomic<uint32_t> state;
  robust_shared_mutex lock;
  throttle_slot slots[throttle_ways] GUARDED_BY(lock);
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
  // Settles one admitted answer of key under its set's lock (settle_slot,
  // below): the length of the back-off it starts, 0 when none does or the
  // key is not remembered.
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

bool same_key(const throttle_key &a, const throttle_key &b) noexcept;
// The slot of key in s, or null.
throttle_slot *find_slot(throttle_set &s, const throttle_key &key) noexcept REQUIRES(s.lock);
// A slot for a key not in s: a free one, else the longest unseen of those
// it may push out: never one in back-off at now, never a kept one for a key
// that is not kept. Null when every slot is of those: the key is then not
// remembered, and its refusals are not counted in this table.
throttle_slot *claim_slot(throttle_set &s, const throttle_key &key, bool kept, long now) noexcept REQUIRES(s.lock);
// The back-off of a trip: first doubled trips times, at most max.
long backoff_of(unsigned int trips, long first, long max) noexcept;
// Settles one admitted answer of slot at now. A failed one counts; the one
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
