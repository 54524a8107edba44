// mod_http_auth: Apache httpd 2.4 authentication through libhttp_auth.
//
// Each child process runs one library server. When the MPM may run several
// child processes, the parent shares the library's Digest nonces and the
// throttle's table before it forks them, so a nonce issued by one child is
// accepted by any other and a client's refusals count at all of them.

#include <dlfcn.h>
#include <sys/inotify.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "ap_mpm.h"
#include "apr_strings.h"
#include "http_config.h"
#include "http_core.h"
#include "http_log.h"
#include "http_protocol.h"
#include "http_request.h"
#include "httpd.h"
#include "mod_auth.h"

#include "http_auth.h"
#include "http_auth_paths.h"
#include "refusal_throttle.h"

extern "C" {
APLOG_USE_MODULE(http_auth);
}

namespace {

constexpr int unset = -1;
constexpr int device_realm = 0;

// Authentication-Info can carry the client's cnonce, which the library reads
// up to 1023 characters, next to a fresh nonce and the rspauth.
constexpr unsigned int info_capacity = 2048;
constexpr unsigned int challenge_capacity = 1024;

struct dir_config {
  int enabled;
  int realm_type;
};

struct server_config {
  int echo_syslog;
  // The throttle's numbers as the directives give them; unset: the defaults.
  long throttle_refusals;
  long throttle_window;
  long throttle_first_backoff;
  long throttle_max_backoff;
  long throttle_addresses;
};

// The decision on the initial request, reused by its sub-requests and
// internal redirects: a Digest nonce count is valid once, so asking the
// library again with the same header would refuse them.
struct verdict {
  const char *user;
  const char *scheme;
  int realm_type;
};

// ---- Configuration ----------------------------------------------------------

void *create_dir_config(apr_pool_t *pool, char *) {
  auto *conf = static_cast<dir_config *>(apr_pcalloc(pool, sizeof(dir_config)));
  conf->enabled = unset;
  conf->realm_type = unset;
  return conf;
}

void *merge_dir_config(apr_pool_t *pool, void *base_conf, void *add_conf) {
  const auto *base = static_cast<const dir_config *>(base_conf);
  const auto *add = static_cast<const dir_config *>(add_conf);
  auto *conf = static_cast<dir_config *>(apr_pcalloc(pool, sizeof(dir_config)));
  conf->enabled = add->enabled != unset ? add->enabled : base->enabled;
  conf->realm_type = add->realm_type != unset ? add->realm_type : base->realm_type;
  return conf;
}

void *create_server_config(apr_pool_t *pool, server_rec *) {
  auto *conf = static_cast<server_config *>(apr_pcalloc(pool, sizeof(server_config)));
  conf->echo_syslog = unset;
  conf->throttle_refusals = unset;
  conf->throttle_window = unset;
  conf->throttle_first_backoff = unset;
  conf->throttle_max_backoff = unset;
  conf->throttle_addresses = unset;
  return conf;
}

const char *set_enabled(cmd_parms *, void *conf, int on) {
  static_cast<dir_config *>(conf)->enabled = on ? 1 : 0;
  return nullptr;
}

const char *set_realm(cmd_parms *, void *conf, const char *value) {
  auto *dir = static_cast<dir_config *>(conf);
  if (strcasecmp(value, "device") == 0) {
    dir->realm_type = device_realm;
    return nullptr;
  }
  if (strcasecmp(value, "webservice") == 0) {
    dir->realm_type = REALM_TYPE_WS;
    return nullptr;
  }
  return "HttpAuthRealm takes Device or WebService";
}

const char *set_echo_syslog(cmd_parms *cmd, void *, int on) {
  auto *conf = static_cast<server_config *>(ap_get_module_config(cmd->server->module_config, &http_auth_module));
  conf->echo_syslog = on ? 1 : 0;
  return nullptr;
}

server_config *server_conf_of(cmd_parms *cmd) {
  return static_cast<server_config *>(ap_get_module_config(cmd->server->module_config, &http_auth_module));
}

// A whole number from 0 to limit, or -1.
long directive_number(const char *text, long limit) {
  char *end = nullptr;
  errno = 0;
  long value = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < 0 || value > limit) {
    return -1;
  }
  return value;
}

