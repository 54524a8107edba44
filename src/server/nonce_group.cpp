// A group of answered nonces: the ring in the order they were first
// answered, the open-addressing index over it, and the counts each one has
// used. No locks are taken here; the callers hold them.
#include <cstring>

#include "server/nonce_store.h"

namespace http_auth {

constinit nonce_hook nonce_change_hook = nullptr;

namespace {

void index_insert(nonce_group &g, uint32_t position) noexcept REQUIRES(g.lock) {
  uint32_t mask = g.index_size - 1;
  uint32_t i = id_hash(g.entries[position].id) & mask;
  while (g.index[i] != 0) {
    i = (i + 1) & mask;
  }
  g.index[i] = position + 1;
}

// Removal by backward shift, so that no tombstones build up.
void index_remove(nonce_group &g, uint32_t position) noexcept REQUIRES(g.lock) {
  uint32_t mask = g.index_size - 1;
  uint32_t i = id_hash(g.entries[position].id) & mask;
  while (g.index[i] != position + 1) {
    if (g.index[i] == 0) {
      return;
    }
    i = (i + 1) & mask;
  }
  uint32_t hole = i;
  uint32_t j = i;
  for (;;) {
    j = (j + 1) & mask;
    if (g.index[j] == 0) {
      break;
    }
    uint32_t home = id_hash(g.entries[g.index[j] - 1].id) & mask;
    // The slot may move into the hole unless its home lies cyclically in
    // (hole, j].
    bool home_after_hole = hole <= j ? (home > hole && home <= j) : (home > hole || home <= j);
    if (!home_after_hole) {
      g.index[hole] = g.index[j];
      hole = j;
    }
  }
  g.index[hole] = 0;
}

}  // namespace

uint32_t ring_position(const nonce_group &g, uint32_t k) noexcept { return (g.head + k) % g.limit; }

void publish_oldest(nonce_group &g) noexcept REQUIRES(g.lock) {
  uint32_t oldest = current_count(g) == 0 ? 0 : g.entries[g.head].id.issue_time;
  // Written only when it changes: every check reads it, and a store to a
  // line that other processors read takes it from them.
  if (summary(g).oldest_issue_time.load(std::memory_order_relaxed) != oldest) {
    summary(g).oldest_issue_time.store(oldest, std::memory_order_relaxed);
  }
}

uint32_t index_find(const nonce_group &g, const nonce_id &id) noexcept REQUIRES(g.lock) {
  uint32_t mask = g.index_size - 1;
  for (uint32_t i = id_hash(id) & mask; g.index[i] != 0; i = (i + 1) & mask) {
    uint32_t position = g.index[i] - 1;
    if (same_id(g.entries[position].id, id)) {
      return position;
    }
  }
  return UINT32_MAX;
}

void rebuild_index(nonce_group &g) noexcept {
  std::memset(g.index, 0, g.index_size * sizeof(uint32_t));
  for (uint32_t k = 0; k < current_count(g); ++k) {
    index_insert(g, ring_position(g, k));
  }
}

void note_dropped(nonce_group &g, const nonce_id &id) noexcept REQUIRES(g.lock) {
  if (!g.any_dropped || issued_before(g.dropped_up_to, id)) {
    g.dropped_up_to = id;
    g.any_dropped = true;
  }
}

void drop_oldest(nonce_group &g) noexcept REQUIRES(g.lock) {
  note_dropped(g, g.entries[g.head].id);
  index_remove(g, g.head);
  g.head = (g.head + 1) % g.limit;
  set_count(g, current_count(g) - 1);
}

uint32_t make_room(nonce_group &g) noexcept {
  if (current_count(g) == g.limit) {
    drop_oldest(g);
    // The next oldest may be older by issue: it was answered later.
    store().clean_pass.store(UINT64_MAX, std::memory_order_relaxed);
  }
  return ring_position(g, current_count(g));
}

nonce_entry &remember_at(nonce_group &g, uint32_t position, const nonce_id &id) noexcept {
  nonce_entry &entry = g.entries[position];
  std::memset(&entry, 0, sizeof entry);
  entry.id = id;
  index_insert(g, position);
  if (current_count(g) == 0 || issued_before(g.newest, id)) {
    g.newest = id;
  }
  set_count(g, current_count(g) + 1);
  if (g.touched < g.limit) {
    ++g.touched;
  }
  publish_oldest(g);
  return entry;
}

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

// The name's first 64 characters, the field zero-filled after them.
void bind_user(nonce_entry &entry, const char *user) noexcept {
  size_t length = strnlen(user, sizeof entry.user);
  std::memcpy(entry.user, user, length);
  std::memset(entry.user + length, 0, sizeof entry.user - length);
}

bool has_session_key(const nonce_entry &entry) noexcept {
  unsigned char any = 0;
  for (unsigned char byte : entry.session_key) {
    any |= byte;
  }
  return any != 0;
}

void keep_session_key(nonce_entry &entry, const unsigned char *session_key, unsigned int key_size) noexcept {
  if (session_key != nullptr && key_size <= sizeof entry.session_key) {
    std::memcpy(entry.session_key, session_key, key_size);
  }
}

void copy_entry_user(const nonce_entry &entry, char out[nonce_user_capacity]) noexcept {
  size_t length = strnlen(entry.user, sizeof entry.user);
  std::memcpy(out, entry.user, length);
  out[length] = '\0';
}

}  // namespace http_auth
