// The library's life in httpd: sharing the Digest nonces and the throttle's
// table between the children (post_config, in the parent), keeping the
// library loaded across a graceful restart, and one library server per
// child (child_init).
#pragma once

#include "httpd.h"

namespace http_auth_host {

int share_between_children(apr_pool_t *pconf, apr_pool_t *plog, apr_pool_t *ptemp, server_rec *server);
void start_library(apr_pool_t *pool, server_rec *server);

}  // namespace http_auth_host
