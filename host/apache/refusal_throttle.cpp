#include "refusal_throttle.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace http_auth_host {

namespace {

// FNV-1a over the text, keyed by the seed: an outsider cannot aim many
// addresses at one set without knowing it.
uint64_t keyed_hash(const char *text, uint64_t seed) noexcept {
  uint64_t hash = 14695981039346656037ull ^ seed;
  for (const char *p = text; *p != '\0'; ++p) {
    hash ^= static_cast<unsigned char>(*p);
    hash *= 1099511628211ull;
  }
  hash ^= hash >> 29;
  return hash;
}

void copy_address(char (&dst)[throttle_address_capacity], const char *src) noexcept {
  size_t length = strnlen(src, throttle_address_capacity - 1);
  std::memcpy(dst, src, length);
  dst[length] = '\0';
}

bool same_address(const char (&stored)[throttle_address_capacity], const char *address) noexcept {
  return std::strncmp(stored, address, throttle_address_capacity - 1) == 0;
}

// Robust: a process killed while it holds the lock hands it to the next one
// with EOWNERDEAD instead of leaving every other process waiting.
[[nodiscard]] int init_shared_lock(pthread_mutex_t *mutex) noexcept {
  pthread_mutexattr_t attributes;
  int status = pthread_mutexattr_init(&attributes);
  if (status != 0) {
    return status;
  }
  status = pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
  if (status == 0) {
    status = pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
  }
  if (status == 0) {
    status = pthread_mutex_init(mutex, &attributes);
  }
  (void)pthread_mutexattr_destroy(&attributes);
  return status;
}

}  // namespace

// A set's lock for one lookup. held() is false only when the lock cannot be
// had at all; the set then counts nothing and holds no one back.
class refusal_throttle::set_lock {
 public:
  set_lock(const refusal_throttle &owner, set &s) noexcept : mutex_(&s.lock) {
    int status = pthread_mutex_lock(mutex_);
    if (status == EOWNERDEAD) {
      owner.repair(s);
      status = pthread_mutex_consistent(mutex_);
      if (status != 0) {
        (void)pthread_mutex_unlock(mutex_);
      }
    }
    if (status != 0) {
      mutex_ = nullptr;
    }
  }
  ~set_lock() {
    if (mutex_ != nullptr) {
      (void)pthread_mutex_unlock(mutex_);
    }
  }
  set_lock(const set_lock &) = delete;
  set_lock &operator=(const set_lock &) = delete;

  [[nodiscard]] bool held() const noexcept { return mutex_ != nullptr; }

 private:
  pthread_mutex_t *mutex_;
};

refusal_throttle::~refusal_throttle() { stop(); }

bool refusal_throttle::valid(const throttle_settings &settings) noexcept {
  return settings.refusals != 0 && settings.window_seconds != 0 && settings.first_backoff_seconds != 0 &&
         settings.max_backoff_seconds >= settings.first_backoff_seconds && settings.addresses != 0 &&
         settings.addresses <= max_addresses;
}

void refusal_throttle::take(const throttle_settings &settings, uint64_t seed, set *sets, unsigned int count,
                            bool shared) noexcept {
  settings_ = settings;
  seed_ = seed;
  set_count_ = count;
  shared_ = shared;
  sets_ = sets;
}

bool refusal_throttle::start(const throttle_settings &settings, uint64_t seed) noexcept {
  if (sets_ != nullptr || !valid(settings)) {
    return false;
  }
  unsigned int count = (settings.addresses + ways - 1) / ways;
  auto *sets = static_cast<set *>(std::calloc(count, sizeof(set)));
  if (sets == nullptr) {
    return false;
  }
  for (unsigned int i = 0; i < count; ++i) {
    // The default attributes ask for nothing that could be refused.
    (void)pthread_mutex_init(&sets[i].lock, nullptr);
  }
  take(settings, seed, sets, count, false);
  return true;
}

int refusal_throttle::start_shared(const throttle_settings &settings, uint64_t seed) noexcept {
  if (sets_ != nullptr || !valid(settings)) {
    return EINVAL;
  }
  unsigned int count = (settings.addresses + ways - 1) / ways;
  size_t size = static_cast<size_t>(count) * sizeof(set);
  // Zero-filled: every slot starts unused.
  void *mapping = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) {
    return errno;
  }
  auto *sets = static_cast<set *>(mapping);
  for (unsigned int i = 0; i < count; ++i) {
    int status = init_shared_lock(&sets[i].lock);
    if (status != 0) {
      (void)munmap(mapping, size);
      return status;
    }
  }
  take(settings, seed, sets, count, true);
  return 0;
}

