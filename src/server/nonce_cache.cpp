// Nonces of the Digest scheme: issued with the uptime in their first 8
// characters, remembered in a ring ordered by age with the nonce counts used
// so far and the user who first used them, and judged fresh, stale or bad.
#include <sys/time.h>
#include <syslog.h>

#include <cstdlib>
#include <cstring>

#include "core/array_bytes.h"
#include "server/internal.h"

namespace http_auth {

constinit nonce_ring nonce_cache{};

namespace {

constexpr uint32_t initial_capacity = 3;
constexpr uint32_t no_position = UINT32_MAX;
constexpr unsigned int serial_bytes = 12;
constexpr unsigned int nonce_material_size = 4 + serial_bytes + 4;
constexpr unsigned int nonce_time_digits = 8;
constexpr unsigned int bound_user_length = nonce_user_capacity - 1;
static_assert(nonce_text_length == nonce_time_digits + 1 + 6 + (digest_text_capacity - 1));

// Fetched once, on the first issue, and kept for the life of the process.
constinit const char *serial_number = nullptr;
constinit bool generator_seeded = false;

// Where the index lies, for a check to fetch its slot while it does the
// work that needs no lock. Only ever used as a prefetch address, which
// cannot fault: a stale or torn pair costs a useless fetch, nothing more.
constinit std::atomic<const nonce_index_slot *> index_hint{nullptr};
constinit std::atomic<uint32_t> index_hint_mask{0};

void set_index(nonce_index_slot *index, uint32_t size) noexcept {
  nonce_cache.index = index;
  nonce_cache.index_size = size;
  index_hint.store(index, std::memory_order_relaxed);
  index_hint_mask.store(size == 0 ? 0 : size - 1, std::memory_order_relaxed);
}

// A hash of the text as far as a check compares it (48 characters at
// most), eight bytes at a time so that its chain of multiplications stays
// short; the final mix makes the low bits, which pick the index slot, depend
// on every character.
uint32_t text_hash(const char *text) noexcept {
  size_t length = strnlen(text, nonce_capacity);
  uint64_t h = 0x9e3779b97f4a7c15u ^ length;
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t word;
    std::memcpy(&word, text + i, sizeof word);
    h = (h ^ word) * 0xff51afd7ed558ccdu;
    h ^= h >> 29;
  }
  uint64_t last = 0;
  std::memcpy(&last, text + i, length - i);
  h = (h ^ last) * 0xc4ceb9fe1a85ec53u;
  h ^= h >> 32;
  return static_cast<uint32_t>(h);
}

// Twice the ring capacity or more, so that probe runs stay short.
uint32_t index_size_for(uint32_t capacity) noexcept {
  uint32_t size = 8;
  while (size < 2 * static_cast<uint64_t>(capacity)) {
    size <<= 1;
  }
  return size;
}

void index_clear() noexcept {
  for (uint32_t i = 0; i < nonce_cache.index_size; ++i) {
    nonce_cache.index[i] = nonce_index_slot{nonce_index_empty, 0};
  }
}

void index_insert(uint32_t position) noexcept {
  uint32_t mask = nonce_cache.index_size - 1;
  uint32_t hash = text_hash(nonce_cache.entries[position].nonce);
  uint32_t i = hash & mask;
  while (nonce_cache.index[i].ring != nonce_index_empty) {
    i = (i + 1) & mask;
  }
  nonce_cache.index[i] = nonce_index_slot{position, hash};
}

// Removal by backward shift: every later slot of the probe run that may
// move into the hole does, so no tombstones accumulate.
void index_remove(uint32_t position) noexcept {
  uint32_t mask = nonce_cache.index_size - 1;
  uint32_t i = text_hash(nonce_cache.entries[position].nonce) & mask;
  while (nonce_cache.index[i].ring != position) {
    if (nonce_cache.index[i].ring == nonce_index_empty) {
      return;
    }
    i = (i + 1) & mask;
  }
  uint32_t hole = i;
  uint32_t j = i;
  for (;;) {
    j = (j + 1) & mask;
    if (nonce_cache.index[j].ring == nonce_index_empty) {
      break;
    }
    uint32_t home = nonce_cache.index[j].hash & mask;
    // The slot may move to the hole unless its home lies cyclically in
    // (hole, j].
    bool home_after_hole = hole <= j ? (home > hole && home <= j) : (home > hole || home <= j);
    if (!home_after_hole) {
      nonce_cache.index[hole] = nonce_cache.index[j];
      hole = j;
    }
  }
  nonce_cache.index[hole] = nonce_index_slot{nonce_index_empty, 0};
}

void index_fill() noexcept {
  index_clear();
  uint32_t count = nonce_cache.count.load(std::memory_order_relaxed);
  for (uint32_t k = 0; k < count; ++k) {
    index_insert((nonce_cache.head + k) % nonce_cache.capacity);
  }
}

// The remembered entry with this text that comes first from head, as a walk
// from the oldest entry would find it; no_position when there is none. The
// parts of a candidate entry that the check reads next are fetched while its
// text is compared, so that a large ring costs one wait for memory, not
// several in a row.
uint32_t index_find(const char *nonce, uint32_t hash, uint32_t nc) noexcept {
  uint32_t mask = nonce_cache.index_size - 1;
  uint32_t found = no_position;
  uint32_t found_age_rank = UINT32_MAX;
  for (uint32_t i = hash & mask; nonce_cache.index[i].ring != nonce_index_empty; i = (i + 1) & mask) {
    const nonce_index_slot &slot = nonce_cache.index[i];
    if (slot.hash != hash) {
      continue;
    }
    const nonce_entry &entry = nonce_cache.entries[slot.ring];
    __builtin_prefetch(&entry.highest_nc, 1);
    __builtin_prefetch(&entry.nc_slots[nc % nonce_count_slots], 1);
    __builtin_prefetch(entry.user, 1);
    __builtin_prefetch(entry.user + nonce_user_capacity - 1, 1);
    if (std::strncmp(entry.nonce, nonce, nonce_capacity) != 0) {
      continue;
    }
    uint32_t rank = (slot.ring + nonce_cache.capacity - nonce_cache.head) % nonce_cache.capacity;
    if (rank < found_age_rank) {
      found = slot.ring;
      found_age_rank = rank;
    }
  }
  return found;
}

void set_count(uint32_t count) noexcept { nonce_cache.count.store(count, std::memory_order_release); }

uint32_t current_count() noexcept { return nonce_cache.count.load(std::memory_order_relaxed); }

void drop_oldest() noexcept {
  index_remove(nonce_cache.head);
  nonce_cache.head = (nonce_cache.head + 1) % nonce_cache.capacity;
  set_count(current_count() - 1);
}

// An index sized for the current capacity: a fresh one when the size
// changes, the old one when the new cannot be had but still is big enough.
bool index_resize() noexcept {
  uint32_t size = index_size_for(nonce_cache.capacity);
  if (size != nonce_cache.index_size) {
    auto *index = static_cast<nonce_index_slot *>(std::malloc(size * sizeof(nonce_index_slot)));
    if (index == nullptr) {
      if (nonce_cache.index_size < size) {
        return false;
      }
    } else {
      std::free(nonce_cache.index);
      set_index(index, size);
    }
  }
  index_fill();
  return true;
}

// Grows the ring to the next capacity, keeping the order of a ring that
// wraps around the array end. False, with nothing changed, when memory for
// the ring or its index is lacking.
bool grow_ring() noexcept {
  uint32_t old_capacity = nonce_cache.capacity;
  uint32_t capacity = grow_capacity(old_capacity);
  size_t ring_bytes = 0;
  // The index has fewer bytes per entry than the ring, so a ring size that
  // fits means an index size that fits.
  if (capacity <= old_capacity || !array_bytes(capacity, sizeof(nonce_entry), &ring_bytes)) {
    return false;
  }
  uint32_t size = index_size_for(capacity);
  nonce_index_slot *index = nullptr;
  if (size != nonce_cache.index_size) {
    // Taken first, so that a failure leaves the ring as it was.
    index = static_cast<nonce_index_slot *>(std::malloc(size * sizeof(nonce_index_slot)));
    if (index == nullptr) {
      return false;
    }
  }
  void *entries = std::realloc(nonce_cache.entries, ring_bytes);
  if (entries == nullptr) {
    std::free(index);
    return false;
  }
  nonce_cache.entries = static_cast<nonce_entry *>(entries);
  if (nonce_cache.head > nonce_cache.tail) {
    uint32_t growth = capacity - old_capacity;
    std::memmove(nonce_cache.entries + nonce_cache.head + growth, nonce_cache.entries + nonce_cache.head,
                 static_cast<size_t>(old_capacity - nonce_cache.head) * sizeof(nonce_entry));
    nonce_cache.head += growth;
  }
  nonce_cache.capacity = capacity;
  if (index != nullptr) {
    std::free(nonce_cache.index);
    set_index(index, size);
  }
  index_fill();
  return true;
}

// Drops the entries older than the lifetime and gives back memory that a
// past burst left unused.
void expire_and_shrink(uint32_t now, unsigned int life) noexcept {
  while (current_count() != 0 && now - nonce_cache.entries[nonce_cache.head].issue_time > life) {
    drop_oldest();
  }
  uint32_t count = current_count();
  if (nonce_cache.capacity <= 50 || nonce_cache.capacity <= 4 * static_cast<uint64_t>(count) ||
      nonce_cache.head > nonce_cache.tail) {
    return;
  }
  if (count == 0) {
    (void)nonce_cache_reset();
    return;
  }
  if (nonce_cache.head != 0) {
    std::memmove(nonce_cache.entries, nonce_cache.entries + nonce_cache.head,
                 static_cast<size_t>(count) * sizeof(nonce_entry));
    nonce_cache.head = 0;
    nonce_cache.tail = count;
  }
  uint32_t capacity = count + 10;
  void *entries = std::realloc(nonce_cache.entries, static_cast<size_t>(capacity) * sizeof(nonce_entry));
  if (entries == nullptr) {
    syslog(LOG_ERR, "Failed to re-allocate nonce cache!");
  } else {
    nonce_cache.entries = static_cast<nonce_entry *>(entries);
    nonce_cache.capacity = capacity;
  }
  // The old index is at least as big as the new capacity needs, so this
  // cannot fail.
  (void)index_resize();
}

void put_le32(unsigned char *out, uint32_t value) noexcept {
  out[0] = static_cast<unsigned char>(value);
  out[1] = static_cast<unsigned char>(value >> 8);
  out[2] = static_cast<unsigned char>(value >> 16);
  out[3] = static_cast<unsigned char>(value >> 24);
}

void make_nonce_text(uint32_t now, long microseconds, char out[nonce_capacity]) noexcept {
  unsigned char material[nonce_material_size] = {};
  put_le32(material, now);
  // The serial number ties the nonce to this device; a shorter one leaves
  // zero bytes.
  std::memcpy(material + 4, serial_number, strnlen(serial_number, serial_bytes));
  put_le32(material + 4 + serial_bytes, static_cast<uint32_t>(random()));
  md5_context context;
  md5_init(&context);
  md5_update(&context, material, sizeof material);
  unsigned char digest[md5_digest_size];
  md5_final(digest, &context);
  char digest_text[digest_text_capacity];
  md5_to_hex(digest, digest_text);
  std::snprintf(out, nonce_capacity, "%08lxY%06ld%s", static_cast<unsigned long>(now), microseconds, digest_text);
}

}  // namespace

