// Lines of the Digest password file through the table's loader: the reader
// never reads beyond its line or the stream, an entry it gives fits its
// fields and keeps the format's rules, a stored entry is found again with
// the same HA1, and the line that the rewrite writes for a stored entry reads
// back to the same entry, so a rewrite never writes a line that would stop
// the next load.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "crypto/internal.h"
#include "fuzz_input.h"
#include "server/internal.h"

namespace {

void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

bool terminated(const char *field, size_t capacity) { return std::memchr(field, '\0', capacity) != nullptr; }

// The line as the rewrite writes it for a slot.
std::string written_line(const http_auth::credential_inspection::entry_facts &slot) {
  char ha1_text[http_auth::digest_text_capacity];
  http_auth::md5_to_hex(slot.ha1, ha1_text);
  return std::string(slot.user_field) + ":" + slot.realm + ":" + ha1_text + "\n";
}

void check_round_trip(const http_auth::credential_entry &entry) {
  int slot = http_auth::find_digest_user(entry.user, entry.realm);
  check(slot >= 0);
  unsigned char ha1[http_auth::md5_digest_size];
  check(http_auth::lookup_digest_ha1(entry.user, entry.realm, ha1) == 0);
  check(std::memcmp(ha1, entry.ha1, sizeof ha1) == 0);

  http_auth::credential_inspection::entry_facts facts{};
  check(http_auth::credential_inspection::entry(http_auth::digest_algorithm::md5, static_cast<unsigned int>(slot),
                                                &facts));
  std::string line = written_line(facts);
  check(line.size() < http_auth::digest_line_capacity);
  FILE *stream = fmemopen(line.data(), line.size(), "r");
  check(stream != nullptr);
  http_auth::credential_entry back{};
  bool malformed = true;
  check(http_auth::parse_credential_line(stream, http_auth::digest_algorithm::md5, &back, &malformed));
  check(!malformed);
  check(std::strcmp(back.user, entry.user) == 0);
  check(std::strcmp(back.realm, entry.realm) == 0);
  check(std::memcmp(back.ha1, entry.ha1, sizeof back.ha1) == 0);
  std::fclose(stream);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) {
    return 0;
  }
  // An exact-size copy: a read past the stream's bytes is caught by ASan.
  fuzz::heap_text bytes(static_cast<char *>(std::malloc(size)));
  check(bytes != nullptr);
  std::memcpy(bytes.get(), data, size);
  FILE *stream = fmemopen(bytes.get(), size, "r");
  check(stream != nullptr);

  http_auth::credential_entry entry;
  bool malformed = false;
  while (http_auth::parse_credential_line(stream, http_auth::digest_algorithm::md5, &entry, &malformed)) {
    check(!malformed);
    check(terminated(entry.user, sizeof entry.user));
    check(terminated(entry.realm, sizeof entry.realm));
    bool ws = std::strstr(entry.realm, "_WS_") != nullptr;
    if (!ws) {
      check(std::strlen(entry.user) <= http_auth::device_user_max_length);
    }
    int stored = http_auth::store_digest_user(&entry);
    if (entry.user[0] == '\0' || entry.realm[0] == '\0') {
      check(stored == HTTP_AUTH_BAD_USER_NAME);
      continue;
    }
    // Two lines for one user and realm: the first stays.
    check(stored == HTTP_AUTH_OK || stored == HTTP_AUTH_DUPLICATE);
    if (stored == HTTP_AUTH_OK) {
      check_round_trip(entry);
    }
  }
  std::fclose(stream);
  (void)http_auth::free_digest_users();
  return 0;
}
