// The Digest credential table: HA1 values by user name and realm, filled
// from the Digest password file, looked up by the Digest check, changed by
// the password update.
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>

#include <cstdlib>
#include <cstring>

#include "core/array_bytes.h"
#include "core/owners.h"
#include "http_auth_paths.h"
#include "server/credential_lookup.h"
#include "server/internal.h"

namespace http_auth {

constinit digest_user_table digest_users GUARDED_BY(http_auth_mutex){};

namespace {

constexpr char ws_realm_marker[] = "_WS_";
constexpr unsigned int ha1_text_length = 2 * md5_digest_size;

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
    // keeps them in base64; the table works with the plain name here and
    // the store encodes it again.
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

bool parse_digest_line(FILE *stream, digest_user_entry *entry, bool *malformed) noexcept {
  std::memset(entry, 0, sizeof *entry);
  credential_line line;
  if (!read_credential_line(stream, digest_line_capacity, entry->realm, &line, malformed)) {
    return false;
  }
  const char *cursor = line.rest;
  const char *user_field = line.user_field;
  // The HA1 is 32 characters and something after them (the writer's line
  // feed); a ':' there would mean a field this format does not have.
  for (unsigned int i = 0; i < ha1_text_length; ++i) {
    if (cursor[i] == ':' || cursor[i] == '\0') {
      return false;
    }
  }
  if (cursor[ha1_text_length] == ':' || cursor[ha1_text_length] == '\0') {
    return false;
  }
  char ha1_text[ha1_text_length + 1];
  std::memcpy(ha1_text, cursor, ha1_text_length);
  ha1_text[ha1_text_length] = '\0';
  hex_to_md5(ha1_text, entry->ha1);

  if (!take_user_field(user_field, entry->realm, entry->user)) {
    return false;
  }
  *malformed = false;
  return true;
}

unsigned int read_digest_users(FILE *stream) noexcept {
  library_lock lock;
  if (digest_users.slots != nullptr) {
    std::memset(digest_users.slots, 0, digest_users.slot_count * sizeof(digest_user_entry));
  }
  digest_user_entry entry;
  bool malformed = false;
  unsigned int line = 1;
  for (; parse_digest_line(stream, &entry, &malformed); ++line) {
    // A line the table refuses (empty name or realm, a second line for the
    // same pair, no memory) is skipped; the first line of a pair stays.
    (void)store_digest_user(&entry);
  }
  // A rewrite from a table that lacks lines of the file would drop them.
  digest_users.stopped_early = malformed || std::ferror(stream) != 0;
  return malformed ? line : 0;
}

file_lock_result lock_current_file(int fd, const char *path) noexcept {
  if (retry_flock(fd, LOCK_EX) != 0) {
    return file_lock_result::failed;
  }
  // A rewriter replaces the file by rename while it holds the lock, so the
  // lock we waited for may belong to a file that no longer has this name:
  // reading it would give stale contents, and writing under it would not
  // keep out a rewriter that locked the new file.
  errno_scope kept;
  struct stat held {};
  struct stat named {};
  if (fstat(fd, &held) != 0) {
    return file_lock_result::locked;
  }
  if (stat(path, &named) != 0 || named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
    (void)retry_flock(fd, LOCK_UN);
    return file_lock_result::replaced;
  }
  return file_lock_result::locked;
}

int load_digest_users() noexcept {
  library_lock lock;
  const char *path = paths::digest_passwd_file;
  for (;;) {
    unique_file stream(retry_fopen(path, "re"));
    if (!stream) {
      errno_scope kept;  // the open's error outlives the message
      syslog(LOG_ERR, "Could not open %s as stream. %m", path);
      return -1;
    }
    file_lock_result locked = lock_current_file(fileno(stream.get()), path);
    if (locked == file_lock_result::replaced) {
      // The next round opens the file that the path names now.
      (void)stream.close();
      continue;
    }
    if (locked == file_lock_result::failed) {
      // Nothing was read: the table does not reflect the file.
      digest_users.stopped_early = true;
    } else {
      unsigned int malformed_line = read_digest_users(stream.get());
      if (std::ferror(stream.get()) != 0) {
        // A folder in the file's place opens, and then fails every read.
        errno_scope kept;  // the read's error outlives the message and the close
        syslog(LOG_ERR, "Failed to read %s. %m", path);
        (void)retry_flock(fileno(stream.get()), LOCK_UN);
        (void)stream.close();
        return -1;
      }
      if (malformed_line != 0) {
        // Once per load, and loads happen only when the file changed.
        syslog(LOG_ERR, "%s: line %u cannot be read; it and the lines after it are not used", path, malformed_line);
      }
      // Under the same lock: the extra files are replaced under it too.
      const digest_offer offer = current_digest_offer();
      (void)load_extra_users(offer, digest_users);
      count_offer_coverage(offer);
      if (retry_flock(fileno(stream.get()), LOCK_UN) != 0) {
        syslog(LOG_ERR, "Failed to unlock %s. %m", path);
      }
    }
    if (stream.close() != 0) {
      errno_scope kept;  // the close's error outlives the message
      syslog(LOG_ERR, "Failed to close %s. %m", path);
      return -1;
    }
    return 0;
  }
}

int ensure_digest_users_loaded() noexcept {
  errno_scope kept;
  library_lock lock;
  if (digest_users.loaded) {
    return HTTP_AUTH_OK;
  }
  errno = 0;
  if (load_digest_users() == 0) {
    digest_users.loaded = true;
    return HTTP_AUTH_OK;
  }
  kept.fail(errno);
  return HTTP_AUTH_FATAL;
}

int reload_digest_users() noexcept {
  bool loaded;
  {
    library_lock lock;
    loaded = digest_users.loaded;
  }
  if (!loaded) {
    if (ensure_digest_users_loaded() == HTTP_AUTH_FATAL) {
      return -1;
    }
  }
  return load_digest_users();
}

int free_digest_users() noexcept {
  library_lock lock;
  // The slots hold HA1 values, which stand for the passwords.
  free_secret_array(digest_users.slots, digest_users.slot_count, sizeof(digest_user_entry));
  digest_users.slots = nullptr;
  digest_users.slot_count = 0;
  digest_users.loaded = false;
  digest_users.stopped_early = false;
  free_extra_users();
  return 0;
}

int find_digest_user(const char *user, const char *realm) noexcept {
  library_lock lock;
  return find_digest_user_in(digest_users, user, realm);
}

int find_digest_user_in(const digest_user_table &table, const char *user, const char *realm) noexcept {
  char encoded[digest_user_capacity];
  const char *wanted = user;
  if (is_ws_realm(realm)) {
    encode_user_name(user, encoded);
    wanted = encoded;
  }
  return find_credential(table.slots, table.slot_count, wanted, realm);
}

int store_digest_user(const digest_user_entry *entry) noexcept {
  library_lock lock;
  return store_digest_user_in(digest_users, entry);
}

int store_digest_user_in(digest_user_table &table, const digest_user_entry *entry) noexcept {
  errno_scope kept;
  if (entry->user[0] == '\0' || entry->realm[0] == '\0') {
    return HTTP_AUTH_BAD_USER_NAME;
  }
  if (find_digest_user_in(table, entry->user, entry->realm) >= 0) {
    return HTTP_AUTH_DUPLICATE;
  }
  digest_user_entry stored = *entry;
  if (is_ws_realm(entry->realm)) {
    encode_user_name(entry->user, stored.user);
    if (stored.user[0] == '\0') {
      // Longer than a web-service name may be: its code does not fit.
      return HTTP_AUTH_BAD_USER_NAME;
    }
  }

  unsigned int slot = table.slot_count;
  for (unsigned int i = 0; i < table.slot_count; ++i) {
    if (table.slots[i].user[0] == '\0') {
      slot = i;
      break;
    }
  }
  if (slot == table.slot_count) {
    errno = 0;
    unsigned int grown = grow_capacity(table.slot_count);
    void *slots = table.slots;
    if (!grow_secret_array(&slots, table.slot_count, grown, sizeof(digest_user_entry))) {
      kept.fail(errno);
      return HTTP_AUTH_OTHER_ERROR;
    }
    table.slots = static_cast<digest_user_entry *>(slots);
    table.slot_count = grown;
  }
  table.slots[slot] = stored;
  return HTTP_AUTH_OK;
}

int store_digest_password(const char *user, const char *password, int realm_type) noexcept {
  library_lock lock;
  const char *realm = server_realm(realm_type);
  if (realm == nullptr) {
    return HTTP_AUTH_NOT_FOUND;
  }
  return store_digest_password_in(digest_users, user, password, realm);
}

int store_digest_password_in(digest_user_table &table, const char *user, const char *password,
                             const char *realm) noexcept {
  digest_user_entry entry{};
  digest_ha1(user, realm, password, entry.ha1);
  copy_bounded(entry.user, user, sizeof entry.user);
  copy_bounded(entry.realm, realm, sizeof entry.realm);
  int result = store_digest_user_in(table, &entry);
  // The HA1 stands for the password: leave no copy of it on the stack.
  explicit_bzero(&entry, sizeof entry);
  return result;
}

int remove_digest_user(const char *user, int realm_type) noexcept {
  library_lock lock;
  const char *realm = server_realm(realm_type);
  if (realm != nullptr) {
    remove_digest_user_in(digest_users, user, realm);
  }
  return 0;
}

void remove_digest_user_in(digest_user_table &table, const char *user, const char *realm) noexcept {
  int slot = find_digest_user_in(table, user, realm);
  if (slot >= 0) {
    std::memset(&table.slots[slot], 0, sizeof(digest_user_entry));
  }
}

int lookup_digest_ha1(const char *user, const char *realm, unsigned char ha1[md5_digest_size]) noexcept {
  library_lock lock;
  int slot = find_digest_user(user, realm);
  if (slot < 0) {
    return -1;
  }
  std::memcpy(ha1, digest_users.slots[slot].ha1, md5_digest_size);
  return 0;
}

}  // namespace http_auth