bool nonce_cache_reset() noexcept {
  library_lock lock;
  std::free(nonce_cache.entries);
  nonce_cache.entries = nullptr;
  std::free(nonce_cache.index);
  set_index(nullptr, 0);
  nonce_cache.head = 0;
  nonce_cache.tail = 0;
  set_count(0);
  nonce_cache.capacity = initial_capacity;
  uint32_t size = index_size_for(initial_capacity);
  auto *entries = static_cast<nonce_entry *>(std::malloc(initial_capacity * sizeof(nonce_entry)));
  auto *index = static_cast<nonce_index_slot *>(std::malloc(size * sizeof(nonce_index_slot)));
  if (entries == nullptr || index == nullptr) {
    syslog(LOG_ERR, "Could not initialize HTTP Authentication lib. Allocation error: %m");
    std::free(entries);
    std::free(index);
    return false;
  }
  nonce_cache.entries = entries;
  set_index(index, size);
  index_clear();
  return true;
}

int nonce_cache_init() noexcept {
  library_lock lock;
  if (nonce_cache_reset()) {
    nonce_cache.ready = true;
  } else {
    syslog(LOG_ERR, "Could not properly initialize HTTP Authentication internal data.");
  }
  return nonce_cache.ready ? HTTP_AUTH_OK : HTTP_AUTH_FATAL;
}

