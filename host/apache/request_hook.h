// The check_authn hook: the library's decision on each request, turned into
// httpd's answer.
#pragma once

#include "httpd.h"

namespace http_auth_host {

int authenticate(request_rec *r);

}  // namespace http_auth_host
