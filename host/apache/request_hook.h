// The check_authn hook: the library's decision on each request, turned into
// httpd's answer.
#pragma once

#include "httpd.h"

namespace http_auth_host {

// The create_request hook: the time the request began, which a look at the
// library's files made since then by another worker thread answers for.
int note_request_began(request_rec *r);
int authenticate(request_rec *r);

}  // namespace http_auth_host
