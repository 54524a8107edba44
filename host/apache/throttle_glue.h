// The throttle of refused credentials (refusal_throttle.h) as the module
// uses it: its table in each child or shared by all, the refusals counted
// from the library's decisions, and the answer to an address in back-off.
#pragma once

#include "httpd.h"

#include "module_config.h"

namespace http_auth_host {

// In each child: its own table, unless the parent made one for them all.
void start_throttle(server_rec *server, const server_config *conf);
// In the parent, before it forks the children of several: one table for
// them all, given back with the configuration pool.
void share_throttle(apr_pool_t *pconf, server_rec *server, int daemons);

// Whether the client's address is in back-off now.
bool throttled(const request_rec *r);
// The challenge for an address in back-off, made again once a second, into
// out (capacity bytes): false when there is none to share (the library is
// closed, or the device identity unknown), and the ordinary decision must
// answer instead.
bool throttled_challenge(int realm_type, char *out, unsigned int capacity);
// Counts a decision against the client's address when it refused
// credentials that were checked and found wrong.
void note_decision(request_rec *r, int http_status, int result, int scheme);

}  // namespace http_auth_host
