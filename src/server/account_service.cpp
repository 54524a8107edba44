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
  char *name;
  char *password;
};

namespace {

static_assert(G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID == 32);

// The helper thread needs little stack: the client's synchronous D-Bus call
// and GLib's main context for it.
constexpr size_t helper_stack_size = 512 * 1024;

constinit std::atomic<unsigned int> calls_in_flight{0};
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
  pthread_mutex_lock(&call->mutex);
  call->answer = answer;
  call->done = true;
  bool abandoned = call->abandoned;
  pthread_cond_signal(&call->answered);
  pthread_mutex_unlock(&call->mutex);
  // From here on the worker may free a call it still waits for.
  calls_in_flight.fetch_sub(1, std::memory_order_acq_rel);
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
  if (calls_in_flight.fetch_add(1, std::memory_order_acq_rel) >= account_calls_max) {
    calls_in_flight.fetch_sub(1, std::memory_order_acq_rel);
    if (service_full.begin()) {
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
    calls_in_flight.fetch_sub(1, std::memory_order_acq_rel);
    return nullptr;
  }
  // The deadline runs from the start: the work the worker does meanwhile is
  // part of the wait, not added to it.
  call->deadline = deadline_after(account_call_timeout_ms);
  if (!start_helper(call)) {
    calls_in_flight.fetch_sub(1, std::memory_order_acq_rel);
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
