// The module's throttle of refused credentials: per client address, in a
// table of fixed size, in the memory of one child process or shared by all
// the children that httpd forks.
//
// The library pauses after each wrong Digest response so that guessing is
// slow, but the pause holds a worker thread: a few connections resending a
// wrong answer would hold them all. Past a number of refusals within a
// window, an address gets its credentialed requests answered with 401 at once,
// without a check, for a back-off that doubles on each further trip up to a
// cap. Nothing here knows httpd, so that it is tested on its own.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

namespace http_auth_host {

struct throttle_settings {
  // Refusals within the window that trip the throttle; 0 turns it off.
  unsigned int refusals = 10;
  unsigned int window_seconds = 60;
  // The first back-off; each further trip doubles it, up to the cap.
  unsigned int first_backoff_seconds = 30;
  unsigned int max_backoff_seconds = 600;
  // Addresses remembered at once (rounded up to whole sets of ways).
  unsigned int addresses = 1024;
};

// An IPv6 address in text with a zone fits; a longer text is cut, so that
// two such addresses may share an entry.
inline constexpr unsigned int throttle_address_capacity = 64;

class refusal_throttle {
 public:
  // Addresses that share a set: the table is set-associative, so a lookup
  // costs a hash and a few comparisons at any size.
  static constexpr unsigned int ways = 8;
  static constexpr unsigned int max_addresses = 1u << 20;

  // For tests: when set, note_refusal calls it with the set's lock held,
  // once the refusal is counted, so that a test can end a process there.
  using hook = void (*)() noexcept;
  static constinit inline hook hold_hook = nullptr;

  constexpr refusal_throttle() noexcept = default;
  ~refusal_throttle();
  refusal_throttle(const refusal_throttle &) = delete;
  refusal_throttle &operator=(const refusal_throttle &) = delete;

  // Makes the table of this process; false (the throttle stays off) when it
  // is on already, the settings are out of range or the memory is not
  // there. seed keys the address hash.
  [[nodiscard]] bool start(const throttle_settings &settings, uint64_t seed) noexcept;

  // Makes the table in memory shared with every process forked after this
  // call, each set under a robust process-shared lock, so that a process
  // killed while it holds one leaves it to the next. 0, or the errno value
  // why not (the throttle stays off): EINVAL when it is on already or the
  // settings are out of range, ENOMEM, or the reason such locks cannot be
  // made here (ENOTSUP under a user-mode emulator).
  [[nodiscard]] int start_shared(const throttle_settings &settings, uint64_t seed) noexcept;

  // Gives the table back (in this process only: the processes forked
  // meanwhile keep theirs); the throttle is off until started again. Not
  // while another thread uses the throttle.
  void stop() noexcept;

  bool on() const noexcept { return sets_ != nullptr; }
  bool shared() const noexcept { return shared_; }
  unsigned int slot_count() const noexcept { return set_count_ * ways; }

  // Seconds of back-off this address still has at now (monotonic seconds,
  // of a clock that every sharing process reads alike); 0 when its
  // credentials may be checked.
  [[nodiscard]] long backoff_left(const char *address, long now) noexcept;

  // Counts one refused credentialed request of this address. When this
  // refusal trips the throttle: the back-off in seconds it starts (the
  // caller logs the trip once; of the processes that share the table, only
  // one sees it); otherwise 0.
  [[nodiscard]] long note_refusal(const char *address, long now) noexcept;

  // Addresses the table remembers now (for tests).
  [[nodiscard]] unsigned int remembered() noexcept;

 private:
  // Plain data only, as the table may be shared by processes that map it
  // at different addresses.
  struct slot {
    char address[throttle_address_capacity];
    bool used;
    unsigned int refusals;  // in the window that began at window_start
    unsigned int trips;     // back-offs so far, for the next one's length
    long window_start;
    long blocked_until;
    long last_seen;
  };
  struct set {
    pthread_mutex_t lock;
    slot slots[ways];
  };
  class set_lock;

  [[nodiscard]] static bool valid(const throttle_settings &settings) noexcept;
  void take(const throttle_settings &settings, uint64_t seed, set *sets, unsigned int count, bool shared) noexcept;
  void repair(set &s) const noexcept;
  static slot *find(const char *address, set &s) noexcept;
  static slot *claim(const char *address, set &s, long now) noexcept;
  set &set_of(const char *address) noexcept;
  long backoff_for(unsigned int trips) const noexcept;

  throttle_settings settings_{};
  uint64_t seed_ = 0;
  set *sets_ = nullptr;
  unsigned int set_count_ = 0;
  bool shared_ = false;
};

}  // namespace http_auth_host
