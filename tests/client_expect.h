// What a Digest client must send, computed here from RFC 2617 with OpenSSL's
// MD5, never with the library's own digest code: a test that compares the
// two catches a fault on either side.
#pragma once

#include <strings.h>

#include <string>

#include "support/openssl_text.h"

namespace client_expect {

using test_support::md5_hex;

// One expected Authorization line. Empty opaque, algorithm and qop are left
// out of the line, as are nc and cnonce without qop.
struct DigestLine {
  std::string header_name = "Authorization: ";
  std::string user;
  std::string password;
  std::string realm;
  std::string nonce;
  std::string uri = "/dir/index.html";
  std::string method = "GET";
  std::string opaque;
  std::string algorithm;
  std::string qop;
  std::string nc;
  std::string cnonce;
  // MD5-sess: the cnonce of the first request under this nonce, from which
  // the session key was made.
  std::string session_cnonce;
};

inline std::string response(const DigestLine &l) {
  std::string ha1 = md5_hex(l.user + ":" + l.realm + ":" + l.password);
  if (strcasecmp(l.algorithm.c_str(), "md5-sess") == 0) {
    ha1 = md5_hex(ha1 + ":" + l.nonce + ":" + l.session_cnonce);
  }
  std::string ha2 = md5_hex(l.method + ":" + l.uri);
  if (l.qop.empty()) {
    return md5_hex(ha1 + ":" + l.nonce + ":" + ha2);
  }
  return md5_hex(ha1 + ":" + l.nonce + ":" + l.nc + ":" + l.cnonce + ":" + l.qop + ":" + ha2);
}

inline std::string line(const DigestLine &l) {
  std::string out = l.header_name + "Digest realm=\"" + l.realm + "\", username=\"" + l.user + "\", nonce=\"" +
                    l.nonce + "\", uri=\"" + l.uri + "\"";
  if (!l.opaque.empty()) {
    out += ", opaque=\"" + l.opaque + "\"";
  }
  if (!l.algorithm.empty()) {
    out += ", algorithm=" + l.algorithm;
  }
  if (!l.qop.empty()) {
    out += ", qop=\"" + l.qop + "\", nc=" + l.nc + ", cnonce=\"" + l.cnonce + "\"";
  }
  return out + ", response=\"" + response(l) + "\"";
}

}  // namespace client_expect
