// The request entry with any credentials text, on a running server with a
// Digest table in both realms and a Basic list, with the realms answered by
// the substitute device service, or, in the target built with
// server_auth_identity_known false, with the service answering only errors
// so that the device identity stays unknown. Included by the two targets'
// sources, each of which defines server_auth_identity_known before it.
// Whatever comes in, the result is one of the request statuses, the info
// buffer is written only within its capacity, an accepted request's
// Authentication-Info is one header line (no CR or LF from the client gets
// into it), and a refused one leaves it empty; the challenge that follows a
// refusal is well formed too, and so is the whole decision
// (http_auth_server_decide) on the same request.
//
// Input: a mode byte, a realm type byte, the capacities of the info and of
// the challenge buffer (2 bytes each), then either the credentials text
// itself (where "@N@" stands for a nonce the server has just issued) or the
// fields of a Digest request whose response the target computes, so that
// inputs get past the digest comparison to the nonce check and the
// Authentication-Info text. Mode bits: 0-1 the form (0 text, 1 text with
// nonces, 2-3 fields), 2 a password reload, 3 a policy reload, 4 a
// challenge after the request, 5 the RFC 7616 offer (SHA-256, SHA-512-256
// and MD5 with charset, so that userhash, username* and the algorithm
// names are read) instead of MD5 alone; the fields form then answers with
// the algorithm that bits 6-7 choose.
#pragma once

#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/internal.h"
#include "fuzz_input.h"
#include "http_auth.h"
#include "server/internal.h"
#include "server_client_model.h"
#include "support/dbus_harness.h"
#include "support/sandbox.h"

// A wrong Digest response costs a 20 ms pause; the fuzzer skips it (and only
// it) so that such inputs do not slow the run down.
extern "C" int nanosleep(const struct timespec *request, struct timespec *remaining) {
  if (request->tv_sec == 0 && request->tv_nsec == 20'000'000) {
    return 0;
  }
  int error = clock_nanosleep(CLOCK_MONOTONIC, 0, request, remaining);
  if (error != 0) {
    errno = error;
    return -1;
  }
  return 0;
}

