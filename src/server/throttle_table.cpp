#include "server/throttle_table.h"

#include <sched.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/internal.h"

namespace http_auth {

namespace {

constexpr uint32_t set_unused = 0;
constexpr uint32_t set_making = 1;
constexpr uint32_t set_ready = 2;

// SipHash-like mixing is more than a table of refusals needs; two rounds of
// a keyed multiply-xorshift over the text make the set of a key unguessable
// without the seed, which is what keeps a flood from aiming at one set.
uint64_t mix(uint64_t value) noexcept {
  value ^= value >> 33;
  value *= 0xff51afd7ed558ccdull;
  value ^= value >> 33;
  value *= 0xc4ceb9fe1a85ec53ull;
  value ^= value >> 33;
  return value;
}

uint64_t keyed_hash(const char *text, uint64_t seed) noexcept {
  uint64_t hash = 14695981039346656037ull ^ seed;
  for (const char *p = text; *p != '\0'; ++p) {
    hash ^= static_cast<unsigned char>(*p);
    hash *= 1099511628211ull;
  }
  return mix(hash ^ seed);
}

}  // namespace

void repair_throttle_set(throttle_set &set) noexcept {
  // Runs with the lock held, before the guard is known to hold it. A key
  // whose rewrite the dead holder left half done is given up.
  for (throttle_slot &slot : set.slots) {
    if ((slot.counts.load(std::memory_order_acquire) & throttle_generation) != 0) {
      slot.used = false;
      slot.counts.fetch_add(throttle_generation, std::memory_order_acq_rel);
    }
    clear_pending(slot);
  }
}

int throttle_table::start(unsigned int slots, bool shared) noexcept {
  if (sets_ != nullptr || slots == 0) {
    return EINVAL;
  }
  if (shared) {
    // Found out now rather than at the first request.
    robust_shared_mutex probe;
    if (int status = probe.init_shared(); status != 0) {
      return status;
    }
  }
  const unsigned int count = (slots + throttle_ways - 1) / throttle_ways;
  const size_t size = static_cast<size_t>(count) * sizeof(throttle_set);
  // Zero-filled, and given pages only where written.
  void *mapping =
      mmap(nullptr, size, PROT_READ | PROT_WRITE, (shared ? MAP_SHARED : MAP_PRIVATE) | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) {
    return errno;
  }
  uint64_t seed[2] = {0, 0};
  if (!random_bytes(reinterpret_cast<unsigned char *>(seed), sizeof seed)) {
    (void)munmap(mapping, size);
    return EAGAIN;
  }
  sets_ = static_cast<throttle_set *>(mapping);
  set_count_ = count;
  shared_ = shared;
  seed_[0] = seed[0];
  seed_[1] = seed[1];
  return 0;
}

void throttle_table::stop() noexcept {
  if (sets_ == nullptr) {
    return;
  }
  (void)munmap(sets_, static_cast<size_t>(set_count_) * sizeof(throttle_set));
  sets_ = nullptr;
  set_count_ = 0;
  shared_ = false;
}

throttle_key throttle_table::key_of(const char *text) const noexcept {
  return {keyed_hash(text, seed_[0]), keyed_hash(text, seed_[1])};
}

throttle_set *throttle_table::set_of(const throttle_key &key) noexcept {
  throttle_set &s = sets_[key.high % set_count_];
  uint32_t state = s.state.load(std::memory_order_acquire);
  if (state == set_ready) {
    return &s;
  }
  uint32_t expected = set_unused;
  if (state == set_unused && s.state.compare_exchange_strong(expected, set_making, std::memory_order_acq_rel)) {
    // The zeroed lock is a plain one already; shared, it must be robust.
    if (shared_ && s.lock.init_shared() != 0) {
      s.state.store(set_unused, std::memory_order_release);
      return nullptr;
    }
    s.state.store(set_ready, std::memory_order_release);
    return &s;
  }
  // Another process or thread makes it: a matter of microseconds.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    if (s.state.load(std::memory_order_acquire) == set_ready) {
      return &s;
    }
    sched_yield();
  }
  return nullptr;
}

long throttle_table::settle(const throttle_key &key, bool failed, unsigned int limit, long first, long max) noexcept {
  throttle_set *s = set_of(key);
  if (s == nullptr) {
    return 0;
  }
  // A right answer gives its place back, which needs no lock: the slot is
  // found and its count taken by one swap.
  for (int attempt = 0; !failed && attempt < 8; ++attempt) {
    uint64_t counts = 0;
    throttle_slot *slot = glance_slot(*s, key, &counts);
    if (slot == nullptr) {
      break;
    }
    if (pending_of(counts) == 0 ||
        slot->counts.compare_exchange_weak(counts, counts - 1, std::memory_order_acq_rel, std::memory_order_relaxed)) {
      return 0;
    }
  }
  robust_guard hold(s->lock, *s, repair_throttle_set);
  if (!hold.held()) {
    return 0;
  }
  throttle_slot *slot = find_slot(*s, key);
  return slot == nullptr ? 0 : settle_slot(*slot, failed, uptime_seconds(), limit, first, max);
}

throttle_set *throttle_table::used_set(unsigned int index) noexcept {
  throttle_set &s = sets_[index];
  return s.state.load(std::memory_order_acquire) == set_ready ? &s : nullptr;
}

