// Library frame: status texts, the one lock, bounded text building,
// interruption-safe file calls, the clock, the seed and the table growth.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/thread_annotations.h"
#include "http_auth.h"

// Definitions of exported functions: C linkage, default visibility (the rest
// of the library is hidden), never throwing.
#define HTTP_AUTH_EXPORT extern "C" __attribute__((visibility("default")))

// For the few per-thread values every request touches: the library is
// loaded with a host module at run time, where the general model asks
// __tls_get_addr, which reads the thread's vector of blocks and a block
// allocated apart, each a cache miss on a worker that slept. Initial-exec
// reads beside the thread pointer, from the static space the C library
// keeps for libraries loaded later; a few bytes of it are all these take.
#define HTTP_AUTH_REQUEST_TLS __attribute__((tls_model("initial-exec")))

namespace http_auth {

// Status text table; see http_auth_translated_error.
const char *status_text(int code) noexcept;

// The one library lock: a recursive pthread mutex, statically initialised,
// never destroyed. A class of its own so that clang's thread-safety analysis
// knows it as a lock (GUARDED_BY, REQUIRES).
class CAPABILITY("mutex") recursive_mutex {
 public:
  constexpr recursive_mutex() noexcept = default;
  recursive_mutex(const recursive_mutex &) = delete;
  recursive_mutex &operator=(const recursive_mutex &) = delete;

  void lock() noexcept ACQUIRE() { pthread_mutex_lock(&mutex_); }
  void unlock() noexcept RELEASE() { pthread_mutex_unlock(&mutex_); }
  [[nodiscard]] bool try_lock() noexcept TRY_ACQUIRE(true) { return pthread_mutex_trylock(&mutex_) == 0; }

 private:
  pthread_mutex_t mutex_ = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
};

extern recursive_mutex http_auth_mutex;

// A lock of one part's own state, for the analysis like the library lock;
// not recursive.
class CAPABILITY("mutex") plain_mutex {
 public:
  constexpr plain_mutex() noexcept = default;
  plain_mutex(const plain_mutex &) = delete;
  plain_mutex &operator=(const plain_mutex &) = delete;
  void lock() noexcept ACQUIRE() { pthread_mutex_lock(&mutex_); }
  void unlock() noexcept RELEASE() { pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
};

class SCOPED_CAPABILITY plain_hold {
 public:
  explicit plain_hold(plain_mutex &mutex) noexcept ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~plain_hold() RELEASE() { mutex_.unlock(); }
  plain_hold(const plain_hold &) = delete;
  plain_hold &operator=(const plain_hold &) = delete;

 private:
  plain_mutex &mutex_;
};

// Scoped hold of http_auth_mutex. Recursive: nesting is normal.
class SCOPED_CAPABILITY library_lock {
 public:
  library_lock() noexcept ACQUIRE(http_auth_mutex) { http_auth_mutex.lock(); }
  ~library_lock() RELEASE() { http_auth_mutex.unlock(); }
  library_lock(const library_lock &) = delete;
  library_lock &operator=(const library_lock &) = delete;
};

// The caller's errno across an operation that keeps it when it succeeds and
// reports the failing call's error when it fails. Leaving the scope puts back
// errno as it was at construction, or the error that fail() chose; a message
// logged meanwhile cannot change it.
class errno_scope {
 public:
  errno_scope() noexcept : saved_(errno), result_(saved_) {}
  ~errno_scope() { errno = result_; }
  errno_scope(const errno_scope &) = delete;
  errno_scope &operator=(const errno_scope &) = delete;

  // The scope ends with error, or with the value found at construction when
  // the failing call left error 0 (a group lookup that finds no group).
  void fail(int error) noexcept { result_ = error != 0 ? error : saved_; }
  // errno as it was at construction.
  int saved() const noexcept { return saved_; }