namespace {

namespace model = server_client_model;

constexpr char device_realm[] = "Example_0123456789AB";
constexpr char ws_realm[] = "Example_WS_0123456789AB";

struct account {
  const char *user;
  const char *password;
  const char *realm;
};
constexpr account accounts[] = {
    {"alice", "alice-digest", device_realm},
    {"bob", "bob-digest", device_realm},
    {"webuser@example.com", "ws-secret", ws_realm},
    {"mallory", "unknown", device_realm},
};
constexpr const char *qops[] = {"", "auth", "AUTH", "auth-int"};

void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

std::string ha1_text(const account &who) {
  unsigned char ha1[http_auth::md5_digest_size];
  http_auth::digest_ha1(who.user, who.realm, who.password, ha1);
  char text[http_auth::digest_text_capacity];
  http_auth::md5_to_hex(ha1, text);
  return text;
}

// A line of the Digest password file, made with the library's own code (this
// target links no other MD5).
std::string digest_line(const account &who) {
  std::string user = who.user;
  if (std::strstr(who.realm, "_WS_") != nullptr) {
    char encoded[http_auth::digest_user_capacity];
    int n = http_auth::base64_encode(encoded, sizeof encoded, reinterpret_cast<const unsigned char *>(who.user),
                                     static_cast<uint32_t>(std::strlen(who.user)));
    check(n > 0);
    user.assign(encoded, static_cast<size_t>(n));
  }
  return user + ":" + who.realm + ":" + ha1_text(who) + "\n";
}

using http_auth::digest_algorithm;

std::string extra_ha1_text(const account &who, digest_algorithm algorithm) {
  unsigned char ha1[http_auth::max_hash_size];
  check(http_auth::compute_ha1(algorithm, who.user, who.realm, who.password, ha1) == HTTP_AUTH_OK);
  char text[http_auth::hash_text_capacity];
  http_auth::hash_to_hex(ha1, http_auth::digest_hash_size(algorithm), text);
  return text;
}

std::string extra_line(const account &who, digest_algorithm algorithm) {
  const std::string md5_line = digest_line(who);
  return md5_line.substr(0, md5_line.rfind(':') + 1) + extra_ha1_text(who, algorithm) + "\n";
}

constexpr http_auth::digest_offer md5_offer{{{digest_algorithm::md5, false}}, 1, false};
constexpr http_auth::digest_offer full_offer{
    {{digest_algorithm::sha_256, false}, {digest_algorithm::sha_512_256, false}, {digest_algorithm::md5, false}},
    3,
    true};

bool set_up() {
  // Kept for the whole run: the server reads these files on reloads.
  static test_support::Sandbox *sandbox = new test_support::Sandbox;
  static test_support::PrivateBus *bus = new test_support::PrivateBus;
  std::vector<std::string> service = test_support::PrivateBus::device_args("Example", "0123456789AB");
  if (!server_auth_identity_known) {
    service.insert(service.end(), {"--error", "org.freedesktop.DBus.Error.Failed"});
  }
  if (!test_support::Sandbox::available() || !bus->ok() || !bus->start_service(service)) {
    return false;
  }
  // The extra algorithms' tables are read at start; each input then chooses
  // the offer.
  sandbox->write("/etc/conf.d/http_auth",
                 "AUTHENTICATION_POLICY=basic_digest\nQOP=yes\nDIGEST_ALGORITHMS=SHA-256,SHA-512-256,MD5\n"
                 "AUTH_CHARSET=UTF-8\n");
  sandbox->write("/etc/apache2/basic_auth_passwd", "alice:" + model::crypt_hash("alice-basic") + "\n");
  std::string digest;
  for (const account &a : accounts) {
    if (std::strcmp(a.user, "mallory") != 0) {
      digest += digest_line(a);
    }
  }
  sandbox->write("/etc/apache2/digest_auth_passwd", digest);
  for (digest_algorithm algorithm : {digest_algorithm::sha_256, digest_algorithm::sha_512_256}) {
    std::string lines;
    for (const account &a : accounts) {
      if (std::strcmp(a.user, "mallory") != 0) {
        lines += extra_line(a, algorithm);
      }
    }
    sandbox->write(algorithm == digest_algorithm::sha_256 ? "/etc/apache2/digest_auth_passwd.sha256"
                                                          : "/etc/apache2/digest_auth_passwd.sha512-256",
                   lines);
  }
  sandbox->write("/run/apache2/parameters.conf", "Define HTTPS_ENABLED yes\n");
  if (http_auth_init_server(0) != HTTP_AUTH_OK) {
    return false;
  }
  const char *realm = http_auth::server_realm(0);
  return server_auth_identity_known ? realm != nullptr && std::strcmp(realm, device_realm) == 0 : realm == nullptr;
}

bool ready() {
  static const bool up = set_up();
  return up;
}

std::string fresh_nonce(int realm_type) {
  if (!server_auth_identity_known) {
    // No challenge, and so no nonce, without a realm: one of the issued
    // shape stands in.
    return "000186a0000000000000000000000000000000000000000";
  }
  char text[HTTP_AUTH_WWW_AUTH_MAX_CAPACITY];
  check(http_auth_server_www_auth(text, sizeof text, realm_type, HTTP_AUTH_BAD_CREDENTIALS) == HTTP_AUTH_OK);
  return model::quoted_param(text, "nonce");
}

std::string replace_all(std::string text, const std::string &from, const std::string &to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A Digest request whose response is right for the fields as given (with
// the library's digest code: here it only has to get inputs past the
// comparison, not to check it).
std::string structured_request(fuzz::input &in, int realm_type, std::string *method, std::string *target, bool rfc7616,
                               uint8_t mode) {
  const account &who = accounts[in.byte() % 4];
  const char *qop = qops[in.byte() % 4];
  std::string uri = in.text(in.u16() % 1500).get();
  *target = uri;
  std::string cnonce = in.text(in.byte() % 64).get();
  std::string nc = in.text(in.byte() % 12).get();
  *method = in.text(in.byte() % 8).get();
  std::string nonce = fresh_nonce(realm_type);
  // auth-int reads an entity hash; the server refuses that qop anyway.
  static const char entity_hash[] = "d41d8cd98f00b204e9800998ecf8427e0123456789abcdef0123456789abcdef";
  const digest_algorithm algorithms[] = {digest_algorithm::md5, digest_algorithm::sha_256,
                                         digest_algorithm::sha_512_256, digest_algorithm::sha_256};
  const digest_algorithm algorithm = rfc7616 ? algorithms[(mode >> 6) & 3] : digest_algorithm::md5;
  // The fourth choice sends the user name hashed.
  const bool userhash = rfc7616 && ((mode >> 6) & 3) == 3;
  const std::string ha1 = algorithm == digest_algorithm::md5 ? ha1_text(who) : extra_ha1_text(who, algorithm);
  char response[http_auth::hash_text_capacity];
  check(http_auth::compute_request_digest(algorithm, ha1.c_str(), nonce.c_str(), nc.c_str(), cnonce.c_str(), qop,
                                          method->c_str(), uri.c_str(), entity_hash, response) == HTTP_AUTH_OK);
  std::string name = who.user;
  if (userhash) {
    char hashed[http_auth::hash_text_capacity];
    check(http_auth::compute_userhash(algorithm, who.user, who.realm, hashed) == HTTP_AUTH_OK);
    name = std::string(hashed) + "\", userhash=\"true";
  }
  std::string text = std::string("Digest username=\"") + name + "\", realm=\"" + who.realm + "\", nonce=\"" + nonce +
                     "\", uri=\"" + uri + "\"";
  if (rfc7616) {
    text += std::string(", algorithm=") + http_auth::digest_algorithm_name(algorithm);
  }
  if (qop[0] != '\0') {
    text += std::string(", qop=") + qop + ", nc=" + nc;
  }
  if (!cnonce.empty()) {
    text += ", cnonce=\"" + cnonce + "\"";
  }
  return text + ", response=\"" + response + "\"";
}

bool request_status(int status) {
  switch (status) {
    case HTTP_AUTH_OK:
    case HTTP_AUTH_BAD_INPUT:
    case HTTP_AUTH_TARGET_TOO_SMALL:
    case HTTP_AUTH_BAD_NONCE:
    case HTTP_AUTH_STALE_NONCE:
    case HTTP_AUTH_BAD_CREDENTIALS:
    case HTTP_AUTH_BAD_USER_NAME:
    case HTTP_AUTH_NOT_ALLOWED:
    case HTTP_AUTH_OTHER_ERROR:
      return true;
    case HTTP_AUTH_NOT_FOUND:
      // A Digest answer while the device identity is unknown.
      return !server_auth_identity_known;
    default:
      return false;
  }
}

void check_challenge(int realm_type, int refused_status, unsigned int capacity) {
  fuzz::heap_text text = fuzz::buffer(capacity, 0x5a);
  int status = http_auth_server_www_auth(text.get(), capacity, realm_type, refused_status);
  if (!server_auth_identity_known) {
    check(status == HTTP_AUTH_NOT_FOUND && text.get()[0] == 0x5a);
    return;
  }
  check(status == HTTP_AUTH_OK || status == HTTP_AUTH_TARGET_TOO_SMALL);
  if (capacity == 0) {
    check(text.get()[0] == 0x5a);
    return;
  }
  std::string written = text.get();
  check(written.size() < capacity);
  if (status == HTTP_AUTH_OK) {
    check(written.rfind("WWW-Authenticate: ", 0) == 0);
    // Line breaks only between challenges (one Digest line per offered
    // algorithm, then Basic).
    for (size_t line_break = written.find_first_of("\r\n"); line_break != std::string::npos;
         line_break = written.find_first_of("\r\n", line_break + 2)) {
      check(written.compare(line_break, 20, "\r\nWWW-Authenticate: ") == 0);
    }
  }
}

// The whole decision on the same request (its nonce count, if any, was
// spent above): one of the five answers, each with its own header text.
void check_decision(const char *authorization, const char *method, const std::string &target, int realm_type) {
  fuzz::heap_text uri(strdup(target.c_str()));
  check(uri != nullptr);
  char headers[HTTP_AUTH_DECISION_HEADERS_CAPACITY];
  char user[HTTP_AUTH_USER_CAPACITY];
  int http_status = 0;
  int scheme = -1;
  int result = http_auth_server_decide(method, uri.get(), authorization, realm_type, "192.0.2.1", &http_status, &scheme,
                                       user, sizeof user, headers, sizeof headers);
  const std::string written = headers;
  check(written.size() < sizeof headers);
  switch (http_status) {
    case 200:
      check(result == HTTP_AUTH_OK && user[0] != '\0');
      check(written.empty() ||
            (written.rfind("Authentication-Info: ", 0) == 0 && written.find_first_of("\r\n") == std::string::npos));
      break;
    case 401:
      check(server_auth_identity_known && result != HTTP_AUTH_OK && user[0] == '\0');
      check(written.rfind("WWW-Authenticate: ", 0) == 0);
      for (size_t line_break = written.find_first_of("\r\n"); line_break != std::string::npos;
           line_break = written.find_first_of("\r\n", line_break + 2)) {
        check(written.compare(line_break, 20, "\r\nWWW-Authenticate: ") == 0);
      }
      break;
    case 503:
      check(!server_auth_identity_known && result == HTTP_AUTH_NOT_FOUND && written == "Retry-After: 3");
      break;
    case 400:
    case 500:
      check(result != HTTP_AUTH_OK && written.empty() && user[0] == '\0');
      break;
    default:
      check(false);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (!ready()) {
    std::fprintf(stderr, "server_auth_fuzz: no sandbox, bus or server\n");
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The replay build has no LLVMFuzzerInitialize call.
  check(ready());
  static unsigned int runs = 0;
  if (++runs % 256 == 0) {
    // Every input issues nonces; a device remembers hundreds, not millions.
    http_auth::library_lock lock;
    http_auth::nonce_cache_free();
    check(http_auth::nonce_cache_init() == HTTP_AUTH_OK);
  }

  fuzz::input in(data, size);
  uint8_t mode = in.byte();
  int realm_type = in.byte() % 3;
  unsigned int capacity = in.u16() % 700;
  unsigned int challenge_capacity = in.u16() % 400;
  if (mode & 0x04) {
    http_auth_server_read_password_file();
  }
  if (mode & 0x08) {
    http_auth_server_read_policy();
  }
  const bool rfc7616 = (mode & 0x20) != 0;
  {
    // A pending policy reload would set the offer again from the file.
    http_auth::library_lock lock;
    if (http_auth::server_state.reload_policy.get()) {
      check(http_auth::apply_policy_reload() == HTTP_AUTH_OK);
    }
    http_auth::set_digest_offer(rfc7616 ? full_offer : md5_offer);
  }

  std::string method = "GET";
  std::string target = "/";
  std::string authorization;
  if ((mode & 0x03) >= 2) {
    authorization = structured_request(in, realm_type, &method, &target, rfc7616, mode);
  } else {
    authorization = in.rest().get();
    if ((mode & 0x03) == 1) {
      authorization = replace_all(authorization, "@N@", fresh_nonce(realm_type));
    }
  }

  // Exact-size copies, so that a byte read or written beyond them is seen.
  fuzz::heap_text text(strdup(authorization.c_str()));
  fuzz::heap_text verb(strdup(method.c_str()));
  check(text != nullptr && verb != nullptr);
  fuzz::heap_text info = fuzz::buffer(capacity, 0x5a);
  int status = http_auth_server_auth_user(text.get(), verb.get(), realm_type, info.get(), capacity);
  check(request_status(status));
  if (capacity == 0 || status == HTTP_AUTH_BAD_INPUT) {
    check(capacity == 0 || authorization.empty());
    check(info.get()[0] == 0x5a);
  } else {
    std::string written = info.get();
    check(written.size() < capacity);
    if (status == HTTP_AUTH_OK && !written.empty()) {
      check(written.rfind("Authentication-Info: ", 0) == 0);
      check(written.find_first_of("\r\n") == std::string::npos);
    } else {
      check(written.empty());
    }
  }
  if (mode & 0x10) {
    check_challenge(realm_type, status, challenge_capacity);
  }
  check_decision(text.get(), verb.get(), target, realm_type);
  return 0;
}