constexpr long max_throttle_seconds = 86400;

const char *set_throttle(cmd_parms *cmd, void *, const char *refusals, const char *seconds) {
  auto *conf = server_conf_of(cmd);
  conf->throttle_refusals = directive_number(refusals, 1000000);
  conf->throttle_window = directive_number(seconds, max_throttle_seconds);
  if (conf->throttle_refusals < 0 || conf->throttle_window < 1) {
    return "HttpAuthThrottle takes a number of refusals (0 turns the throttle off) and a window of 1 to 86400 "
           "seconds";
  }
  return nullptr;
}

const char *set_throttle_backoff(cmd_parms *cmd, void *, const char *first, const char *max) {
  auto *conf = server_conf_of(cmd);
  conf->throttle_first_backoff = directive_number(first, max_throttle_seconds);
  conf->throttle_max_backoff = directive_number(max, max_throttle_seconds);
  if (conf->throttle_first_backoff < 1 || conf->throttle_max_backoff < conf->throttle_first_backoff) {
    return "HttpAuthThrottleBackoff takes the first back-off and its cap in seconds (1 to 86400, the cap not "
           "below the first)";
  }
  return nullptr;
}

const char *set_throttle_addresses(cmd_parms *cmd, void *, const char *count) {
  auto *conf = server_conf_of(cmd);
  conf->throttle_addresses = directive_number(count, http_auth_host::refusal_throttle::max_addresses);
  if (conf->throttle_addresses < 1) {
    return "HttpAuthThrottleAddresses takes the number of client addresses to remember, 1 to 1048576";
  }
  return nullptr;
}

// Without designated initialisers (C++), httpd declares the directive
// handler as a function of no arguments and calls it with the right ones.
template <typename Handler>
cmd_func as_cmd_func(Handler handler) {
  return reinterpret_cast<cmd_func>(reinterpret_cast<void (*)()>(handler));
}

const command_rec commands[] = {
    AP_INIT_FLAG("HttpAuth", as_cmd_func(set_enabled), nullptr, OR_AUTHCFG,
                 "On: requests here need Basic or Digest credentials that libhttp_auth accepts"),
    AP_INIT_TAKE1("HttpAuthRealm", as_cmd_func(set_realm), nullptr, OR_AUTHCFG,
                  "Device (the default) or WebService: the realm of this location"),
    AP_INIT_FLAG("HttpAuthEchoSyslog", as_cmd_func(set_echo_syslog), nullptr, RSRC_CONF,
                 "On: copy the library's syslog messages to the error log"),
    AP_INIT_TAKE2("HttpAuthThrottle", as_cmd_func(set_throttle), nullptr, RSRC_CONF,
                  "Refusals of one client address within a window in seconds that start its back-off (0: off)"),
    AP_INIT_TAKE2("HttpAuthThrottleBackoff", as_cmd_func(set_throttle_backoff), nullptr, RSRC_CONF,
                  "The first back-off in seconds and its cap; each further trip doubles it"),
    AP_INIT_TAKE1("HttpAuthThrottleAddresses", as_cmd_func(set_throttle_addresses), nullptr, RSRC_CONF,
                  "Client addresses the throttle remembers at once"),
    {nullptr, nullptr, nullptr, 0, RAW_ARGS, nullptr},
};

// ---- Password files and policy on disk --------------------------------------

// The library reads the password files and the policy again only when told;
// it then does so at the start of the next request. Each request first
// looks for changes with one non-blocking read of an inotify descriptor that
// watches the files' folders: the kernel queues an event before the write,
// rename or unlink that caused it returns, so every change made before the
// request began is seen by it, also two changes within one tick of the file
// system's clock. Where inotify cannot vouch for a file (no descriptor, a
// folder that cannot be watched, a file or folder that is a symbolic link,
// a lost watch), each request compares the files' status instead.

struct file_identity {
  bool present;
  dev_t device;
  ino_t inode;
  off_t size;
  timespec modified;
  timespec changed;
};

