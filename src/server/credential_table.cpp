// The credential table of every Digest algorithm: entries by user name and
// realm, placed in the order its file is written in, wiped when freed.
#include <cerrno>
#include <cstring>

#include "server/credential_table.h"

namespace http_auth {

// Keeps user entries in one growing array, searched linearly by user and realm. Lines parsed from
// a stream go through store_credential, which refuses bad or duplicate pairs before it looks for a
// slot and grows the array if none is left. The table's order decides what count means and how
// removal and clearing work, so code that touches count must handle both orders. Nothing here
// locks, so callers must keep other threads away from a table being changed.
int find_credential(const credential_table &table, const char *user, const char *realm) noexcept {
  for (unsigned int i = 0; i < table.count; ++i) {
    const credential_entry &entry = table.entries[i];
    if (entry.user[0] != '\0' && std::strcmp(entry.user, user) == 0 && std::strcmp(entry.realm, realm) == 0) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

int store_credential(credential_table &table, const credential_entry &entry) noexcept {
  errno_scope kept;
  if (entry.user[0] == '\0' || entry.realm[0] == '\0') {
    return HTTP_AUTH_BAD_USER_NAME;
  }
  if (find_credential(table, entry.user, entry.realm) >= 0) {
    return HTTP_AUTH_DUPLICATE;
  }
  // The entry keeps the plain name; encoding it only tests whether the file's field can hold it.
  // 64 bytes give 88 base64 characters, which with the terminator fill the 89 exactly.
  if (is_ws_realm(entry.realm)) {
    char field[digest_user_capacity];
    encode_user_name(entry.user, field);
    if (field[0] == '\0') {
      // Longer than a web-service name may be: its code does not fit.
      return HTTP_AUTH_BAD_USER_NAME;
    }
  }

  unsigned int slot = table.count;
  if (table.order == credential_order::reuse_free_slots) {
    for (unsigned int i = 0; i < table.count; ++i) {
      if (table.entries[i].user[0] == '\0') {
        slot = i;
        break;
      }
    }
  }
  if (slot == table.capacity) {
    // Cleared so that the value passed to kept.fail comes from this growth, not from an earlier
    // call.
    errno = 0;
    unsigned int grown = grow_capacity(table.capacity);
    void *entries = table.entries;
    if (!grow_secret_array(&entries, table.capacity, grown, sizeof(credential_entry))) {
      kept.fail(errno);
      return HTTP_AUTH_OTHER_ERROR;
    }
    table.entries = static_cast<credential_entry *>(entries);
    table.capacity = grown;
    if (table.order == credential_order::reuse_free_slots) {
      // Every slot counts, the new free ones too.
      table.count = grown;
    }
  }
  table.entries[slot] = entry;
  // True only for append. With reuse_free_slots, growing a full table from 4 to 8 slots has
  // already set count to 8, so slot 4 lies below it.
  if (slot == table.count) {
    ++table.count;
  }
  return HTTP_AUTH_OK;
}

void remove_credential(credential_table &table, const char *user, const char *realm) noexcept {
  int at = find_credential(table, user, realm);
  if (at < 0) {
    return;
  }
  if (table.order == credential_order::reuse_free_slots) {
    explicit_bzero(&table.entries[at], sizeof(credential_entry));
    return;
  }
  // Order is kept, so that the file keeps its order too.
  std::memmove(&table.entries[at], &table.entries[at + 1],
               static_cast<size_t>(table.count - static_cast<unsigned int>(at) - 1) * sizeof(credential_entry));
  --table.count;
  // The move leaves a second copy of the last entry: with 5 entries and at 1, entries 2 to 4 move
  // down and slot 4 still holds an HA1.
  explicit_bzero(&table.entries[table.count], sizeof(credential_entry));
}

int lookup_credential(const credential_table &table, const char *user, const char *realm, unsigned char *ha1) noexcept {
  int at = find_credential(table, user, realm);
  if (at < 0) {
    return -1;
  }
  // ha1 must have room for the algorithm's hash size; it is left untouched when the lookup fails.
  std::memcpy(ha1, table.entries[at].ha1, digest_hash_size(table.algorithm));
  return 0;
}

void clear_credentials(credential_table &table) noexcept {
  if (table.entries != nullptr) {
    explicit_bzero(table.entries, static_cast<size_t>(table.capacity) * sizeof(credential_entry));
  }
  // With reuse_free_slots count stays, since the zeroed names already mark the slots as free.
  if (table.order == credential_order::append) {
    table.count = 0;
  }
}

void free_credentials(credential_table &table) noexcept {
  free_secret_array(table.entries, table.capacity, sizeof(credential_entry));
  table = empty_credential_table(table.algorithm);
}

bool copy_credentials(const credential_table &from, credential_table &to) noexcept {
  void *entries = nullptr;
  if (from.capacity != 0 && !grow_secret_array(&entries, 0, from.capacity, sizeof(credential_entry))) {
    return false;
  }
  // Only after the allocation has succeeded, so a failure leaves to intact. from must be a
  // different table, or this would empty it.
  free_credentials(to);
  to = from;
  // Replaces the pointer just copied from from, which would otherwise give one block two owners.
  to.entries = static_cast<credential_entry *>(entries);
  if (from.capacity != 0) {
    std::memcpy(to.entries, from.entries, static_cast<size_t>(from.capacity) * sizeof(credential_entry));
  }
  return true;
}

credential_read read_credentials(FILE *stream, credential_table &table, bool stop_when_full,
                                 unsigned int *lines_read) noexcept {
  credential_entry entry;
  bool malformed = false;
  credential_read result = credential_read::complete;
  *lines_read = 0;
  while (parse_credential_line(stream, table.algorithm, &entry, &malformed)) {
    // Counts refused lines too, so a malformed third line leaves 2 here.
    ++*lines_read;
    // A line the table refuses is skipped, so it never takes part in a
    // lookup; the first line of a pair stays.
    if (store_credential(table, entry) == HTTP_AUTH_OTHER_ERROR && stop_when_full) {
      result = credential_read::failed;
      break;
    }
  }
  // Taken before the wipe and the stream check, so that errno still tells why the loop ended.
  const int read_error = errno;
  explicit_bzero(&entry, sizeof entry);
  if (result == credential_read::complete && malformed) {
    result = credential_read::stopped;
  } else if (result == credential_read::complete && std::ferror(stream) != 0) {
    result = credential_read::failed;
  }
  errno = read_error;
  return result;
}

}  // namespace http_auth
