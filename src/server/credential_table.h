// The credential tables of every Digest algorithm and their password files:
// the Digest file's MD5 table and the tables of the extra algorithms share
// one type, one line reader and writer, and one owner. Tests read the tables
// through the inspection interface at the end.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "core/internal.h"
#include "core/robust_mutex.h"
#include "crypto/internal.h"
#include "server/digest_offer.h"
#include "server/realm.h"

namespace http_auth {

// ---- Lines of a password file ---------------------------------------------

inline constexpr unsigned int digest_user_capacity = 89;  // 88 characters
inline constexpr unsigned int device_user_max_length = 14;
inline constexpr unsigned int ws_user_max_length = 64;
// The longest well-formed line of the Digest file, its line feed included:
// 179 characters.
inline constexpr unsigned int digest_longest_line =
    (digest_user_capacity - 1) + 1 + (realm_capacity - 1) + 1 + 2 * md5_digest_size + 1;
// One read takes up to 180 characters: a well-formed line always comes whole.
inline constexpr unsigned int digest_line_capacity = 181;
static_assert(digest_line_capacity == digest_longest_line + 2);

// The algorithms that keep a password file of their own.
inline constexpr digest_algorithm extra_algorithms[] = {digest_algorithm::sha_256, digest_algorithm::sha_512_256};
// The tie of an extra file's line to the Digest file's line of the same
// user: a digest of that line's HA1, so that an extra line written for a
// password the Digest file does not hold (an update that failed or was cut
// off between the files' renames) is told apart and read as absent.
inline constexpr unsigned int extra_tie_size = 8;
inline constexpr unsigned int extra_tie_text_length = 2 * extra_tie_size;
// The longest well-formed line of an extra file, line feed included, and one
// more so that a longer line is seen as one.
inline constexpr unsigned int extra_line_capacity =
    (digest_user_capacity - 1) + 1 + (realm_capacity - 1) + 1 + 2 * max_hash_size + 1 + extra_tie_text_length + 1 + 2;

// The characters before the next ':' of *cursor into field (at most
// capacity - 1 of them), *cursor moved past the ':'; false when no ':' comes
// within capacity characters or the line ends first.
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
// The first field of the line that a file holds for user in realm: the
// name in base64 for a web-service realm, as it is otherwise.
void user_field_of(const char *user, const char *realm, char field[digest_user_capacity]) noexcept;

// The line of a password file that a reader takes next: at most capacity - 1
// characters of it (capacity up to the longest line of any file), its user
// field, and where the text after the realm's ':' starts.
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

// ---- The table -------------------------------------------------------------

struct credential_entry {
  unsigned char ha1[max_hash_size];  // the hash size of the table's algorithm
  // H(user ":" realm), computed when the entry is read or made, for the
  // algorithms whose requests may name their user by it (not MD5).
  unsigned char userhash[max_hash_size];
  char user[digest_user_capacity];  // plain, also for a "_WS_" realm
  char realm[realm_capacity];
  // Written by the library in the extra files: the tie to the Digest file's
  // HA1 of the same user. A line without one (written by hand) is taken as
  // it is.
  bool tied;
  unsigned char tie[extra_tie_size];
};

// Where a new entry goes, and so the order in which its file is written.
enum class credential_order : unsigned char {
  // A removed entry leaves a free slot (all zero bytes), which the next
  // entry takes: the Digest file has always been rewritten in that order.
  reuse_free_slots,
  // Dense in file order: a removed entry closes up, a new one goes last.
  append,
};

struct credential_table {
  credential_entry *entries;
  // The slots in use: with reuse_free_slots every slot there is (the free
  // ones too), with append the entries.
  unsigned int count;
  unsigned int capacity;
  digest_algorithm algorithm;
  credential_order order;
  bool loaded;
  // The last reading stopped at a line it could not read: a rewrite from
  // this table would drop the lines after it.
  bool stopped_early;
};

// The empty table of algorithm: the Digest file's order for MD5, the extra
// files' order for the others.
constexpr credential_table empty_credential_table(digest_algorithm algorithm) noexcept {
  return credential_table{
      .entries = nullptr,
      .count = 0,
      .capacity = 0,
      .algorithm = algorithm,
      .order = algorithm == digest_algorithm::md5 ? credential_order::reuse_free_slots : credential_order::append,
      .loaded = false,
      .stopped_early = false,
  };
}

// The lock of the process's tables: a lookup shares it, so that checking an
// answer never waits for the library lock; a change holds it alone, briefly
// (never across a write to a file). Taken after http_auth_mutex where both
// are, never the other way round, and never twice by one thread: a waiting
// change goes before new lookups, so a second shared hold could wait for
// ever.
//
// The lookups of a busy host's threads would meet on one lock word, each
// shared hold writing it twice: each thread counts its holds in a slot of
// its own cache line instead (threads past the count share slots), and a
// change raises a flag that every lookup reads, then waits for the slots
// to empty. A lookup that meets the flag waits for the change on the
// changers' mutex, which the change holds throughout.
class CAPABILITY("mutex") credential_rwlock {
 public:
  constexpr credential_rwlock() noexcept = default;
  credential_rwlock(const credential_rwlock &) = delete;
  credential_rwlock &operator=(const credential_rwlock &) = delete;