bool same_time(const timespec &a, const timespec &b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool same_identity(const file_identity &a, const file_identity &b) {
  if (a.present != b.present) {
    return false;
  }
  return !a.present || (a.device == b.device && a.inode == b.inode && a.size == b.size &&
                        same_time(a.modified, b.modified) && same_time(a.changed, b.changed));
}

file_identity identity_of(const char *path) {
  struct stat st;
  file_identity identity{};
  if (stat(path, &st) != 0) {
    return identity;
  }
  identity.present = true;
  identity.device = st.st_dev;
  identity.inode = st.st_ino;
  identity.size = st.st_size;
  identity.modified = st.st_mtim;
  identity.changed = st.st_ctim;
  return identity;
}

struct watched_file {
  const char *path;
  void (*announce)();
  file_identity seen;
  int folder_watch;
};

// The password update replaces the Digest file by a rename (a new inode);
// editors and htpasswd may write in place (a new mtime or size).
watched_file watched_files[] = {
    {http_auth::paths::basic_passwd_file, http_auth_server_read_password_file, {}, -1},
    {http_auth::paths::digest_passwd_file, http_auth_server_read_password_file, {}, -1},
    {http_auth::paths::digest_sha256_passwd_file, http_auth_server_read_password_file, {}, -1},
    {http_auth::paths::digest_sha512_256_passwd_file, http_auth_server_read_password_file, {}, -1},
    {http_auth::paths::config_file, http_auth_server_read_policy, {}, -1},
};
// Held from the look to the announcement: a request that finds the queue
// empty because another one has just drained it must find that one's
// announcement made.
std::mutex watch_mutex;
int change_queue = -1;

constexpr uint32_t folder_events = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                   IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr uint32_t watch_lost = IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_Q_OVERFLOW;

const char *base_name(const char *path) {
  const char *slash = strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

bool is_link(const char *path) {
  struct stat st;
  return lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

void close_change_queue() {
  if (change_queue >= 0) {
    close(change_queue);
    change_queue = -1;
  }
}

// Watches the folders of all files, or none: a file left out would need its
// status compared on every request anyway.
void open_change_queue() {
  close_change_queue();
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    return;
  }
  for (auto &file : watched_files) {
    // The paths are the build's constants, far shorter than this.
    char folder[512];
    const char *name = base_name(file.path);
    size_t length = name == file.path ? 0 : static_cast<size_t>(name - 1 - file.path);
    if (length >= sizeof folder) {
      close(fd);
      return;
    }
    if (name == file.path) {
      memcpy(folder, ".", 2);
    } else if (length == 0) {
      memcpy(folder, "/", 2);
    } else {
      memcpy(folder, file.path, length);
      folder[length] = '\0';
    }
    if (is_link(file.path) || is_link(folder)) {
      close(fd);
      return;
    }
    file.folder_watch = inotify_add_watch(fd, folder, folder_events);
    if (file.folder_watch < 0) {
      close(fd);
      return;
    }
  }
  change_queue = fd;
}

// Taken before the library loads the files: a change between this look and
// the load only costs one extra reload later, never a missed one.
void remember_files() {
  std::lock_guard<std::mutex> hold(watch_mutex);
  open_change_queue();
  for (auto &file : watched_files) {
    file.seen = identity_of(file.path);
  }
}

void announce_all() {
  for (auto &file : watched_files) {
    file.announce();
  }
}

void compare_files() {
  for (auto &file : watched_files) {
    file_identity now = identity_of(file.path);
    if (!same_identity(now, file.seen)) {
      file.seen = now;
      file.announce();
    }
  }
}

// Drains the queue and announces the files it names. false when the watch
// was lost: everything is announced then and the watch made again.
bool drain_change_queue() {
  alignas(inotify_event) char events[4096];
  for (;;) {
    ssize_t got = read(change_queue, events, sizeof events);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0 && errno == EAGAIN) {
      return true;
    }
    if (got <= 0) {
      return false;
    }
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
      const auto *event = reinterpret_cast<const inotify_event *>(events + at);
      if ((event->mask & watch_lost) != 0) {
        return false;
      }
      for (auto &file : watched_files) {
        if (event->len > 0 && event->wd == file.folder_watch && strcmp(event->name, base_name(file.path)) == 0) {
          file.announce();
          // A file that became a link changes with its target, which the
          // folder's events do not cover.
          if (is_link(file.path)) {
            return false;
          }
        }
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

void notice_changed_files() {
  std::lock_guard<std::mutex> hold(watch_mutex);
  if (change_queue >= 0) {
    if (drain_change_queue()) {
      return;
    }
    announce_all();
    open_change_queue();
    for (auto &file : watched_files) {
      file.seen = identity_of(file.path);
    }
    return;
  }
  compare_files();
}

// ---- The library server in this child ---------------------------------------

// A quoted parameter, of any length, of the header line in which text
// starts; null when absent.
const char *quoted_parameter(apr_pool_t *pool, const char *text, const char *name) {
  unsigned int capacity = 256;
  for (;;) {
    auto *value = static_cast<char *>(apr_palloc(pool, capacity));
    int status = http_auth_get_string_value(text, name, value, capacity);
    if (status == HTTP_AUTH_OK) {
      return value;
    }
    if (status <= static_cast<int>(capacity)) {
      return nullptr;
    }
    capacity = static_cast<unsigned int>(status);
  }
}

// A quoted parameter of a Digest header; null when absent.
const char *digest_parameter(apr_pool_t *pool, const char *authorization, const char *name) {
  const char *digest = http_auth_find_token(authorization, "Digest");
  return digest != nullptr ? quoted_parameter(pool, digest, name) : nullptr;
}

// The realm texts the library puts in its challenges. They are fixed for the
// life of the process once known, so they are learnt once per child; while
// the device identity is unknown (the device-information service has not
// answered yet) they are learnt again by the next request.
const char *realm_text[2] = {"", ""};
std::atomic<bool> realm_learnt[2];
// Guards the learning, and the child's pool that the texts come from: a
// pool is not for several threads at once.
std::mutex realm_mutex;
apr_pool_t *realm_pool = nullptr;
// Set while challenges are answered with 503, so that the condition takes
// one line of the error log and not one per request.
std::atomic<bool> identity_unknown_logged{false};

// Seconds a client is asked to wait while the realm is unknown: the library
// asks the device-information service again every 3 s.
constexpr char identity_retry_after[] = "3";

unsigned int realm_index(int realm_type) { return realm_type == REALM_TYPE_WS ? 1 : 0; }

// HTTP_AUTH_NOT_FOUND, silently, while the library does not know the realm.
int learn_realm(server_rec *server, int realm_type) {
  unsigned int index = realm_index(realm_type);
  if (realm_learnt[index].load(std::memory_order_acquire)) {
    return HTTP_AUTH_OK;
  }
  char challenge[challenge_capacity];
  int status = http_auth_server_www_auth(challenge, sizeof challenge, realm_type, HTTP_AUTH_OK);
  if (status == HTTP_AUTH_NOT_FOUND) {
    return status;
  }
  std::lock_guard<std::mutex> hold(realm_mutex);
  if (realm_learnt[index].load(std::memory_order_acquire)) {
    return HTTP_AUTH_OK;
  }
  if (status == HTTP_AUTH_OK) {
    const char *realm = quoted_parameter(realm_pool, challenge, "realm");
    if (realm != nullptr) {
      realm_text[index] = realm;
    } else {
      status = HTTP_AUTH_NOT_FOUND;
    }
  }
  if (status != HTTP_AUTH_OK) {
    ap_log_error(APLOG_MARK, APLOG_ERR, 0, server, "http_auth: could not learn the %s realm: %s",
                 realm_type == REALM_TYPE_WS ? "web-service" : "device", http_auth_translated_error(status));
    return status;
  }
  realm_learnt[index].store(true, std::memory_order_release);
  return HTTP_AUTH_OK;
}

// ---- The throttle of refused credentials -----------------------------------

constinit http_auth_host::refusal_throttle throttle;

// The system's monotonic clock: every child that shares the table reads the
// same seconds.
long monotonic_seconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long>(now.tv_sec);
}

http_auth_host::throttle_settings throttle_settings_of(const server_config *conf) {
  http_auth_host::throttle_settings settings;
  if (conf->throttle_refusals != unset) {
    settings.refusals = static_cast<unsigned int>(conf->throttle_refusals);
    settings.window_seconds = static_cast<unsigned int>(conf->throttle_window);
  }
  if (conf->throttle_first_backoff != unset) {
    settings.first_backoff_seconds = static_cast<unsigned int>(conf->throttle_first_backoff);
    settings.max_backoff_seconds = static_cast<unsigned int>(conf->throttle_max_backoff);
  }
  if (conf->throttle_addresses != unset) {
    settings.addresses = static_cast<unsigned int>(conf->throttle_addresses);
  }
  return settings;
}

uint64_t throttle_seed() {
  uint64_t seed = 0;
  if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed)) {
    seed = static_cast<uint64_t>(apr_time_now()) ^ static_cast<uint64_t>(getpid());
  }
  return seed;
}

// In each child: its own table, unless the parent made one for them all.
void start_throttle(server_rec *server, const server_config *conf) {
  http_auth_host::throttle_settings settings = throttle_settings_of(conf);
  if (settings.refusals == 0 || throttle.on()) {
    return;
  }
  if (!throttle.start(settings, throttle_seed())) {
    ap_log_error(APLOG_MARK, APLOG_ERR, 0, server,
                 "http_auth: no memory for the throttle of refused credentials; it is off in this child");
  }
}

apr_status_t stop_throttle(void *) {
  throttle.stop();
  return APR_SUCCESS;
}

// In the parent, before it forks the children of several: one table for
// them all, so that refusals spread over the children add up and a
// back-off holds at each. The configuration pool is cleared at each
// restart of httpd, which gives this table back; the next reading of the
// configuration makes a new one from the directives as they are then (the
// children of the old generation keep the old one while they finish).
void share_throttle(apr_pool_t *pconf, server_rec *server, int daemons) {
  const auto *conf = static_cast<const server_config *>(ap_get_module_config(server->module_config, &http_auth_module));
  http_auth_host::throttle_settings settings = throttle_settings_of(conf);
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

// The statuses of credentials that were checked and found wrong. A stale
// nonce is a normal step of a good client, and the others are not the
// client's doing.
bool counts_against_client(int status) {
  return status == HTTP_AUTH_BAD_USER_NAME || status == HTTP_AUTH_BAD_CREDENTIALS || status == HTTP_AUTH_BAD_NONCE ||
         status == HTTP_AUTH_NOT_ALLOWED;
}

void note_refusal(request_rec *r, int status) {
  if (!counts_against_client(status) || r->useragent_ip == nullptr) {
    return;
  }
  long backoff = throttle.note_refusal(r->useragent_ip, monotonic_seconds());
  if (backoff > 0) {
    ap_log_rerror(APLOG_MARK, APLOG_WARNING, 0, r,
                  "http_auth: credentials from %s refused too often; they get 401 unchecked for %ld s", r->useragent_ip,
                  backoff);
  }
}

bool throttled(const request_rec *r) {
  return r->useragent_ip != nullptr && throttle.backoff_left(r->useragent_ip, monotonic_seconds()) > 0;
}

apr_status_t stop_library(void *) {
  (void)http_auth_close_server();
  return APR_SUCCESS;
}

void start_library(apr_pool_t *pool, server_rec *server) {
  const auto *conf = static_cast<const server_config *>(ap_get_module_config(server->module_config, &http_auth_module));
  if (conf->echo_syslog == 1) {
    // httpd points stderr at the main error log.
    openlog(nullptr, LOG_PID | LOG_PERROR, LOG_DAEMON);
  }
  remember_files();
  int status = http_auth_init_server(HTTP_AUTH_QOP_FROM_CONFIG);
  if (status != HTTP_AUTH_OK) {
    ap_log_error(APLOG_MARK, APLOG_EMERG, 0, server,
                 "http_auth: the authentication library did not start: %s Its reason is in the system log; "
                 "refusing to serve.",
                 http_auth_translated_error(status));
    // The parent ends the whole server when a child exits with this code.
    exit(APEXIT_CHILDFATAL);
  }
  {
    std::lock_guard<std::mutex> hold(realm_mutex);
    realm_pool = pool;
  }
  (void)learn_realm(server, device_realm);
  (void)learn_realm(server, REALM_TYPE_WS);
  start_throttle(server, conf);
  apr_pool_cleanup_register(pool, nullptr, stop_library, apr_pool_cleanup_null);
}

// The library closes its server after a failed reload of a password file or
// the policy; starting it again picks up a repaired file without a restart
// of httpd.
bool restart_library(request_rec *r) {
  remember_files();
  int status = http_auth_init_server(HTTP_AUTH_QOP_FROM_CONFIG);
  if (status != HTTP_AUTH_OK) {
    ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r, "http_auth: the authentication library could not be restarted: %s",
                  http_auth_translated_error(status));
    return false;
  }
  return true;
}

// httpd unloads its modules when it reads its configuration again (a
// graceful restart), and with the last module the library would go, and the
// shared nonce store with it. Kept loaded, the library keeps the store for
// the children started after the restart, whose clients go on with their
// nonces.
void keep_library_loaded(server_rec *server) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void *>(&http_auth_server_share_nonces), &info) == 0 || info.dli_fname == nullptr ||
      dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) == nullptr) {
    ap_log_error(APLOG_MARK, APLOG_WARNING, 0, server,
                 "http_auth: the authentication library could not be kept loaded; a restart of httpd forgets "
                 "the Digest nonces in use");
  }
}