size_t throttle_table::resident_bytes() const noexcept {
  if (sets_ == nullptr) {
    return 0;
  }
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t size = static_cast<size_t>(set_count_) * sizeof(throttle_set);
  const size_t pages = (size + page - 1) / page;
  size_t resident = 0;
  unsigned char vector[256];
  for (size_t first = 0; first < pages; first += sizeof vector) {
    const size_t n = pages - first < sizeof vector ? pages - first : sizeof vector;
    if (mincore(reinterpret_cast<char *>(sets_) + first * page, n * page, vector) != 0) {
      return 0;
    }
    for (size_t i = 0; i < n; ++i) {
      resident += (vector[i] & 1) != 0 ? page : 0;
    }
  }
  return resident;
}

throttle_slot *find_slot(throttle_set &s, const throttle_key &key) noexcept {
  for (throttle_slot &slot : s.slots) {
    if (slot.used && slot.key_high == key.high && slot.key_low == key.low) {
      return &slot;
    }
  }
  return nullptr;
}

throttle_slot *glance_slot(throttle_set &s, const throttle_key &key, uint64_t *counts) noexcept {
  for (throttle_slot &slot : s.slots) {
    // Acquire: the key read after the counts is at least as new as they are;
    // a rewrite begun since changes the counts, and the caller's swap fails.
    const uint64_t read = slot.counts.load(std::memory_order_acquire);
    if ((read & throttle_generation) != 0) {
      return nullptr;
    }
    if (slot.used && slot.key_high == key.high && slot.key_low == key.low) {
      *counts = read;
      return &slot;
    }
  }
  return nullptr;
}

bool add_pending(throttle_slot &slot, unsigned int limit) noexcept {
  uint64_t counts = slot.counts.load(std::memory_order_acquire);
  do {
    if (static_cast<uint64_t>(slot.refusals) + pending_of(counts) >= limit ||
        pending_of(counts) == throttle_pending_mask) {
      return false;
    }
  } while (
      !slot.counts.compare_exchange_weak(counts, counts + 1, std::memory_order_acq_rel, std::memory_order_acquire));
  return true;
}

void clear_pending(throttle_slot &slot) noexcept {
  uint64_t counts = slot.counts.load(std::memory_order_acquire);
  while (!slot.counts.compare_exchange_weak(counts, counts & ~throttle_pending_mask, std::memory_order_acq_rel,
                                            std::memory_order_acquire)) {
  }
}

void set_attention(throttle_slot &slot, bool attention) noexcept {
  if (attention) {
    slot.counts.fetch_or(throttle_attention, std::memory_order_acq_rel);
  } else {
    slot.counts.fetch_and(~throttle_attention, std::memory_order_acq_rel);
  }
}

bool admit_unlocked(throttle_slot &slot, uint64_t read, unsigned int limit) noexcept {
  if ((read & throttle_attention) != 0 || pending_of(read) + 1 >= throttle_pending_mask || pending_of(read) >= limit) {
    return false;
  }
  return slot.counts.compare_exchange_strong(read, read + 1, std::memory_order_acq_rel, std::memory_order_relaxed);
}

throttle_slot *claim_slot(throttle_set &s, const throttle_key &key, bool kept, long now) noexcept {
  throttle_slot *victim = nullptr;
  for (throttle_slot &slot : s.slots) {
    if (!slot.used) {
      victim = &slot;
      break;
    }
    if (slot.blocked_until > now || (slot.kept && !kept)) {
      continue;
    }
    if (victim == nullptr || slot.last_seen < victim->last_seen) {
      victim = &slot;
    }
  }
  if (victim == nullptr) {
    return nullptr;
  }
  // Odd while the key is rewritten: an admission or settlement without the
  // lock then takes it, and one that read the old key fails its swap.
  const uint64_t generation =
      victim->counts.fetch_add(throttle_generation, std::memory_order_acq_rel) & ~(throttle_generation - 1);
  victim->used = true;
  victim->key_high = key.high;
  victim->key_low = key.low;
  victim->kept = kept;
  victim->refusals = 0;
  victim->trips = 0;
  victim->window_start = now;
  victim->blocked_until = 0;
  victim->last_seen = now;
  victim->counts.store(generation + 2 * throttle_generation, std::memory_order_release);
  return victim;
}

void wait_for_answers_in_flight() noexcept {
  struct timespec step {};
  step.tv_nsec = 1'000'000;
  nanosleep(&step, nullptr);
}

long backoff_of(unsigned int trips, long first, long max) noexcept {
  long backoff = first;
  for (unsigned int i = 0; i < trips && backoff < max; ++i) {
    backoff *= 2;
  }
  return backoff < max ? backoff : max;
}

long settle_slot(throttle_slot &slot, bool failed, long now, unsigned int limit, long first, long max) noexcept {
  // Flagged before the refusal is counted, so that no admission without
  // the lock goes by the count from before it.
  uint64_t counts = slot.counts.load(std::memory_order_acquire);
  uint64_t settled = 0;
  do {
    settled = counts - (pending_of(counts) > 0 ? 1 : 0);
    settled |= failed ? throttle_attention : 0;
  } while (!slot.counts.compare_exchange_weak(counts, settled, std::memory_order_acq_rel, std::memory_order_acquire));
  if (!failed) {
    return 0;
  }
  if (slot.trips > 0 && now >= slot.blocked_until + max) {
    slot.trips = 0;
  }
  slot.last_seen = now;
  slot.refusals = slot.refusals + 1;
  if (slot.refusals < limit) {
    return 0;
  }
  const long backoff = backoff_of(slot.trips, first, max);
  slot.trips = slot.trips + 1;
  slot.refusals = 0;
  clear_pending(slot);
  slot.window_start = now + backoff;
  slot.blocked_until = now + backoff;
  return backoff;
}

}  // namespace http_auth
