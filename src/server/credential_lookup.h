// The lookup by name shared by the credential tables of every algorithm:
// the Digest file's MD5 table and the extra algorithms' tables.
#pragma once

#include <cstring>

namespace http_auth {

// The index of the entry for user in realm among the first count entries
// of a credential table of either shape, or -1. The one lookup by name of
// every algorithm: a table holds each pair at most once, and a free slot
// (an empty name) never matches, as it would hand out a zero HA1 to a
// request with an empty user name and realm.
template <class Entry>
[[nodiscard]] int find_credential(const Entry *entries, unsigned int count, const char *user,
                                  const char *realm) noexcept {
  for (unsigned int i = 0; i < count; ++i) {
    const Entry &entry = entries[i];
    if (entry.user[0] != '\0' && std::strcmp(entry.user, user) == 0 && std::strcmp(entry.realm, realm) == 0) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

}  // namespace http_auth
