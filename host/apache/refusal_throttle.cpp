#include "refusal_throttle.h"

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

}  // namespace

refusal_throttle::~refusal_throttle() { std::free(slots_); }

bool refusal_throttle::start(const throttle_settings &settings, uint64_t seed) noexcept {
  std::lock_guard<std::mutex> hold(mutex_);
  if (slots_ != nullptr || settings.refusals == 0 || settings.window_seconds == 0 ||
      settings.first_backoff_seconds == 0 || settings.max_backoff_seconds < settings.first_backoff_seconds ||
      settings.addresses == 0 || settings.addresses > max_addresses) {
    return false;
  }
  unsigned int sets = (settings.addresses + ways - 1) / ways;
  auto *table = static_cast<slot *>(std::calloc(static_cast<size_t>(sets) * ways, sizeof(slot)));
  if (table == nullptr) {
    return false;
  }
  settings_ = settings;
  seed_ = seed;
  set_count_ = sets;
  slots_ = table;
  return true;
}

refusal_throttle::slot *refusal_throttle::set_of(const char *address) noexcept {
  return slots_ + (keyed_hash(address, seed_) % set_count_) * ways;
}

refusal_throttle::slot *refusal_throttle::find(const char *address, slot *set) noexcept {
  for (unsigned int i = 0; i < ways; ++i) {
    if (set[i].used && same_address(set[i].address, address)) {
      return &set[i];
    }
  }
  return nullptr;
}

// A free way, else the way whose loss matters least: one not in back-off,
// the longest unseen; when every way is in back-off, the one whose back-off
// ends first. A flood of new addresses thus replaces its own entries before
// it can wipe out the back-off of an address that tripped.
refusal_throttle::slot *refusal_throttle::claim(const char *address, slot *set, long now) noexcept {
  slot *victim = nullptr;
  for (unsigned int i = 0; i < ways; ++i) {
    slot &s = set[i];
    if (!s.used) {
      victim = &s;
      break;
    }
    if (victim == nullptr) {
      victim = &s;
      continue;
    }
    bool s_blocked = s.blocked_until > now;
    bool victim_blocked = victim->blocked_until > now;
    if (s_blocked != victim_blocked) {
      if (!s_blocked) {
        victim = &s;
      }
    } else if (s_blocked ? s.blocked_until < victim->blocked_until : s.last_seen < victim->last_seen) {
      victim = &s;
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
  if (slots_ == nullptr) {
    return 0;
  }
  std::lock_guard<std::mutex> hold(mutex_);
  const slot *s = find(address, set_of(address));
  if (s == nullptr || s->blocked_until <= now) {
    return 0;
  }
  return s->blocked_until - now;
}

long refusal_throttle::note_refusal(const char *address, long now) noexcept {
  if (slots_ == nullptr) {
    return 0;
  }
  std::lock_guard<std::mutex> hold(mutex_);
  slot *set = set_of(address);
  slot *s = find(address, set);
  if (s == nullptr) {
    s = claim(address, set, now);
  }
  // An address that stayed out of trouble for a whole capped back-off after
  // its last one starts again from the first back-off.
  if (s->trips > 0 && now >= s->blocked_until + static_cast<long>(settings_.max_backoff_seconds)) {
    s->trips = 0;
  }
  if (now - s->window_start >= static_cast<long>(settings_.window_seconds)) {
    s->window_start = now;
    s->refusals = 0;
  }
  s->last_seen = now;
  ++s->refusals;
  if (s->refusals < settings_.refusals) {
    return 0;
  }
  long backoff = backoff_for(s->trips);
  ++s->trips;
  s->refusals = 0;
  s->window_start = now + backoff;
  s->blocked_until = now + backoff;
  return backoff;
}

unsigned int refusal_throttle::remembered() noexcept {
  std::lock_guard<std::mutex> hold(mutex_);
  unsigned int count = 0;
  for (unsigned int i = 0; i < slot_count(); ++i) {
    count += slots_[i].used ? 1 : 0;
  }
  return count;
}

}  // namespace http_auth_host
