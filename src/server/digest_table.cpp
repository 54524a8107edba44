// The Digest credential table: MD5 HA1 values by user name and realm,
// filled from the Digest password file, looked up by the Digest check,
// changed by the password update; and the lookups of every algorithm's
// table.
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>

#include <cstdlib>
#include <cstring>

#include "core/owners.h"
#include "http_auth_paths.h"
#include "server/internal.h"

namespace http_auth {

constinit credential_rwlock credential_lock;

void credential_rwlock::lock() noexcept NO_THREAD_SAFETY_ANALYSIS {
  (void)pthread_mutex_lock(&changers_);
  changing_.store(true, std::memory_order_seq_cst);
  // The lookups in progress are a few table reads each.
  for (slot &s : slots_) {
    for (unsigned int spin = 0; s.holds.load(std::memory_order_seq_cst) != 0; ++spin) {
      if (spin >= 256) {
        sched_yield();
      }
    }
  }
}

void credential_rwlock::unlock() noexcept NO_THREAD_SAFETY_ANALYSIS {
  changing_.store(false, std::memory_order_seq_cst);
  (void)pthread_mutex_unlock(&changers_);
}

void credential_rwlock::wait_for_change() noexcept {
  (void)pthread_mutex_lock(&changers_);
  (void)pthread_mutex_unlock(&changers_);
}
constinit credential_table credential_tables[digest_algorithm_count] GUARDED_BY(credential_lock) = {
    empty_credential_table(digest_algorithm::md5),
    empty_credential_table(digest_algorithm::sha_256),
    empty_credential_table(digest_algorithm::sha_512_256),
};

namespace {

credential_table &digest_table() noexcept REQUIRES_SHARED(credential_lock) {
  return credential_tables[static_cast<unsigned int>(digest_algorithm::md5)];
}

bool digest_users_loaded() noexcept EXCLUDES(credential_lock) {
  credential_lookup shared;
  return digest_table().loaded;
}

}  // namespace

unsigned int read_digest_users(FILE *stream) noexcept {
  library_lock lock;
  // Lookups wait for the reading of the file, as they would find a table
  // filled only in part.
  credential_change change;
  credential_table &table = digest_table();
  clear_credentials(table);
  // A line the table has no room for is skipped like one it refuses.
  unsigned int lines = 0;
  credential_read result = read_credentials(stream, table, false, &lines);
  // A rewrite from a table that lacks lines of the file would drop them.
  table.stopped_early = result != credential_read::complete;
  return result == credential_read::stopped ? lines + 1 : 0;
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
      credential_change change;
      digest_table().stopped_early = true;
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
      (void)load_extra_users(offer);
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
  if (digest_users_loaded()) {
    return HTTP_AUTH_OK;
  }
  errno = 0;
  if (load_digest_users() == 0) {
    credential_change change;
    digest_table().loaded = true;
    return HTTP_AUTH_OK;
  }
  kept.fail(errno);
  return HTTP_AUTH_FATAL;
}

int reload_digest_users() noexcept {
  if (!digest_users_loaded()) {
    if (ensure_digest_users_loaded() == HTTP_AUTH_FATAL) {
      return -1;
    }
  }
  return load_digest_users();
}

int free_digest_users() noexcept {
  library_lock lock;
  {
    credential_change change;
    free_credentials(digest_table());
  }
  free_extra_users();
  return 0;
}

int find_digest_user(const char *user, const char *realm) noexcept {
  return find_algorithm_user(digest_algorithm::md5, user, realm);
}

int store_digest_user(const credential_entry *entry) noexcept {
  credential_change change;
  return store_credential(digest_table(), *entry);
}

int store_digest_password(const char *user, const char *password, int realm_type) noexcept {
  const char *realm = server_realm(realm_type);
  if (realm == nullptr) {
    return HTTP_AUTH_NOT_FOUND;
  }
  credential_change change;
  return store_digest_password_in(digest_table(), user, password, realm);
}

int store_digest_password_in(credential_table &table, const char *user, const char *password,
                             const char *realm) noexcept {
  credential_entry entry{};
  digest_ha1(user, realm, password, entry.ha1);
  copy_bounded(entry.user, user, sizeof entry.user);
  copy_bounded(entry.realm, realm, sizeof entry.realm);
  int result = store_credential(table, entry);
  // The HA1 stands for the password: leave no copy of it on the stack.
  explicit_bzero(&entry, sizeof entry);
  return result;
}

int remove_digest_user(const char *user, int realm_type) noexcept {
  const char *realm = server_realm(realm_type);
  if (realm != nullptr) {
    credential_change change;
    remove_credential(digest_table(), user, realm);
  }
  return 0;
}

int lookup_digest_ha1(const char *user, const char *realm, unsigned char ha1[md5_digest_size]) noexcept {
  return lookup_algorithm_ha1(digest_algorithm::md5, user, realm, ha1);
}

int find_algorithm_user(digest_algorithm algorithm, const char *user, const char *realm) noexcept {
  credential_lookup shared;
  return find_credential(credential_tables[static_cast<unsigned int>(algorithm)], user, realm);
}

int lookup_algorithm_ha1(digest_algorithm algorithm, const char *user, const char *realm,
                         unsigned char ha1[max_hash_size]) noexcept {
  credential_lookup shared;
  return lookup_credential(credential_tables[static_cast<unsigned int>(algorithm)], user, realm, ha1);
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
  credential_lookup shared;
  const credential_table &table = credential_tables[static_cast<unsigned int>(algorithm)];
  for (unsigned int i = 0; i < table.count; ++i) {
    const credential_entry &entry = table.entries[i];
    if (entry.user[0] != '\0' && std::memcmp(entry.userhash, wanted, digest_hash_size(algorithm)) == 0 &&
        std::strcmp(entry.realm, realm) == 0) {
      if (std::strlen(entry.user) >= user_capacity) {
        return false;
      }
      copy_bounded(user, entry.user, user_capacity);
      return true;
    }
  }
  return false;
}

}  // namespace http_auth
