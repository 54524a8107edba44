// Server side: the part headers of the server, and the two credential
// stores and the password update.
#pragma once

#include <gio/gio.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "core/internal.h"
#include "core/robust_mutex.h"
#include "crypto/internal.h"
#include "identity/internal.h"
#include "server/account_service.h"
#include "server/basic_list.h"
#include "server/change_watch.h"
#include "server/client_request.h"
#include "server/digest_offer.h"
#include "server/lifecycle.h"
#include "server/nonce_cache.h"
#include "server/password_files.h"
#include "server/realm.h"
#include "server/refusal_throttle.h"
#include "server/request_check.h"

namespace http_auth {

// ---- Digest credential table ----------------------------------------------

inline constexpr unsigned int digest_user_capacity = 89;  // 88 characters
inline constexpr unsigned int device_user_max_length = 14;
inline constexpr unsigned int ws_user_max_length = 64;
// The longest well-formed line, its line feed included: 179 characters.
inline constexpr unsigned int digest_longest_line =
    (digest_user_capacity - 1) + 1 + (realm_capacity - 1) + 1 + 2 * md5_digest_size + 1;
// One read takes up to 180 characters: a well-formed line always comes whole.
inline constexpr unsigned int digest_line_capacity = 181;
static_assert(digest_line_capacity == digest_longest_line + 2);

struct digest_user_entry {
  unsigned char ha1[md5_digest_size];
  char user[digest_user_capacity];
  char realm[realm_capacity];
};

struct digest_user_table {
  digest_user_entry *slots;
  unsigned int slot_count;
  bool loaded;
  // The last load stopped at a line it could not read: a rewrite from this
  // table would drop the lines after it.
  bool stopped_early;
};
extern digest_user_table digest_users GUARDED_BY(http_auth_mutex);

// The characters before the next ':' of *cursor into field (at most
// capacity - 1 of them), *cursor moved past the ':'; false when no ':' comes
// within capacity characters or the line ends first. Shared by the readers
// of the Digest file and of the extra algorithms' files.
[[nodiscard]] bool take_field(const char **cursor, char *field, unsigned int capacity) noexcept;
// A realm of the web service, whose user names the password files hold in
// base64.
bool is_ws_realm(const char *realm) noexcept;
// The base64 form under which a web-service user name is held; empty when it
// does not fit the field.
void encode_user_name(const char *user, char out[digest_user_capacity]) noexcept;
// The user name that a password file's first field holds for realm: decoded
// for a web-service realm, as it stands otherwise; false when it does not
// decode or is too long for a device user.
[[nodiscard]] bool take_user_field(const char *field, const char *realm, char user[digest_user_capacity]) noexcept;
// One entry into *entry; false at end of file, on a read error or for a
// malformed line (*malformed tells the two last apart).
[[nodiscard]] bool parse_digest_line(FILE *stream, digest_user_entry *entry, bool *malformed) noexcept;
[[nodiscard]] int load_digest_users() noexcept;
[[nodiscard]] int ensure_digest_users_loaded() noexcept;
[[nodiscard]] int reload_digest_users() noexcept;
int free_digest_users() noexcept;
[[nodiscard]] int find_digest_user(const char *user, const char *realm) noexcept;
[[nodiscard]] int store_digest_user(const digest_user_entry *entry) noexcept;
[[nodiscard]] int store_digest_password(const char *user, const char *password, int realm_type) noexcept;
// With http_auth_mutex held: empties every slot, then stores the entries of
// an open stream from its current position, stopping at the end or at the
// first malformed line; sets stopped_early accordingly. The loader's body,
// for a caller that already holds the file lock on its own descriptor.
// Returns the number of the malformed line (from 1), or 0.
unsigned int read_digest_users(FILE *stream) noexcept;
// Takes the exclusive flock on fd and makes sure that fd is still the file
// that path names (a rename may have replaced it while we waited). locked:
// the lock is held on the current file; replaced: the lock was released, the
// caller closes fd and opens the path again; failed: flock failed (errno).
enum class file_lock_result { locked, replaced, failed };
[[nodiscard]] file_lock_result lock_current_file(int fd, const char *path) noexcept;
int remove_digest_user(const char *user, int realm_type) noexcept;
// The same operations on a table of the caller's, which no other thread
// sees (the password update builds the new table in one while it holds only
// the file lock); no lock taken. The realm is the text, as server_realm
// gives it.
[[nodiscard]] int find_digest_user_in(const digest_user_table &table, const char *user, const char *realm) noexcept;
[[nodiscard]] int store_digest_user_in(digest_user_table &table, const digest_user_entry *entry) noexcept;
[[nodiscard]] int store_digest_password_in(digest_user_table &table, const char *user, const char *password,
                                           const char *realm) noexcept;
void remove_digest_user_in(digest_user_table &table, const char *user, const char *realm) noexcept;
[[nodiscard]] int lookup_digest_ha1(const char *user, const char *realm, unsigned char ha1[md5_digest_size]) noexcept;

// ---- Password files of the extra Digest algorithms --------------------------

// The algorithms that keep a password file of their own.
inline constexpr digest_algorithm extra_algorithms[] = {digest_algorithm::sha_256, digest_algorithm::sha_512_256};
// The longest well-formed line of such a file, line feed included, and one
// more so that a longer line is seen as one.
// The tie of an extra file's line to the Digest file's line of the same
// user: a digest of that line's HA1, so that an extra line written for a
// password the Digest file does not hold (an update that failed or was cut
// off between the files' renames) is told apart and read as absent.
inline constexpr unsigned int extra_tie_size = 8;
inline constexpr unsigned int extra_tie_text_length = 2 * extra_tie_size;
inline constexpr unsigned int extra_line_capacity =
    (digest_user_capacity - 1) + 1 + (realm_capacity - 1) + 1 + 2 * max_hash_size + 1 + extra_tie_text_length + 1 + 2;

// The line of a password file that a reader of either table takes next:
// at most capacity - 1 characters of it (capacity up to the longest line of
// any file), its user field, and where the text after the realm's ':' starts.
struct credential_line {
  char text[extra_line_capacity];
  char user_field[digest_user_capacity];
  const char *rest;
};
// The next line into *line and its realm into realm. False at the end of the
// file or on a read error (*malformed false), or for a line without both
// fields (*malformed true).
[[nodiscard]] bool read_credential_line(FILE *stream, unsigned int capacity, char realm[realm_capacity],
                                        credential_line *line, bool *malformed) noexcept;

struct extra_user_entry {
  unsigned char ha1[max_hash_size];
  // H(user ":" realm), computed when the entry is read: a request with
  // userhash=true names its user by this value.
  unsigned char userhash[max_hash_size];
  char user[digest_user_capacity];  // plain, also for a "_WS_" realm
  char realm[realm_capacity];
  // Written by the library: the tie to the Digest file's HA1 of the same
  // user. A line without one (written by hand) is taken as it is.
  bool tied;
  unsigned char tie[extra_tie_size];
};

// A dense array in file order; empty (no entries) for an algorithm that is
// not offered.
struct extra_user_table {
  extra_user_entry *entries;
  unsigned int count;
  unsigned int capacity;
};
extern extra_user_table extra_users[digest_algorithm_count] GUARDED_BY(http_auth_mutex);

// The file of an extra algorithm and its temporary file; null for MD5.
const char *extra_passwd_file(digest_algorithm algorithm) noexcept;
const char *extra_passwd_temp_file(digest_algorithm algorithm) noexcept;
// Reads the file of every offered extra algorithm into its table (a missing
// file is an empty one) and empties the tables of the others; call with the
// Digest file's lock held. False when some file stopped early or could not
// be read (logged once per episode; its table then holds what was read).
// The extra entries are tied to the Digest table given (the one read under
// the same lock).
bool load_extra_users(const digest_offer &offer, const digest_user_table &digest) noexcept;
void free_extra_users() noexcept;
// After each reading of the Digest file: counts, per offered extra
// algorithm, the Digest users who have no hash of it, and logs the count
// when it is not 0 (once per reading; readings follow changes of the files).
void count_offer_coverage(const digest_offer &offer) noexcept;
// That count at the last reading (0 for MD5; all ones for an algorithm that
// was not offered then, so it counts as missing).
[[nodiscard]] unsigned int digest_users_missing(digest_algorithm algorithm) noexcept;
// The algorithms that a challenge names: those of offer that every Digest
// user has a hash of, in their order; offer itself when that leaves none.
[[nodiscard]] digest_offer challenge_offer(const digest_offer &offer) noexcept;
// The Digest table for MD5, the algorithm's own table otherwise: an index
// (0 or more) or -1; 0 with the HA1 (digest_hash_size bytes) or -1.
[[nodiscard]] int find_algorithm_user(digest_algorithm algorithm, const char *user, const char *realm) noexcept;
[[nodiscard]] int lookup_algorithm_ha1(digest_algorithm algorithm, const char *user, const char *realm,
                                       unsigned char ha1[max_hash_size]) noexcept;
// The plain user name whose userhash, in that realm, is the given hex text;
// false when none is (never for MD5, which keeps no userhash).
[[nodiscard]] bool resolve_userhash(digest_algorithm algorithm, const char *userhash, const char *realm, char *user,
                                    unsigned int user_capacity) noexcept;
// The extra tables an update built and wrote, until they are installed;
// whatever is still held is cleared and freed with it.
struct extra_update {
  extra_user_table tables[digest_algorithm_count]{};
  bool written[digest_algorithm_count]{};
  extra_update() = default;
  extra_update(const extra_update &) = delete;
  extra_update &operator=(const extra_update &) = delete;
  ~extra_update();
};
// With the Digest file's lock held, before the Digest file is replaced, and
// without the library lock: reads each offered extra file again into built,
// applies the change (the user taken out, then for add and modify put in
// with the algorithm's HA1; realm as server_realm gives it) and replaces the
// file the safe way. 0, or HTTP_AUTH_FATAL after logging, errno telling why;
// files replaced before a failure stay replaced.
[[nodiscard]] int update_extra_files(const digest_offer &offer, const char *user, const char *password,
                                     const char *realm, int action, extra_update &built) noexcept;
// Puts the tables built (and written) in place of the process's, under the
// library lock.
void install_extra_tables(extra_update &built, const digest_user_table &digest) noexcept;

// ---- Digest password file update -------------------------------------------

// Writes the table as it is over the password file (under the file lock, by
// rename); 0, or HTTP_AUTH_FATAL after logging, with the server closed. The
// update export reloads the table under that same lock before its change.
[[nodiscard]] int rewrite_digest_file() noexcept;
// The mode of every password file; its group is paths::password_group.
inline constexpr mode_t password_file_mode = 0640;
// Logs a message whose "%m" or error arguments describe error, and leaves
// errno as error for the caller's errno rules.
__attribute__((format(printf, 2, 3))) void log_failure(int error, const char *format, ...) noexcept;
// Syncs the password files' folder; false after logging.
[[nodiscard]] bool sync_password_directory() noexcept;
// Writes the lines of a password file to stream; a failure shows in the
// stream's error mark.
using password_line_writer = void (*)(FILE *stream, const void *lines) noexcept;
// A password file that is a symbolic link is not replaced: a rename would
// put a regular file in the link's place and leave the file it names stale.
// True (logged, errno ELOOP) for such a path.
[[nodiscard]] bool refuse_symbolic_link(const char *path) noexcept;
// Replaces path by a file of the lines that write_lines writes, through
// temp: synced, owned by root and the password group, renamed over path, the
// folder synced. False after logging, with errno holding the failing call's
// error (0 when that call left none); temp may stay behind.
[[nodiscard]] bool replace_password_file(const char *temp, const char *path, password_line_writer write_lines,
                                         const void *lines) noexcept;
// The id of the named group: true with *gid set, or false with errno holding
// the lookup's error (0 when the group does not exist). Alone in its own
// object file, so that tests link their own groups in its place.
[[nodiscard]] bool lookup_group_id(const char *name, gid_t *gid) noexcept;

}  // namespace http_auth