void share_nonces(server_rec *server, int daemons) {
  int status = http_auth_server_share_nonces();
  if (status != HTTP_AUTH_OK) {
    ap_log_error(APLOG_MARK, APLOG_ERR, 0, server,
                 "http_auth: the Digest nonces could not be shared between the %d child processes: %s; each child "
                 "knows only the nonces it issued",
                 daemons, http_auth_translated_error(status));
    return;
  }
  keep_library_loaded(server);
}

int share_between_children(apr_pool_t *pconf, apr_pool_t *, apr_pool_t *, server_rec *server) {
  // httpd reads its configuration twice at start and forks no child before
  // the second time.
  if (ap_state_query(AP_SQ_MAIN_STATE) == AP_SQ_MS_CREATE_PRE_CONFIG) {
    return OK;
  }
  int daemons = 0;
  if (ap_mpm_query(AP_MPMQ_MAX_DAEMONS, &daemons) != APR_SUCCESS || daemons <= 1) {
    return OK;  // one child: its own store and throttle
  }
  share_nonces(server, daemons);
  share_throttle(pconf, server, daemons);
  return OK;
}

// ---- Requests ----------------------------------------------------------------

enum class scheme { none, basic, digest, unclear };

bool is_blank(char c) { return c == ' ' || c == '\t'; }

