// Nonces of the Digest scheme. A nonce proves by itself that this server
// issued it: its last 32 hexadecimal digits are an authenticator (HMAC-
// SHA-256 under a key made at start, truncated) over the issue time and
// microseconds it spells and an issue counter it carries. Issuing therefore
// stores nothing, and a flood of challenges costs no memory; only a nonce
// that was answered with a correct response is remembered, with the counts
// used with it and the user it is bound to, in a store of bounded size.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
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

// This process's own store, used until the nonces are shared.
constinit nonce_store local_store{};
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

uint32_t current_count() noexcept { return store().count.load(std::memory_order_relaxed); }

void set_count(uint32_t count) noexcept { store().count.store(count, std::memory_order_release); }

uint32_t ring_position(uint32_t k) noexcept REQUIRES(http_auth_mutex) { return (store().head + k) % store().limit; }

void publish_oldest() noexcept REQUIRES(http_auth_mutex) {
  uint32_t oldest = current_count() == 0 ? 0 : store().entries[store().head].id.issue_time;
  // Written only when it changes: every check publishes, and a store to a
  // line that other processors read takes it from them.
  if (store().oldest_issue_time.load(std::memory_order_relaxed) != oldest) {
    store().oldest_issue_time.store(oldest, std::memory_order_relaxed);
  }
}

// The ring position of the remembered nonce with this id, or UINT32_MAX.
uint32_t index_find(const nonce_id &id) noexcept REQUIRES(http_auth_mutex) {
  uint32_t mask = store().index_size - 1;
  for (uint32_t i = id_hash(id) & mask; store().index[i] != 0; i = (i + 1) & mask) {
    uint32_t position = store().index[i] - 1;
    if (same_id(store().entries[position].id, id)) {
      return position;
    }
  }
  return UINT32_MAX;
}

void index_insert(uint32_t position) noexcept REQUIRES(http_auth_mutex) {
  uint32_t mask = store().index_size - 1;
  uint32_t i = id_hash(store().entries[position].id) & mask;
  while (store().index[i] != 0) {
    i = (i + 1) & mask;
  }
  store().index[i] = position + 1;
}

// Removal by backward shift, so that no tombstones build up.
void index_remove(uint32_t position) noexcept REQUIRES(http_auth_mutex) {
  uint32_t mask = store().index_size - 1;
  uint32_t i = id_hash(store().entries[position].id) & mask;
  while (store().index[i] != position + 1) {
    if (store().index[i] == 0) {
      return;
    }
    i = (i + 1) & mask;
  }
  uint32_t hole = i;
  uint32_t j = i;
  for (;;) {
    j = (j + 1) & mask;
    if (store().index[j] == 0) {
      break;
    }
    uint32_t home = id_hash(store().entries[store().index[j] - 1].id) & mask;
    // The slot may move into the hole unless its home lies cyclically in
    // (hole, j].
    bool home_after_hole = hole <= j ? (home > hole && home <= j) : (home > hole || home <= j);
    if (!home_after_hole) {
      store().index[hole] = store().index[j];
      hole = j;
    }
  }
  store().index[hole] = 0;
}

void note_dropped(const nonce_id &id) noexcept REQUIRES(http_auth_mutex) {
  if (!store().any_dropped || issued_before(store().dropped_up_to, id)) {
    store().dropped_up_to = id;
    store().any_dropped = true;
  }
}

void drop_oldest() noexcept REQUIRES(http_auth_mutex) {
  note_dropped(store().entries[store().head].id);
  index_remove(store().head);
  store().head = (store().head + 1) % store().limit;
  set_count(current_count() - 1);
}

