// The service's answer to nginx for one decision of the library.
//
// nginx's auth_request passes a request on for a 2xx answer, and answers
// the client with 401 or 403 itself; any other status becomes 500. So the
// decision's 400, 503 and 500 travel as 403 with the status in
// X-Http-Auth-Status, which the configuration turns back into that status.
// nginx 1.22 copies only the first WWW-Authenticate of a 401, and
// $upstream_http_www_authenticate holds only the first too: each challenge
// line travels in a field of its own, X-Http-Auth-Challenge-1 to -4, which
// the configuration adds to the answer as WWW-Authenticate lines, in order.
#pragma once

#include <cstddef>

namespace http_auth_request {

// The library's longest challenge: three Digest lines and Basic.
inline constexpr unsigned int max_challenges = 4;

inline constexpr size_t answer_capacity = 4096;

// Writes the answer (status line, fields, empty line) for the decision's
// http_status, the accepted user (or empty) and its header lines ("Name:
// value" separated by CR LF) into out, NUL-terminated. Returns its length,
// or 0 when it does not fit or the decision cannot be told to nginx (more
// challenges than fields for them, a status nginx could not be told of):
// the caller then answers with internal_error_answer.
size_t write_answer(int http_status, const char *user, const char *headers, char *out, size_t capacity) noexcept;

// The answer that makes nginx answer 500.
extern const char internal_error_answer[];

// For requests that are not auth_request's (no original method or URI, an
// unknown realm path, a malformed head): nginx logs the status it got.
extern const char bad_request_answer[];
extern const char not_found_answer[];

}  // namespace http_auth_request
