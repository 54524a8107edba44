// Server side: lifecycle and configuration, realms, nonces, the two
// credential stores, request checks, challenges and the password update.
#pragma once

#include <gio/gio.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "core/internal.h"
#include "core/robust_mutex.h"
#include "crypto/internal.h"
#include "identity/internal.h"

namespace http_auth {

// ---- Lifecycle and configuration ----------------------------------------

// A flag byte that request and challenge entries test, and the reload
// requests set, without the lock. Relaxed: a flag written by one thread only
// needs to be seen eventually by another.
class relaxed_flag {
 public:
  constexpr explicit relaxed_flag(unsigned char initial = 0) noexcept : value_(initial) {}
  bool get() const noexcept { return value_.load(std::memory_order_relaxed) != 0; }
  void set(bool on) noexcept { value_.store(on ? 1 : 0, std::memory_order_relaxed); }

 private:
  std::atomic<unsigned char> value_;
};

struct server_state_flags {
  relaxed_flag basic_enabled;
  relaxed_flag digest_enabled;
  relaxed_flag initialized;
  relaxed_flag qop_from_config;
  relaxed_flag reload_password_file;
  relaxed_flag reload_policy;
};
extern server_state_flags server_state;
// 1 at load, not among the zeroed flags, and not reset by close.
extern relaxed_flag qop_enabled;

inline constexpr unsigned int qop_value_capacity = 4;
inline constexpr unsigned int policy_value_capacity = 13;
inline constexpr char oidc_enabled_line[] = "Define OIDC_AUTH_ENABLED yes";

[[nodiscard]] bool read_config_value(const char *key, char *dst, unsigned int capacity) noexcept;
void read_qop_setting() noexcept;
[[nodiscard]] int read_policy_setting() noexcept;
[[nodiscard]] int apply_policy_reload() noexcept;
[[nodiscard]] bool parameters_file_has_line(const char *line) noexcept;
// "NONCE_CACHE_SIZE" into nonce_cache_limit_setting: the default when the
// key is absent, and when its value is out of bounds (with a warning).
void read_nonce_cache_setting() noexcept REQUIRES(http_auth_mutex);
void close_server_at_exit() noexcept;
// Starts a server that ran in this process and has been closed since (by
// the host, or by the library after a fatal error) again, with the flags of
// its start: HTTP_AUTH_OK, or HTTP_AUTH_FATAL from the start (its reason
// logged); HTTP_AUTH_NOT_INITIALIZED for a server that never ran.
[[nodiscard]] int restart_closed_server() noexcept;
// A failure the server cannot go on after: closes the server, then logs
// message (an exact text; none when null, for a failure whose reason its
// own code has logged) and gives HTTP_AUTH_FATAL.
[[nodiscard]] int close_server_fatal(const char *message = nullptr) noexcept;

// ---- The change watch of the files the library reads -----------------------

enum class watched_file : unsigned int {
  basic_passwd,
  digest_passwd,
  sha256_passwd,
  sha512_256_passwd,
  config,
  parameters,
};
inline constexpr unsigned int watched_file_count = 6;

// One look at every file the library reads, made once per request: one
// non-blocking read of the change queue, and a comparison of the status of
// each file the queue cannot vouch for. Every change made before the call
// began is counted by it. With request_reloads_of_changed, a change of a
// password file since the last such look requests their reload, one of the
// configuration file the policy's (http_auth_server_read_password_file,
// http_auth_server_read_policy), before the call returns.
void look_for_file_changes(bool request_reloads_of_changed) noexcept;
// At server start, before the files are read: what changed until now needs
// no reload.
void watch_files_from_now() noexcept;
// The changes of the file that the looks so far have counted.
[[nodiscard]] uint32_t file_change_count(watched_file file) noexcept;
// parameters_file_has_line after a look: read again only when a look has
// counted a change of the file since the last read, and on every call where
// the queue cannot vouch for the file.
[[nodiscard]] bool parameters_file_has_line_since_look(const char *line) noexcept;
// A look without reload requests, then the above.
[[nodiscard]] bool watched_parameters_file_has_line(const char *line) noexcept;

// ---- Digest algorithms offered --------------------------------------------

// The challenge's Digest lines, at most three.
inline constexpr unsigned int max_offer_lines = 3;

// The Digest lines that challenges offer, each an algorithm in its plain or
// -sess form, in the server's order of preference, and whether challenges
// name UTF-8 as the charset. MD5 alone and no charset, unless the
// configuration file says otherwise ("DIGEST_ALGORITHMS", "AUTH_CHARSET").
// A request may answer either form of an offered algorithm: the form only
// decides how the key is made from the same stored hash.
struct digest_offer {
  digest_algorithm_choice lines[max_offer_lines];
  unsigned int count;
  bool utf8_charset;

