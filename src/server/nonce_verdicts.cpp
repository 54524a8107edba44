// The nonces this process found authentic lately, so that the many checks
// of a nonce that a keep-alive connection reuses take its HMAC once. A
// verdict holds the authenticator that this process computed, so a text
// that differs from it in any digit is judged by the HMAC again: the cache
// can make no nonce authentic that the HMAC refuses. It holds the key
// version too, which every key set or dropped in this process (and in the
// process it was forked from, before the fork) raises, so a verdict of an
// earlier key never matches.

#include <pthread.h>

#include <atomic>
#include <cstring>

#include "server/nonce_store.h"

namespace http_auth {

namespace {

// Two ways in each of 64 sets, chosen by a salted hash of the id: an
// outsider cannot aim nonces at the set of another's. Each slot on a
// line of its own, so that a writer moves no line that readers of another
// slot hold.
constexpr unsigned int verdict_sets = 64;
constexpr unsigned int verdict_ways = 2;
constexpr size_t digit_words = (mac_digits + sizeof(uint64_t) - 1) / sizeof(uint64_t);

// A sequence lock per slot: a writer makes the count odd (taking the slot
// from any other writer, which then stores nothing), writes the words and
// makes it even again; a reader whose count was odd, 0 (never written) or
// changed meanwhile finds nothing there. Every word is an atomic written
// with release and read with acquire, as in the key's published copy, so
// that a reader that saw any word of a write also sees the odd count.
struct alignas(64) verdict_slot {
  std::atomic<uint64_t> sequence;
  std::atomic<uint64_t> key_version;
  std::atomic<uint64_t> time;  // issue time (high half) and microseconds
  std::atomic<uint64_t> serial;
  std::atomic<uint64_t> digits[digit_words];
  // Rises with each write in the set: the way written first is replaced
  // first. Only a preference, so read and written relaxed.
  std::atomic<uint64_t> written;
};
static_assert(sizeof(verdict_slot) == 64);

constinit verdict_slot verdict_slots[verdict_sets][verdict_ways]{};

// The sets' salt, made once for the process: it needs no change with the
// key, whose version already tells an earlier key's verdicts apart, and
// reading it touches no store that a restart may switch meanwhile.
constinit std::atomic<uint64_t> verdict_salt{0};
constinit bool verdicts_prepared GUARDED_BY(http_auth_mutex) = false;

verdict_slot *set_of(const nonce_id &id) noexcept {
  return verdict_slots[salted_id_hash(id, verdict_salt.load(std::memory_order_relaxed)) % verdict_sets];
}

uint64_t time_word(const nonce_id &id) noexcept { return static_cast<uint64_t>(id.issue_time) << 32 | id.microseconds; }

// The slot's verdict, when it is one of this id under this key version:
// its authenticator into digits.
bool read_slot(const verdict_slot &slot, const nonce_id &id, uint64_t key_version,
               char digits[digit_words * sizeof(uint64_t)]) noexcept {
  const uint64_t before = slot.sequence.load(std::memory_order_acquire);
  if (before == 0 || (before & 1) != 0) {
    return false;
  }
  const uint64_t version = slot.key_version.load(std::memory_order_acquire);
  const uint64_t time = slot.time.load(std::memory_order_acquire);
  const uint64_t serial = slot.serial.load(std::memory_order_acquire);
  uint64_t words[digit_words];
  for (size_t i = 0; i < digit_words; ++i) {
    words[i] = slot.digits[i].load(std::memory_order_acquire);
  }
  if (slot.sequence.load(std::memory_order_relaxed) != before || version != key_version || time != time_word(id) ||
      serial != id.serial) {
    return false;
  }
  std::memcpy(digits, words, sizeof words);
  return true;
}

}  // namespace

bool verdict_remembered(const nonce_id &id, const char *authenticator, uint64_t key_version) noexcept {
  const verdict_slot *set = set_of(id);
  for (unsigned int way = 0; way < verdict_ways; ++way) {
    char digits[digit_words * sizeof(uint64_t)];
    if (read_slot(set[way], id, key_version, digits)) {
      // The id is public; the authenticator is compared as the HMAC's is.
      return constant_time_equal(digits, authenticator, mac_digits);
    }
  }
  return false;
}

void remember_verdict(const nonce_id &id, const char computed[mac_digits], uint64_t key_version) noexcept {
  verdict_slot *set = set_of(id);
  // A way of an older key (or none) first, else the one written first:
  // two nonces in use that share a set keep a way each.
  uint64_t newest = 0;
  for (unsigned int w = 0; w < verdict_ways; ++w) {
    const uint64_t written = set[w].written.load(std::memory_order_relaxed);
    newest = written > newest ? written : newest;
  }
  unsigned int way = 0;
  uint64_t oldest = UINT64_MAX;
  for (unsigned int w = 0; w < verdict_ways; ++w) {
    if (set[w].key_version.load(std::memory_order_relaxed) == key_version &&
        set[w].time.load(std::memory_order_relaxed) == time_word(id) &&
        set[w].serial.load(std::memory_order_relaxed) == id.serial) {
      // Stored meanwhile by a thread that judged it too: written again in
      // its place rather than in the other way's.
      way = w;
      break;
    }
    const uint64_t written = set[w].written.load(std::memory_order_relaxed);
    if (set[w].key_version.load(std::memory_order_relaxed) != key_version) {
      way = w;
      oldest = 0;
    } else if (written < oldest) {
      oldest = written;
      way = w;
    }
  }
  verdict_slot &slot = set[way];
  uint64_t sequence = slot.sequence.load(std::memory_order_relaxed);
  if ((sequence & 1) != 0 ||
      !slot.sequence.compare_exchange_strong(sequence, sequence + 1, std::memory_order_relaxed)) {
    return;  // another thread writes it
  }
  uint64_t words[digit_words]{};
  std::memcpy(words, computed, mac_digits);
  slot.key_version.store(key_version, std::memory_order_release);
  slot.time.store(time_word(id), std::memory_order_release);
  slot.serial.store(id.serial, std::memory_order_release);
  for (size_t i = 0; i < digit_words; ++i) {
    slot.digits[i].store(words[i], std::memory_order_release);
  }
  slot.written.store(newest + 1, std::memory_order_relaxed);
  slot.sequence.store(sequence + 2, std::memory_order_release);
}

void forget_verdicts() noexcept {
  for (auto &set : verdict_slots) {
    for (verdict_slot &slot : set) {
      slot.sequence.store(0, std::memory_order_relaxed);
      slot.key_version.store(0, std::memory_order_relaxed);
    }
  }
}

void prepare_verdicts() noexcept {
  if (verdicts_prepared) {
    return;
  }
  uint64_t salt = 0;
  // Without a salt of its own (no random source) the places are still
  // right, only one that an outsider could aim at.
  if (random_bytes(reinterpret_cast<unsigned char *>(&salt), sizeof salt)) {
    verdict_salt.store(salt, std::memory_order_relaxed);
  }
  // The child of a fork is alone: a slot that another thread of the parent
  // was writing would stay odd for good, and the verdicts of a key the
  // child goes on to drop are of no use to it.
  verdicts_prepared = pthread_atfork(nullptr, nullptr, forget_verdicts) == 0;
}

uint64_t verdicts_stored() noexcept {
  uint64_t stored = 0;
  for (const auto &set : verdict_slots) {
    for (const verdict_slot &slot : set) {
      stored += slot.sequence.load(std::memory_order_relaxed) / 2;
    }
  }
  return stored;
}

}  // namespace http_auth
