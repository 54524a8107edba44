// Start and stop of the server side, the policy and qop switches read from
// the configuration file, the reload requests, and the reader of the web
// server's parameters file.
#include <sys/mman.h>
#include <syslog.h>

#include <atomic>
#include <cstring>
#include <new>

#include "core/owners.h"
#include "http_auth_paths.h"
#include "server/internal.h"

namespace http_auth {

constinit server_state_flags server_state;
constinit relaxed_flag qop_enabled{1};

namespace {

// Set by the first successful start and never cleared: a server that ran in
// this process and was closed since may be started again for a request.
constinit relaxed_flag started_before;

}  // namespace

namespace {

// A configuration line is short: a key, "=" and a value of a few
// characters. Longer lines are read in pieces, each counting as a line.
constexpr int config_read_size = 40;
constexpr int config_max_reads = 10;
constexpr int parameters_read_size = 1000;

// While the parameters file is missing, say so once, and once more when it
// is back. The mark lives in memory shared with every process forked after
// the first check, so that the children of a web server, forked from a
// parent that checked, say it once between them and not once each (in this
// process's memory where no such memory could be had).
constinit std::atomic<bool> parameters_missing_here{false};
constinit std::atomic<std::atomic<bool> *> parameters_missing{nullptr};
constinit pthread_once_t parameters_missing_once = PTHREAD_ONCE_INIT;

void share_parameters_missing() noexcept {
  static_assert(std::atomic<bool>::is_always_lock_free, "a lock-free flag works across processes");
  void *page = mmap(nullptr, sizeof(std::atomic<bool>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  parameters_missing.store(page == MAP_FAILED ? &parameters_missing_here : new (page) std::atomic<bool>(false),
                           std::memory_order_release);
}

std::atomic<bool> &parameters_missing_mark() noexcept {
  {
    errno_scope keep_errno;
    pthread_once(&parameters_missing_once, share_parameters_missing);
  }
  return *parameters_missing.load(std::memory_order_acquire);
}

}  // namespace

bool read_config_value(const char *key, char *dst, unsigned int capacity) noexcept {
  library_lock lock;
  const char *path = paths::config_file;
  unique_file stream(retry_fopen(path, "re"));
  if (!stream) {
    syslog(LOG_ERR, "Could not open %s as stream. %m", path);
    return false;
  }
  bool found = false;
  char line[config_read_size];
  for (int reads = 0; reads < config_max_reads && !found; ++reads) {
    if (std::fgets(line, sizeof line, stream.get()) == nullptr) {
      break;
    }
    found = http_auth_read_token_value(line, key, dst, capacity) == HTTP_AUTH_OK;
  }
  if (stream.close() != 0) {
    syslog(LOG_ERR, "Error closing %s. %m", path);
  }
  return found;
}

void read_qop_setting() noexcept {
  char value[qop_value_capacity] = "";
  if (!read_config_value("QOP", value, sizeof value)) {
    return;
  }
  if (std::strcmp(value, "yes") == 0) {
    qop_enabled.set(true);
  } else if (std::strcmp(value, "no") == 0) {
    qop_enabled.set(false);
  }
}

int read_policy_setting() noexcept {
  struct policy {
    const char *name;
    bool basic;
    bool digest;
  };
  static constexpr policy policies[] = {
      {"basic", true, false},
      {"digest", false, true},
      {"basic_digest", true, true},
      {"recommended", false, true},
  };
  char value[policy_value_capacity] = "";
  if (read_config_value("AUTHENTICATION_POLICY", value, sizeof value)) {
    for (const policy &p : policies) {
      if (std::strcmp(value, p.name) == 0) {
        server_state.basic_enabled.set(p.basic);
        server_state.digest_enabled.set(p.digest);
        break;
      }
    }
  }
  // An unknown or missing value keeps the policy in force; only a server
  // that never had one is refused.
  return server_state.basic_enabled.get() || server_state.digest_enabled.get() ? 0 : -1;
}

int apply_policy_reload() noexcept {
  server_state.reload_policy.set(false);
  int policy = read_policy_setting();
  // Before the offer: a -sess form is offered only with qop.
  if (server_state.qop_from_config.get()) {
    read_qop_setting();
  } else {
    qop_enabled.set(true);
  }
  const digest_offer before = current_digest_offer();
  read_digest_offer_setting();
  if (extra_algorithms_changed(before, current_digest_offer())) {
    // The files of a newly offered algorithm are read with the password
    // reload that follows (the request's own, when a request found the
    // change).
    server_state.reload_password_file.set(true);
  }
  if (policy == -1) {
    return close_server_fatal("Fatal error while accessing http_auth lib. Configuration error.");
  }
  return HTTP_AUTH_OK;
}

bool parameters_file_has_line(const char *line) noexcept {
  const char *path = paths::parameters_file;
  std::atomic<bool> &missing = parameters_missing_mark();
  unique_file stream(retry_fopen(path, "re"));
  if (!stream) {
    if (!missing.exchange(true, std::memory_order_relaxed)) {
      syslog(LOG_ERR, "Could not open %s as stream. %m", path);
      syslog(LOG_WARNING, "checking %s FAILED", "oidc_enabled");
    }
    return false;
  }
  if (missing.exchange(false, std::memory_order_relaxed)) {
    syslog(LOG_NOTICE, "Could open %s as stream again.", path);
  }
  bool found = false;
  char text[parameters_read_size];
  while (!found && std::fgets(text, sizeof text, stream.get()) != nullptr) {
    // Cut at the line feed only: a carriage return or trailing blank left
    // on the line makes it a different line, not the directive.
    text[std::strcspn(text, "\n")] = '\0';
    found = std::strcmp(text, line) == 0;
  }
  if (stream.close() != 0) {
    syslog(LOG_ERR, "Error closing %s. %m", path);
  }
  return found;
}

void read_nonce_cache_setting() noexcept {
  char value[nonce_limit_value_capacity] = "";
  nonce_cache_limit_setting = nonce_cache_default_limit;
  if (!read_config_value("NONCE_CACHE_SIZE", value, sizeof value)) {
    return;
  }
  uint32_t limit = parse_nonce_cache_limit(value);
  if (limit == 0) {
    syslog(LOG_WARNING, "Ignoring NONCE_CACHE_SIZE=%s: not a number from %u to %u", value, nonce_cache_min_limit,
           nonce_cache_max_limit);
    return;
  }
  nonce_cache_limit_setting = limit;
}

void close_server_at_exit() noexcept { (void)http_auth_close_server(); }

int restart_closed_server() noexcept {
  if (!started_before.get()) {
    return HTTP_AUTH_NOT_INITIALIZED;
  }
  return http_auth_init_server(server_state.qop_from_config.get() ? HTTP_AUTH_QOP_FROM_CONFIG : 0);
}

int close_server_fatal(const char *message) noexcept {
  (void)http_auth_close_server();
  if (message != nullptr) {
    syslog(LOG_ERR, "%s", message);
  }
  return HTTP_AUTH_FATAL;
}

}  // namespace http_auth

using namespace http_auth;

HTTP_AUTH_EXPORT int http_auth_server_share_nonces() noexcept {
  uint32_t limit = 0;
  {
    library_lock lock;
    read_nonce_cache_setting();
    limit = nonce_cache_limit_setting;
  }
  return nonce_cache_share(limit);
}

HTTP_AUTH_EXPORT int http_auth_init_server(unsigned int flags) noexcept {
  run_once_init();
  if (server_state.initialized.get()) {
    return HTTP_AUTH_OK;
  }
  // Before the files are read: a change between this look and the reading
  // only costs one more reload later, never a missed one.
  watch_files_from_now();
  library_lock lock;
  if (server_state.initialized.get()) {
    return HTTP_AUTH_OK;
  }
  (void)register_at_exit(close_server_at_exit);

  free_basic_users();
  // A file caught in the middle of a rewrite still starts the server; the
  // first request reads it again.
  int basic_loaded = load_basic_users();

  server_state.qop_from_config.set((flags & HTTP_AUTH_QOP_FROM_CONFIG) != 0);
  if (server_state.qop_from_config.get()) {
    read_qop_setting();
  } else {
    qop_enabled.set(true);
  }

  const int policy = read_policy_setting();
  // The file of a scheme that the policy does not offer stops nothing: a
  // Digest-only device need not have a Basic file, nor a Basic-only one a
  // Digest file. Its requests fail until the file can be read.
  if (basic_loaded < 0 && (policy == -1 || server_state.basic_enabled.get())) {
    return close_server_fatal(
        "Fatal error while initializing http_auth lib. Could not initialize user list. Closing authentication "
        "server.");
  }
  if (policy == -1) {
    return close_server_fatal("Fatal error while initializing http_auth lib. Configuration error.");
  }
  // Before the Digest table: it reads the files of the offered algorithms.
  read_digest_offer_setting();
  const bool digest_loaded = ensure_digest_users_loaded() == HTTP_AUTH_OK;
  if (!digest_loaded && server_state.digest_enabled.get()) {
    return close_server_fatal("Fatal error while initializing http_auth lib. Closing authentication server.");
  }
  read_nonce_cache_setting();
  if (nonce_cache_init() != HTTP_AUTH_OK) {
    return close_server_fatal("Fatal error while initializing http_auth lib. Closing authentication server.");
  }
  password_files_started(basic_loaded < 0 ? basic_load_unsettled : basic_loaded);
  if (basic_loaded < 0 || !digest_loaded) {
    // Read both again so that the file that failed is marked as failing:
    // its scheme's requests fail, and it is read again once it changes.
    refresh_password_files(true);
  }
  server_state.initialized.set(true);
  started_before.set(true);
  return HTTP_AUTH_OK;
}

HTTP_AUTH_EXPORT int http_auth_close_server() noexcept {
  server_state.initialized.set(false);
  bool failed = free_digest_users() != 0;
  nonce_cache_free();
  return failed ? HTTP_AUTH_OTHER_ERROR : HTTP_AUTH_OK;
}

HTTP_AUTH_EXPORT void http_auth_server_read_password_file() noexcept { server_state.reload_password_file.set(true); }

HTTP_AUTH_EXPORT void http_auth_server_read_policy() noexcept { server_state.reload_policy.set(true); }
