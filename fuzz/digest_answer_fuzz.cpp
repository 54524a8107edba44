// The walk over a Digest answer against the parameters' own readers: for
// any header text and offer, read_answer_params fills the record with what
// each parameter's reader gives at its capacity (the algorithm read first
// when the offer goes beyond MD5, the response at the length of that
// algorithm's hash), and with the occurrences that http_auth_find_token
// gives for the parameters that count where they first occur.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "fuzz_input.h"
#include "http_auth.h"
#include "parse/internal.h"
#include "server/digest_answer.h"

namespace {

using http_auth::digest_algorithm;

void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

bool same_text(const char *a, const char *b) { return std::strcmp(a, b) == 0; }

// The offers whose reads differ: MD5 alone (with and without the UTF-8
// charset), SHA-256 before MD5, SHA-256 alone, and -sess forms.
http_auth::digest_offer offer_for(uint8_t selector) {
  http_auth::digest_offer offer{};
  switch (selector % 5) {
    case 0:
    case 1:
      offer.lines[0] = {digest_algorithm::md5, false};
      offer.count = 1;
      break;
    case 2:
      offer.lines[0] = {digest_algorithm::sha_256, false};
      offer.lines[1] = {digest_algorithm::md5, false};
      offer.count = 2;
      break;
    case 3:
      offer.lines[0] = {digest_algorithm::sha_256, false};
      offer.count = 1;
      break;
    default:
      offer.lines[0] = {digest_algorithm::sha_512_256, true};
      offer.lines[1] = {digest_algorithm::md5, true};
      offer.count = 2;
      break;
  }
  offer.utf8_charset = selector % 5 == 1;
  return offer;
}

// A parameter that counts where it first occurs: the occurrence and what
// the token reader gives there.
struct first_read {
  const char *at;
  int status;
};
first_read read_at_first(const char *text, const char *name, char *dst, unsigned int capacity) {
  const char *at = http_auth_find_token(text, name);
  if (at == nullptr) {
    return {nullptr, HTTP_AUTH_NOT_FOUND};
  }
  return {at, http_auth_read_token_value(at, name, dst, capacity)};
}

int read_one(const char *text, const char *name, char *dst, unsigned int capacity, int kind,
             uint32_t *number = nullptr) {
  errno = 0;
  return http_auth::read_param_value(text, name, dst, capacity, number, kind);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::input in(data, size);
  const http_auth::digest_offer offer = offer_for(in.byte());
  fuzz::heap_text text = in.rest();
  const char *digest = text.get();

  http_auth::received_answer answer;
  http_auth::read_answer_params(digest, offer, &answer);
  check(answer.digest == digest && http_auth::same_offer(answer.offer, offer));
  const http_auth::digest_request &request = answer.request;

  // The algorithm beyond MD5, read before the rest.
  char algorithm[http_auth::digest_algorithm_name_capacity] = "MD5";
  http_auth::digest_algorithm_choice choice{digest_algorithm::md5, false};
  bool unreadable = false;
  bool unsupported = false;
  if (!offer.md5_only()) {
    const first_read read = read_at_first(digest, "algorithm", algorithm, sizeof algorithm);
    if (read.at != nullptr && read.status != HTTP_AUTH_OK) {
      unreadable = true;
    } else if (!http_auth::parse_digest_algorithm(algorithm, &choice) || !offer.offers(choice.algorithm)) {
      unsupported = true;
    }
  }
  check(answer.algorithm_unreadable == unreadable && answer.algorithm_unsupported == unsupported);
  check(request.choice.algorithm == choice.algorithm && request.choice.session == choice.session);
  check(same_text(request.algorithm, algorithm));

  char realm[http_auth::realm_param_capacity] = "";
  check(answer.realm_status == read_one(digest, "realm", realm, sizeof realm, http_auth::PARAM_QUOTED));
  check(same_text(request.realm, realm));

  char response[http_auth::hash_text_capacity] = "";
  const unsigned int response_capacity = http_auth::digest_hash_text_length(choice.algorithm) + 1;
  check(answer.response_status == read_one(digest, "response", response, response_capacity, http_auth::PARAM_QUOTED));
  check(same_text(request.response, response));

  char qop[http_auth::qop_param_capacity] = "";
  const first_read qop_read = read_at_first(digest, "qop", qop, sizeof qop);
  check(answer.qop_at == qop_read.at && answer.qop_status == qop_read.status);
  check(same_text(request.qop, qop));

  char nonce[http_auth::nonce_capacity] = "";
  check(answer.nonce_status == read_one(digest, "nonce", nonce, sizeof nonce, http_auth::PARAM_QUOTED));
  check(same_text(request.nonce, nonce));

  char nc_text[http_auth::nc_param_capacity] = "";
  uint32_t nc = 0;
  check(answer.nc_status == read_one(digest, "nc", nc_text, sizeof nc_text, http_auth::PARAM_HEX, &nc));
  check(same_text(answer.nc_text, nc_text) && answer.nc == nc);
  // Taken over by the verification, in qop mode only.
  check(request.nc_text[0] == '\0' && request.nc == 0);

  char cnonce[http_auth::cnonce_param_capacity] = "";
  check(answer.cnonce_status == read_one(digest, "cnonce", cnonce, sizeof cnonce, http_auth::PARAM_QUOTED));
  check(same_text(request.cnonce, cnonce));

  char algorithm_text[http_auth::algorithm_param_capacity] = "";
  const first_read algorithm_read = read_at_first(digest, "algorithm", algorithm_text, sizeof algorithm_text);
  check(answer.algorithm_at == algorithm_read.at && answer.algorithm_status == algorithm_read.status);
  check(std::memcmp(answer.algorithm_text, algorithm_text, sizeof algorithm_text) == 0);

  char uri[http_auth::uri_initial_capacity] = "";
  check(answer.uri_status == read_one(digest, "uri", uri, sizeof uri, http_auth::PARAM_QUOTED));
  check(answer.uri == answer.first_uri && answer.uri_capacity == sizeof uri);
  if (answer.uri_status == HTTP_AUTH_OK) {
    check(same_text(answer.uri, uri));
  }

  char user[http_auth::user_param_capacity] = "";
  const http_auth::answer_user_fields &fields = answer.user_fields;
  check(fields.plain_status == read_one(digest, "username", user, sizeof user, http_auth::PARAM_QUOTED));
  check(same_text(request.user, user));
  char scratch[2];
  check(fields.ext_at == read_at_first(digest, "username*", scratch, sizeof scratch).at);
  check(fields.plain_at == read_at_first(digest, "username", scratch, sizeof scratch).at);
  char userhash[http_auth::userhash_param_capacity] = "";
  const first_read userhash_read = read_at_first(digest, "userhash", userhash, sizeof userhash);
  check(fields.userhash_at == userhash_read.at && fields.userhash_status == userhash_read.status);
  check(same_text(fields.userhash, userhash));
  check(!request.qop_mode && !request.name_unresolved && !answer.user_known);
  return 0;
}
