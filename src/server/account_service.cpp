// The account service's verdict on a Basic user whose stored hash is a
// placeholder, bounded in time and in the number of calls in flight.
//
// The platform's client blocks for as long as the service takes (the D-Bus
// default of 25 s for a service that hangs) and takes no timeout of its own.
// So each call runs on a short-lived thread of its own while the host's
// worker waits at most account_call_timeout_ms for it; a call that is late
// is left to finish on its thread and still counts as in flight until it
// does. With at most account_calls_max of them, a hung service costs a few
// threads blocked in the client and every worker a couple of seconds at
// most, instead of one worker per request for 25 s.
#include <pthread.h>
#include <signal.h>
#include <syslog.h>
#include <time.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "core/glib_owners.h"
#include "server/internal.h"
#include "tamblor/tamblor.h"

namespace http_auth {

// Shared by the waiting worker and the helper thread; whichever of them is
// the last to need it frees it: the worker when the answer came in time,
// the helper when the worker gave up on it.
struct account_call {
  pthread_mutex_t mutex;
  pthread_cond_t answered;
  bool done;
  bool abandoned;
  account_answer answer;
  timespec deadline;
  // Its place among the calls in flight, given back when the client returns.
  unsigned int place;
  char *name;
  char *password;
};

namespace {

static_assert(G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID == 32);

// The helper thread needs little stack: the client's synchronous D-Bus call
// and GLib's main context for it.
constexpr size_t helper_stack_size = 512 * 1024;

// A pthread mutex that the thread-safety analysis knows, with a condition
// on the monotonic clock for the workers waiting their turn.
class CAPABILITY("mutex") turn_mutex {
 public:
  constexpr turn_mutex() noexcept = default;
  void lock() noexcept ACQUIRE() { pthread_mutex_lock(&mutex_); }
  void unlock() noexcept RELEASE() { pthread_mutex_unlock(&mutex_); }
  // False once the deadline has passed.
  bool wait_until(const timespec &deadline) noexcept REQUIRES(this) {
    ensure_clock();
    return pthread_cond_timedwait(&turn_, &mutex_, &deadline) != ETIMEDOUT;
  }
  void wake_all() noexcept REQUIRES(this) {
    ensure_clock();
    pthread_cond_broadcast(&turn_);
  }

 private:
  // The static initialiser gives a condition on the wall clock; the
  // deadlines must not move when it is set.
  void ensure_clock() noexcept REQUIRES(this) {
    if (clock_set_) {
      return;
    }
    pthread_condattr_t attributes;
    if (pthread_condattr_init(&attributes) == 0) {
      if (pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC) == 0) {
        pthread_cond_destroy(&turn_);
        pthread_cond_init(&turn_, &attributes);
      }
      pthread_condattr_destroy(&attributes);
    }
    clock_set_ = true;
  }
  pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t turn_ = PTHREAD_COND_INITIALIZER;
  bool clock_set_ = false;
};

class SCOPED_CAPABILITY turn_lock {
 public:
  explicit turn_lock(turn_mutex &mutex) noexcept ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~turn_lock() RELEASE() { mutex_.unlock(); }
  turn_lock(const turn_lock &) = delete;
  turn_lock &operator=(const turn_lock &) = delete;