const char *skip_blanks(const char *text) {
  while (is_blank(*text)) {
    ++text;
  }
  return text;
}

bool starts_with_word(const char *text, const char *word) {
  size_t length = strlen(word);
  return strncasecmp(text, word, length) == 0 && is_blank(text[length]);
}

// Only a header that plainly starts with one scheme is passed on: the Digest
// uri and realm are checked here before the library sees the request, and a
// Basic header that also holds the Digest token could be judged as Digest by
// the library without that check. Any other scheme is not passed on at all.
scheme scheme_of(const char *authorization, int realm_type) {
  if (authorization == nullptr || *skip_blanks(authorization) == '\0') {
    return scheme::none;
  }
  const char *start = skip_blanks(authorization);
  if (starts_with_word(start, "Digest")) {
    return scheme::digest;
  }
  if (realm_type != REALM_TYPE_WS && starts_with_word(start, "Basic") &&
      http_auth_find_token(authorization, "Digest") == nullptr) {
    return scheme::basic;
  }
  return scheme::unclear;
}

// The value part of a "Name: value" line of the library's header texts.
const char *header_value(apr_pool_t *pool, const char *line, size_t length, const char *name) {
  size_t name_length = strlen(name);
  if (length > name_length && strncasecmp(line, name, name_length) == 0 && line[name_length] == ':') {
    line += name_length + 1;
    length -= name_length + 1;
    while (length > 0 && is_blank(*line)) {
      ++line;
      --length;
    }
  }
  return apr_pstrmemdup(pool, line, length);
}