  void lock() noexcept ACQUIRE();
  void unlock() noexcept RELEASE();
  void lock_shared() noexcept ACQUIRE_SHARED() {
    std::atomic<uint32_t> &holds = slot_of_this_thread();
    for (;;) {
      holds.fetch_add(1, std::memory_order_seq_cst);
      if (!changing_.load(std::memory_order_seq_cst)) {
        return;
      }
      holds.fetch_sub(1, std::memory_order_seq_cst);
      wait_for_change();
    }
  }
  void unlock_shared() noexcept RELEASE_SHARED() { slot_of_this_thread().fetch_sub(1, std::memory_order_release); }

 private:
  static constexpr unsigned int slot_bits = 4;
  static constexpr unsigned int slot_count = 1u << slot_bits;
  struct alignas(64) slot {
    std::atomic<uint32_t> holds{0};
  };
  // By the thread's own control block, which needs no thread-local lookup
  // in a library loaded at run time.
  std::atomic<uint32_t> &slot_of_this_thread() noexcept {
    const auto self = static_cast<uint64_t>(pthread_self());
    return slots_[(self * 0x9e3779b97f4a7c15ULL) >> (64 - slot_bits)].holds;
  }
  void wait_for_change() noexcept;

  slot slots_[slot_count];
  // Changes first: a steady stream of lookups must not keep a reload out.
  alignas(64) std::atomic<bool> changing_{false};
  pthread_mutex_t changers_ = PTHREAD_MUTEX_INITIALIZER;
};
extern credential_rwlock credential_lock;

// Scoped holds of credential_lock: alone, and shared.
class SCOPED_CAPABILITY credential_change {
 public:
  credential_change() noexcept ACQUIRE(credential_lock) { credential_lock.lock(); }
  ~credential_change() RELEASE() { credential_lock.unlock(); }
  credential_change(const credential_change &) = delete;
  credential_change &operator=(const credential_change &) = delete;
};
class SCOPED_CAPABILITY credential_lookup {
 public:
  credential_lookup() noexcept ACQUIRE_SHARED(credential_lock) { credential_lock.lock_shared(); }
  ~credential_lookup() RELEASE() { credential_lock.unlock_shared(); }
  credential_lookup(const credential_lookup &) = delete;
  credential_lookup &operator=(const credential_lookup &) = delete;
};

// The process's tables by algorithm; the MD5 one is the Digest file's.
extern credential_table credential_tables[digest_algorithm_count] GUARDED_BY(credential_lock);

// The operations on a table; none takes a lock (the callers that use the
// process's tables hold credential_lock, the password update works on
// tables no other thread sees). The realm is the text, as server_realm
// gives it.
//
// The index of the entry for user in realm, or -1. A free slot (an empty
// name) never matches, as it would hand out a zero HA1 to a request with an
// empty user name and realm.
[[nodiscard]] int find_credential(const credential_table &table, const char *user, const char *realm) noexcept;
// A copy of entry into the table: HTTP_AUTH_OK; HTTP_AUTH_BAD_USER_NAME for
// an empty name or realm or a web-service name too long for its field;
// HTTP_AUTH_DUPLICATE when the pair is there (the first entry stays);
// HTTP_AUTH_OTHER_ERROR, errno ENOMEM, when the table cannot grow. errno is
// kept otherwise.
[[nodiscard]] int store_credential(credential_table &table, const credential_entry &entry) noexcept;
void remove_credential(credential_table &table, const char *user, const char *realm) noexcept;
// 0 with the HA1 (the algorithm's hash size) copied out, or -1.
[[nodiscard]] int lookup_credential(const credential_table &table, const char *user, const char *realm,
                                    unsigned char *ha1) noexcept;
// to (whose entries are freed) made a copy of from, slot for slot; false,
// errno ENOMEM and to as it was, when the memory cannot be had.
[[nodiscard]] bool copy_credentials(const credential_table &from, credential_table &to) noexcept;
// Every slot made free; the memory stays.
void clear_credentials(credential_table &table) noexcept;
// The entries wiped (HA1s stand for the passwords) and freed; the table is
// the empty one of its algorithm.
void free_credentials(credential_table &table) noexcept;

// A table of the caller's, wiped and freed on every path unless something
// was swapped into it in its place.
struct credential_owner {
  credential_table table;
  explicit credential_owner(digest_algorithm algorithm = digest_algorithm::md5) noexcept
      : table(empty_credential_table(algorithm)) {}
  credential_owner(const credential_owner &) = delete;
  credential_owner &operator=(const credential_owner &) = delete;
  ~credential_owner() { free_credentials(table); }
};

// One line of the table's algorithm into *entry (its userhash computed);
// false at the end, on a read error, or for a line that is not well formed
// (*malformed tells the two last apart; a userhash that cannot be computed
// counts as malformed too: the table would not hold the file). A line with
// an empty name or realm is read; the table refuses it.
[[nodiscard]] bool parse_credential_line(FILE *stream, digest_algorithm algorithm, credential_entry *entry,
                                         bool *malformed) noexcept;
enum class credential_read { complete, stopped, failed };
// The lines of an open stream from its current position into table, after
// what it holds: a line the table refuses (empty name or realm, a second
// line for the same pair) is skipped, as is one it has no room for unless
// stop_when_full. complete at the end of the file; stopped at a line that
// cannot be read (*lines_read: the lines before it); failed on a read error
// or, with stop_when_full, when the table cannot grow (errno telling why).
[[nodiscard]] credential_read read_credentials(FILE *stream, credential_table &table, bool stop_when_full,
                                               unsigned int *lines_read) noexcept;
// Writes the used entries of a credential_table (lines) to stream, in slot
// order; a password_line_writer.
void write_credential_lines(FILE *stream, const void *lines) noexcept;

// ---- The Digest credential table -------------------------------------------

[[nodiscard]] int load_digest_users() noexcept;
[[nodiscard]] int ensure_digest_users_loaded() noexcept;
[[nodiscard]] int reload_digest_users() noexcept;
int free_digest_users() noexcept;
// The Digest table's operations, each under credential_lock.
[[nodiscard]] int find_digest_user(const char *user, const char *realm) noexcept EXCLUDES(credential_lock);
[[nodiscard]] int store_digest_user(const credential_entry *entry) noexcept EXCLUDES(credential_lock);
[[nodiscard]] int store_digest_password(const char *user, const char *password, int realm_type) noexcept
    EXCLUDES(credential_lock);
int remove_digest_user(const char *user, int realm_type) noexcept EXCLUDES(credential_lock);
[[nodiscard]] int lookup_digest_ha1(const char *user, const char *realm, unsigned char ha1[md5_digest_size]) noexcept
    EXCLUDES(credential_lock);
// An entry for user in realm with the MD5 HA1 of password into table.
[[nodiscard]] int store_digest_password_in(credential_table &table, const char *user, const char *password,
                                           const char *realm) noexcept;
// Takes both locks, then empties every slot of the Digest table and
// stores the entries of an open stream from its current position, stopping
// at the end or at the first malformed line; sets stopped_early
// accordingly. The loader's body, for a caller that already holds the file
// lock on its own descriptor. Returns the number of the malformed line
// (from 1), or 0.
unsigned int read_digest_users(FILE *stream) noexcept EXCLUDES(credential_lock);
// Takes the exclusive flock on fd and makes sure that fd is still the file
// that path names (a rename may have replaced it while we waited). locked:
// the lock is held on the current file; replaced: the lock was released, the
// caller closes fd and opens the path again; failed: flock failed (errno).
enum class file_lock_result { locked, replaced, failed };
[[nodiscard]] file_lock_result lock_current_file(int fd, const char *path) noexcept;

// ---- Password files of the extra Digest algorithms --------------------------

// The file of an extra algorithm and its temporary file; null for MD5.
const char *extra_passwd_file(digest_algorithm algorithm) noexcept;
const char *extra_passwd_temp_file(digest_algorithm algorithm) noexcept;
// Reads the file of every offered extra algorithm into its table (a missing
// file is an empty one) and empties the tables of the others; call with the
// Digest file's lock held. False when some file stopped early or could not
// be read (logged once per episode; its table then holds what was read).
// The extra entries are tied to the process's Digest table (read under the
// same file lock).
bool load_extra_users(const digest_offer &offer) noexcept EXCLUDES(credential_lock);
void free_extra_users() noexcept EXCLUDES(credential_lock);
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
// The algorithm's table, under credential_lock shared: an index (0 or
// more) or -1; 0 with the HA1 (digest_hash_size bytes) or -1.
[[nodiscard]] int find_algorithm_user(digest_algorithm algorithm, const char *user, const char *realm) noexcept
    EXCLUDES(credential_lock);
[[nodiscard]] int lookup_algorithm_ha1(digest_algorithm algorithm, const char *user, const char *realm,
                                       unsigned char ha1[max_hash_size]) noexcept EXCLUDES(credential_lock);
// The plain user name whose userhash, in that realm, is the given hex text;
// false when none is (never for MD5, which keeps no userhash).
[[nodiscard]] bool resolve_userhash(digest_algorithm algorithm, const char *userhash, const char *realm, char *user,
                                    unsigned int user_capacity) noexcept EXCLUDES(credential_lock);
// The extra tables an update built and wrote, until they are installed;
// whatever is still held is cleared and freed with it.
struct extra_update {
  credential_owner tables[digest_algorithm_count];
  bool written[digest_algorithm_count]{};
  extra_update() noexcept;
};
// With the Digest file's lock held, before the Digest file is replaced, and
// without the library lock: reads each offered extra file again into built,
// applies the change (the user taken out, then for add and modify put in
// with the algorithm's HA1; realm as server_realm gives it) and replaces the
// file the safe way. 0, or HTTP_AUTH_FATAL after logging, errno telling why;
// files replaced before a failure stay replaced.
[[nodiscard]] int update_extra_files(const digest_offer &offer, const char *user, const char *password,
                                     const char *realm, int action, extra_update &built) noexcept;
// Puts the tables built (and written) in place of the process's, tied to
// the process's Digest table (the one the same update installed).
void install_extra_tables(extra_update &built) noexcept REQUIRES(credential_lock);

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

// What tests and benchmarks read of the credential tables, so that they
// depend on the tables' behaviour rather than on their layout. Each call
// takes credential_lock, shared.
namespace credential_inspection {
struct entry_facts {
  bool used;   // false: a free slot
  bool clear;  // every byte of the slot is zero
  // The user's first field as the table's file holds it: base64 for a
  // web-service realm.
  char user_field[digest_user_capacity];
  char realm[realm_capacity];
  unsigned char ha1[max_hash_size];
  bool tied;
  unsigned char tie[extra_tie_size];
  bool operator==(const entry_facts &) const = default;
};
// The slots of the algorithm's table: with the Digest file's order, the free
// ones too.
unsigned int slots(digest_algorithm algorithm) noexcept;
// The k-th slot; false past the slots.
[[nodiscard]] bool entry(digest_algorithm algorithm, unsigned int k, entry_facts *facts) noexcept;
// The block that holds the slots, to tell whether it was replaced; null when
// the table holds none.
const void *storage(digest_algorithm algorithm) noexcept;
// Whether the Digest table was loaded, and whether its last reading
// stopped at a line it could not read.
bool digest_loaded() noexcept;
bool digest_stopped_early() noexcept;
}  // namespace credential_inspection

}  // namespace http_auth