 private:
  turn_mutex &mutex_;
};

// The longest name the share tells apart; longer ones share a turn with
// the names that begin alike, which costs them waiting, nothing else.
constexpr unsigned int share_name_capacity = 128;

// One call in flight, or one worker waiting for its account's call to end:
// the account it is for, the client group that asked, and for a waiter its
// place in the line.
struct share_entry {
  bool used;
  char name[share_name_capacity];
  char group[client_group_capacity];
  unsigned long ticket;
};

struct call_share {
  share_entry running[account_calls_max];
  share_entry waiting[account_waiters_max];
  unsigned long next_ticket;
};

constinit turn_mutex share_mutex;
constinit call_share share GUARDED_BY(share_mutex) = {};

bool same_name(const share_entry &entry, const char *name) noexcept {
  return std::strncmp(entry.name, name, share_name_capacity - 1) == 0;
}

template <size_t N>
unsigned int count_used(const share_entry (&entries)[N]) noexcept {
  unsigned int count = 0;
  for (const share_entry &entry : entries) {
    count += entry.used ? 1 : 0;
  }
  return count;
}

unsigned int held_by_group(const char *group) noexcept REQUIRES(share_mutex) {
  unsigned int count = 0;
  for (const share_entry &entry : share.running) {
    count += entry.used && std::strcmp(entry.group, group) == 0 ? 1 : 0;
  }
  for (const share_entry &entry : share.waiting) {
    count += entry.used && std::strcmp(entry.group, group) == 0 ? 1 : 0;
  }
  return count;
}

bool account_running(const char *name) noexcept REQUIRES(share_mutex) {
  for (const share_entry &entry : share.running) {
    if (entry.used && same_name(entry, name)) {
      return true;
    }
  }
  return false;
}

// Whether a waiter for the same account came before the given ticket.
bool waiter_before(const char *name, unsigned long ticket) noexcept REQUIRES(share_mutex) {
  for (const share_entry &entry : share.waiting) {
    if (entry.used && same_name(entry, name) && entry.ticket < ticket) {
      return true;
    }
  }
  return false;
}

template <size_t N>
share_entry *free_entry(share_entry (&entries)[N]) noexcept {
  for (share_entry &entry : entries) {
    if (!entry.used) {
      return &entry;
    }
  }
  return nullptr;
}

void fill(share_entry *entry, const char *name, const char *group, unsigned long ticket) noexcept {
  entry->used = true;
  copy_bounded(entry->name, name, share_name_capacity);
  copy_bounded(entry->group, group, client_group_capacity);
  entry->ticket = ticket;
}

// Why no call could be had.
enum class no_turn { none, full, busy };

// A place among the calls in flight for name, asked by group: at once when
// the account has no call in flight and nobody waits for it, else after
// the calls before it, until the deadline. Fair by construction: one call
// per account, so guesses for one account hold one place whatever their
// number; a share per client group, so one client cannot hold the others'
// places or the line; the line of an account in the order of arrival.
[[nodiscard]] bool take_turn(const char *name, const char *group, const timespec &deadline, unsigned int *place,
                             no_turn *why) noexcept {
  turn_lock hold(share_mutex);
  *why = no_turn::busy;
  if (group[0] != '\0' && held_by_group(group) >= account_calls_per_group) {
    return false;
  }
  const unsigned long ticket = ++share.next_ticket;
  share_entry *waiter = nullptr;
  for (;;) {
    const bool my_turn = !account_running(name) && !waiter_before(name, ticket);
    share_entry *room = my_turn ? free_entry(share.running) : nullptr;
    if (room != nullptr) {
      if (waiter != nullptr) {
        waiter->used = false;
      }
      fill(room, name, group, ticket);
      *place = static_cast<unsigned int>(room - share.running);
      return true;
    }
    if (my_turn && waiter == nullptr) {
      // Every place is held by other accounts: refused at once, as a
      // service that cannot keep up is not waited for.
      *why = no_turn::full;
      return false;
    }
    if (waiter == nullptr) {
      waiter = free_entry(share.waiting);
      if (waiter == nullptr) {
        return false;
      }
      fill(waiter, name, group, ticket);
    }
    if (!share_mutex.wait_until(deadline)) {
      waiter->used = false;
      // Those behind it may go now.
      share_mutex.wake_all();
      return false;
    }
  }
}

void give_turn(unsigned int place) noexcept {
  turn_lock hold(share_mutex);
  share.running[place].used = false;
  share_mutex.wake_all();
}

// Every further call refused at once because the limit is reached.
constinit log_episode service_full;
// Calls that did not answer within the timeout.
constinit log_episode service_slow;

void free_call(account_call *call) noexcept {
  pthread_cond_destroy(&call->answered);
  pthread_mutex_destroy(&call->mutex);
  if (call->password != nullptr) {
    explicit_bzero(call->password, std::strlen(call->password));
  }
  std::free(call->password);
  std::free(call->name);
  std::free(call);
}

account_call *new_call(const char *name, const char *password) noexcept {
  auto *call = static_cast<account_call *>(std::calloc(1, sizeof(account_call)));
  if (call == nullptr) {
    return nullptr;
  }
  call->answer = account_answer::unavailable;
  call->name = strdup(name);
  call->password = strdup(password);
  pthread_condattr_t attributes;
  bool ready = call->name != nullptr && call->password != nullptr && pthread_condattr_init(&attributes) == 0;
  if (ready) {
    // The deadline must not move when the wall clock is set.
    ready = pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC) == 0 &&
            pthread_cond_init(&call->answered, &attributes) == 0;
    pthread_condattr_destroy(&attributes);
  }
  if (!ready) {
    std::free(call->password);
    std::free(call->name);
    std::free(call);
    return nullptr;
  }
  pthread_mutex_init(&call->mutex, nullptr);
  return call;
}

