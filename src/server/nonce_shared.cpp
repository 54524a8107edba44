// The groups of a nonce store and their mapping, alike for the store of one
// process and the shared one: how many groups a limit gives, each one's
// share of it, and the rings and indexes on pages of their own. The shared
// mapping holds the record and the groups with their robust locks too, and
// is made once by a host before it forks its serving processes.
#include <sys/mman.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "core/array_bytes.h"
#include "server/nonce_store.h"

namespace http_auth {

namespace {

// The shared mapping, once made: the store at its start. Kept across
// nonce_cache_free, so that a server started again (or in a forked child)
// uses the same store.
constinit nonce_store *shared_segment GUARDED_BY(http_auth_mutex) = nullptr;
constinit size_t shared_segment_size GUARDED_BY(http_auth_mutex) = 0;

uint32_t index_size_for(uint32_t limit) noexcept {
  uint32_t size = 8;
  while (size < 2 * static_cast<uint64_t>(limit)) {
    size <<= 1;
  }
  return size;
}

// Groups of a store for a limit: as many as keep each at least
// nonce_group_min_entries, up to nonce_max_groups; the limit is shared out
// among them to the entry.
uint32_t groups_for(uint32_t limit) noexcept {
  uint32_t groups = 1;
  while (groups < nonce_max_groups && limit / (2 * groups) >= nonce_group_min_entries) {
    groups *= 2;
  }
  return groups;
}

uint32_t group_limit(uint32_t limit, uint32_t groups, uint32_t number) noexcept {
  return limit / groups + (number < limit % groups ? 1 : 0);
}

// The bytes of a group's ring and then its index, in whole pages, so that
// giving them all back clears the index entirely and touches no other group.
// On a 32-bit target size_t is as narrow as the counts.
[[nodiscard]] bool group_bytes(uint32_t limit, size_t *entries_size, size_t *size) noexcept {
  static_assert(sizeof(nonce_entry) % alignof(uint32_t) == 0, "the index after the entries is aligned");
  auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  size_t index_bytes = 0;
  bool fits = array_bytes(limit, sizeof(nonce_entry), entries_size) &&
              array_bytes(index_size_for(limit), sizeof(uint32_t), &index_bytes) &&
              !__builtin_add_overflow(*entries_size, index_bytes, size) && *size <= SIZE_MAX - page;
  if (fits) {
    *size = (*size + page - 1) / page * page;
  }
  return fits;
}

// A group of limit entries at region (of group_bytes' size), empty; gives
// that size. reachable: a check may hold the group's lock meanwhile.
size_t set_up_group(nonce_store &s, nonce_group &g, uint32_t number, char *region, uint32_t limit,
                    bool reachable) noexcept {
  size_t entries_size = 0;
  size_t size = 0;
  (void)group_bytes(limit, &entries_size, &size);  // checked by map_store
  robust_guard hold(g.lock, g, repair_group, reachable);
  g.number = number;
  g.entries = reinterpret_cast<nonce_entry *>(region);
  g.index = reinterpret_cast<uint32_t *>(region + entries_size);
  g.mapping_size = size;
  g.limit = limit;
  g.index_size = index_size_for(limit);
  g.head = 0;
  g.touched = 0;
  g.any_dropped = false;
  g.dropped_up_to = nonce_id{};
  g.newest = nonce_id{};
  g.count_change_position = UINT32_MAX;
  g.journal.entry_position = UINT32_MAX;
  s.summaries.count[number].store(0, std::memory_order_release);
  s.summaries.oldest_issue_time[number].store(0, std::memory_order_relaxed);
  return size;
}

}  // namespace

bool map_store(uint32_t limit, store_memory memory, store_mapping *mapping) noexcept {
  const bool shared = memory == store_memory::shared;
  uint32_t groups = groups_for(limit);
  auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  size_t header_size = shared ? (sizeof(nonce_store) + groups * sizeof(nonce_group) + page - 1) / page * page : 0;
  size_t size = header_size;
  bool fits = true;
  for (uint32_t number = 0; number < groups && fits; ++number) {
    size_t entries_size = 0;
    size_t group_size = 0;
    fits = group_bytes(group_limit(limit, groups, number), &entries_size, &group_size) &&
           !__builtin_add_overflow(size, group_size, &size);
  }
  if (!fits) {
    errno = ENOMEM;
    return false;
  }
  void *start = mmap(nullptr, size, PROT_READ | PROT_WRITE, (shared ? MAP_SHARED : MAP_PRIVATE) | MAP_ANONYMOUS, -1, 0);
  if (start == MAP_FAILED) {
    return false;
  }
  *mapping = store_mapping{.memory = memory,
                           .start = static_cast<char *>(start),
                           .size = size,
                           .header_size = header_size,
                           .groups = groups};
  return true;
}

int set_up_groups(nonce_store &s, const store_mapping &mapping, uint32_t limit) noexcept {
  const bool shared = mapping.memory == store_memory::shared;
  char *region = mapping.start + mapping.header_size;
  int lock_status = 0;
  for (uint32_t number = 0; number < mapping.groups; ++number) {
    nonce_group &g = s.groups[number];
    region += set_up_group(s, g, number, region, group_limit(limit, mapping.groups, number), !shared);
    if (shared && lock_status == 0) {
      lock_status = g.lock.init_shared();
    }
  }
  s.group_count.store(mapping.groups, std::memory_order_relaxed);
  s.limit = limit;
  return lock_status;
}

nonce_store *shared_nonce_segment() noexcept { return shared_segment; }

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
  store_mapping mapping{};
  if (!map_store(limit, store_memory::shared, &mapping)) {
    syslog(LOG_ERR, "Could not initialize HTTP Authentication lib. Allocation error: %m");
    return HTTP_AUTH_OTHER_ERROR;
  }
  auto *segment = new (mapping.start) nonce_store{};
  segment->groups = reinterpret_cast<nonce_group *>(mapping.start + sizeof(nonce_store));
  for (uint32_t number = 0; number < mapping.groups; ++number) {
    (void)new (&segment->groups[number]) nonce_group{};
  }
  int lock_status = set_up_groups(*segment, mapping, limit);
  if (lock_status != 0) {
    errno = lock_status;
    syslog(LOG_ERR, "Could not share the Digest nonces between processes: %m");
    (void)munmap(mapping.start, mapping.size);
    return HTTP_AUTH_OTHER_ERROR;
  }
  segment->key_time = static_cast<uint32_t>(uptime_seconds());
  if (!make_nonce_key(segment->key)) {
    explicit_bzero(segment->key, sizeof segment->key);
    (void)munmap(mapping.start, mapping.size);
    return HTTP_AUTH_OTHER_ERROR;
  }
  segment->index_salt = nonce_index_salt(segment->key);
  shared_segment = segment;
  shared_segment_size = mapping.size;
  return HTTP_AUTH_OK;
}

void unmap_shared_segment() noexcept {
  if (shared_segment != nullptr) {
    (void)munmap(shared_segment, shared_segment_size);
    shared_segment = nullptr;
    shared_segment_size = 0;
  }
}

}  // namespace http_auth
