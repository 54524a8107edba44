// The lines of the password files, "user:realm:ha1" with the HA1 of the
// file's algorithm and, in the extra algorithms' files, an optional tie:
// their reader and their writer, one for every file.
#include <cstring>

#include "server/credential_table.h"

namespace http_auth {

namespace {

constexpr char ws_realm_marker[] = "_WS_";
constexpr unsigned int md5_text_length = 2 * md5_digest_size;

// The MD5 HA1 of the Digest file: 32 characters and something after them
// (the writer's line feed); a ':' there would mean a field this format does
// not have. Its digits are read as they always were, leniently.
bool take_md5_ha1(const char *cursor, credential_entry *entry) noexcept {
  for (unsigned int i = 0; i < md5_text_length; ++i) {
    if (cursor[i] == ':' || cursor[i] == '\0') {
      return false;
    }
  }
  if (cursor[md5_text_length] == ':' || cursor[md5_text_length] == '\0') {
    return false;
  }
  char ha1_text[md5_text_length + 1];
  std::memcpy(ha1_text, cursor, md5_text_length);
  ha1_text[md5_text_length] = '\0';
  hex_to_md5(ha1_text, entry->ha1);
  return true;
}

// The HA1 of an extra file, exact hexadecimal digits, and its optional tie.
bool take_extra_ha1(const char *cursor, digest_algorithm algorithm, credential_entry *entry) noexcept {
  const unsigned int text_length = digest_hash_text_length(algorithm);
  if (std::strlen(cursor) <= text_length || !hex_to_hash(cursor, digest_hash_size(algorithm), entry->ha1)) {
    return false;
  }
  cursor += text_length;
  if (*cursor == ':') {
    // The tie, and then something (the writer's line feed) that is no
    // further field.
    ++cursor;
    if (std::strlen(cursor) <= extra_tie_text_length || cursor[extra_tie_text_length] == ':' ||
        !hex_to_hash(cursor, extra_tie_size, entry->tie)) {
      return false;
    }
    entry->tied = true;
  }
  return true;
}

}  // namespace

bool is_ws_realm(const char *realm) noexcept { return std::strstr(realm, ws_realm_marker) != nullptr; }

void encode_user_name(const char *user, char out[digest_user_capacity]) noexcept {
  int n = base64_encode(out, digest_user_capacity, reinterpret_cast<const unsigned char *>(user),
                        static_cast<uint32_t>(std::strlen(user)));
  // The encoder needs no room for a terminator: a name whose code fills all
  // 89 bytes would not fit the field and counts as not encodable.
  if (n < 0 || static_cast<unsigned int>(n) >= digest_user_capacity) {
    n = 0;
  }
  out[n] = '\0';
}

bool take_user_field(const char *field, const char *realm, char user[digest_user_capacity]) noexcept {
  if (is_ws_realm(realm)) {
    // Web-service names may hold any character, ':' included, so the file
    // keeps them in base64; the tables work with the plain name and the
    // writer encodes it again.
    unsigned char decoded[digest_user_capacity];
    int n = base64_decode(decoded, sizeof decoded - 1, field, static_cast<uint32_t>(std::strlen(field)));
    if (n < 0) {
      return false;
    }
    decoded[n] = '\0';
    copy_bounded(user, reinterpret_cast<const char *>(decoded), digest_user_capacity);
    return true;
  }
  if (std::strlen(field) > device_user_max_length) {
    return false;
  }
  copy_bounded(user, field, digest_user_capacity);
  return true;
}

void user_field_of(const char *user, const char *realm, char field[digest_user_capacity]) noexcept {
  if (is_ws_realm(realm)) {
    encode_user_name(user, field);
  } else {
    copy_bounded(field, user, digest_user_capacity);
  }
}

// Copies the characters before the next ':' of *cursor into field (at most
// capacity - 1 of them) and moves *cursor past the ':'. False when no ':'
// comes within capacity characters, or the line ends first.
bool take_field(const char **cursor, char *field, unsigned int capacity) noexcept {
  const char *p = *cursor;
  unsigned int n = 0;
  while (p[n] != ':') {
    if (p[n] == '\0' || n + 1 >= capacity) {
      return false;
    }
    ++n;
  }
  std::memcpy(field, p, n);
  field[n] = '\0';
  *cursor = p + n + 1;
  return true;
}

bool read_credential_line(FILE *stream, unsigned int capacity, char realm[realm_capacity], credential_line *line,
                          bool *malformed) noexcept {
  static_assert(sizeof line->text >= digest_line_capacity);
  *malformed = false;
  if (capacity > sizeof line->text || std::fgets(line->text, static_cast<int>(capacity), stream) == nullptr) {
    return false;
  }
  *malformed = true;
  const char *cursor = line->text;
  if (!take_field(&cursor, line->user_field, sizeof line->user_field) || !take_field(&cursor, realm, realm_capacity)) {
    return false;
  }
  line->rest = cursor;
  return true;
}

bool parse_credential_line(FILE *stream, digest_algorithm algorithm, credential_entry *entry,
                           bool *malformed) noexcept {
  std::memset(entry, 0, sizeof *entry);
  const bool md5 = algorithm == digest_algorithm::md5;
  credential_line line;
  if (!read_credential_line(stream, md5 ? digest_line_capacity : extra_line_capacity, entry->realm, &line, malformed)) {
    return false;
  }
  bool read = md5 ? take_md5_ha1(line.rest, entry) : take_extra_ha1(line.rest, algorithm, entry);
  if (!read || !take_user_field(line.user_field, entry->realm, entry->user)) {
    return false;
  }
  if (!md5 && entry->user[0] != '\0' && entry->realm[0] != '\0') {
    char userhash[hash_text_capacity];
    if (compute_userhash(algorithm, entry->user, entry->realm, userhash) != HTTP_AUTH_OK) {
      return false;
    }
    (void)hex_to_hash(userhash, digest_hash_size(algorithm), entry->userhash);
  }
  *malformed = false;
  return true;
}

void write_credential_lines(FILE *stream, const void *lines) noexcept {
  const auto &table = *static_cast<const credential_table *>(lines);
  for (unsigned int i = 0; i < table.count; ++i) {
    const credential_entry &entry = table.entries[i];
    if (entry.user[0] == '\0' || entry.realm[0] == '\0') {
      continue;
    }
    char user[digest_user_capacity];
    user_field_of(entry.user, entry.realm, user);
    char ha1_text[hash_text_capacity];
    hash_to_hex(entry.ha1, digest_hash_size(table.algorithm), ha1_text);
    if (entry.tied) {
      char tie_text[extra_tie_text_length + 1];
      hash_to_hex(entry.tie, extra_tie_size, tie_text);
      std::fprintf(stream, "%s:%s:%s:%s\n", user, entry.realm, ha1_text, tie_text);
    } else {
      std::fprintf(stream, "%s:%s:%s\n", user, entry.realm, ha1_text);
    }
    explicit_bzero(ha1_text, sizeof ha1_text);
  }
}

}  // namespace http_auth
