// Adding, changing and removing Digest users. The password file is never
// edited in place: the whole table is written to a file beside it, which is
// then renamed over it, all under the exclusive file lock that the table's
// loader takes too. Readers therefore see the complete old file or the
// complete new one, and writers in different processes take turns.
//
// The new table is built, written and synced holding only the file lock:
// the library lock and the tables' lock are taken just to swap it in, so a
// slow write (a sync on flash takes hundreds of milliseconds) stops no
// request. The library lock is never waited for while the file lock is held:
// the table's loader takes the two the other way round.
#include <fcntl.h>
#include <sys/file.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/owners.h"
#include "crypto/internal.h"
#include "http_auth_paths.h"
#include "server/internal.h"

namespace http_auth {

namespace {

constexpr size_t password_max_length = 64;

bool is_device_user_char(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

bool user_name_allowed(const char *user, int realm_type) noexcept {
  if (realm_type == REALM_TYPE_WS) {
    // Any characters: the table and the file hold the name in base64.
    size_t length = strnlen(user, ws_user_max_length + 1);
    return length >= 1 && length <= ws_user_max_length;
  }
  // The device realm's file lines hold the name as it is, so it must not
  // contain the field separator; the device's own tools allow only these.
  size_t length = strnlen(user, device_user_max_length + 1);
  if (length < 1 || length > device_user_max_length) {
    return false;
  }
  for (size_t i = 0; i < length; ++i) {
    if (!is_device_user_char(user[i])) {
      return false;
    }
  }
  return true;
}

bool password_allowed(const char *password) noexcept {
  size_t length = strnlen(password, password_max_length + 1);
  return length >= 1 && length <= password_max_length;
}

// Releases the lock and closes the descriptor. False, after logging, when
// the release failed; the close then drops the lock all the same.
bool unlock_password_file(unique_fd &held) noexcept {
  bool released = retry_flock(held.get(), LOCK_UN) == 0;
  if (!released) {
    log_failure(errno, "Failed to unlock %s. %m", paths::digest_passwd_file);
  }
  held.reset();
  return released;
}

// Opens the password file (creating it when missing) and takes the exclusive
// lock on the file that the path names when the lock is granted: a rewriter
// in another process may rename its new file over the path while we wait,
// and a lock on the replaced file would let two writers fill the one
// temporary file at once. On failure, held keeps the descriptor, to be
// released like after any later failure.
bool lock_password_file(unique_fd &held) noexcept {
  for (;;) {
    // Not through a link: a link is refused, and here it could make the
    // file it names.
    unique_fd fd(
        retry_open(paths::digest_passwd_file, O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, password_file_mode));
    if (!fd) {
      log_failure(errno, "Failed to open %s. %m", paths::digest_passwd_file);
      return false;
    }
    file_lock_result locked = lock_current_file(fd.get(), paths::digest_passwd_file);
    if (locked == file_lock_result::locked) {
      held = std::move(fd);
      return true;
    }
    if (locked == file_lock_result::failed) {
      log_failure(errno, "Failed to lock %s. %m", paths::digest_passwd_file);
      held = std::move(fd);
      return false;
    }
    // Replaced meanwhile: the next round opens the file that the path names
    // now.
  }
}

// Reads the locked file into table (empty at the call), so that users
// written by other processes since this one last loaded it are kept in the
// new file. The table loader cannot be used here: it opens the file anew, and
// a flock on a second open file conflicts with ours even within one process.
//   0: the table holds the file's entries.
//   HTTP_AUTH_OTHER_ERROR: the file holds a line that cannot be read, or the
//     table cannot grow; a rewrite would drop lines.
//   HTTP_AUTH_FATAL: the file cannot be read (logged); errno holds the error.
int read_locked_file(int locked_fd, credential_table &table) noexcept {
  // A second descriptor of the same open file shares its lock: reading
  // through it neither waits for the lock nor drops it when closed.
  unique_fd copy(fcntl(locked_fd, F_DUPFD_CLOEXEC, 0));
  if (!copy) {
    log_failure(errno, "Failed to open %s as stream. %m", paths::digest_passwd_file);
    return HTTP_AUTH_FATAL;
  }
  unique_file stream(fdopen(copy.get(), "r"));
  if (!stream) {
    log_failure(errno, "Failed to open %s as stream. %m", paths::digest_passwd_file);
    return HTTP_AUTH_FATAL;
  }
  copy.release();

  // Empty names and duplicates are skipped as the loader skips them: they
  // never take part in a lookup.
  unsigned int lines = 0;
  credential_read result = read_credentials(stream.get(), table, true, &lines);
  int read_error = errno;
  bool read_failed = result == credential_read::failed && std::ferror(stream.get()) != 0;
  (void)stream.close();

  switch (result) {
    case credential_read::complete:
      return HTTP_AUTH_OK;
    case credential_read::stopped:
      syslog(LOG_ERR, "Not changing %s: it holds a line that cannot be read, and the lines after it would be lost",
             paths::digest_passwd_file);
      return HTTP_AUTH_OTHER_ERROR;
    case credential_read::failed:
      break;
  }
  if (read_failed) {
    log_failure(read_error, "Failed to read %s. %m", paths::digest_passwd_file);
    return HTTP_AUTH_FATAL;
  }
  return HTTP_AUTH_OTHER_ERROR;
}

// Updates of this process number their tables in the order in which they
// held the file lock, so that one that swaps in late does not put back an
// older table over a newer one. Taken with the file lock held; the number
// installed is read and written under the library lock.
constinit std::atomic<uint64_t> last_update_number{0};
constinit uint64_t installed_update_number GUARDED_BY(http_auth_mutex) = 0;

// Puts the built table in place of the process's table (under the library
// lock and the tables' lock, after the file lock is released), unless a
// later update did.
void swap_in(credential_owner &built, extra_update &extra, uint64_t number) noexcept {
  library_lock lock;
  if (number <= installed_update_number) {
    return;
  }
  installed_update_number = number;
  credential_change change;
  credential_table &digest = credential_tables[static_cast<unsigned int>(digest_algorithm::md5)];
  std::swap(digest, built.table);
  digest.loaded = true;
  digest.stopped_early = false;
  install_extra_tables(extra);
}

// Writes every used slot of table over the password file; the caller holds
// the file lock. False after logging, with errno holding the failing call's
// error (0 when that call left none).
bool write_replacement(const credential_table &table) noexcept {
  return replace_password_file(paths::digest_passwd_temp_file, paths::digest_passwd_file, write_credential_lines,
                               &table);
}

// Every fatal failure closes the server: its table may no longer agree with
// the file, and the host starts it again. The failure of the open or the
// lock leaves errno as it was at the call.
int fail_to_lock(unique_fd &held) noexcept {
  if (held) {
    (void)unlock_password_file(held);
  }
  return close_server_fatal();
}

// Writes table under the lock that held carries, then releases it.
int replace_locked_file(unique_fd &held, const credential_table &table, errno_scope &kept) noexcept {
  if (!write_replacement(table)) {
    // The temporary file stays: it is truncated by the next rewrite.
    kept.fail(errno);
    (void)unlock_password_file(held);
    return close_server_fatal();
  }
  if (!unlock_password_file(held)) {
    // The file has been replaced all the same.
    return close_server_fatal();
  }
  return HTTP_AUTH_OK;
}

// Locks the file, reads it into a new table, applies the change there and
// writes the file, then swaps the new table in (realm: the text of the realm
// type, found before). The library lock is not held meanwhile, whatever
// algorithms are offered.
int update_under_file_lock(const char *user, const char *password, const char *realm, const digest_offer &offer,
                           int action) noexcept {
  errno_scope kept;
  // Refused before anything is written, as a file with a line that cannot
  // be read is: the server goes on with the files as they are.
  if (refuse_symbolic_link(paths::digest_passwd_file)) {
    kept.fail(ELOOP);
    return HTTP_AUTH_OTHER_ERROR;
  }
  errno = 0;
  unique_fd held;
  if (!lock_password_file(held)) {
    return fail_to_lock(held);
  }
  bool linked = false;
  for (digest_algorithm algorithm : extra_algorithms) {
    linked = linked || (offer.offers(algorithm) && refuse_symbolic_link(extra_passwd_file(algorithm)));
  }
  if (linked) {
    kept.fail(ELOOP);
    (void)unlock_password_file(held);
    return HTTP_AUTH_OTHER_ERROR;
  }
  uint64_t number = last_update_number.fetch_add(1, std::memory_order_relaxed) + 1;
  credential_owner built;
  int reloaded = read_locked_file(held.get(), built.table);
  if (reloaded != HTTP_AUTH_OK) {
    // A table that cannot take the file's lines changes nothing: the caller's
    // errno stays. A file that cannot be read is a fatal failure.
    if (reloaded == HTTP_AUTH_FATAL) {
      kept.fail(errno);
    }
    (void)unlock_password_file(held);
    return reloaded == HTTP_AUTH_FATAL ? close_server_fatal() : reloaded;
  }

  int stored = HTTP_AUTH_OK;
  switch (action) {
    case PASSWD_ADD:
      stored = store_digest_password_in(built.table, user, password, realm);
      break;
    case PASSWD_MODIFY:
      remove_credential(built.table, user, realm);
      stored = store_digest_password_in(built.table, user, password, realm);
      break;
    default:
      remove_credential(built.table, user, realm);
      break;
  }
  if (stored != HTTP_AUTH_OK) {
    kept.fail(errno);
    (void)unlock_password_file(held);
    return stored;
  }
  // The extra algorithms' files first and the Digest file last: a user who
  // is missing from an extra file still signs in with MD5.
  extra_update extra;
  if (!offer.md5_only() && update_extra_files(offer, user, password, realm, action, extra) != HTTP_AUTH_OK) {
    kept.fail(errno);
    (void)unlock_password_file(held);
    return close_server_fatal();
  }
  int replaced = replace_locked_file(held, built.table, kept);
  if (replaced == HTTP_AUTH_OK) {
    swap_in(built, extra, number);
  }
  return replaced;
}

}  // namespace

int rewrite_digest_file() noexcept {
  errno_scope kept;
  library_lock lock;
  errno = 0;
  unique_fd held;
  if (!lock_password_file(held)) {
    return fail_to_lock(held);
  }
  // A copy is written: a failure closes the server, which empties the
  // tables, and that must not wait for a hold of our own.
  credential_owner copy;
  bool copied;
  {
    credential_lookup shared;
    copied = copy_credentials(credential_tables[static_cast<unsigned int>(digest_algorithm::md5)], copy.table);
  }
  if (!copied) {
    kept.fail(errno);
    log_failure(errno, "Failed to write %s. %m", paths::digest_passwd_temp_file);
    (void)unlock_password_file(held);
    return close_server_fatal();
  }
  return replace_locked_file(held, copy.table, kept);
}

}  // namespace http_auth

HTTP_AUTH_EXPORT int http_auth_server_update_passwd_digest(const char *user, const char *password, int realm_type,
                                                           int action) noexcept {
  using namespace http_auth;
  // A management process may call this without ever starting the server.
  if (ensure_digest_users_loaded() == HTTP_AUTH_FATAL) {
    errno_scope kept;  // the load's error outlives the close
    return close_server_fatal();
  }
  if (action != PASSWD_ADD && action != PASSWD_MODIFY && action != PASSWD_REMOVE) {
    return HTTP_AUTH_BAD_ACTION;
  }
  if (user == nullptr || (action != PASSWD_REMOVE && password == nullptr)) {
    return HTTP_AUTH_BAD_INPUT;
  }

  // A line written under an unknown realm could never be used, and a
  // change of a user could not find the line it changes. Asked before the
  // file lock is taken: the query may wait for the service, and it takes
  // the library lock, which is never waited for with the file lock held.
  const char *realm = server_realm(realm_type);
  if (realm == nullptr) {
    return HTTP_AUTH_NOT_FOUND;
  }

  if (action == PASSWD_ADD) {
    if (!user_name_allowed(user, realm_type)) {
      return HTTP_AUTH_BAD_USER_NAME;
    }
    if (!password_allowed(password)) {
      return HTTP_AUTH_BAD_PASSWORD;
    }
  } else if (action == PASSWD_MODIFY) {
    if (!password_allowed(password)) {
      return HTTP_AUTH_BAD_PASSWORD;
    }
    if (!user_name_allowed(user, realm_type)) {
      return HTTP_AUTH_BAD_USER_NAME;
    }
  }
  if (!server_state.initialized.get()) {
    // A management process: the offer is the configuration file's.
    errno_scope kept;
    read_digest_offer_setting();
  }
  return update_under_file_lock(user, password, realm, current_digest_offer(), action);
}
