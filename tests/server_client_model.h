// An independent model of the other side of a Digest or Basic exchange, for
// the server tests: what a client computes and sends, written from RFC 2617
// with OpenSSL's MD5 and Base64 rather than the library's own code, so that a
// fault shared by the library's server and client halves cannot hide.
#pragma once

#include <crypt.h>

#include <cstdio>
#include <string>

#include "support/openssl_text.h"

namespace server_client_model {

using test_support::base64;
using test_support::md5_hex;

inline std::string ha1(const std::string &user, const std::string &realm, const std::string &password) {
  return md5_hex(user + ":" + realm + ":" + password);
}

// RFC 2617 section 3.2.2.1: request-digest, with qop "auth" (or any case of
// it) or without qop (the RFC 2069 form). An empty method gives rspauth.
inline std::string request_digest(const std::string &ha1_text, const std::string &nonce, const std::string &nc,
                                  const std::string &cnonce, const std::string &qop, const std::string &method,
                                  const std::string &uri) {
  std::string ha2 = md5_hex(method + ":" + uri);
  if (qop.empty()) {
    return md5_hex(ha1_text + ":" + nonce + ":" + ha2);
  }
  return md5_hex(ha1_text + ":" + nonce + ":" + nc + ":" + cnonce + ":" + qop + ":" + ha2);
}

// One line of the Digest password file. Web-service realms hold the user
// name in Base64.
inline std::string digest_file_line(const std::string &user, const std::string &realm, const std::string &password) {
  bool web_service = realm.find("_WS_") != std::string::npos;
  return (web_service ? base64(user) : user) + ":" + realm + ":" + ha1(user, realm, password) + "\n";
}

// A cheap SHA-256 crypt hash (the fewest rounds allowed), so that tests
// running many Basic checks stay fast.
inline std::string crypt_hash(const std::string &password) {
  struct crypt_data data {};
  const char *hash = crypt_r(password.c_str(), "$5$rounds=1000$testsaltvalue$", &data);
  return hash == nullptr ? std::string() : std::string(hash);
}

inline std::string basic_value(const std::string &user, const std::string &password) {
  return "Basic " + base64(user + ":" + password);
}

// The Authorization value a client sends; empty fields are left out.
struct digest_fields {
  std::string user;
  std::string realm;
  std::string nonce;
  std::string uri;
  std::string qop;
  std::string nc;
  std::string cnonce;
  std::string response;
  std::string algorithm;
};

inline std::string digest_value(const digest_fields &f) {
  std::string text =
      "Digest username=\"" + f.user + "\", realm=\"" + f.realm + "\", nonce=\"" + f.nonce + "\", uri=\"" + f.uri + "\"";
  if (!f.algorithm.empty()) {
    text += ", algorithm=" + f.algorithm;
  }
  if (!f.qop.empty()) {
    text += ", qop=" + f.qop + ", nc=" + f.nc;
  }
  if (!f.cnonce.empty()) {
    text += ", cnonce=\"" + f.cnonce + "\"";
  }
  text += ", response=\"" + f.response + "\"";
  return text;
}

// The value of a quoted parameter in a header text the server wrote, found
// by plain string search (the server's texts hold no escapes).
inline std::string quoted_param(const std::string &text, const std::string &name) {
  std::string key = name + "=\"";
  size_t at = text.find(key);
  if (at == std::string::npos) {
    return {};
  }
  at += key.size();
  size_t end = text.find('"', at);
  return end == std::string::npos ? std::string() : text.substr(at, end - at);
}

}  // namespace server_client_model