void nonce_cache_free() noexcept {
  library_lock lock;
  std::free(nonce_cache.entries);
  nonce_cache.entries = nullptr;
  std::free(nonce_cache.index);
  set_index(nullptr, 0);
  nonce_cache.ready = false;
}

unsigned int nonce_lifetime() noexcept {
  // Read without the lock: the lifetime only needs a count that some
  // recent state of the ring had.
  uint32_t count = nonce_cache.count.load(std::memory_order_acquire);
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

bool nonce_index_rebuild() noexcept {
  library_lock lock;
  if (nonce_cache.entries == nullptr) {
    return false;
  }
  uint32_t size = index_size_for(nonce_cache.capacity);
  if (size != nonce_cache.index_size) {
    auto *index = static_cast<nonce_index_slot *>(std::malloc(size * sizeof(nonce_index_slot)));
    if (index == nullptr) {
      return false;
    }
    std::free(nonce_cache.index);
    set_index(index, size);
  }
  index_fill();
  return true;
}

void issue_nonce(char dst[nonce_capacity]) noexcept {
  library_lock lock;
  if (!generator_seeded) {
    serial_number = device_serial_number();
    srandom(random_seed());
    generator_seeded = true;
  }
  nonce_entry entry;
  std::memset(&entry, 0, sizeof entry);
  long now = uptime_seconds();
  struct timeval wall {};
  gettimeofday(&wall, nullptr);
  unsigned int life = nonce_lifetime();

  // A ring whose allocation failed earlier gets another chance now, so that
  // one failure does not leave the server unable to remember any nonce.
  if (nonce_cache.entries == nullptr && nonce_cache.ready) {
    (void)nonce_cache_reset();
  }
  if (nonce_cache.entries != nullptr && now >= static_cast<long>(life)) {
    expire_and_shrink(static_cast<uint32_t>(now), life);
  }

  make_nonce_text(static_cast<uint32_t>(now), static_cast<long>(wall.tv_usec), entry.nonce);
  copy_bounded(dst, entry.nonce, nonce_capacity);
  entry.issue_time = static_cast<uint32_t>(now);

  // Without a ring (its reset failed) the caller still gets its nonce; a
  // request carrying it will be told the nonce is stale.
  if (nonce_cache.entries == nullptr) {
    return;
  }
  if (current_count() + 1 >= nonce_cache.capacity && !grow_ring()) {
    syslog(LOG_ERR, "Failed to re-allocate nonce cache!");
    if (current_count() != 0) {
      drop_oldest();
    }
  }
  nonce_cache.entries[nonce_cache.tail] = entry;
  index_insert(nonce_cache.tail);
  nonce_cache.tail = (nonce_cache.tail + 1) % nonce_cache.capacity;
  set_count(current_count() + 1);
}

int check_nonce(const char *user, const char *nonce, uint32_t nc) noexcept {
  // On a large ring the index slot is far from the cache: start fetching it
  // now, so that the wait overlaps the checks below and the lock.
  uint32_t hash = text_hash(nonce);
  const nonce_index_slot *hint = index_hint.load(std::memory_order_relaxed);
  if (hint != nullptr) {
    __builtin_prefetch(hint + (hash & index_hint_mask.load(std::memory_order_relaxed)));
  }
  char *end = nullptr;
  long issued = std::strtol(nonce, &end, 16);
  if (end != nonce + nonce_time_digits) {
    return HTTP_AUTH_BAD_NONCE;
  }
  long now = uptime_seconds();
  long age = now - issued;
  if (age < 0 || age > static_cast<long>(nonce_lifetime())) {
    return HTTP_AUTH_STALE_NONCE;
  }

  library_lock lock;
  if (current_count() == 0 || nonce_cache.entries == nullptr) {
    // Nothing remembered (a restart, or everything expired): the client is
    // best told to retry with a fresh nonce without asking its user again.
    return HTTP_AUTH_STALE_NONCE;
  }
  uint32_t position = index_find(nonce, hash, nc);
  if (position == no_position) {
    long oldest_age = now - static_cast<long>(nonce_cache.entries[nonce_cache.head].issue_time);
    // Issued before everything remembered: it was dropped. Otherwise it was
    // never ours.
    return age > oldest_age ? HTTP_AUTH_STALE_NONCE : HTTP_AUTH_BAD_NONCE;
  }

  nonce_entry &entry = nonce_cache.entries[position];
  if (nc != 0) {
    uint32_t &slot = entry.nc_slots[nc % nonce_count_slots];
    if (nc > entry.highest_nc) {
      slot = nc;
      entry.highest_nc = nc;
    } else if (nc > slot) {
      slot = nc;  // out of order, not used before
    } else if (nc == slot) {
      return HTTP_AUTH_BAD_NONCE;  // a replay
    } else {
      // The slot went to a later count since: too old to judge.
      return HTTP_AUTH_STALE_NONCE;
    }
  }

  if (entry.user[0] != '\0') {
    return std::strncmp(entry.user, user, bound_user_length) == 0 ? HTTP_AUTH_OK : HTTP_AUTH_BAD_NONCE;
  }
  if (user[0] != '\0') {
    copy_bounded(entry.user, user, nonce_user_capacity);
  }
  return HTTP_AUTH_OK;
}

}  // namespace http_auth