// A change of the shared store, undone as a whole when its process dies
// before the end (see nonce_journal). The store of one process needs none:
// no other process sees it half changed.
void journal_begin() noexcept REQUIRES(http_auth_mutex) {
  nonce_journal &journal = store().journal;
  journal.head = store().head;
  journal.count = current_count();
  journal.touched = store().touched;
  journal.dropped_up_to = store().dropped_up_to;
  journal.newest = store().newest;
  journal.any_dropped = store().any_dropped;
  journal.state_recorded = true;
  journal.entry_position = UINT32_MAX;
  // A process may die between any two stores: the compiler must keep the
  // record before the mark and the mark before the change.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  journal.active.store(1, std::memory_order_relaxed);
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

// A change of one entry alone: the ring's fields stay as they are.
void journal_begin_entry(uint32_t position) noexcept REQUIRES(http_auth_mutex) {
  nonce_journal &journal = store().journal;
  journal.state_recorded = false;
  journal.entry = store().entries[position];
  journal.entry_position = position;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  journal.active.store(1, std::memory_order_relaxed);
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

// Before the first write to an entry within a change.
void journal_entry(uint32_t position) noexcept REQUIRES(http_auth_mutex) {
  nonce_journal &journal = store().journal;
  if (journal.entry_position != UINT32_MAX) {
    return;  // a change writes one entry at most
  }
  journal.entry = store().entries[position];
  std::atomic_signal_fence(std::memory_order_seq_cst);
  journal.entry_position = position;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

void journal_end() noexcept REQUIRES(http_auth_mutex) {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  store().journal.active.store(0, std::memory_order_relaxed);
}

// Begun when the change is known: a change of the ring's fields, or of one
// entry alone. Nothing for the store of one process.
class journal_scope {
 public:
  journal_scope() noexcept = default;
  ~journal_scope() REQUIRES(http_auth_mutex) {
    if (active_) {
      journal_end();
    }
  }
  journal_scope(const journal_scope &) = delete;
  journal_scope &operator=(const journal_scope &) = delete;

  void begin() noexcept REQUIRES(http_auth_mutex) {
    if (!active_ && sharing()) {
      journal_begin();
      active_ = true;
    }
  }
  void begin_entry(uint32_t position) noexcept REQUIRES(http_auth_mutex) {
    if (!active_ && sharing()) {
      journal_begin_entry(position);
      active_ = true;
    }
  }

 private:
  bool active_ = false;
};

void note_entry_change(uint32_t position) noexcept REQUIRES(http_auth_mutex) {
  if (sharing()) {
    journal_entry(position);
  }
}

// The holder of the shared store's lock died: undo its change, if one was
// under way, and build the index again from the ring, which the undone
// state describes (a death in the middle of an index update or of emptying
// the index leaves it wrong either way). Idempotent, so a death during the
// repair is repaired by the next holder.
void repair_store() noexcept REQUIRES(http_auth_mutex) {
  nonce_store &s = store();
  nonce_journal &journal = s.journal;
  if (journal.active.load(std::memory_order_relaxed) != 0) {
    if (journal.state_recorded) {
      s.head = journal.head;
      set_count(journal.count);
      s.touched = journal.touched;
      s.dropped_up_to = journal.dropped_up_to;
      s.newest = journal.newest;
      s.any_dropped = journal.any_dropped;
    }
    if (journal.entry_position < s.limit) {
      s.entries[journal.entry_position] = journal.entry;
    }
    std::atomic_signal_fence(std::memory_order_seq_cst);
    journal.active.store(0, std::memory_order_relaxed);
  }
  std::memset(s.index, 0, s.index_size * sizeof(uint32_t));
  for (uint32_t k = 0; k < current_count(); ++k) {
    index_insert(ring_position(k));
  }
  publish_oldest();
}

// The shared store's lock, taken after http_auth_mutex; nothing for the
// store of one process. usable() is false only when the lock cannot be had
// at all, and the store is then treated as not running.
class store_lock {
 public:
  store_lock() noexcept REQUIRES(http_auth_mutex) {
    if (!sharing()) {
      return;
    }
    mutex_ = &store().shared_lock;
    int status = pthread_mutex_lock(mutex_);
    if (status == EOWNERDEAD) {
      repair_store();
      status = pthread_mutex_consistent(mutex_);
      if (status != 0) {
        (void)pthread_mutex_unlock(mutex_);
      }
    }
    if (status != 0) {
      mutex_ = nullptr;
      usable_ = false;
    }
  }
  ~store_lock() {
    if (mutex_ != nullptr) {
      (void)pthread_mutex_unlock(mutex_);
    }
  }
  store_lock(const store_lock &) = delete;
  store_lock &operator=(const store_lock &) = delete;

  [[nodiscard]] bool usable() const noexcept { return usable_; }

 private:
  pthread_mutex_t *mutex_ = nullptr;
  bool usable_ = true;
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

// After a burst: an empty store gives back everything (the index then reads
// as all free), a store mostly emptied gives back the ring around its live
// entries.
void give_back_memory() noexcept REQUIRES(http_auth_mutex) {
  uint32_t count = current_count();
  if (store().touched == 0 || (count != 0 && store().touched < 4 * static_cast<uint64_t>(count)) ||
      store().touched * sizeof(nonce_entry) < give_back_threshold) {
    return;
  }
  if (count == 0) {
    give_back(store().entries, reinterpret_cast<const char *>(store().entries) + store().mapping_size);
    store().head = 0;
  } else {
    const nonce_entry *ring = store().entries;
    uint32_t end = store().head + count;
    if (end <= store().limit) {
      give_back(ring, ring + store().head);
      give_back(ring + end, ring + store().limit);
    } else {
      give_back(ring + (end - store().limit), ring + store().head);
    }
  }
  store().touched = count;
}

// Empties the store without a walk; clear_emptied_store then makes the
// index all free again, after the change has ended, since the memory it
// gives back cannot be put back by an undo.
void drop_all() noexcept REQUIRES(http_auth_mutex) {
  note_dropped(store().newest);
  store().head = 0;
  store().touched = 0;
  set_count(0);
}

void clear_emptied_store() noexcept REQUIRES(http_auth_mutex) {
  if (sharing()) {
    // Shared pages need not read as zero once given back.
    std::memset(store().index, 0, store().index_size * sizeof(uint32_t));
  }
  give_back(store().entries, reinterpret_cast<const char *>(store().entries) + store().mapping_size);
}

// Expiry and the return of memory; with the lock held, on every issue and
// check.
void maintain(uint32_t now) noexcept REQUIRES(http_auth_mutex) {
  unsigned int life = nonce_lifetime();
  bool emptied = false;
  if (now >= life && current_count() != 0 && now - store().entries[store().head].id.issue_time > life) {
    journal_scope change;
    change.begin();
    if (now >= life && current_count() > expiry_batch && now - store().newest.issue_time > life) {
      drop_all();
      emptied = true;
    }
    if (now >= life) {
      for (uint32_t budget = expiry_batch;
           budget != 0 && current_count() != 0 && now - store().entries[store().head].id.issue_time > life; --budget) {
        drop_oldest();
      }
    }
  }
  if (emptied) {
    clear_emptied_store();
  }
  give_back_memory();
  publish_oldest();
}

// The first correct answer to a nonce: its entry, at the limit in the place
// of the oldest one.
nonce_entry &remember(const nonce_id &id) noexcept REQUIRES(http_auth_mutex) {
  if (current_count() == store().limit) {
    drop_oldest();
  }
  uint32_t position = ring_position(current_count());
  note_entry_change(position);
  nonce_entry &entry = store().entries[position];
  std::memset(&entry, 0, sizeof entry);
  entry.id = id;
  index_insert(position);
  if (current_count() == 0 || issued_before(store().newest, id)) {
    store().newest = id;
  }
  set_count(current_count() + 1);
  if (store().touched < store().limit) {
    ++store().touched;
  }
  publish_oldest();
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

bool is_lower_hex(char c) noexcept { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The id that a nonce text of the exact issued shape spells; false for any
// other text.
[[nodiscard]] bool parse_nonce(const char *nonce, nonce_id *id) noexcept {
  if (strnlen(nonce, nonce_capacity) != nonce_text_length || nonce[nonce_time_digits] != 'Y') {
    return false;
  }
  uint32_t time = 0;
  for (unsigned int i = 0; i < nonce_time_digits; ++i) {
    if (!is_lower_hex(nonce[i])) {
      return false;
    }
    time = time << 4 | static_cast<uint32_t>(std::strchr(hex_digits, nonce[i]) - hex_digits);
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
      serial = serial << 4 | static_cast<uint32_t>(std::strchr(hex_digits, nonce[i]) - hex_digits);
    }
  }
  *id = nonce_id{time, microseconds, serial};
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

void release_store() noexcept REQUIRES(http_auth_mutex) {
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
  if (store().entries != nullptr) {
    (void)munmap(store().entries, store().mapping_size);
  }
  store().entries = nullptr;
  store().index = nullptr;
  store().mapping_size = 0;
  store().head = 0;
  store().touched = 0;
  set_count(0);
  publish_oldest();
  explicit_bzero(store().key, sizeof store().key);
  store_ready = false;
}

// With the lock held: a key made now and an empty store. False when no key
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
  give_back(store().entries, reinterpret_cast<const char *>(store().entries) + store().mapping_size);
  store().head = 0;
  store().touched = 0;
  store().any_dropped = false;
  set_count(0);
  publish_oldest();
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
    forked_since_key = false;
    store_ready = true;
    return HTTP_AUTH_OK;
  }
  uint32_t limit = nonce_cache_limit_setting;
  if (limit < nonce_cache_min_limit || limit > nonce_cache_max_limit) {
    limit = nonce_cache_default_limit;
  }
  uint32_t index_size = index_size_for(limit);
  // The index follows the entries; whole pages, so that giving them all
  // back clears the index entirely. On a 32-bit target size_t is as narrow
  // as the counts.
  static_assert(sizeof(nonce_entry) % alignof(uint32_t) == 0, "the index after the entries is aligned");
  auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  size_t entries_size = 0;
  size_t index_bytes = 0;
  size_t size = 0;
  bool fits = array_bytes(limit, sizeof(nonce_entry), &entries_size) &&
              array_bytes(index_size, sizeof(uint32_t), &index_bytes) &&
              !__builtin_add_overflow(entries_size, index_bytes, &size) && size <= SIZE_MAX - page;
  if (fits) {
    size = (size + page - 1) / page * page;
  }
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
  store().entries = static_cast<nonce_entry *>(mapping);
  store().index = reinterpret_cast<uint32_t *>(static_cast<char *>(mapping) + entries_size);
  store().mapping_size = size;
  store().limit = limit;
  store().index_size = index_size;
  store().any_dropped = false;
  store().dropped_up_to = nonce_id{};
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
  uint32_t index_size = index_size_for(limit);
  // The record on pages of its own, then the entries and the index as in
  // the store of one process, so that giving back the entries' pages never
  // touches the record and its lock.
  auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  size_t header_size = (sizeof(nonce_store) + page - 1) / page * page;
  size_t entries_size = 0;
  size_t index_bytes = 0;
  size_t size = 0;
  bool fits = array_bytes(limit, sizeof(nonce_entry), &entries_size) &&
              array_bytes(index_size, sizeof(uint32_t), &index_bytes) &&
              !__builtin_add_overflow(entries_size, index_bytes, &size) &&
              !__builtin_add_overflow(size, header_size, &size) && size <= SIZE_MAX - page;
  if (fits) {
    size = (size + page - 1) / page * page;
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
  segment->entries = reinterpret_cast<nonce_entry *>(static_cast<char *>(mapping) + header_size);
  segment->index = reinterpret_cast<uint32_t *>(static_cast<char *>(mapping) + header_size + entries_size);
  segment->mapping_size = size - header_size;
  segment->limit = limit;
  segment->index_size = index_size;
  segment->journal.entry_position = UINT32_MAX;
  // Robust: a process killed while it holds the lock hands it to the next
  // one with EOWNERDEAD instead of leaving every other process waiting.
  pthread_mutexattr_t attributes;
  int lock_status = pthread_mutexattr_init(&attributes);
  if (lock_status == 0) {
    lock_status = pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    if (lock_status == 0) {
      lock_status = pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    }
    if (lock_status == 0) {
      // Refused (ENOTSUP) where the kernel's robust lists cannot be used, as
      // under a user-mode emulator: a store whose lock could be left held
      // for ever is not shared.
      lock_status = pthread_mutex_init(&segment->shared_lock, &attributes);
    }
    (void)pthread_mutexattr_destroy(&attributes);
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

unsigned int nonce_lifetime() noexcept {
  // Read without the lock: the lifetime only needs a count that some
  // recent state of the store had.
  uint32_t count = store().count.load(std::memory_order_acquire);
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
  // Something to expire, judged without the lock from the published head:
  // only then is the lock worth taking.
  uint32_t count = store().count.load(std::memory_order_acquire);
  if (count == 0) {
    return;
  }
  long now = uptime_seconds();
  unsigned int life = nonce_lifetime();
  if (now < static_cast<long>(life) ||
      static_cast<uint32_t>(now) - store().oldest_issue_time.load(std::memory_order_relaxed) <= life) {
    return;
  }
  library_lock lock;
  rekey_after_fork();
  store_lock shared;
  if (store_ready && shared.usable()) {
    maintain(static_cast<uint32_t>(now));
  }
}

void issue_nonce(char dst[nonce_capacity]) noexcept {
  library_lock lock;
  long now = uptime_seconds();
  struct timeval wall {};
  gettimeofday(&wall, nullptr);
  rekey_after_fork();
  bool ready = false;
  nonce_id id{static_cast<uint32_t>(now), static_cast<uint32_t>(wall.tv_usec), 0};
  {
    store_lock shared;
    ready = store_ready && shared.usable();
    if (ready) {
      maintain(static_cast<uint32_t>(now));
    }
    // Shared, the counter is the siblings' too: two processes issuing in
    // the same microsecond still give different nonces.
    if (shared.usable()) {
      id.serial = ++store().issue_serial;
    }
  }
  // The authenticator after the shared lock: it needs only this process's
  // MAC and the key, which stays as it is while the store is in use.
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

int check_nonce(const char *user, const char *nonce, uint32_t nc) noexcept {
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
  nonce_id id{};
  if (!parse_nonce(nonce, &id)) {
    return HTTP_AUTH_BAD_NONCE;
  }

  library_lock lock;
  rekey_after_fork();
  if (!store_ready) {
    // Nothing to check against (the server restarts): the client is best
    // told to retry with a fresh nonce without asking its user again.
    return HTTP_AUTH_STALE_NONCE;
  }
  // Judged before the shared lock (the key stays as it is while the store
  // is in use), so that processes verifying at once wait on each other only
  // for the entry.
  char expected[mac_digits];
  bool authentic =
      authenticator_text(id, expected) && CRYPTO_memcmp(expected, nonce + authenticator_offset, mac_digits) == 0;
  store_lock shared;
  if (!shared.usable()) {
    return HTTP_AUTH_STALE_NONCE;
  }
  maintain(static_cast<uint32_t>(now));
  if (!authentic) {
    // Made under an earlier key (before a restart of the server) or never
    // ours. Only the first is worth a retry; the second of the key's
    // second cannot be told apart and gets the retry too.
    return id.issue_time <= store().key_time ? HTTP_AUTH_STALE_NONCE : HTTP_AUTH_BAD_NONCE;
  }

  journal_scope change;
  uint32_t position = index_find(id);
  if (position == UINT32_MAX) {
    if (store().any_dropped && !issued_before(store().dropped_up_to, id)) {
      // Dropped, or older than one that was: its counts are forgotten, so
      // it must not start afresh.
      return HTTP_AUTH_STALE_NONCE;
    }
    change.begin();
    nonce_entry &entry = remember(id);
    (void)take_count(entry, nc);
    copy_bounded(entry.user, user, nonce_user_capacity);
    return HTTP_AUTH_OK;
  }

  change.begin_entry(position);
  nonce_entry &entry = store().entries[position];
  int counted = take_count(entry, nc);
  if (counted != HTTP_AUTH_OK) {
    return counted;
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
