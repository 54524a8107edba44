// The one walk over a Digest answer's parameters.
#include <cstdlib>
#include <cstring>

#include "parse/internal.h"
#include "server/digest_answer.h"

namespace http_auth {

void read_answer_params(const char *digest, const digest_offer &offer, received_answer *answer) noexcept {
  answer->digest = digest;
  answer->offer = offer;
  digest_request &request = answer->request;
  answer_user_fields &user = answer->user_fields;
  // The algorithm decides the response's length, but it is read in the same
  // walk: the response is read at the widest length and held to its own
  // afterwards, and the algorithm at the widest name, from which its
  // shorter read (for an MD5-alone offer) follows.
  char algorithm[sizeof request.algorithm];
  param_query params[] = {
      {"realm", PARAM_QUOTED, request.realm, sizeof request.realm, nullptr},
      {"response", PARAM_QUOTED, request.response, sizeof request.response, nullptr},
      {"qop", PARAM_TOKEN_AT_FIRST, request.qop, sizeof request.qop, nullptr},
      {"nonce", PARAM_QUOTED, request.nonce, sizeof request.nonce, nullptr},
      {"nc", PARAM_HEX, answer->nc_text, sizeof answer->nc_text, &answer->nc},
      {"cnonce", PARAM_QUOTED, request.cnonce, sizeof request.cnonce, nullptr},
      {"algorithm", PARAM_TOKEN_AT_FIRST, algorithm, sizeof algorithm, nullptr},
      {"uri", PARAM_QUOTED, answer->first_uri, answer->uri_capacity, nullptr},
      // The user's name, read by read_answer_user from what the walk found.
      {"username", PARAM_QUOTED, request.user, sizeof request.user, nullptr},
      {"username*", PARAM_TOKEN_AT_FIRST, user.ext_scratch, sizeof user.ext_scratch, nullptr},
      {"username", PARAM_TOKEN_AT_FIRST, user.plain_scratch, sizeof user.plain_scratch, nullptr},
      {"userhash", PARAM_TOKEN_AT_FIRST, user.userhash, sizeof user.userhash, nullptr},
  };
  constexpr unsigned int param_count = sizeof params / sizeof params[0];
  read_params(digest, params, param_count);
  // In the order of the list above.
  const param_query *read = params;
  answer->realm_status = read++->status;
  const param_query &response = *read++;
  answer->qop_at = read->at;
  answer->qop_status = read++->status;
  answer->nonce_length = read->value_length;
  answer->nonce_status = read++->status;
  answer->nc_length = read->value_length;
  answer->nc_status = read++->status;
  answer->cnonce_length = read->value_length;
  answer->cnonce_status = read++->status;
  const param_query &algorithm_read = *read++;
  answer->uri_length = read->value_length;
  answer->uri_status = read++->status;
  user.plain_status = read++->status;
  user.ext_at = read++->at;
  user.plain_at = read++->at;
  user.userhash_at = read->at;
  user.userhash_status = read++->status;

  // A value is read whole or not at all, so the shorter capacity only
  // changes a read that fits the wider one: the value no longer fits, and
  // the status says what it would need.
  size_t algorithm_length = 0;
  answer->algorithm_at = algorithm_read.at;
  answer->algorithm_status = algorithm_read.status;
  if (algorithm_read.status == HTTP_AUTH_OK) {
    algorithm_length = algorithm_read.value_length;
    if (algorithm_length < sizeof answer->algorithm_text) {
      std::memcpy(answer->algorithm_text, algorithm, algorithm_length + 1);
    } else {
      answer->algorithm_status = static_cast<int>(algorithm_length + 1);
    }
  }
  // Beyond MD5 the algorithm decides which table holds the user and how a
  // hashed user name is read. Absent means MD5 (RFC 7616 section 3.4). The
  // walk reads every answer either way, so that the scope check has the uri
  // and the realm of every answer.
  if (!offer.md5_only()) {
    if (algorithm_read.at != nullptr && algorithm_read.status != HTTP_AUTH_OK) {
      answer->algorithm_unreadable = true;
    } else {
      if (algorithm_read.at != nullptr) {
        std::memcpy(request.algorithm, algorithm, algorithm_length + 1);
      }
      if (!parse_digest_algorithm(request.algorithm, &request.choice) || !offer.offers(request.choice.algorithm)) {
        answer->algorithm_unsupported = true;
      }
    }
  }
  // The response of the request's algorithm, and nothing longer.
  answer->response_status = response.status;
  if (response.status == HTTP_AUTH_OK) {
    const size_t response_length = response.value_length;
    if (response_length >= digest_hash_text_length(request.choice.algorithm) + 1) {
      answer->response_status = static_cast<int>(response_length + 1);
      request.response[0] = '\0';
    }
  }
}

int read_whole_uri(received_answer *answer) noexcept {
  int status = answer->uri_status;
  if (status <= 0) {
    return HTTP_AUTH_OK;
  }
  // Grown to exactly the capacity the reader asks for until the value fits.
  while (status > 0) {
    auto size = static_cast<unsigned int>(status);
    void *grown = std::realloc(answer->long_uri.get(), size);
    if (grown == nullptr) {
      return HTTP_AUTH_OTHER_ERROR;
    }
    static_cast<void>(answer->long_uri.release());
    answer->long_uri.reset(static_cast<char *>(grown));
    answer->uri_capacity = size;
    status = http_auth_get_string_value(answer->digest, "uri", answer->long_uri.get(), size);
  }
  answer->uri = answer->long_uri.get();
  answer->uri_status = status == HTTP_AUTH_OK ? HTTP_AUTH_OK : HTTP_AUTH_BAD_CREDENTIALS;
  answer->uri_length = status == HTTP_AUTH_OK ? std::strlen(answer->uri) : 0;
  return HTTP_AUTH_OK;
}

bool same_offer(const digest_offer &a, const digest_offer &b) noexcept {
  if (a.count != b.count || a.utf8_charset != b.utf8_charset) {
    return false;
  }
  for (unsigned int i = 0; i < a.count; ++i) {
    if (a.lines[i].algorithm != b.lines[i].algorithm || a.lines[i].session != b.lines[i].session) {
      return false;
    }
  }
  return true;
}

}  // namespace http_auth