 private:
  int saved_;
  int result_;
};

// A condition that request after request can meet (a file missing, an
// allocation failing) is logged when it starts and when it ends, not once
// per request: a device's log lives on flash, and an attacker must not be
// able to fill it. The caller logs its own text when begin() or end() says
// that this call changed the state, so each message stays at its call site.
class log_episode {
 public:
  constexpr log_episode() noexcept = default;
  log_episode(const log_episode &) = delete;
  log_episode &operator=(const log_episode &) = delete;
  // True when this call starts the episode.
  // Both read before they write: every accepted request ends its episodes,
  // and a write each time would move the flag's line between processors.
  [[nodiscard]] bool begin() noexcept {
    return !active_.load(std::memory_order_relaxed) && !active_.exchange(true, std::memory_order_relaxed);
  }
  // True when this call ends an episode that had begun.
  [[nodiscard]] bool end() noexcept {
    return active_.load(std::memory_order_relaxed) && active_.exchange(false, std::memory_order_relaxed);
  }
  bool active() const noexcept { return active_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> active_{false};
};

// What clients send that no one signed in: a line for each topic and client
// address when such an episode starts, then none while that address keeps
// sending it (the next line, once client_line_repeat_seconds have passed,
// tells how many came meanwhile), and at most client_lines_per_second lines
// a second of all topics and addresses together (a burst of
// client_lines_burst), so that rotating addresses cannot fill the log
// either. Per process; the caller logs its own text when due() says so.
enum class client_line_topic : unsigned int { uri_mismatch, client_backoff, account_backoff };
inline constexpr long client_line_repeat_seconds = 60;
inline constexpr unsigned int client_lines_per_second = 2;
inline constexpr unsigned int client_lines_burst = 20;
// True when the caller is to log now; *repeats then receives how many of
// the same topic and address were not logged since its last line. A null
// or empty address is one address of its own. repeat_seconds: how long an
// episode of one address lasts (0: every event is a line of its own, within
// the budget, for events that are rare per address by themselves).
[[nodiscard]] bool client_line_due(client_line_topic topic, const char *address, unsigned int *repeats,
                                   long repeat_seconds = client_line_repeat_seconds) noexcept;

// Appends count bytes of src (fewer at a NUL in src) when used + count + 1
// fits the capacity; otherwise HTTP_AUTH_TARGET_TOO_SMALL and dst unchanged.
[[nodiscard]] int append_bounded(char *dst, unsigned int capacity, const char *src, unsigned int count) noexcept;
// Appends src between two double quotes, unescaped; needs used + count + 3.
[[nodiscard]] int append_quoted(char *dst, unsigned int capacity, const char *src, unsigned int count) noexcept;
// strncpy into capacity - 1 bytes, always terminated, silently truncated.
char *copy_bounded(char *dst, const char *src, unsigned int capacity) noexcept;

// The value of one hexadecimal digit of either case, or -1: the one reader
// of hexadecimal text, inline for the request paths that read digits.
constexpr int hex_digit_value(char c) noexcept {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// Letters are compared the way strcasestr compares them in the C locale:
// only A to Z fold. Header tokens are ASCII, and a fixed folding keeps the
// readers independent of whatever locale the host process has set.
inline constexpr std::array<unsigned char, 256> fold_table = [] {
  std::array<unsigned char, 256> table{};
  for (int c = 0; c < 256; ++c) {
    table[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return table;
}();
inline unsigned char fold_letter(unsigned char c) noexcept { return fold_table[c]; }

// The white space that strtol skips in the C locale.
constexpr bool is_c_space(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

// What strtoul(text, &end, 16) and strtol(text, &end, 16) give in the C
// locale (white space, a sign, an optional 0x, the digits), with
// *range_error for their ERANGE, and errno left alone. The calls' own code
// and locale tables are cache misses of their own on a request that runs on
// a worker that slept; these read the text alone.
unsigned long c_strtoul_hex(const char *text, const char **end, bool *range_error) noexcept;
long c_strtol_hex(const char *text, const char **end, bool *range_error) noexcept;
// strcasecmp(a, b) == 0 and strncasecmp(a, b, n) == 0 in the C locale, for
// protocol words, without the locale's tables.
[[nodiscard]] bool ascii_case_equal(const char *a, const char *b) noexcept;
[[nodiscard]] bool ascii_case_equal_n(const char *a, const char *b, size_t n) noexcept;

// Builds a header text piece by piece into a terminated buffer, through
// append_bounded and append_quoted, and keeps the first refusal: once a piece
// did not fit, the later ones append nothing, so the buffer keeps the text
// appended before the failing piece. The count given to each piece decides
// when a too-small buffer is refused, so each method names how it counts.
class header_builder {
 public:
  header_builder(char *dst, unsigned int capacity) noexcept : dst_(dst), capacity_(capacity) {}
  header_builder(const header_builder &) = delete;
  header_builder &operator=(const header_builder &) = delete;

  // A fixed piece measured with its terminator: it is taken only when one
  // byte more than it needs would still fit, the capacity rule the server's
  // hosts size their header buffers by.
  template <unsigned int N>
  void piece_with_terminator(const char (&piece)[N]) noexcept {
    text(piece, N);
  }
  // All of src, measured by its length.
  void text(const char *src) noexcept { text(src, static_cast<unsigned int>(std::strlen(src))); }
  // count bytes of src (fewer at a NUL), refused by count as append_bounded.
  void text(const char *src, unsigned int count) noexcept;
  // All of src between double quotes, measured by its length.
  void quoted(const char *src) noexcept { quoted(src, static_cast<unsigned int>(std::strlen(src))); }
  // count bytes of src between double quotes, refused as append_quoted.
  void quoted(const char *src, unsigned int count) noexcept;

  bool ok() const noexcept { return status_ == HTTP_AUTH_OK; }
  // HTTP_AUTH_OK, or the status of the first piece that was refused.
  [[nodiscard]] int status() const noexcept { return status_; }

 private:
  char *dst_;
  unsigned int capacity_;
  int status_ = HTTP_AUTH_OK;
};

// True when the first length bytes of a and b are equal, in a time that
// depends on length alone: for secrets and values derived from them.
[[nodiscard]] bool constant_time_equal(const void *a, const void *b, size_t length) noexcept;

// File calls repeated while they fail with EINTR.
int retry_open(const char *path, int flags, mode_t mode) noexcept;
FILE *retry_fopen(const char *path, const char *mode) noexcept;
int retry_flock(int fd, int operation) noexcept;
// fclose exactly once: the stream is gone whatever it reports.
int retry_fclose(FILE *stream) noexcept;

// Whole seconds since boot: the only clock of nonce ages. Defined alone in
// its own object so that a test can link its own clock in its place.
long uptime_seconds() noexcept;
// Whole seconds since boot, as sysinfo reports them; what uptime_seconds
// reads, and what the tests' clock adds its offset to.
long boot_clock_seconds() noexcept;
// size bytes from the kernel's random source (getrandom, /dev/urandom where
// that is missing); false, with one syslog line, when neither gives them
// (dst may then hold some bytes of them).
[[nodiscard]] bool random_bytes(unsigned char *dst, size_t size) noexcept;
// Next capacity of a growable table: 4, 7, 12, 19, ...
unsigned int grow_capacity(unsigned int n) noexcept;
// A table of secrets (HA1 values) grown from count to grown entries of
// entry_size bytes: the entries moved to a new block whose new entries are
// zero, the old block wiped and freed. False (errno ENOMEM), *array as it
// was, when the block cannot be had.
[[nodiscard]] bool grow_secret_array(void **array, size_t count, size_t grown, size_t entry_size) noexcept;
// Wipes the count entries of a table of secrets and frees it (null: nothing).
void free_secret_array(void *array, size_t count, size_t entry_size) noexcept;

// The process-wide once-control run first by both init exports.
void run_once_init() noexcept;
// Registers handler with atexit; tied to this library's image.
int register_at_exit(void (*handler)()) noexcept;

}  // namespace http_auth
