// The module's directives and the records they fill.
#include <strings.h>

#include "module_config.h"

#include "directive_number.h"
#include "http_auth.h"

namespace http_auth_host {

namespace {

// The record belongs to the server whose section is being read, so a directive inside a virtual
// host fills that host's record. The handlers write through this pointer; readers outside the
// directives get a const one from server_config_of.
server_config *server_conf_of(cmd_parms *cmd) {
  return static_cast<server_config *>(ap_get_module_config(cmd->server->module_config, &http_auth_module));
}

// httpd passes the per-directory record as conf, because this directive is registered with
// OR_AUTHCFG. An explicit Off is stored as 0 rather than left unset, which lets merge_dir_config
// turn off an inner location under an enclosing On.
const char *set_enabled(cmd_parms *, void *conf, int on) {
  static_cast<dir_config *>(conf)->enabled = on ? 1 : 0;
  return nullptr;
}

// The name is matched without regard to case. As with each handler here, nullptr accepts the
// directive and a returned text makes httpd reject the configuration with that message. Any other
// name leaves the record as it was.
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

// The lifecycle code compares this field with 1, so off and never set both mean no echo.
const char *set_echo_syslog(cmd_parms *cmd, void *, int on) {
  server_conf_of(cmd)->echo_syslog = on ? 1 : 0;
  return nullptr;
}

// One day, the upper bound of the windows and back-offs below. The error texts spell the number
// out, so they have to change along with it.
constexpr long max_throttle_seconds = 86400;

// directive_number gives -1 for text that is no whole number in range. Refusals may be 0 (off),
// hence the test below 0, while a window of 0 is refused: "0 60" passes, "5 0" does not. Both
// fields are stored before the check, which is harmless because the error text ends the reading of
// the configuration.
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
  // The second test also catches a cap that could not be read: "30 x" gives 30 and -1, and -1 is
  // below 30. Equal values pass and give a constant back-off.
  if (conf->throttle_first_backoff < 1 || conf->throttle_max_backoff < conf->throttle_first_backoff) {
    return "HttpAuthThrottleBackoff takes the first back-off and its cap in seconds (1 to 86400, the cap not "
           "below the first)";
  }
  return nullptr;
}

const char *set_throttle_addresses(cmd_parms *cmd, void *, const char *count) {
  auto *conf = server_conf_of(cmd);
  // The limit comes from the library's header, but the error text below repeats it as a figure;
  // the two must agree.
  conf->throttle_addresses = directive_number(count, HTTP_AUTH_THROTTLE_MAX_ENTRIES);
  if (conf->throttle_addresses < 1) {
    return "HttpAuthThrottleAddresses takes the number of client addresses to remember, 1 to 1048576";
  }
  return nullptr;
}

const char *set_throttle_ipv6_prefix(cmd_parms *cmd, void *, const char *bits) {
  auto *conf = server_conf_of(cmd);
  conf->throttle_ipv6_prefix = directive_number(bits, 128);
  // 0 is a valid prefix length here, so only the -1 of unreadable or too large text is refused.
  if (conf->throttle_ipv6_prefix < 0) {
    return "HttpAuthThrottleIPv6Prefix takes the bits of an IPv6 address that name one client, 0 to 128";
  }
  return nullptr;
}

const char *set_throttle_accounts(cmd_parms *cmd, void *, const char *failures, const char *seconds) {
  auto *conf = server_conf_of(cmd);
  conf->account_failures = directive_number(failures, 1000000);
  conf->account_window = directive_number(seconds, max_throttle_seconds);
  if (conf->account_failures < 0 || conf->account_window < 1) {
    return "HttpAuthThrottleAccounts takes a number of failed answers for one account (0 turns it off) and a "
           "window of 1 to 86400 seconds";
  }
  return nullptr;
}

const char *set_throttle_account_table(cmd_parms *cmd, void *, const char *count) {
  auto *conf = server_conf_of(cmd);
  conf->account_table = directive_number(count, HTTP_AUTH_THROTTLE_MAX_ENTRIES);
  if (conf->account_table < 1) {
    return "HttpAuthThrottleAccountTable takes the number of accounts to remember, 1 to 1048576";
  }
  return nullptr;
}

// Without designated initialisers (C++), httpd declares the directive
// handler as a function of no arguments and calls it with the right ones.
template <typename Handler>
cmd_func as_cmd_func(Handler handler) {
  // The cast drops the handler's signature, so the compiler no longer checks it. Each handler must
  // fit the AP_INIT macro it is listed under in commands: an int for FLAG, one string for TAKE1,
  // two for TAKE2.
  return reinterpret_cast<cmd_func>(reinterpret_cast<void (*)()>(handler));
}

}  // namespace

