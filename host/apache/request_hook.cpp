// Each request is decided by the library as a whole
// (http_auth_server_decide); the hook passes the request line, the method,
// the header and the client's address, and answers with the status and the
// header lines it is given. It reuses the verdict of the initial request for
// its sub-requests and internal redirects, and answers an address in
// back-off before the library is asked.
#include <time.h>

#include <atomic>
#include <cstring>
#include <string_view>

#include "request_hook.h"

#include "apr_strings.h"
#include "header_lines.h"
#include "http_auth.h"
#include "http_log.h"
#include "http_protocol.h"
#include "http_request.h"
#include "module_config.h"

extern "C" {
APLOG_USE_MODULE(http_auth);
}

namespace http_auth_host {

namespace {

// The decision on the initial request, reused by its sub-requests and
// internal redirects: a Digest nonce count is valid once, so asking the
// library again with the same header would refuse them.
// Made when the request is, with the time it began; user, scheme and realm
// are set once it is accepted (user null before).
struct verdict {
  const char *user;
  const char *scheme;
  int realm_type;
  unsigned long long began;
};

unsigned long long monotonic_now() {
  struct timespec now {};
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
    return 0;
  }
  return static_cast<unsigned long long>(now.tv_sec) * 1000000000ull + static_cast<unsigned long long>(now.tv_nsec);
}

verdict *verdict_of(const request_rec *r) {
  return static_cast<verdict *>(ap_get_module_config(r->request_config, &http_auth_module));
}

// Set while refusals are answered with 503, so that the condition takes one
// line of the error log and not one per request.
std::atomic<bool> identity_unknown_logged{false};

const request_rec *initial_request(const request_rec *r) {
  while (r->main != nullptr || r->prev != nullptr) {
    r = r->main != nullptr ? r->main : r->prev;
  }
  return r;
}

// The library's header lines into the error headers table, which a refusal
// keeps (a 401 drops the normal ones) and which an accepted answer keeps
// too: the client needs its nextnonce whatever the status of the answer.
void add_headers(request_rec *r, const char *text) {
  for_each_header_line(text, [r](const header_line &line) {
    const char *name = apr_pstrmemdup(r->pool, line.name.data(), line.name.size());
    const char *value = apr_pstrmemdup(r->pool, line.value.data(), line.value.size());
    // Several challenges are several headers; the others are one each.
    if (line.name == "WWW-Authenticate") {
      apr_table_add(r->err_headers_out, name, value);
    } else {
      apr_table_set(r->err_headers_out, name, value);
    }
  });
}

int accept(request_rec *r, int realm_type, int scheme, const char *user, const char *headers) {
  r->user = apr_pstrdup(r->pool, user);
  r->ap_auth_type = const_cast<char *>(scheme == HTTP_AUTH_SCHEME_BASIC ? "Basic" : "Digest");
  verdict *decision = verdict_of(r);
  if (decision == nullptr) {
    decision = static_cast<verdict *>(apr_palloc(r->pool, sizeof(verdict)));
    decision->began = 0;
    ap_set_module_config(r->request_config, &http_auth_module, decision);
  }
  decision->user = r->user;
  decision->scheme = r->ap_auth_type;
  decision->realm_type = realm_type;
  add_headers(r, headers);
  return OK;
}

// The answer the library decided, with the module's lines in the error log.
int answer(request_rec *r, int realm_type, int http_status, int result, int scheme, const char *user,
           const char *headers) {
  switch (http_status) {
    case HTTP_OK:
      return accept(r, realm_type, scheme, user, headers);
    case HTTP_BAD_REQUEST:
      // The library logs it, once per client and episode.
      return HTTP_BAD_REQUEST;
    case HTTP_SERVICE_UNAVAILABLE:
      // No realm to challenge with yet: a 401 could never be answered, so
      // the client is asked to come back.
      if (!identity_unknown_logged.exchange(true)) {
        ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r,
                      "http_auth: the device identity is not known yet (the device-information service does not "
                      "answer); answering 503 until it is");
      }
      add_headers(r, headers);
      return HTTP_SERVICE_UNAVAILABLE;
    case HTTP_UNAUTHORIZED:
      // Read first: nearly every 401 finds it clear, and a write each time
      // would move its line between the worker threads.
      if (identity_unknown_logged.load()) {
        identity_unknown_logged.store(false);
      }
      // A line per refusal is what a guesser controls: only an administrator
      // who asks for debug lines gets it.
      if (result != HTTP_AUTH_BAD_INPUT) {
        ap_log_rerror(APLOG_MARK, APLOG_DEBUG, 0, r, "http_auth: credentials for %s refused: %s", r->uri,
                      http_auth_translated_error(result));
      }
      add_headers(r, headers);
      return HTTP_UNAUTHORIZED;
    default:
      break;
  }
  // The library cannot decide these credentials (their password file
  // cannot be read); it logs that once, not for every request.
  if (result == HTTP_AUTH_OTHER_ERROR) {
    return HTTP_INTERNAL_SERVER_ERROR;
  }
  identity_unknown_logged.store(false);
  if (result == HTTP_AUTH_NOT_INITIALIZED) {
    ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r, "http_auth: the authentication library could not be restarted: %s",
                  http_auth_translated_error(result));
  } else {
    ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r, "http_auth: no challenge for %s: %s", r->uri,
                  http_auth_translated_error(result));
  }
  return HTTP_INTERNAL_SERVER_ERROR;
}

}  // namespace

int note_request_began(request_rec *r) {
  auto *note = static_cast<verdict *>(apr_palloc(r->pool, sizeof(verdict)));
  *note = {nullptr, nullptr, 0, monotonic_now()};
  ap_set_module_config(r->request_config, &http_auth_module, note);
  return OK;
}

int authenticate(request_rec *r) {
  const dir_config *conf = dir_config_of(r);
  if (conf->enabled != 1) {
    return DECLINED;
  }
  int realm_type = conf->realm_type == REALM_TYPE_WS ? REALM_TYPE_WS : device_realm;

  const request_rec *initial = initial_request(r);
  if (initial != r) {
    const verdict *earlier = verdict_of(initial);
    if (earlier != nullptr && earlier->user != nullptr && earlier->realm_type == realm_type) {
      r->user = apr_pstrdup(r->pool, earlier->user);
      r->ap_auth_type = apr_pstrdup(r->pool, earlier->scheme);
      return OK;
    }
  }

  const char *authorization = apr_table_get(r->headers_in, "Authorization");
  char headers[HTTP_AUTH_DECISION_HEADERS_CAPACITY];
  char user[HTTP_AUTH_USER_CAPACITY];
  int http_status = HTTP_INTERNAL_SERVER_ERROR;
  int scheme = HTTP_AUTH_SCHEME_NONE;
  const verdict *note = verdict_of(r);
  int result = http_auth_server_decide_begun(r->method, r->unparsed_uri, authorization, realm_type, r->useragent_ip,
                                             &http_status, &scheme, user, sizeof user, headers, sizeof headers,
                                             note != nullptr ? note->began : 0);
  return answer(r, realm_type, http_status, result, scheme, user, headers);
}

}  // namespace http_auth_host