// One WWW-Authenticate header per line of the library's CR LF separated text.
// The error headers table, since a 401 response drops the normal ones.
void add_challenges(request_rec *r, const char *text) {
  const char *line = text;
  while (*line != '\0') {
    const char *end = strstr(line, "\r\n");
    size_t length = end != nullptr ? static_cast<size_t>(end - line) : strlen(line);
    if (length > 0) {
      apr_table_add(r->err_headers_out, "WWW-Authenticate", header_value(r->pool, line, length, "WWW-Authenticate"));
    }
    if (end == nullptr) {
      break;
    }
    line = end + 2;
  }
}

int refuse(request_rec *r, int realm_type, int refused) {
  char challenge[challenge_capacity];
  int status = http_auth_server_www_auth(challenge, sizeof challenge, realm_type, refused);
  if (status == HTTP_AUTH_NOT_INITIALIZED && restart_library(r)) {
    status = http_auth_server_www_auth(challenge, sizeof challenge, realm_type, refused);
  }
  if (status == HTTP_AUTH_NOT_FOUND) {
    // No realm to challenge with yet: a 401 could never be answered, so
    // the client is asked to come back.
    if (!identity_unknown_logged.exchange(true)) {
      ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r,
                    "http_auth: the device identity is not known yet (the device-information service does not "
                    "answer); answering 503 until it is");
    }
    apr_table_setn(r->err_headers_out, "Retry-After", identity_retry_after);
    return HTTP_SERVICE_UNAVAILABLE;
  }
  identity_unknown_logged.store(false);
  if (status != HTTP_AUTH_OK) {
    ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r, "http_auth: no challenge for %s: %s", r->uri,
                  http_auth_translated_error(status));
    return HTTP_INTERNAL_SERVER_ERROR;
  }
  if (refused != HTTP_AUTH_BAD_INPUT) {
    ap_log_rerror(APLOG_MARK, APLOG_INFO, 0, r, "http_auth: credentials for %s refused: %s", r->uri,
                  http_auth_translated_error(refused));
  }
  add_challenges(r, challenge);
  return HTTP_UNAUTHORIZED;
}