  // In either form.
  [[nodiscard]] bool offers(digest_algorithm algorithm) const noexcept;
  [[nodiscard]] bool offers(const digest_algorithm_choice &line) const noexcept;
  // The offer of a server that was never configured otherwise: every text
  // it writes stays as it always was.
  [[nodiscard]] bool md5_only() const noexcept {
    return count == 1 && lines[0].algorithm == digest_algorithm::md5 && !lines[0].session;
  }
};

// One relaxed load: the request check reads it without the lock.
[[nodiscard]] digest_offer current_digest_offer() noexcept;
void set_digest_offer(const digest_offer &offer) noexcept;
// Names separated by commas or blanks, letter case ignored, duplicates
// dropped. Skipped, and logged once per episode: an unknown name; a -sess
// form without qop (its answer needs a cnonce, which only qop carries); a
// name whose line would let the longest challenge outgrow
// HTTP_AUTH_WWW_AUTH_MAX_CAPACITY (so at most three lines, and of three
// lines with a -sess form among them at most one for a SHA algorithm). A
// list with no name kept gives MD5 alone. False when some name was skipped.
// Leaves utf8_charset alone.
bool parse_digest_offer_list(const char *list, bool qop, digest_offer *offer) noexcept;
// Whether the two offers differ in an algorithm that has a password file of
// its own (any but MD5).
[[nodiscard]] bool extra_algorithms_changed(const digest_offer &before, const digest_offer &after) noexcept;
// The length of the longest challenge text these lines can give: the
// longest realm, qop, charset and the Basic line after them.
[[nodiscard]] unsigned int longest_challenge_length(const digest_offer &offer) noexcept;
// Reads both keys (on init and on a policy reload) and sets the offer.
void read_digest_offer_setting() noexcept;

// ---- Device identity and realm -------------------------------------------

inline constexpr unsigned int realm_capacity = 57;  // 56 characters

// The web-service realm for REALM_TYPE_WS, the device realm otherwise; null
// while the device identity is unknown (the service did not answer both
// properties yet). May query the service, without the lock, when a query
// is due: call it before taking http_auth_mutex. With may_query false it
// never asks the service and is null until some query has succeeded.
const char *server_realm(int realm_type, bool may_query = true) noexcept;

// ---- Nonce issuing and nonce cache ----------------------------------------

inline constexpr unsigned int nonce_text_length = 47;
inline constexpr unsigned int nonce_capacity = nonce_text_length + 1;
inline constexpr unsigned int nonce_user_capacity = 65;  // 64 characters
// The nonce counts remembered below the highest one, as bits.
inline constexpr unsigned int nonce_count_window = 128;
inline constexpr unsigned int nonce_key_size = 32;
// How many answered nonces are remembered at most, unless the configuration
// file's "NONCE_CACHE_SIZE" says otherwise (within the bounds below).
inline constexpr uint32_t nonce_cache_default_limit = 16384;
inline constexpr uint32_t nonce_cache_min_limit = 16;
inline constexpr uint32_t nonce_cache_max_limit = 1u << 20;
inline constexpr unsigned int nonce_limit_value_capacity = 8;

// The most groups a store has, and the fewest entries a group of the shared
// store holds: the limit is a total, and a group's share of the nonces in
// use varies by chance around its mean, which matters little above a few
// hundred.
inline constexpr uint32_t nonce_max_groups = 64;
inline constexpr uint32_t nonce_group_min_entries = 256;

// The limit for the next nonce_cache_init; set from the configuration file
// at server start.
extern uint32_t nonce_cache_limit_setting GUARDED_BY(http_auth_mutex);

[[nodiscard]] int nonce_cache_init() noexcept;
void nonce_cache_free() noexcept;
// Makes the shared store of limit entries that nonce_cache_init uses from
// then on, in this process and in every process forked from it; a store
// already shared is kept as it is. HTTP_AUTH_OTHER_ERROR (logged) when no
// mapping or key can be had.
[[nodiscard]] int nonce_cache_share(uint32_t limit) noexcept;
// Unmaps the shared store; the next nonce_cache_init makes a store of this
// process again. For tests: other processes may still use the mapping.
void nonce_cache_unshare() noexcept;
bool nonce_cache_is_shared() noexcept;
// This process has a running store (a key and its MAC).
bool nonce_cache_ready() noexcept;
// Test seam: called with the store's locks held, in the middle of changing
// an entry's counts (the window moved, the highest count not yet written).
using nonce_hook = void (*)() noexcept;
extern nonce_hook nonce_change_hook;
unsigned int nonce_lifetime() noexcept;
// The nonces remembered, in every group; read without the lock.
uint32_t nonce_cache_population() noexcept;
// The group that keeps the nonce of this text, or UINT32_MAX for a text not
// of the issued shape. For tests.
uint32_t nonce_group_of(const char *nonce) noexcept;
void issue_nonce(char dst[nonce_capacity]) noexcept;
// The issue time that a nonce's first 8 characters spell, read as strtol
// reads base 16; false when that number does not end right after them.
[[nodiscard]] bool nonce_issue_time(const char *nonce, long *issued) noexcept;
// session_key (key_size bytes; null for none): the session key of a -sess
// answer, which an accepted check remembers when the nonce has none yet.
[[nodiscard]] int check_nonce(const char *user, const char *nonce, uint32_t nc,
                              const unsigned char *session_key = nullptr, unsigned int key_size = 0) noexcept;
// The session key (key_size bytes) that the first accepted -sess answer to
// this nonce used; false when the nonce is not remembered or has none.
[[nodiscard]] bool nonce_session_key(const char *nonce, unsigned char *session_key, unsigned int key_size) noexcept;
// Whether nonce is one of the store's and bound to user (not empty): a
// nonce is bound by the first answer accepted on it. Spends nothing.
[[nodiscard]] bool nonce_bound_to(const char *user, const char *nonce) noexcept;
// Drops expired entries and gives back memory a burst left unused; cheap
// (no lock) when there is nothing to do. Every request runs it.
void nonce_cache_tidy() noexcept;
// The limit that a "NONCE_CACHE_SIZE" value asks for, or 0 when it is not a
// decimal number within the bounds.
uint32_t parse_nonce_cache_limit(const char *value) noexcept;

// What tests and benchmarks read of the nonce store in use, in place of its
// layout. Each call takes http_auth_mutex (and a group's lock where it reads
// a group), so a reader sees no change half made.
namespace nonce_inspection {
struct group_facts {
  uint32_t limit;
  uint32_t count;
  uint32_t head;        // ring position of the oldest entry
  uint32_t touched;     // entries written since memory was last given back
  uint32_t index_size;  // slots of its index
  bool any_dropped;
  const void *memory;  // the group's entries and index: memory_size bytes
  size_t memory_size;
};
struct entry_facts {
  uint32_t issue_time;
  uint32_t microseconds;
  uint32_t highest_nc;
  char user[nonce_user_capacity];
};
uint32_t group_count() noexcept;
// The groups' limits together.
uint32_t limit() noexcept;
// false for a group the store does not have.
[[nodiscard]] bool group(uint32_t number, group_facts *facts) noexcept;
// The k-th oldest entry of a group; false past its population.
[[nodiscard]] bool entry(uint32_t number, uint32_t k, entry_facts *facts) noexcept;
void key(unsigned char out[nonce_key_size]) noexcept;
// The bytes one remembered nonce takes in a ring.
size_t entry_size() noexcept;
// Sets the population that group 0 publishes (for the lifetime table); the
// ring is left as it is.
void set_population(uint32_t count) noexcept;
// Changes that tried to record a second entry in the journal: 0 unless the
// rule "a change writes at most one entry" was broken.
uint32_t journal_rule_breaks() noexcept;
}  // namespace nonce_inspection

}  // namespace http_auth

