// The head of one request that nginx's auth_request sends to the service: the
// request line and the few header fields the decision needs. Nothing here
// knows sockets or the library, so that it is tested on its own.
#pragma once

#include <cstddef>

namespace http_auth_request {

// nginx sends the request line, the fields its configuration names and the
// client's Authorization; a Digest header of the library's largest sizes
// fits many times over.
inline constexpr size_t max_head_length = 16384;

// The realm a location asks for: the last segment of the request path.
enum class realm_path { device, web_service, unknown };

struct request_head {
  // Each null when the field is absent; otherwise a NUL-terminated text in
  // the caller's buffer, without the blanks around it.
  const char *path;
  const char *original_method;
  const char *original_uri;
  const char *client_address;
  const char *authorization;
};

enum class head_result {
  complete,    // fields filled in
  incomplete,  // no empty line yet: read more
  malformed,   // not a request head, or one of the fields twice
  too_large,   // no empty line within max_head_length
};

// Reads the head at the start of data[0, length). data must hold one more
// byte than length, which is overwritten; on complete the head's line ends
// become NULs, so the fields point into data. Bytes after the head (a body,
// which nginx does not send here) are left alone.
head_result read_request_head(char *data, size_t length, request_head *head) noexcept;

realm_path realm_of_path(const char *path) noexcept;

}  // namespace http_auth_request
