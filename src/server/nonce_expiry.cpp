// Expiry by the lifetime of the moment, and the return of the memory that a
// burst of answered nonces left behind.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "server/nonce_store.h"

namespace http_auth {

namespace {

// Entries dropped by expiry in one call: the rest wait for the next call,
// so that no single call holds the lock for long.
constexpr uint32_t expiry_batch = 4096;
// Memory is given back once it is four times what the population needs and
// at least this much in the store, each group judged by its share.
constexpr size_t give_back_threshold = 64 * 1024;

// A nonce issued at issue_time has expired by now. The caller read its
// clock before taking the locks, so another thread may meanwhile have
// remembered a nonce issued in a later second: that one is not old.
bool expired(uint32_t now, uint32_t issue_time, unsigned int life) noexcept {
  return now > issue_time && now - issue_time > life;
}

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

// After a burst: an empty group gives back everything (the index then reads
// as all free), a group mostly emptied gives back the ring around its live
// entries.
void give_back_memory(nonce_group &g) noexcept REQUIRES(g.lock) {
  uint32_t count = current_count(g);
  if (g.touched == 0 || (count != 0 && g.touched < 4 * static_cast<uint64_t>(count)) ||
      uint64_t{g.touched} * sizeof(nonce_entry) * group_count() < give_back_threshold) {
    return;
  }
  if (count == 0) {
    give_back_group(g);
    g.head = 0;
  } else {
    const nonce_entry *ring = g.entries;
    uint32_t end = g.head + count;
    if (end <= g.limit) {
      give_back(ring, ring + g.head);
      give_back(ring + end, ring + g.limit);
    } else {
      give_back(ring + (end - g.limit), ring + g.head);
    }
  }
  g.touched = count;
}

// Empties the group without a walk; clear_emptied_group then makes the
// index all free again, after the change has ended, since the memory it
// gives back cannot be put back by an undo.
void drop_all(nonce_group &g) noexcept REQUIRES(g.lock) {
  note_dropped(g, g.newest);
  g.head = 0;
  g.touched = 0;
  set_count(g, 0);
}

void clear_emptied_group(nonce_group &g) noexcept REQUIRES(g.lock) {
  if (sharing()) {
    // Shared pages need not read as zero once given back; a death in the
    // middle leaves the next holder to clear the index.
    journal_begin_clearing(g);
    std::memset(g.index, 0, g.index_size * sizeof(uint32_t));
  }
  give_back_group(g);
  journal_end_clearing(g);
}

// Expiry by the lifetime of the moment and the return of memory, for one
// group under its lock.
void maintain(nonce_group &g, uint32_t now, unsigned int life) noexcept REQUIRES(g.lock) {
  if (now < life || current_count(g) == 0 || !expired(now, g.entries[g.head].id.issue_time, life)) {
    return;
  }
  bool emptied = false;
  {
    journal_scope change(g);
    change.begin();
    if (current_count(g) > expiry_batch && expired(now, g.newest.issue_time, life)) {
      drop_all(g);
      emptied = true;
    }
    for (uint32_t budget = expiry_batch;
         budget != 0 && current_count(g) != 0 && expired(now, g.entries[g.head].id.issue_time, life); --budget) {
      drop_oldest(g);
    }
  }
  if (emptied) {
    clear_emptied_group(g);
  }
  give_back_memory(g);
  publish_oldest(g);
}

// A group with something to expire, judged without its lock from what it
// published.
bool expiry_due(const nonce_group_summary s, uint32_t now, unsigned int life) noexcept {
  return s.count.load(std::memory_order_acquire) != 0 &&
         expired(now, s.oldest_issue_time.load(std::memory_order_relaxed), life);
}

uint64_t pass_key(uint32_t now, unsigned int life) noexcept { return static_cast<uint64_t>(now) << 32 | life; }

}  // namespace

void give_back_group(const nonce_group &g) noexcept REQUIRES(g.lock) {
  give_back(g.entries, reinterpret_cast<const char *>(g.entries) + g.mapping_size);
}

bool expiry_due_somewhere(uint32_t now, unsigned int life) noexcept {
  nonce_store &s = store();
  uint64_t seen = s.clean_pass.load(std::memory_order_relaxed);
  if (now < life || seen == pass_key(now, life)) {
    return false;
  }
  const uint32_t groups = s.group_count.load(std::memory_order_relaxed);
  for (uint32_t number = 0; number < groups; ++number) {
    if (expiry_due(s.summary(number), now, life)) {
      return true;
    }
  }
  // Nothing due, and so nothing for the rest of the second: the requests
  // after this one skip the groups too. A drop at a group's limit that
  // cleared the pass meanwhile makes the swap fail.
  (void)s.clean_pass.compare_exchange_strong(seen, pass_key(now, life), std::memory_order_relaxed);
  return false;
}

// On every issue and check: the groups with something to expire, each
// under its lock in turn, by the lifetime the caller judged its request by.
void expire_groups(uint32_t now, unsigned int life) noexcept REQUIRES(http_auth_mutex) {
  if (now < life || store().clean_pass.load(std::memory_order_relaxed) == pass_key(now, life)) {
    return;
  }
  bool clean = true;
  for (uint32_t number = 0; number < group_count(); ++number) {
    if (!expiry_due(store().summary(number), now, life)) {
      continue;
    }
    nonce_group &g = store().groups[number];
    group_lock shared(g);
    if (shared.usable()) {
      maintain(g, now, life);
    }
    // Left due by the batch's bound, or by a lock that cannot be had.
    clean = clean && !expiry_due(store().summary(number), now, life);
  }
  if (clean) {
    store().clean_pass.store(pass_key(now, life), std::memory_order_relaxed);
  }
}

unsigned int nonce_lifetime() noexcept { return nonce_lifetime_at(nonce_cache_population()); }

unsigned int nonce_lifetime_at(uint32_t count) noexcept {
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

}  // namespace http_auth