account_answer answer_of(gboolean accepted, const GError *error) noexcept {
  if (accepted) {
    return account_answer::accepted;
  }
  if (error != nullptr && error->domain == G_DBUS_ERROR && error->code == G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID) {
    return account_answer::not_allowed;
  }
  return account_answer::refused;
}

void *run_call(void *argument) {
  auto *call = static_cast<account_call *>(argument);
  unique_gerror error;
  gboolean accepted = tamblor_korvo_auth_user_basic(call->name, call->password, gerror_out(error));
  account_answer answer = answer_of(accepted, error.get());
  // Read before done is set: from then on the worker may free a call it
  // still waits for.
  const unsigned int place = call->place;
  pthread_mutex_lock(&call->mutex);
  call->answer = answer;
  call->done = true;
  bool abandoned = call->abandoned;
  pthread_cond_signal(&call->answered);
  pthread_mutex_unlock(&call->mutex);
  give_turn(place);
  if (abandoned) {
    free_call(call);
  }
  return nullptr;
}

// Starts the helper, detached, with every signal blocked: the host's signals
// belong to the host's own threads.
bool start_helper(account_call *call) noexcept {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) {
    return false;
  }
  bool started = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0 &&
                 pthread_attr_setstacksize(&attributes, helper_stack_size) == 0;
  if (started) {
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    pthread_t thread;
    started = pthread_create(&thread, &attributes, run_call, call) == 0;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  pthread_attr_destroy(&attributes);
  return started;
}

timespec deadline_after(int milliseconds) noexcept {
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += milliseconds / 1000;
  deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  return deadline;
}

}  // namespace

account_call *start_account_call(const char *name, const char *password, account_answer *early) noexcept {
  *early = account_answer::unavailable;
  request_facts *facts = current_request();
  char group[client_group_capacity];
  client_group(facts != nullptr ? facts->client_address : nullptr, group);
  // The deadline runs from the start: waiting for the account's turn and
  // the work the worker does meanwhile are part of the wait, not added to it.
  const timespec deadline = deadline_after(account_call_timeout_ms);
  unsigned int place = 0;
  no_turn why = no_turn::none;
  if (!take_turn(name, group, deadline, &place, &why)) {
    if (facts != nullptr) {
      facts->service_refusal = true;
    }
    if (why == no_turn::full && service_full.begin()) {
      syslog(LOG_ERR, "Account service has %u calls in flight; further requests of its users are refused at once",
             account_calls_max);
    }
    return nullptr;
  }
  if (service_full.end()) {
    syslog(LOG_ERR, "Account service takes calls again");
  }
  account_call *call = new_call(name, password);
  if (call == nullptr) {
    give_turn(place);
    return nullptr;
  }
  call->deadline = deadline;
  call->place = place;
  if (!start_helper(call)) {
    give_turn(place);
    free_call(call);
    return nullptr;
  }
  return call;
}

account_answer finish_account_call(account_call *call) noexcept {
  pthread_mutex_lock(&call->mutex);
  while (!call->done) {
    if (pthread_cond_timedwait(&call->answered, &call->mutex, &call->deadline) == ETIMEDOUT) {
      break;
    }
  }
  if (!call->done) {
    // The helper frees the call when the client returns at last.
    call->abandoned = true;
    pthread_mutex_unlock(&call->mutex);
    if (request_facts *facts = current_request(); facts != nullptr) {
      facts->service_refusal = true;
    }
    if (service_slow.begin()) {
      syslog(LOG_ERR, "Account service did not answer within %d ms; its users are refused until it answers",
             account_call_timeout_ms);
    }
    return account_answer::unavailable;
  }
  account_answer answer = call->answer;
  pthread_mutex_unlock(&call->mutex);
  free_call(call);
  if (service_slow.end()) {
    syslog(LOG_ERR, "Account service answers again");
  }
  return answer;
}

account_answer ask_account_service(const char *name, const char *password) noexcept {
  account_answer early = account_answer::unavailable;
  account_call *call = start_account_call(name, password, &early);
  return call == nullptr ? early : finish_account_call(call);
}

}  // namespace http_auth
