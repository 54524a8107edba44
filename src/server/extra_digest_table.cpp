// The credentials of the Digest algorithms beyond MD5. A SHA-256 or
// SHA-512/256 HA1 cannot be derived from the MD5 one, so each algorithm
// keeps its own file beside the Digest file, in the same "user:realm:ha1"
// lines with the longer HA1; the Digest file keeps its format, so that older
// firmware still reads it. Each file is read and replaced under the Digest
// file's lock, like the Digest file itself.
#include <syslog.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/owners.h"
#include "http_auth_paths.h"
#include "server/internal.h"

namespace http_auth {

namespace {

// A file that cannot be read is logged when the trouble starts, not on every
// load.
constinit log_episode unreadable_episode[digest_algorithm_count];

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
void drop_untied(credential_table &table, const credential_table &digest) noexcept {
  unsigned int kept = 0;
  for (unsigned int i = 0; i < table.count; ++i) {
    credential_entry &entry = table.entries[i];
    bool holds = !entry.tied;
    int at = holds ? -1 : find_credential(digest, entry.user, entry.realm);
    if (at >= 0) {
      unsigned char expected[extra_tie_size];
      tie_of(digest.entries[at].ha1, expected);
      holds = constant_time_equal(expected, entry.tie, extra_tie_size);
    }
    if (holds) {
      if (kept != i) {
        table.entries[kept] = entry;
      }
      ++kept;
    }
  }
  if (kept != table.count) {
    explicit_bzero(&table.entries[kept], static_cast<size_t>(table.count - kept) * sizeof(credential_entry));
  }
  table.count = kept;
}

// The file of algorithm into table (empty at the call); a missing file is
// an empty one. stopped: a line could not be read (the table holds the lines
// before it); failed: the file could not be opened or read, or the table
// could not grow, errno telling why.
credential_read read_file(digest_algorithm algorithm, credential_table &table) noexcept {
  unique_file stream(retry_fopen(extra_passwd_file(algorithm), "re"));
  if (!stream) {
    return errno == ENOENT ? credential_read::complete : credential_read::failed;
  }
  unsigned int lines = 0;
  return read_credentials(stream.get(), table, true, &lines);
}

// Writes table over the algorithm's file, the same safe replacement as the
// Digest file's. False after logging, errno holding the failing call's
// error.
bool write_file(digest_algorithm algorithm, const credential_table &table) noexcept {
  return replace_password_file(extra_passwd_temp_file(algorithm), extra_passwd_file(algorithm), write_credential_lines,
                               &table);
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

bool load_extra_users(const digest_offer &offer) noexcept {
  library_lock lock;
  // A missing file is the normal case: errno stays as the caller had it.
  const int saved_errno = errno;
  bool complete = true;
  for (digest_algorithm algorithm : extra_algorithms) {
    const auto slot = static_cast<unsigned int>(algorithm);
    if (!offer.offers(algorithm)) {
      credential_change change;
      free_credentials(credential_tables[slot]);
      continue;
    }
    credential_owner fresh(algorithm);
    credential_read result = read_file(algorithm, fresh.table);
    auto &episode = unreadable_episode[slot];
    if (result == credential_read::failed) {
      // Its users sign in with the other algorithms meanwhile.
      if (episode.begin()) {
        syslog(LOG_ERR, "Could not read %s. %m", extra_passwd_file(algorithm));
      }
    } else if (episode.end()) {
      syslog(LOG_ERR, "Reading %s again", extra_passwd_file(algorithm));
    }
    complete = complete && result == credential_read::complete;
    // Read without the lock, put in place with it.
    credential_change change;
    drop_untied(fresh.table, credential_tables[static_cast<unsigned int>(digest_algorithm::md5)]);
    std::swap(credential_tables[slot], fresh.table);
  }
  errno = saved_errno;
  return complete;
}

void free_extra_users() noexcept {
  credential_change change;
  for (digest_algorithm algorithm : extra_algorithms) {
    free_credentials(credential_tables[static_cast<unsigned int>(algorithm)]);
  }
}

extra_update::extra_update() noexcept {
  for (digest_algorithm algorithm : extra_algorithms) {
    tables[static_cast<unsigned int>(algorithm)].table = empty_credential_table(algorithm);
  }
}

namespace {

// The entry of user in realm for an extra algorithm, tied to the MD5 HA1 of
// the same password; false when a hash cannot be computed.
bool make_extra_entry(digest_algorithm algorithm, const char *user, const char *password, const char *realm,
                      credential_entry *entry) noexcept {
  copy_bounded(entry->user, user, sizeof entry->user);
  copy_bounded(entry->realm, realm, sizeof entry->realm);
  char userhash[hash_text_capacity];
  unsigned char md5_ha1[md5_digest_size];
  digest_ha1(user, realm, password, md5_ha1);
  tie_of(md5_ha1, entry->tie);
  entry->tied = true;
  explicit_bzero(md5_ha1, sizeof md5_ha1);
  return compute_ha1(algorithm, user, realm, password, entry->ha1) == HTTP_AUTH_OK &&
         compute_userhash(algorithm, user, realm, userhash) == HTTP_AUTH_OK &&
         hex_to_hash(userhash, digest_hash_size(algorithm), entry->userhash);
}

}  // namespace

int update_extra_files(const digest_offer &offer, const char *user, const char *password, const char *realm, int action,
                       extra_update &built) noexcept {
  for (digest_algorithm algorithm : extra_algorithms) {
    if (!offer.offers(algorithm)) {
      continue;
    }
    // From the file as it is now, under the Digest file's lock, so that
    // users written by other processes are kept. Kept by built from here on,
    // and freed with it on every path.
    const auto slot = static_cast<unsigned int>(algorithm);
    credential_table &table = built.tables[slot].table;
    credential_read result = read_file(algorithm, table);
    if (result != credential_read::complete) {
      int error = errno;
      if (result == credential_read::stopped) {
        syslog(LOG_ERR, "Not changing %s: it holds a line that cannot be read, and the lines after it would be lost",
               extra_passwd_file(algorithm));
        error = 0;
      } else {
        log_failure(error, "Failed to read %s. %m", extra_passwd_file(algorithm));
      }
      free_credentials(table);
      errno = error;
      return HTTP_AUTH_FATAL;
    }
    remove_credential(table, user, realm);
    if (action != PASSWD_REMOVE) {
      credential_entry entry{};
      bool made =
          make_extra_entry(algorithm, user, password, realm, &entry) && store_credential(table, entry) == HTTP_AUTH_OK;
      explicit_bzero(&entry, sizeof entry);
      if (!made) {
        free_credentials(table);
        log_failure(ENOMEM, "Failed to write %s. %m", extra_passwd_temp_file(algorithm));
        return HTTP_AUTH_FATAL;
      }
    }
    if (!write_file(algorithm, table)) {
      return HTTP_AUTH_FATAL;
    }
    built.written[slot] = true;
  }
  return HTTP_AUTH_OK;
}

void install_extra_tables(extra_update &built) noexcept {
  const credential_table &digest = credential_tables[static_cast<unsigned int>(digest_algorithm::md5)];
  for (digest_algorithm algorithm : extra_algorithms) {
    const auto slot = static_cast<unsigned int>(algorithm);
    if (built.written[slot]) {
      // The file keeps what it held; the table holds what is tied.
      drop_untied(built.tables[slot].table, digest);
      std::swap(credential_tables[slot], built.tables[slot].table);
    }
  }
}

}  // namespace http_auth
