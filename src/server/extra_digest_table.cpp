// The credentials of the Digest algorithms beyond MD5. A SHA-256 or
// SHA-512/256 HA1 cannot be derived from the MD5 one, so each algorithm
// keeps its own file beside the Digest file, in the same "user:realm:ha1"
// lines with the longer HA1; the Digest file keeps its format, so that older
// firmware still reads it. Each file is read and replaced under the Digest
// file's lock, like the Digest file itself.
#include <fcntl.h>
#include <sys/file.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/owners.h"
#include "http_auth_paths.h"
#include "server/credential_lookup.h"
#include "server/internal.h"

namespace http_auth {

constinit extra_user_table extra_users[digest_algorithm_count] GUARDED_BY(http_auth_mutex){};

namespace {

// A file that cannot be read is logged when the trouble starts, not on every
// load.
constinit log_episode unreadable_episode[digest_algorithm_count];

// One line into *entry with its userhash computed; false at the end, on a
// read error, or for a line that is not well formed (*malformed set), or
// when the userhash cannot be computed (*malformed set too: the table would
// not hold the file).
bool parse_extra_line(FILE *stream, digest_algorithm algorithm, extra_user_entry *entry, bool *malformed) noexcept {
  std::memset(entry, 0, sizeof *entry);
  credential_line line;
  if (!read_credential_line(stream, extra_line_capacity, entry->realm, &line, malformed)) {
    return false;
  }
  const char *cursor = line.rest;
  const char *user_field = line.user_field;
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
  if (!take_user_field(user_field, entry->realm, entry->user)) {
    return false;
  }
  if (entry->user[0] == '\0' || entry->realm[0] == '\0') {
    // Skipped as the Digest loader skips such lines.
    entry->user[0] = '\0';
    *malformed = false;
    return true;
  }
  char userhash[hash_text_capacity];
  if (compute_userhash(algorithm, entry->user, entry->realm, userhash) != HTTP_AUTH_OK) {
    return false;
  }
  (void)hex_to_hash(userhash, digest_hash_size(algorithm), entry->userhash);
  *malformed = false;
  return true;
}

int find_in(const extra_user_table &table, const char *user, const char *realm) noexcept {
  return find_credential(table.entries, table.count, user, realm);
}

// Appends a copy of entry; a pair that is there already keeps its first
// entry. False when the table cannot grow.
bool add_to(extra_user_table *table, const extra_user_entry &entry) noexcept {
  if (find_in(*table, entry.user, entry.realm) >= 0) {
    return true;
  }
  if (table->count == table->capacity) {
    unsigned int grown = grow_capacity(table->capacity);
    void *entries = table->entries;
    if (!grow_secret_array(&entries, table->count, grown, sizeof(extra_user_entry))) {
      return false;
    }
    table->entries = static_cast<extra_user_entry *>(entries);
    table->capacity = grown;
  }
  table->entries[table->count++] = entry;
  return true;
}

void remove_from(extra_user_table *table, const char *user, const char *realm) noexcept {
  int at = find_in(*table, user, realm);
  if (at < 0) {
    return;
  }
  // Order is kept, so that the file keeps its order too.
  std::memmove(&table->entries[at], &table->entries[at + 1],
               static_cast<size_t>(table->count - static_cast<unsigned int>(at) - 1) * sizeof(extra_user_entry));
  --table->count;
  explicit_bzero(&table->entries[table->count], sizeof(extra_user_entry));
}

// The tie of an entry made for the Digest file's HA1 of the same user.
void tie_of(const unsigned char ha1[md5_digest_size], unsigned char tie[extra_tie_size]) noexcept {
  md5_context context;
  md5_init(&context);
  md5_update(&context, "extra tie:", 10);
  md5_update(&context, ha1, md5_digest_size);
  unsigned char digest[md5_digest_size];
  md5_final(digest, &context);
  std::memcpy(tie, digest, extra_tie_size);
  explicit_bzero(digest, sizeof digest);
}

// Drops the tied entries whose tie does not match the Digest table's HA1
// of the same user, or whose user the Digest table lacks: each user then
// has the Digest file's password in every algorithm, or none but MD5.
void drop_untied(extra_user_table *table, const digest_user_table &digest) noexcept {
  unsigned int kept = 0;
  for (unsigned int i = 0; i < table->count; ++i) {
    extra_user_entry &entry = table->entries[i];
    bool holds = !entry.tied;
    int at = holds ? -1 : find_digest_user_in(digest, entry.user, entry.realm);
    if (at >= 0) {
      unsigned char expected[extra_tie_size];
      tie_of(digest.slots[at].ha1, expected);
      holds = constant_time_equal(expected, entry.tie, extra_tie_size);
    }
    if (holds) {
      if (kept != i) {
        table->entries[kept] = entry;
      }
      ++kept;
    }
  }
  if (kept != table->count) {
    explicit_bzero(&table->entries[kept], static_cast<size_t>(table->count - kept) * sizeof(extra_user_entry));
  }
  table->count = kept;
}

void free_table(extra_user_table *table) noexcept {
  free_secret_array(table->entries, table->capacity, sizeof(extra_user_entry));
  *table = extra_user_table{};
}

enum class read_result { complete, stopped, failed };

// The file of algorithm into a fresh *table; a missing file is an empty one.
// stopped: a line could not be read (the table holds the lines before it);
// failed: the file could not be opened or read, or the table could not
// grow, errno telling why.
read_result read_file(digest_algorithm algorithm, extra_user_table *table) noexcept {
  *table = extra_user_table{};
  const char *path = extra_passwd_file(algorithm);
  unique_file stream(retry_fopen(path, "re"));
  if (!stream) {
    return errno == ENOENT ? read_result::complete : read_result::failed;
  }
  extra_user_entry entry{};
  bool malformed = false;
  read_result result = read_result::complete;
  while (parse_extra_line(stream.get(), algorithm, &entry, &malformed)) {
    if (entry.user[0] != '\0' && !add_to(table, entry)) {
      result = read_result::failed;
      break;
    }
  }
  if (result == read_result::complete && malformed) {
    result = read_result::stopped;
  } else if (result == read_result::complete && std::ferror(stream.get()) != 0) {
    result = read_result::failed;
  }
  explicit_bzero(&entry, sizeof entry);
  return result;
}

struct extra_file_lines {
  digest_algorithm algorithm;
  const extra_user_table &table;
};

void write_extra_lines(FILE *stream, const void *lines) noexcept {
  const auto &[algorithm, table] = *static_cast<const extra_file_lines *>(lines);
  for (unsigned int i = 0; i < table.count; ++i) {
    const extra_user_entry &entry = table.entries[i];
    char user[digest_user_capacity];
    if (is_ws_realm(entry.realm)) {
      encode_user_name(entry.user, user);
    } else {
      copy_bounded(user, entry.user, sizeof user);
    }
    char ha1_text[hash_text_capacity];
    hash_to_hex(entry.ha1, digest_hash_size(algorithm), ha1_text);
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

// Writes table over the algorithm's file, the same safe replacement as the
// Digest file's. False after logging, errno holding the failing call's
// error.
bool write_file(digest_algorithm algorithm, const extra_user_table &table) noexcept {
  const extra_file_lines lines{algorithm, table};
  return replace_password_file(extra_passwd_temp_file(algorithm), extra_passwd_file(algorithm), write_extra_lines,
                               &lines);
}

}  // namespace

const char *extra_passwd_file(digest_algorithm algorithm) noexcept {
  switch (algorithm) {
    case digest_algorithm::sha_256:
      return paths::digest_sha256_passwd_file;
    case digest_algorithm::sha_512_256:
      return paths::digest_sha512_256_passwd_file;
    default:
      return nullptr;
  }
}

const char *extra_passwd_temp_file(digest_algorithm algorithm) noexcept {
  switch (algorithm) {
    case digest_algorithm::sha_256:
      return paths::digest_sha256_passwd_temp_file;
    case digest_algorithm::sha_512_256:
      return paths::digest_sha512_256_passwd_temp_file;
    default:
      return nullptr;
  }
}

bool load_extra_users(const digest_offer &offer, const digest_user_table &digest) noexcept {
  library_lock lock;
  // A missing file is the normal case: errno stays as the caller had it.
  const int saved_errno = errno;
  bool complete = true;
  for (digest_algorithm algorithm : extra_algorithms) {
    extra_user_table &current = extra_users[static_cast<unsigned int>(algorithm)];
    if (!offer.offers(algorithm)) {
      free_table(&current);
      continue;
    }
    extra_user_table fresh;
    read_result result = read_file(algorithm, &fresh);
    auto &episode = unreadable_episode[static_cast<unsigned int>(algorithm)];
    if (result == read_result::failed) {
      // Its users sign in with the other algorithms meanwhile.
      if (episode.begin()) {
        syslog(LOG_ERR, "Could not read %s. %m", extra_passwd_file(algorithm));
      }
    } else if (episode.end()) {
      syslog(LOG_ERR, "Reading %s again", extra_passwd_file(algorithm));
    }
    complete = complete && result == read_result::complete;
    drop_untied(&fresh, digest);
    free_table(&current);
    current = fresh;
  }
  errno = saved_errno;
  return complete;
}

void free_extra_users() noexcept {
  library_lock lock;
  for (extra_user_table &table : extra_users) {
    free_table(&table);
  }
}

int find_algorithm_user(digest_algorithm algorithm, const char *user, const char *realm) noexcept {
  if (algorithm == digest_algorithm::md5) {
    return find_digest_user(user, realm);
  }
  library_lock lock;
  return find_in(extra_users[static_cast<unsigned int>(algorithm)], user, realm);
}

int lookup_algorithm_ha1(digest_algorithm algorithm, const char *user, const char *realm,
                         unsigned char ha1[max_hash_size]) noexcept {
  if (algorithm == digest_algorithm::md5) {
    return lookup_digest_ha1(user, realm, ha1);
  }
  library_lock lock;
  const extra_user_table &table = extra_users[static_cast<unsigned int>(algorithm)];
  int at = find_in(table, user, realm);
  if (at < 0) {
    return -1;
  }
  std::memcpy(ha1, table.entries[at].ha1, digest_hash_size(algorithm));
  return 0;
}

bool resolve_userhash(digest_algorithm algorithm, const char *userhash, const char *realm, char *user,
                      unsigned int user_capacity) noexcept {
  if (algorithm == digest_algorithm::md5 || std::strlen(userhash) != digest_hash_text_length(algorithm)) {
    return false;
  }
  unsigned char wanted[max_hash_size];
  if (!hex_to_hash(userhash, digest_hash_size(algorithm), wanted)) {
    return false;
  }
  library_lock lock;
  const extra_user_table &table = extra_users[static_cast<unsigned int>(algorithm)];
  for (unsigned int i = 0; i < table.count; ++i) {
    const extra_user_entry &entry = table.entries[i];
    if (std::memcmp(entry.userhash, wanted, digest_hash_size(algorithm)) == 0 && std::strcmp(entry.realm, realm) == 0) {
      if (std::strlen(entry.user) >= user_capacity) {
        return false;
      }
      copy_bounded(user, entry.user, user_capacity);
      return true;
    }
  }
  return false;
}

extra_update::~extra_update() {
  for (extra_user_table &table : tables) {
    free_table(&table);
  }
}

int update_extra_files(const digest_offer &offer, const char *user, const char *password, const char *realm, int action,
                       extra_update &built) noexcept {
  for (digest_algorithm algorithm : extra_algorithms) {
    if (!offer.offers(algorithm)) {
      continue;
    }
    // From the file as it is now, under the Digest file's lock, so that
    // users written by other processes are kept.
    extra_user_table table;
    read_result result = read_file(algorithm, &table);
    if (result != read_result::complete) {
      int error = errno;
      if (result == read_result::stopped) {
        syslog(LOG_ERR, "Not changing %s: it holds a line that cannot be read, and the lines after it would be lost",
               extra_passwd_file(algorithm));
        error = 0;
      } else {
        log_failure(error, "Failed to read %s. %m", extra_passwd_file(algorithm));
      }
      free_table(&table);
      errno = error;
      return HTTP_AUTH_FATAL;
    }
    remove_from(&table, user, realm);
    if (action != PASSWD_REMOVE) {
      extra_user_entry entry{};
      copy_bounded(entry.user, user, sizeof entry.user);
      copy_bounded(entry.realm, realm, sizeof entry.realm);
      char userhash[hash_text_capacity];
      unsigned char md5_ha1[md5_digest_size];
      digest_ha1(user, realm, password, md5_ha1);
      tie_of(md5_ha1, entry.tie);
      entry.tied = true;
      explicit_bzero(md5_ha1, sizeof md5_ha1);
      bool made = compute_ha1(algorithm, user, realm, password, entry.ha1) == HTTP_AUTH_OK &&
                  compute_userhash(algorithm, user, realm, userhash) == HTTP_AUTH_OK &&
                  hex_to_hash(userhash, digest_hash_size(algorithm), entry.userhash);
      if (!made || !add_to(&table, entry)) {
        explicit_bzero(&entry, sizeof entry);
        free_table(&table);
        log_failure(ENOMEM, "Failed to write %s. %m", extra_passwd_temp_file(algorithm));
        return HTTP_AUTH_FATAL;
      }
      explicit_bzero(&entry, sizeof entry);
    }
    // Kept by built from here on, and freed with it on every path.
    const auto slot = static_cast<unsigned int>(algorithm);
    built.tables[slot] = table;
    if (!write_file(algorithm, built.tables[slot])) {
      return HTTP_AUTH_FATAL;
    }
    built.written[slot] = true;
  }
  return HTTP_AUTH_OK;
}

void install_extra_tables(extra_update &built, const digest_user_table &digest) noexcept {
  library_lock lock;
  for (digest_algorithm algorithm : extra_algorithms) {
    const auto slot = static_cast<unsigned int>(algorithm);
    if (built.written[slot]) {
      // The file keeps what it held; the table holds what is tied.
      drop_untied(&built.tables[slot], digest);
      std::swap(extra_users[slot], built.tables[slot]);
    }
  }
}

}  // namespace http_auth