// The challenge for addresses in back-off, per realm type, made again once a
// second: each challenge puts a nonce into the library's cache, and an
// address in back-off may send thousands of requests a second.
struct throttled_challenge {
  char text[challenge_capacity];
  long made_at;
  bool made;
};
throttled_challenge throttled_challenges[2];
std::mutex throttled_challenge_mutex;

// A credentialed request of an address in back-off: 401 and a fresh
// challenge at once, its credentials unchecked (and unspent, so that a good
// client's nonce count stays usable), and no log line per request.
int refuse_throttled(request_rec *r, int realm_type) {
  char challenge[challenge_capacity];
  bool shared = false;
  {
    std::lock_guard<std::mutex> hold(throttled_challenge_mutex);
    throttled_challenge &cached = throttled_challenges[realm_index(realm_type)];
    long now = monotonic_seconds();
    if (!cached.made || cached.made_at != now) {
      cached.made = http_auth_server_www_auth(cached.text, sizeof cached.text, realm_type, HTTP_AUTH_BAD_CREDENTIALS) ==
                    HTTP_AUTH_OK;
      cached.made_at = now;
    }
    if (cached.made) {
      memcpy(challenge, cached.text, sizeof challenge);
      shared = true;
    }
  }
  // No challenge to share (the library is closed, or the realm not known
  // yet): the ordinary refusal has an answer for each case.
  if (!shared) {
    return refuse(r, realm_type, HTTP_AUTH_BAD_CREDENTIALS);
  }
  add_challenges(r, challenge);
  return HTTP_UNAUTHORIZED;
}

const request_rec *initial_request(const request_rec *r) {
  while (r->main != nullptr || r->prev != nullptr) {
    r = r->main != nullptr ? r->main : r->prev;
  }
  return r;
}