// The Digest credential tables and their password files.
#include "server/credential_table.h"

namespace http_auth {

// ---- The client of a request ------------------------------------------------

// What a client may hold is shared out by group: an IPv4 address alone, an
// IPv6 address by its first client_ipv6_prefix() bits (the rest of a /64 is
// the same host's to choose). Other texts are groups of their own.
inline constexpr unsigned int client_ipv6_prefix_default = 64;
inline constexpr unsigned int client_group_capacity = 64;
void set_client_ipv6_prefix(unsigned int bits) noexcept;
unsigned int client_ipv6_prefix() noexcept;
// The group of address into group: empty for a null address.
void client_group(const char *address, char (&group)[client_group_capacity]) noexcept;

// What the library learns of one request while a host's call decides it,
// for the parts that count refusals. Only the deciding thread touches it.
struct request_facts {
  // As the host gave it; null when it did not say.
  const char *client_address = nullptr;
  // Refused because the account service was late or had no room: not a
  // failure of the user's password, so not counted against anyone.
  bool service_refusal = false;
  // The Digest answer was computed over another uri than the request's.
  bool uri_mismatch = false;
};
// The facts of the request this thread decides, or null outside one.
request_facts *current_request() noexcept;
// Makes facts the current request of this thread for its scope.
class request_scope {
 public:
  explicit request_scope(const char *client_address) noexcept;
  ~request_scope();
  request_scope(const request_scope &) = delete;
  request_scope &operator=(const request_scope &) = delete;
  request_facts facts;