void refusal_throttle::stop() noexcept {
  if (sets_ == nullptr) {
    return;
  }
  if (shared_) {
    // The locks belong to every process that maps the table: only this
    // process's view of it goes.
    (void)munmap(sets_, static_cast<size_t>(set_count_) * sizeof(set));
  } else {
    for (unsigned int i = 0; i < set_count_; ++i) {
      (void)pthread_mutex_destroy(&sets_[i].lock);
    }
    std::free(sets_);
  }
  take(throttle_settings{}, 0, nullptr, 0, false);
}

// A process killed with the lock held may have left any of the set's
// fields changed and the others not, each whole (every field is written
// with one store but the address). The set is kept, since the other
// addresses' back-offs matter more than one half-made change: an address
// cut short is ended, and a count left at the threshold trips at the next
// refusal, as any count below it would do in time.
void refusal_throttle::repair(set &s) const noexcept {
  for (slot &entry : s.slots) {
    entry.address[throttle_address_capacity - 1] = '\0';
    if (entry.refusals >= settings_.refusals) {
      entry.refusals = settings_.refusals - 1;
    }
  }
}

refusal_throttle::set &refusal_throttle::set_of(const char *address) noexcept {
  return sets_[keyed_hash(address, seed_) % set_count_];
}

refusal_throttle::slot *refusal_throttle::find(const char *address, set &s) noexcept {
  for (slot &entry : s.slots) {
    if (entry.used && same_address(entry.address, address)) {
      return &entry;
    }
  }
  return nullptr;
}

// A free way, else the way whose loss matters least: one not in back-off,
// the longest unseen; when every way is in back-off, the one whose back-off
// ends first. A flood of new addresses thus replaces its own entries before
// it can wipe out the back-off of an address that tripped.
refusal_throttle::slot *refusal_throttle::claim(const char *address, set &s, long now) noexcept {
  slot *victim = nullptr;
  for (slot &entry : s.slots) {
    if (!entry.used) {
      victim = &entry;
      break;
    }
    if (victim == nullptr) {
      victim = &entry;
      continue;
    }
    bool entry_blocked = entry.blocked_until > now;
    bool victim_blocked = victim->blocked_until > now;
    if (entry_blocked != victim_blocked) {
      if (!entry_blocked) {
        victim = &entry;
      }
    } else if (entry_blocked ? entry.blocked_until < victim->blocked_until : entry.last_seen < victim->last_seen) {
      victim = &entry;
    }
  }
  *victim = slot{};
  copy_address(victim->address, address);
  victim->used = true;
  victim->window_start = now;
  return victim;
}

long refusal_throttle::backoff_for(unsigned int trips) const noexcept {
  long backoff = settings_.first_backoff_seconds;
  for (unsigned int i = 0; i < trips && backoff < static_cast<long>(settings_.max_backoff_seconds); ++i) {
    backoff *= 2;
  }
  return backoff < static_cast<long>(settings_.max_backoff_seconds) ? backoff
                                                                    : static_cast<long>(settings_.max_backoff_seconds);
}

long refusal_throttle::backoff_left(const char *address, long now) noexcept {
  if (sets_ == nullptr) {
    return 0;
  }
  set &s = set_of(address);
  set_lock hold(*this, s);
  if (!hold.held()) {
    return 0;
  }
  const slot *entry = find(address, s);
  if (entry == nullptr || entry->blocked_until <= now) {
    return 0;
  }
  return entry->blocked_until - now;
}

long refusal_throttle::note_refusal(const char *address, long now) noexcept {
  if (sets_ == nullptr) {
    return 0;
  }
  set &s = set_of(address);
  set_lock hold(*this, s);
  if (!hold.held()) {
    return 0;
  }
  slot *entry = find(address, s);
  if (entry == nullptr) {
    entry = claim(address, s, now);
  }
  // An address that stayed out of trouble for a whole capped back-off after
  // its last one starts again from the first back-off.
  if (entry->trips > 0 && now >= entry->blocked_until + static_cast<long>(settings_.max_backoff_seconds)) {
    entry->trips = 0;
  }
  if (now - entry->window_start >= static_cast<long>(settings_.window_seconds)) {
    entry->window_start = now;
    entry->refusals = 0;
  }
  entry->last_seen = now;
  ++entry->refusals;
  if (hold_hook != nullptr) {
    hold_hook();
  }
  if (entry->refusals < settings_.refusals) {
    return 0;
  }
  long backoff = backoff_for(entry->trips);
  ++entry->trips;
  entry->refusals = 0;
  entry->window_start = now + backoff;
  entry->blocked_until = now + backoff;
  return backoff;
}

unsigned int refusal_throttle::remembered() noexcept {
  unsigned int count = 0;
  for (unsigned int i = 0; i < set_count_; ++i) {
    set_lock hold(*this, sets_[i]);
    for (const slot &entry : sets_[i].slots) {
      count += hold.held() && entry.used ? 1 : 0;
    }
  }
  return count;
}

}  // namespace http_auth_host
