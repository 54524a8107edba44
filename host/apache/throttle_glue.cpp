// The throttle's table in the children, and the decisions it counts.
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "throttle_glue.h"

#include "annotated_mutex.h"
#include "apr_strings.h"
#include "http_auth.h"
#include "http_log.h"

extern "C" {
APLOG_USE_MODULE(http_auth);
}

namespace http_auth_host {

namespace {

constinit refusal_throttle throttle;

// The system's monotonic clock: every child that shares the table reads the
// same seconds.
long monotonic_seconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long>(now.tv_sec);
}

uint64_t throttle_seed() {
  uint64_t seed = 0;
  if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed)) {
    seed = static_cast<uint64_t>(apr_time_now()) ^ static_cast<uint64_t>(getpid());
  }
  return seed;
}

apr_status_t stop_throttle(void *) {
  throttle.stop();
  return APR_SUCCESS;
}

// The statuses of credentials that were checked and found wrong. A stale
// nonce is a normal step of a good client, and the others are not the
// client's doing.
bool counts_against_client(int status) {
  return status == HTTP_AUTH_BAD_USER_NAME || status == HTTP_AUTH_BAD_CREDENTIALS || status == HTTP_AUTH_BAD_NONCE ||
         status == HTTP_AUTH_NOT_ALLOWED;
}

// The challenge for addresses in back-off, per realm type, made again once a
// second: each challenge puts a nonce into the library's cache, and an
// address in back-off may send thousands of requests a second.
constexpr unsigned int challenge_capacity = HTTP_AUTH_WWW_AUTH_MAX_CAPACITY;
struct shared_challenge {
  char text[challenge_capacity];
  long made_at;
  bool made;
};
annotated_mutex challenge_mutex;
shared_challenge challenges[2] MODULE_GUARDED_BY(challenge_mutex);

}  // namespace

void start_throttle(server_rec *server, const server_config *conf) {
  throttle_settings settings = throttle_settings_of(conf);
  if (settings.refusals == 0 || throttle.on()) {
    return;
  }
  if (!throttle.start(settings, throttle_seed())) {
    ap_log_error(APLOG_MARK, APLOG_ERR, 0, server,
                 "http_auth: no memory for the throttle of refused credentials; it is off in this child");
  }
}

// The configuration pool is cleared at each restart of httpd, which gives
// this table back; the next reading of the configuration makes a new one
// from the directives as they are then (the children of the old generation
// keep the old one while they finish).
void share_throttle(apr_pool_t *pconf, server_rec *server, int daemons) {
  throttle_settings settings = throttle_settings_of(server_config_of(server));
  if (settings.refusals == 0) {
    return;
  }
  int status = throttle.start_shared(settings, throttle_seed());
  if (status != 0) {
    ap_log_error(APLOG_MARK, APLOG_ERR, status, server,
                 "http_auth: the throttle of refused credentials could not be shared between the %d child processes; "
                 "each child counts only the refusals it sees",
                 daemons);
    return;
  }
  apr_pool_cleanup_register(pconf, nullptr, stop_throttle, apr_pool_cleanup_null);
}

bool throttled(const request_rec *r) {
  return r->useragent_ip != nullptr && throttle.backoff_left(r->useragent_ip, monotonic_seconds()) > 0;
}

bool throttled_challenge(int realm_type, char *out, unsigned int capacity) {
  mutex_hold hold(challenge_mutex);
  shared_challenge &cached = challenges[realm_type == REALM_TYPE_WS ? 1 : 0];
  long now = monotonic_seconds();
  if (!cached.made || cached.made_at != now) {
    cached.made = http_auth_server_www_auth(cached.text, sizeof cached.text, realm_type, HTTP_AUTH_BAD_CREDENTIALS) ==
                  HTTP_AUTH_OK;
    cached.made_at = now;
  }
  if (!cached.made || std::strlen(cached.text) >= capacity) {
    return false;
  }
  std::memcpy(out, cached.text, std::strlen(cached.text) + 1);
  return true;
}

void note_decision(request_rec *r, int http_status, int result, int scheme) {
  // While the device identity is unknown a refusal is answered with 503; a
  // check that ran (a scheme decided) refused credentials found wrong, and
  // an answer for a realm that could not be known is no fault of the
  // client's (no scheme decided).
  bool refused = http_status == HTTP_UNAUTHORIZED
                     ? counts_against_client(result)
                     : http_status == HTTP_SERVICE_UNAVAILABLE && scheme != HTTP_AUTH_SCHEME_NONE;
  if (!refused || r->useragent_ip == nullptr) {
    return;
  }
  long backoff = throttle.note_refusal(r->useragent_ip, monotonic_seconds());
  if (backoff > 0) {
    ap_log_rerror(APLOG_MARK, APLOG_WARNING, 0, r,
                  "http_auth: credentials from %s refused too often; they get 401 unchecked for %ld s", r->useragent_ip,
                  backoff);
  }
}

}  // namespace http_auth_host