int authenticate(request_rec *r) {
  const auto *conf = static_cast<const dir_config *>(ap_get_module_config(r->per_dir_config, &http_auth_module));
  if (conf->enabled != 1) {
    return DECLINED;
  }
  int realm_type = conf->realm_type == REALM_TYPE_WS ? REALM_TYPE_WS : device_realm;

  const request_rec *initial = initial_request(r);
  if (initial != r) {
    const auto *earlier =
        static_cast<const verdict *>(ap_get_module_config(initial->request_config, &http_auth_module));
    if (earlier != nullptr && earlier->realm_type == realm_type) {
      r->user = apr_pstrdup(r->pool, earlier->user);
      r->ap_auth_type = apr_pstrdup(r->pool, earlier->scheme);
      return OK;
    }
  }

  const char *authorization = apr_table_get(r->headers_in, "Authorization");
  scheme kind = scheme_of(authorization, realm_type);
  // Before anything else that costs: an address in back-off may send
  // thousands of these a second.
  if (kind != scheme::none && throttled(r)) {
    return refuse_throttled(r, realm_type);
  }
  notice_changed_files();

  int status = HTTP_AUTH_BAD_INPUT;
  if (kind == scheme::digest) {
    // The library takes the realm from the request and does not see the
    // request target: the protection space and the digest-uri are checked
    // here, before a nonce count is spent.
    const char *realm = digest_parameter(r->pool, authorization, "realm");
    const char *uri = digest_parameter(r->pool, authorization, "uri");
    if (uri != nullptr && strcmp(uri, r->unparsed_uri) != 0) {
      ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r, "http_auth: Digest uri %s does not match the request %s", uri,
                    r->unparsed_uri);
      return HTTP_BAD_REQUEST;
    }
    if (realm != nullptr) {
      bool realm_known = learn_realm(r->server, realm_type) == HTTP_AUTH_OK;
      if (!realm_known || strcmp(realm, realm_text[realm_index(realm_type)]) != 0) {
        // A realm this child could not learn is no fault of the client's.
        if (realm_known) {
          note_refusal(r, HTTP_AUTH_BAD_CREDENTIALS);
        }
        return refuse(r, realm_type, HTTP_AUTH_BAD_CREDENTIALS);
      }
    }
  }

  char info[info_capacity];
  info[0] = '\0';
  char user[HTTP_AUTH_USER_CAPACITY];
  int decided = HTTP_AUTH_SCHEME_NONE;
  const char *credentials = kind == scheme::basic || kind == scheme::digest ? authorization : "";
  status =
      http_auth_server_authenticate(credentials, r->method, realm_type, info, sizeof info, &decided, user, sizeof user);
  if (status == HTTP_AUTH_NOT_INITIALIZED && restart_library(r)) {
    status = http_auth_server_authenticate(credentials, r->method, realm_type, info, sizeof info, &decided, user,
                                           sizeof user);
  }
  if (status == HTTP_AUTH_OTHER_ERROR) {
    // The library cannot decide these credentials (their password file
    // cannot be read); it logs that once, not for every request.
    return HTTP_INTERNAL_SERVER_ERROR;
  }
  if (status != HTTP_AUTH_OK) {
    note_refusal(r, status);
    return refuse(r, realm_type, status);
  }

  r->user = apr_pstrdup(r->pool, user);
  r->ap_auth_type = const_cast<char *>(decided == HTTP_AUTH_SCHEME_BASIC ? "Basic" : "Digest");
  auto *decision = static_cast<verdict *>(apr_palloc(r->pool, sizeof(verdict)));
  *decision = {r->user, r->ap_auth_type, realm_type};
  ap_set_module_config(r->request_config, &http_auth_module, decision);

  if (info[0] != '\0') {
    // Error responses keep these headers too: the client needs its nextnonce
    // whatever the status of the answer.
    apr_table_set(r->err_headers_out, "Authentication-Info",
                  header_value(r->pool, info, strlen(info), "Authentication-Info"));
  }
  return OK;
}

void register_hooks(apr_pool_t *) {
  ap_hook_post_config(share_between_children, nullptr, nullptr, APR_HOOK_MIDDLE);
  ap_hook_child_init(start_library, nullptr, nullptr, APR_HOOK_MIDDLE);
  ap_hook_check_authn(authenticate, nullptr, nullptr, APR_HOOK_MIDDLE, AP_AUTH_INTERNAL_PER_CONF);
}

}  // namespace

extern "C" {
// clang-format off
module AP_MODULE_DECLARE_DATA http_auth_module = {
    STANDARD20_MODULE_STUFF, create_dir_config, merge_dir_config, create_server_config, nullptr,
    commands,                register_hooks,    AP_MODULE_FLAG_NONE,
};
// clang-format on
}