// apr_pcalloc leaves zeros, and 0 already means Off for enabled, so both fields are marked unset
// explicitly. The pool owns the record; nobody frees it.
void *create_dir_config(apr_pool_t *pool, char *) {
  auto *conf = static_cast<dir_config *>(apr_pcalloc(pool, sizeof(dir_config)));
  conf->enabled = unset;
  conf->realm_type = unset;
  return conf;
}

// The fields are merged one by one, the inner section (add) winning where it sets something. An
// outer "HttpAuth On" with an inner "HttpAuthRealm WebService" gives both. A field neither sets
// stays unset. The result is a new record because httpd can use the inputs again for other merges.
void *merge_dir_config(apr_pool_t *pool, void *base_conf, void *add_conf) {
  const auto *base = static_cast<const dir_config *>(base_conf);
  const auto *add = static_cast<const dir_config *>(add_conf);
  auto *conf = static_cast<dir_config *>(apr_pcalloc(pool, sizeof(dir_config)));
  conf->enabled = add->enabled != unset ? add->enabled : base->enabled;
  conf->realm_type = add->realm_type != unset ? add->realm_type : base->realm_type;
  return conf;
}

// Zero is a real setting for several of these fields, so each is marked unset instead. The module
// registers no merge function for server records, so a virtual host's own record takes nothing
// over from the main server's.
void *create_server_config(apr_pool_t *pool, server_rec *) {
  auto *conf = static_cast<server_config *>(apr_pcalloc(pool, sizeof(server_config)));
  conf->echo_syslog = unset;
  conf->throttle_refusals = unset;
  conf->throttle_window = unset;
  conf->throttle_first_backoff = unset;
  conf->throttle_max_backoff = unset;
  conf->throttle_addresses = unset;
  conf->throttle_ipv6_prefix = unset;
  conf->account_failures = unset;
  conf->account_window = unset;
  conf->account_table = unset;
  return conf;
}

// httpd reads the table up to the entry with a null name, which must stay last. OR_AUTHCFG entries
// work on the per-directory record, RSRC_CONF ones on the server's.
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
    AP_INIT_TAKE1("HttpAuthThrottleIPv6Prefix", as_cmd_func(set_throttle_ipv6_prefix), nullptr, RSRC_CONF,
                  "Bits of an IPv6 address that name one client for the throttle (default 64)"),
    AP_INIT_TAKE2("HttpAuthThrottleAccounts", as_cmd_func(set_throttle_accounts), nullptr, RSRC_CONF,
                  "Failed answers for one account within a window in seconds that hold its new answers back (0: off)"),
    AP_INIT_TAKE1("HttpAuthThrottleAccountTable", as_cmd_func(set_throttle_account_table), nullptr, RSRC_CONF,
                  "Accounts the throttle remembers at once"),
    {nullptr, nullptr, nullptr, 0, RAW_ARGS, nullptr},
};

const server_config *server_config_of(const server_rec *server) {
  return static_cast<const server_config *>(ap_get_module_config(server->module_config, &http_auth_module));
}

// httpd has already merged the sections that apply to the request. Fields may still be unset, and
// the caller has to allow for that.
const dir_config *dir_config_of(const request_rec *r) {
  return static_cast<const dir_config *>(ap_get_module_config(r->per_dir_config, &http_auth_module));
}

// Starts from the library's defaults and replaces only what a directive set. Values that come from
// one directive are tested through the first of them, since the handler stores both or fails.
// "HttpAuthThrottle 5 60" alone changes refusals and window and keeps the default back-offs. The
// casts lose nothing: accepted values are never negative and fit an unsigned int.
http_auth_throttle_settings throttle_settings_of(const server_config *conf) {
  http_auth_throttle_settings settings = HTTP_AUTH_THROTTLE_DEFAULTS;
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
  if (conf->throttle_ipv6_prefix != unset) {
    settings.ipv6_prefix = static_cast<unsigned int>(conf->throttle_ipv6_prefix);
  }
  if (conf->account_failures != unset) {
    settings.account_failures = static_cast<unsigned int>(conf->account_failures);
    settings.account_window_seconds = static_cast<unsigned int>(conf->account_window);
  }
  if (conf->account_table != unset) {
    settings.accounts = static_cast<unsigned int>(conf->account_table);
  }
  return settings;
}

}  // namespace http_auth_host
