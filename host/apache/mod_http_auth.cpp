// mod_http_auth: Apache httpd 2.4 authentication through libhttp_auth.
//
// Each child process runs one library server, which decides every request
// as a whole. When the MPM may run several child processes, the parent
// shares the library's Digest nonces and the throttle's table before it
// forks them, so a nonce issued by one child is accepted by any other and a
// client's refusals count at all of them.
//
// One concern per file: module_config (records and directives),
// throttle_glue (the throttle of refused credentials), lifecycle
// (post_config, the library pin and the sharing, child_init) and
// request_hook (the check_authn hook).
// httpd.h first: httpd's other headers rely on its types.
#include "httpd.h"

#include "http_config.h"
#include "http_request.h"
#include "mod_auth.h"

#include "lifecycle.h"
#include "module_config.h"
#include "request_hook.h"

namespace {

void register_hooks(apr_pool_t *) {
  ap_hook_post_config(http_auth_host::share_between_children, nullptr, nullptr, APR_HOOK_MIDDLE);
  ap_hook_child_init(http_auth_host::start_library, nullptr, nullptr, APR_HOOK_MIDDLE);
  ap_hook_create_request(http_auth_host::note_request_began, nullptr, nullptr, APR_HOOK_REALLY_FIRST);
  ap_hook_check_authn(http_auth_host::authenticate, nullptr, nullptr, APR_HOOK_MIDDLE, AP_AUTH_INTERNAL_PER_CONF);
}

}  // namespace

extern "C" {
// clang-format off
module AP_MODULE_DECLARE_DATA http_auth_module = {
    STANDARD20_MODULE_STUFF, http_auth_host::create_dir_config, http_auth_host::merge_dir_config,
    http_auth_host::create_server_config, nullptr, http_auth_host::commands, register_hooks, AP_MODULE_FLAG_NONE,
};
// clang-format on
}
