// The nonces of the Digest scheme, as the rest of the server sees them:
// issuing, checking an answered nonce, and the store's life. Only a nonce
// that was answered with a correct response is remembered, with the counts
// used with it and the user it is bound to, in a store of bounded size (see
// server/nonce_store.h for its parts).
#include <sys/mman.h>
#include <sys/time.h>
#include <syslog.h>

#include <cstring>

#include "server/nonce_store.h"

namespace http_auth {

constinit uint32_t nonce_cache_limit_setting GUARDED_BY(http_auth_mutex) = nonce_cache_default_limit;

namespace {

constexpr unsigned int bound_user_length = nonce_user_capacity - 1;

// The groups of this process's own store, used until the nonces are
// shared, as many of them as its limit gives. Static, so that a check that
// reached one without the library lock finds its lock there whatever the
// store went through meanwhile; the rings and indexes are in local_mapping.
constinit nonce_group local_groups[nonce_max_groups]{};
constinit store_mapping local_mapping GUARDED_BY(http_auth_mutex){};

}  // namespace

constinit nonce_store local_nonce_store{.groups = local_groups,
                                        .group_count = 1,
                                        .limit = 0,
                                        .key_time = 0,
                                        .key = {},
                                        .index_salt = 0,
                                        .issue_serial = {},
                                        .clean_pass = {},
                                        .summaries = {}};
// Switched only by nonce_cache_init and release_store, with the lock held.
constinit std::atomic<nonce_store *> current_nonce_store{&local_nonce_store};

namespace {

// This process has a key and a MAC for the store in use.
constinit bool store_ready GUARDED_BY(http_auth_mutex) = false;
// store_ready as the checks of a nonce in use read it without the lock:
// set once the store and its key are in place, cleared before either
// changes.
constinit std::atomic<bool> store_in_use{false};

void set_store_ready(bool ready) noexcept REQUIRES(http_auth_mutex) {
  store_ready = ready;
  store_in_use.store(ready, std::memory_order_release);
}

// Set in the child of a fork: a host that starts the server and then forks
// would otherwise give every child the same key, and a request answered in
// one child could be replayed in another, whose store has never seen it.
// The child makes a key of its own on first use.
// Cleared only once the child's own key is in place.
constinit std::atomic<bool> forked_since_key{false};
constinit bool fork_handler_registered GUARDED_BY(http_auth_mutex) = false;

void note_fork_in_child() noexcept { forked_since_key = true; }

// The group by the hash's top bits, the index slot by its low ones: a
// group's index holds far fewer than 2^26 slots, so the two never overlap.
nonce_group &group_of(const nonce_id &id) noexcept {
  uint32_t count = group_count();
  uint32_t number = count == 1 ? 0 : id_hash(id) >> (32 - static_cast<unsigned int>(__builtin_ctz(count)));
  return store().groups[number];
}

void release_store() noexcept REQUIRES(http_auth_mutex) {
  set_store_ready(false);
  store().clean_pass.store(UINT64_MAX, std::memory_order_relaxed);
  drop_nonce_mac();
  if (sharing()) {
    // Other processes go on with the shared store, and so does this one at
    // its next start.
    current_nonce_store.store(&local_nonce_store, std::memory_order_relaxed);
    return;
  }
  // Each group emptied under its lock, which a check of a nonce in use may
  // hold without the library lock; one that takes it later finds the store
  // out of use and leaves the group alone, so the memory can go after.
  for (uint32_t number = 0; number < group_count(); ++number) {
    nonce_group &g = store().groups[number];
    robust_guard own(g.lock, g, repair_group);
    g.entries = nullptr;
    g.index = nullptr;
    g.mapping_size = 0;
    g.head = 0;
    g.touched = 0;
    set_count(g, 0);
    publish_oldest(g);
  }
  if (local_mapping.start != nullptr) {
    (void)munmap(local_mapping.start, local_mapping.size);
    local_mapping = store_mapping{};
  }
  explicit_bzero(store().key, sizeof store().key);
}

// With the lock held: a key made now for the store in use. False when no key
// can be had; the store is then released.
[[nodiscard]] bool new_key() noexcept REQUIRES(http_auth_mutex) {
  store().key_time = static_cast<uint32_t>(uptime_seconds());
  if (!make_nonce_key(store().key)) {
    release_store();
    return false;
  }
  store().index_salt = nonce_index_salt(store().key);
  if (!use_nonce_key(store().key)) {
    syslog(LOG_ERR, "Could not initialize HTTP Authentication lib. Allocation error: %m");
    release_store();
    return false;
  }
  return true;
}

// With the lock held, on every issue and check: the child of a fork starts
// over with a key of its own.
void rekey_after_fork() noexcept REQUIRES(http_auth_mutex) {
  if (!forked_since_key.load(std::memory_order_acquire)) {
    return;
  }
  // The shared key is meant for every process.
  if (store_ready && !sharing()) {
    for (uint32_t number = 0; number < group_count(); ++number) {
      nonce_group &g = store().groups[number];
      robust_guard own(g.lock, g, repair_group);
      give_back_group(g);
      g.head = 0;
      g.touched = 0;
      g.any_dropped = false;
      set_count(g, 0);
      publish_oldest(g);
    }
    (void)new_key();
  }
  // Only now: until the child's key is in place, no check goes by the
  // parent's without the lock.
  forked_since_key.store(false, std::memory_order_release);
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
  nonce_store *shared_segment = shared_nonce_segment();
  if (shared_segment != nullptr) {
    if (!use_nonce_key(shared_segment->key)) {
      syslog(LOG_ERR, "Could not initialize HTTP Authentication lib. Allocation error: %m");
      syslog(LOG_ERR, "Could not properly initialize HTTP Authentication internal data.");
      return HTTP_AUTH_FATAL;
    }
    current_nonce_store.store(shared_segment, std::memory_order_relaxed);
    store().clean_pass.store(UINT64_MAX, std::memory_order_relaxed);
    forked_since_key = false;
    set_store_ready(true);
    return HTTP_AUTH_OK;
  }
  uint32_t limit = nonce_cache_limit_setting;
  if (limit < nonce_cache_min_limit || limit > nonce_cache_max_limit) {
    limit = nonce_cache_default_limit;
  }
  store_mapping mapping{};
  if (!map_store(limit, store_memory::process, &mapping)) {
    syslog(LOG_ERR, "Could not initialize HTTP Authentication lib. Allocation error: %m");
    syslog(LOG_ERR, "Could not properly initialize HTTP Authentication internal data.");
    return HTTP_AUTH_FATAL;
  }
  local_mapping = mapping;
  (void)set_up_groups(local_nonce_store, mapping, limit);  // no lock to make
  if (!new_key()) {
    syslog(LOG_ERR, "Could not properly initialize HTTP Authentication internal data.");
    return HTTP_AUTH_FATAL;
  }
  if (!fork_handler_registered) {
    fork_handler_registered = pthread_atfork(nullptr, nullptr, note_fork_in_child) == 0;
  }
  forked_since_key = false;
  set_store_ready(true);
  return HTTP_AUTH_OK;
}

void nonce_cache_free() noexcept {
  library_lock lock;
  release_store();
}

void nonce_cache_unshare() noexcept {
  library_lock lock;
  if (sharing()) {
    release_store();
  }
  unmap_shared_segment();
}

bool nonce_cache_is_shared() noexcept { return sharing(); }

bool nonce_cache_ready() noexcept {
  library_lock lock;
  return store_ready;
}

uint32_t nonce_cache_population() noexcept {
  // Read without the lock: the lifetime only needs a count that some
  // recent state of the store had.
  const nonce_store &s = store();
  uint32_t count = 0;
  const uint32_t groups = s.group_count.load(std::memory_order_relaxed);
  for (uint32_t number = 0; number < groups; ++number) {
    count += s.summaries.count[number].load(std::memory_order_acquire);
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

void nonce_cache_tidy() noexcept {
  // Something to expire, judged without the lock from what the groups
  // published: only then is the lock worth taking.
  const uint32_t population = nonce_cache_population();
  if (population == 0) {
    return;
  }
  long now = uptime_seconds();
  unsigned int life = nonce_lifetime_at(population);
  if (now < static_cast<long>(life) || !expiry_due_somewhere(static_cast<uint32_t>(now), life)) {
    return;
  }
  library_lock lock;
  rekey_after_fork();
  if (store_ready) {
    expire_groups(static_cast<uint32_t>(now), life);
  }
}

void prepare_nonce(prepared_nonce *prepared) noexcept {
  long now = uptime_seconds();
  struct timeval wall {};
  gettimeofday(&wall, nullptr);
  // Shared, the counter is the siblings' too: two processes issuing in the
  // same microsecond still give different nonces.
  nonce_id id{static_cast<uint32_t>(now), static_cast<uint32_t>(wall.tv_usec),
              store().issue_serial.fetch_add(1, std::memory_order_relaxed) + 1};
  prepared->issue_time = id.issue_time;
  prepared->microseconds = id.microseconds;
  prepared->serial = id.serial;
  prepared->made = write_nonce_text_unlocked(id, prepared->text, &prepared->key_version);
}

void issue_nonce(char dst[nonce_capacity], const prepared_nonce &prepared) noexcept {
  const nonce_id id{prepared.issue_time, prepared.microseconds, prepared.serial};
  library_lock lock;
  rekey_after_fork();
  bool ready = store_ready;
  if (ready) {
    expire_groups(id.issue_time, nonce_lifetime());
  }
  if (ready && prepared.made && prepared.key_version == nonce_key_version()) {
    copy_bounded(dst, prepared.text, nonce_capacity);
    return;
  }
  // Without a key (the server is not running) the caller still gets a nonce
  // of the right shape, which no check accepts.
  write_nonce_text(id, ready, dst);
}

void issue_nonce(char dst[nonce_capacity]) noexcept {
  prepared_nonce prepared{};
  prepare_nonce(&prepared);
  issue_nonce(dst, prepared);
}

namespace {

// The answer to an authentic nonce of g, counted with the group's lock held.
[[nodiscard]] int count_answer(nonce_group &g, const nonce_id &id, const char *user, uint32_t nc,
                               const unsigned char *session_key, unsigned int key_size) noexcept REQUIRES(g.lock) {
  journal_scope change(g);
  uint32_t position = index_find(g, id);
  if (position == UINT32_MAX) {
    if (g.any_dropped && !issued_before(g.dropped_up_to, id)) {
      // Dropped, or older than one that was: its counts are forgotten, so
      // it must not start afresh.
      return HTTP_AUTH_STALE_NONCE;
    }
    change.begin();
    uint32_t room = make_room(g);
    change.entry(room);
    nonce_entry &entry = remember_at(g, room, id);
    (void)take_count(entry, nc);
    bind_user(entry, user);
    keep_session_key(entry, session_key, key_size);
    return HTTP_AUTH_OK;
  }

  nonce_entry &entry = g.entries[position];
  // Another user's answer, however right for that user, spends none of the
  // counts of the nonce's own user, whose next answer would meet them used.
  if (entry.user[0] != '\0' && std::strncmp(entry.user, user, bound_user_length) != 0) {
    return HTTP_AUTH_BAD_NONCE;
  }
  bool binds = entry.user[0] == '\0' && user[0] != '\0';
  bool keeps_key = session_key != nullptr && !has_session_key(entry);
  if (binds || keeps_key) {
    change.begin_entry(position);
  } else {
    change.begin_counts(position);
  }
  int counted = take_count(entry, nc);
  if (counted != HTTP_AUTH_OK) {
    return counted;
  }
  if (binds) {
    bind_user(entry, user);
  }
  if (keeps_key) {
    keep_session_key(entry, session_key, key_size);
  }
  return HTTP_AUTH_OK;
}

// The check of an authentic nonce under the group's lock alone, while
// nothing else needs the library lock: no fork since the key was made, the
// store in use, nothing to expire, and the key the nonce was judged under
// still the one in use once the group's lock is held (a release or a new
// key changes it before it touches a group). False when the caller must
// take the library lock; else *status is the verdict.
[[nodiscard]] bool check_in_group(const nonce_id &id, uint64_t judged_under, long now, unsigned int life,
                                  const char *user, uint32_t nc, const unsigned char *session_key,
                                  unsigned int key_size, int *status) noexcept {
  if (forked_since_key.load(std::memory_order_acquire) || !store_in_use.load(std::memory_order_acquire) ||
      expiry_due_somewhere(static_cast<uint32_t>(now), life)) {
    return false;
  }
  const nonce_store *in_use = &store();
  nonce_group &g = group_of(id);
  group_lock shared(g);
  if (!shared.usable() || !store_in_use.load(std::memory_order_acquire) || &store() != in_use ||
      nonce_key_version() != judged_under || forked_since_key.load(std::memory_order_acquire)) {
    return false;
  }
  *status = count_answer(g, id, user, nc, session_key, key_size);
  return true;
}

}  // namespace

int check_nonce(const char *user, const char *nonce, uint32_t nc, const unsigned char *session_key,
                unsigned int key_size) noexcept {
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

  // The MAC before the library lock, so that threads verifying at once do
  // not wait on each other for it; judged again under the lock only when
  // the key changed meanwhile (a restart, or a fork's first use).
  uint64_t judged_under = 0;
  bool judged_authentic = false;
  const bool judged = judge_nonce_unlocked(id, nonce, &judged_under, &judged_authentic);
  int status = HTTP_AUTH_OK;
  if (judged && judged_authentic &&
      check_in_group(id, judged_under, now, life, user, nc, session_key, key_size, &status)) {
    return status;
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
  bool authentic = judged && judged_under == nonce_key_version() ? judged_authentic : nonce_is_authentic(id, nonce);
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
  return count_answer(g, id, user, nc, session_key, key_size);
}

namespace {

// Runs read on the remembered entry of an authentic nonce, with the locks
// held: false when the nonce is not of the issued shape, not authentic, not
// remembered, or when read says so.
template <typename Read>
bool read_remembered(const char *nonce, Read read) noexcept {
  nonce_id id{};
  long issued = 0;
  if (!nonce_issue_time(nonce, &issued) || !parse_nonce(nonce, issued, &id)) {
    return false;
  }
  library_lock lock;
  rekey_after_fork();
  if (!store_ready || !nonce_is_authentic(id, nonce)) {
    return false;
  }
  nonce_group &g = group_of(id);
  group_lock shared(g);
  if (!shared.usable()) {
    return false;
  }
  uint32_t position = index_find(g, id);
  return position != UINT32_MAX && read(static_cast<const nonce_entry &>(g.entries[position]));
}

}  // namespace

bool nonce_session_key(const char *nonce, unsigned char *session_key, unsigned int key_size) noexcept {
  return key_size <= max_hash_size && read_remembered(nonce, [&](const nonce_entry &entry) {
           if (!has_session_key(entry)) {
             return false;
           }
           std::memcpy(session_key, entry.session_key, key_size);
           return true;
         });
}

bool nonce_bound_to(const char *user, const char *nonce) noexcept {
  return user[0] != '\0' && read_remembered(nonce, [&](const nonce_entry &entry) {
           return std::strncmp(entry.user, user, bound_user_length) == 0;
         });
}

}  // namespace http_auth