 private:
  request_facts *previous_;
};

// ---- The refusal throttle ----------------------------------------------------

// The challenge for a client in back-off into out: the same text for a
// second, so that a flood of them remembers one nonce a second. The status
// of http_auth_server_www_auth when none can be made.
[[nodiscard]] int throttled_challenge(int realm_type, char *out, unsigned int capacity) noexcept;
// Set up by http_auth_server_set_throttle; off until then.
bool client_throttle_on() noexcept;
// For one request about to be checked: 0 when its credentials may be
// checked (the admission then counts for the client until it is settled),
// else the seconds of back-off the client has left (nothing to settle).
[[nodiscard]] long throttle_admit_client(const char *client_address) noexcept;
// The outcome of an admitted request: refused counts a refusal of the
// client (and may start its back-off, logged), otherwise the admission
// goes without a trace.
void throttle_settle_client(const char *client_address, bool refused) noexcept;
// Whether a refusal with status counts against the client: credentials
// checked and found wrong (a stale nonce is a normal step of a good client),
// unless the account service, not the password, refused; and an answer for
// another uri.
bool refusal_counts(int status, const request_facts &facts) noexcept;
// A Digest answer for another uri than the request's target: noted for the
// throttle, and logged once per episode and client.
void note_uri_mismatch(const char *uri, const char *target) noexcept;

bool account_throttle_on() noexcept;
// Whether a new answer naming name is to be checked: false while the
// account is in back-off or as many answers as its limit allows are in
// flight, unless the answer comes on a Digest nonce (null for Basic) that an
// earlier success bound to that name. known: the password files hold the
// name (such names are not pushed out of the table by names they do not).
// An admitted answer is settled once checked.
[[nodiscard]] bool admit_account_answer(const char *name, bool known, const char *nonce) noexcept;
// The outcome of an admitted answer: failed counts a failure of the
// account (and may start its back-off, logged).
void settle_account_answer(const char *name, bool failed) noexcept;
// Bytes of the client and account tables in memory now (for tests).
[[nodiscard]] size_t throttle_resident_bytes() noexcept;
[[nodiscard]] size_t account_table_resident_bytes() noexcept;
// The accounts' part of http_auth_server_set_throttle: 0 or the errno value.
[[nodiscard]] int start_account_throttle(const http_auth_throttle_settings &settings, bool shared) noexcept;
void stop_account_throttle() noexcept;

// ---- Basic credential list and check ----------------------------------------

struct basic_user {
  char *name;
  char *hash;
  basic_user *next;
};
extern basic_user *basic_user_list GUARDED_BY(http_auth_mutex);

// 0 when the whole file was read; -1 on any failure (logged);
// basic_load_unsettled when the file changed while it was read, or looks
// like one being rewritten in place (empty, or its last line without a line
// end, and written less than basic_settle_seconds ago): the entries read are
// in the list all the same, and the caller decides whether to keep them.
[[nodiscard]] int load_basic_users() noexcept;
inline constexpr int basic_load_unsettled = 1;
inline constexpr long basic_settle_seconds = 2;
void free_basic_users() noexcept;
// Valid only until the list is next freed; hold http_auth_mutex while using it.
basic_user *find_basic_user(const char *name) noexcept;
[[nodiscard]] int check_basic_password(const char *name, const char *password) noexcept;

// The account service's verdict on a placeholder account. unavailable: the
// service did not answer within account_call_timeout_ms, or
// account_calls_max calls were already in flight (refused at once); both
// are logged once per episode.
enum class account_answer { accepted, refused, not_allowed, unavailable };
inline constexpr int account_call_timeout_ms = 2000;
inline constexpr unsigned int account_calls_max = 4;
// At most one call per account is in flight; others for the same account
// wait their turn (account_waiters_max of them in all), and one client
// group holds at most account_calls_per_group calls and waiting places.
inline constexpr unsigned int account_waiters_max = 16;
inline constexpr unsigned int account_calls_per_group = 2;
[[nodiscard]] account_answer ask_account_service(const char *name, const char *password) noexcept;
// The same in two halves, so that the worker can do other work while the
// service answers. start_account_call gives the call in flight, or null with
// *early holding the answer (the limit was reached, nothing could be
// started); every call it gives is passed to finish_account_call once, which
// waits until account_call_timeout_ms after the start at most.
struct account_call;
[[nodiscard]] account_call *start_account_call(const char *name, const char *password, account_answer *early) noexcept;
[[nodiscard]] account_answer finish_account_call(account_call *call) noexcept;

// ---- The password files of a serving process -------------------------------

// After a successful start, whose Basic load gave basic_loaded: both files
// are usable, and an unsettled Basic read is read again on the next request.
void password_files_started(int basic_loaded) noexcept;
// Reads both files again when requested, and a file that failed once it has
// changed (or was caught in a rewrite); a file that cannot be read fails only
// its own scheme's requests, logged when that starts and when it ends.
void refresh_password_files(bool requested) noexcept;
// False while the file cannot be read: its scheme's requests then fail with
// HTTP_AUTH_OTHER_ERROR.
bool basic_file_usable() noexcept;
bool digest_file_usable() noexcept;

// ---- Request entry, Digest verification -----------------------------------

inline constexpr unsigned int basic_decode_capacity = 500;

// 0 with *user and *password malloc'ed for the caller, or -1 with nothing
// allocated; HTTP_AUTH_BAD_CREDENTIALS (nothing allocated) for Basic
// credentials whose decoded bytes hold a NUL.
[[nodiscard]] int parse_basic_credentials(const char *authorization, char **user, char **password) noexcept;
// The user name parameters of a Digest answer as the caller's one walk over
// the header (read_params) found them: where username* and a username
// token first occur in the whole text (http_auth_find_token's answer), the
// username value's status (read into the user buffer), and userhash's value
// at its first occurrence. The scratch buffers take the values that only
// matter by where they are.
inline constexpr unsigned int userhash_param_capacity = 6;  // "true" or "false"
struct answer_user_fields {
  const char *ext_at = nullptr;
  const char *plain_at = nullptr;
  int plain_status = HTTP_AUTH_NOT_FOUND;
  const char *userhash_at = nullptr;
  int userhash_status = HTTP_AUTH_NOT_FOUND;
  char userhash[userhash_param_capacity] = "";
  char ext_scratch[2] = "";
  char plain_scratch[2] = "";
};
// The user a Digest answer names, into user (which holds the username value
// the walk read): username as received, the plain name of username* (for
// names beyond ASCII, where the offer allows it), or with userhash=true the
// user whose hash of user ":" realm username holds (*unresolved set when it
// names nobody; user then holds the hash text). HTTP_AUTH_BAD_CREDENTIALS
// for a missing or malformed name.
[[nodiscard]] int read_answer_user(const answer_user_fields &read, const digest_offer &offer,
                                   digest_algorithm algorithm, const char *realm, char *user,
                                   unsigned int user_capacity, bool *unresolved) noexcept;
// realm_type names the realm the answer must be for (REALM_TYPE_WS: the
// web-service realm, any other value: the device realm). user (may be
// null): receives the accepted user name, as the export
// http_auth_server_authenticate describes.
[[nodiscard]] int verify_digest_request(const char *authorization, const char *method, int realm_type, char *info,
                                        unsigned int info_capacity, char *user = nullptr,
                                        unsigned int user_capacity = 0) noexcept;
// http_auth_server_authenticate; look_at_files false for a caller that has
// made this request's look at the files itself.
[[nodiscard]] int authenticate_request(const char *authorization, const char *method, int realm_type, char *info,
                                       unsigned int info_capacity, int *scheme, char *user, unsigned int user_capacity,
                                       bool look_at_files) noexcept;
// The accepted name into the host's user buffer: HTTP_AUTH_OK (nothing to do
// for a null buffer), or HTTP_AUTH_TARGET_TOO_SMALL with the buffer left as
// it was when the name does not fit.
[[nodiscard]] int report_accepted_user(const char *name, char *user, unsigned int user_capacity) noexcept;
// Every accepted name fits the capacity the public header promises.
static_assert(HTTP_AUTH_USER_CAPACITY >= basic_decode_capacity - 1 && HTTP_AUTH_USER_CAPACITY >= nonce_user_capacity);

}  // namespace http_auth
