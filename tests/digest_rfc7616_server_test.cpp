// The server with the RFC 7616 algorithms offered: the challenge lines, the
// configuration keys, and requests answered with SHA-256, SHA-512-256, MD5,
// the -sess forms, userhash, username* and raw UTF-8 names. The client side
// is modelled here with OpenSSL, independently of the library.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "server_requests_fixture.h"
#include "support/log_capture.h"
#include "support/pause_watch.h"

namespace {

using namespace server_requests_test;
using test_support::base64;
using test_support::hex_digest;

struct algorithm_model {
  const char *name;          // as on the wire
  const char *openssl_name;  // as OpenSSL names it
  const char *file;          // its password file, null for MD5
};
const algorithm_model md5{"MD5", "MD5", nullptr};
const algorithm_model sha256{"SHA-256", "SHA256", "/etc/apache2/digest_auth_passwd.sha256"};
const algorithm_model sha512_256{"SHA-512-256", "SHA512-256", "/etc/apache2/digest_auth_passwd.sha512-256"};

std::string h(const algorithm_model &a, const std::string &text) { return hex_digest(a.openssl_name, text); }

std::string file_line(const algorithm_model &a, const std::string &user, const std::string &realm,
                      const std::string &password) {
  const bool web_service = realm.find("_WS_") != std::string::npos;
  return (web_service ? base64(user) : user) + ":" + realm + ":" + h(a, user + ":" + realm + ":" + password) + "\n";
}

// The line the library writes: tied to the Digest file's line of the user.
std::string written_line(const algorithm_model &a, const std::string &user, const std::string &realm,
                         const std::string &password) {
  const std::string line = file_line(a, user, realm, password);
  return line.substr(0, line.size() - 1) + ":" + test_support::extra_tie(user, realm, password) + "\n";
}

// A raw UTF-8 name (as Chromium sends it) in the web-service realm, whose
// names may hold any character.
const account utf8_user{"J\xc3\xa4s\xc3\xb8n Doe", "Secret, or not?"};

class Rfc7616Server : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) {
      return;
    }
    write_extra_file(sha256);
    write_extra_file(sha512_256);
  }

  void write_extra_file(const algorithm_model &a, const std::string &extra = "") const {
    sandbox_->write(a.file, file_line(a, digest_alice.user, device_realm, digest_alice.password) +
                                file_line(a, digest_bob.user, device_realm, digest_bob.password) +
                                file_line(a, ws_user.user, ws_realm, ws_user.password) +
                                file_line(a, utf8_user.user, ws_realm, utf8_user.password) + extra);
  }

  void configure(const std::string &extra_keys, const std::string &policy = "basic_digest") const {
    sandbox_->write(config_path, "AUTHENTICATION_POLICY=" + policy + "\n" + extra_keys);
  }

  void start_offering(const std::string &extra_keys, const std::string &policy = "basic_digest") const {
    static_cast<void>(http_auth_close_server());
    configure(extra_keys, policy);
    start();
  }

  static std::string with_nonce_named(const std::string &text) {
    const std::string nonce = model::quoted_param(text, "nonce");
    std::string named = text;
    for (size_t at = named.find(nonce); !nonce.empty() && at != std::string::npos; at = named.find(nonce)) {
      named.replace(at, nonce.size(), "N");
    }
    return named;
  }
};

#define DEVICE_DIGEST "WWW-Authenticate: Digest realm=\"Example_0123456789AB\", nonce=\"N\", stale=FALSE, qop=\"auth\""
#define DEVICE_BASIC "WWW-Authenticate: Basic realm=\"Example_0123456789AB\""

struct challenge_row {
  const char *name;
  const char *keys;
  const char *text;
};

TEST_F(Rfc7616Server, ChallengeLinesFollowTheConfiguredOrder) {
  const challenge_row rows[] = {
      {"no keys", "", DEVICE_DIGEST "\r\n" DEVICE_BASIC},
      {"MD5 alone", "DIGEST_ALGORITHMS=MD5\n", DEVICE_DIGEST "\r\n" DEVICE_BASIC},
      {"empty list", "DIGEST_ALGORITHMS=\n", DEVICE_DIGEST "\r\n" DEVICE_BASIC},
      {"SHA-256 first", "DIGEST_ALGORITHMS=SHA-256,MD5\n",
       DEVICE_DIGEST ", algorithm=SHA-256, userhash=true\r\n" DEVICE_DIGEST ", algorithm=MD5\r\n" DEVICE_BASIC},
      {"MD5 first, blanks and case", "digest_algorithms = \"md5, sha-512-256 sha-256\"\n",
       DEVICE_DIGEST ", algorithm=MD5\r\n" DEVICE_DIGEST ", algorithm=SHA-512-256, userhash=true\r\n" DEVICE_DIGEST
                     ", algorithm=SHA-256, userhash=true\r\n" DEVICE_BASIC},
      {"charset alone", "AUTH_CHARSET=UTF-8\n", DEVICE_DIGEST ", charset=UTF-8\r\n" DEVICE_BASIC ", charset=\"UTF-8\""},
      {"both keys", "AUTH_CHARSET=utf-8\nDIGEST_ALGORITHMS=SHA-256\n",
       DEVICE_DIGEST ", algorithm=SHA-256, charset=UTF-8, userhash=true\r\n" DEVICE_BASIC ", charset=\"UTF-8\""},
      {"another charset is not named", "AUTH_CHARSET=ISO-8859-1\n", DEVICE_DIGEST "\r\n" DEVICE_BASIC},
      {"duplicates and unknown names", "DIGEST_ALGORITHMS=SHA-256,SHA3,SHA-256,SHA-256-sess,sha-256-SESS\n",
       DEVICE_DIGEST ", algorithm=SHA-256, userhash=true\r\n" DEVICE_DIGEST
                     ", algorithm=SHA-256-sess, userhash=true\r\n" DEVICE_BASIC},
      {"MD5-sess alone", "DIGEST_ALGORITHMS=MD5-sess\n", DEVICE_DIGEST ", algorithm=MD5-sess\r\n" DEVICE_BASIC},
      {"-sess forms, case ignored", "DIGEST_ALGORITHMS=md5-SESS sha-512-256-sess,MD5\n",
       DEVICE_DIGEST ", algorithm=MD5-sess\r\n" DEVICE_DIGEST
                     ", algorithm=SHA-512-256-sess, userhash=true\r\n" DEVICE_DIGEST
                     ", algorithm=MD5\r\n" DEVICE_BASIC},
      // Three lines with a -sess one and two SHA ones would not fit the
      // room of the public header: the least preferred lines go.
      {"no room for a second SHA line beside -sess", "DIGEST_ALGORITHMS=SHA-256-sess,SHA-256,SHA-512-256,MD5\n",
       DEVICE_DIGEST ", algorithm=SHA-256-sess, userhash=true\r\n" DEVICE_DIGEST
                     ", algorithm=SHA-256, userhash=true\r\n" DEVICE_BASIC},
      {"a fourth line is never offered", "DIGEST_ALGORITHMS=MD5,MD5-sess,SHA-256,SHA-512-256\n",
       DEVICE_DIGEST ", algorithm=MD5\r\n" DEVICE_DIGEST ", algorithm=MD5-sess\r\n" DEVICE_DIGEST
                     ", algorithm=SHA-256, userhash=true\r\n" DEVICE_BASIC},
      {"nothing known", "DIGEST_ALGORITHMS=SHA1\n", DEVICE_DIGEST "\r\n" DEVICE_BASIC},
  };
  for (const challenge_row &row : rows) {
    SCOPED_TRACE(row.name);
    start_offering(row.keys);
    const std::string text = challenge(0);
    EXPECT_EQ(with_nonce_named(text), row.text);
  }
}

TEST_F(Rfc7616Server, OneNonceIsSharedByTheLines) {
  start_offering("DIGEST_ALGORITHMS=SHA-512-256,SHA-256,MD5\n", "digest");
  const unsigned int before = http_auth::nonce_cache_population();
  const std::string text = challenge(0, HTTP_AUTH_STALE_NONCE);
  // A nonce is remembered from its first correct answer, not when issued.
  EXPECT_EQ(http_auth::nonce_cache_population(), before);
  const std::string nonce = model::quoted_param(text, "nonce");
  ASSERT_EQ(nonce.size(), 47u);
  size_t count = 0;
  for (size_t at = text.find(nonce); at != std::string::npos; at = text.find(nonce, at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 3u);
  size_t stale = 0;
  for (size_t at = text.find(", stale=TRUE"); at != std::string::npos; at = text.find(", stale=TRUE", at + 1)) {
    ++stale;
  }
  EXPECT_EQ(stale, 3u);
}

// The header's room figure is the longest configuration in a realm of 56
// characters: the test device's realm is shorter by the same amount in each
// of the four lines.
TEST_F(Rfc7616Server, LongestChallengeFitsTheDocumentedRoom) {
  start_offering("DIGEST_ALGORITHMS=SHA-512-256,SHA-256,MD5\nAUTH_CHARSET=UTF-8\n");
  char text[HTTP_AUTH_WWW_AUTH_MAX_CAPACITY];
  ASSERT_EQ(http_auth_server_www_auth(text, sizeof text, 0, HTTP_AUTH_BAD_CREDENTIALS), HTTP_AUTH_OK);
  const size_t length = std::strlen(text);
  const size_t shorter = 4 * (http_auth::realm_capacity - 1 - std::strlen(device_realm));
  EXPECT_EQ(length + shorter + 1, HTTP_AUTH_WWW_AUTH_MAX_CAPACITY);
  const auto smallest = static_cast<unsigned int>(length + 1);
  EXPECT_EQ(http_auth_server_www_auth(text, smallest, 0, HTTP_AUTH_BAD_CREDENTIALS), HTTP_AUTH_OK);
  EXPECT_EQ(http_auth_server_www_auth(text, smallest - 1, 0, HTTP_AUTH_BAD_CREDENTIALS), HTTP_AUTH_TARGET_TOO_SMALL);
}

// Every list of names the parser keeps fits the header's room, by the
// longest text it can give (a realm of 56 characters, qop, charset and
// Basic); the computed length is the built one; and every name it drops for
// room would not have fitted.
TEST_F(Rfc7616Server, EveryKeptOfferFitsTheRoomAndNoFittingOneIsDropped) {
  start_offering("DIGEST_ALGORITHMS=SHA-256,SHA-512-256,MD5\nAUTH_CHARSET=UTF-8\n");
  using http_auth::digest_algorithm;
  using http_auth::digest_algorithm_choice;
  const char *names[] = {"MD5", "MD5-sess", "SHA-256", "SHA-256-sess", "SHA-512-256", "SHA-512-256-sess"};
  const size_t longer_realm = http_auth::realm_capacity - 1 - std::strlen(device_realm);
  // The longest text of these lines, as built.
  const auto built_length = [&](const http_auth::digest_offer &lines) {
    http_auth::set_digest_offer(lines);
    char text[2 * HTTP_AUTH_WWW_AUTH_MAX_CAPACITY];
    EXPECT_EQ(http_auth_server_www_auth(text, sizeof text, 0, HTTP_AUTH_BAD_CREDENTIALS), HTTP_AUTH_OK);
    return std::strlen(text) + (lines.count + 1) * longer_realm;
  };
  test_support::LogCapture log;
  unsigned int lists = 0;
  unsigned int largest = 0;
  for (unsigned int a = 0; a < 6; ++a) {
    for (unsigned int b = 0; b < 6; ++b) {
      for (unsigned int c = 0; c < 6; ++c) {
        if (a == b || b == c || a == c) {
          continue;
        }
        const std::string list = std::string(names[a]) + "," + names[b] + "," + names[c];
        SCOPED_TRACE(list);
        http_auth::digest_offer offer{};
        offer.utf8_charset = true;
        const bool all_kept = http_auth::parse_digest_offer_list(list.c_str(), true, &offer);
        ++lists;
        const size_t length = built_length(offer);
        EXPECT_LT(length, HTTP_AUTH_WWW_AUTH_MAX_CAPACITY);
        EXPECT_EQ(http_auth::longest_challenge_length(offer), length);
        largest = std::max<unsigned int>(largest, static_cast<unsigned int>(length));
        EXPECT_EQ(all_kept, offer.count == 3);
        for (unsigned int name : {a, b, c}) {
          digest_algorithm_choice choice{};
          ASSERT_TRUE(http_auth::parse_digest_algorithm(names[name], &choice));
          if (!offer.offers(choice)) {
            http_auth::digest_offer longer = offer;
            longer.lines[longer.count++] = choice;
            EXPECT_GE(built_length(longer), HTTP_AUTH_WWW_AUTH_MAX_CAPACITY) << names[name];
          }
        }
      }
    }
  }
  EXPECT_EQ(lists, 120u);
  // Today's longest configuration is still the longest.
  EXPECT_EQ(largest + 1, HTTP_AUTH_WWW_AUTH_MAX_CAPACITY);
}

// Without qop a -sess line could not be answered (its key needs a cnonce):
// the name is skipped and logged once, across reloads, and a list of -sess
// names alone gives the text of a server without the key.
TEST_F(Rfc7616Server, WithoutQopTheSessFormsAreNotOffered) {
  test_support::LogCapture log;
  static_cast<void>(http_auth_close_server());
  configure("QOP=no\nDIGEST_ALGORITHMS=MD5-sess,SHA-256\n");
  start(HTTP_AUTH_QOP_FROM_CONFIG);
  http_auth_server_read_policy();
  const std::string no_qop_digest = "WWW-Authenticate: Digest realm=\"Example_0123456789AB\", nonce=\"N\", stale=FALSE";
  EXPECT_EQ(with_nonce_named(challenge(0)), no_qop_digest + ", algorithm=SHA-256, userhash=true\r\n" + DEVICE_BASIC);
  const std::string message =
      "Digest algorithm in " + test_support::Sandbox::path(config_path) + " skipped without qop: MD5-sess";
  const std::vector<std::string> lines = log.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), message), 1);

  static_cast<void>(http_auth_close_server());
  configure("QOP=no\nDIGEST_ALGORITHMS=MD5-sess\n");
  start(HTTP_AUTH_QOP_FROM_CONFIG);
  EXPECT_EQ(with_nonce_named(challenge(0)), no_qop_digest + "\r\n" + DEVICE_BASIC);
  // qop switched on by a policy reload: the -sess line comes with it.
  configure("QOP=yes\nDIGEST_ALGORITHMS=MD5-sess\n");
  http_auth_server_read_policy();
  EXPECT_EQ(with_nonce_named(challenge(0)), DEVICE_DIGEST ", algorithm=MD5-sess\r\n" DEVICE_BASIC);
}

// Offering SHA-256 locks nobody out: while a user of the Digest file has no
// SHA-256 hash, the challenge does not name SHA-256 (curl answers the first
// line, browsers the strongest), the count is logged once per reading, and
// the line comes back at the reading after the last hash was written.
TEST_F(Rfc7616Server, AnAlgorithmSomeUserLacksIsNotOffered) {
  const std::string sha256_line = DEVICE_DIGEST ", algorithm=SHA-256, userhash=true\r\n";
  const std::string md5_line = DEVICE_DIGEST ", algorithm=MD5\r\n";
  const std::string sha512_line = DEVICE_DIGEST ", algorithm=SHA-512-256, userhash=true\r\n";
  // bob and the web-service user have no SHA-256 hash; every user has a
  // SHA-512-256 one.
  sandbox_->write(sha256.file, file_line(sha256, digest_alice.user, device_realm, digest_alice.password));
  test_support::LogCapture log;
  start_offering("DIGEST_ALGORITHMS=SHA-256,SHA-512-256,MD5\n");
  EXPECT_EQ(with_nonce_named(challenge(0)), sha512_line + md5_line + DEVICE_BASIC);
  EXPECT_EQ(http_auth::digest_users_missing(http_auth::digest_algorithm::sha_256), 2u);
  EXPECT_EQ(http_auth::digest_users_missing(http_auth::digest_algorithm::sha_512_256), 0u);
  const std::string counted = "2 of 3 Digest users have no SHA-256 hash in " +
                              test_support::Sandbox::path(sha256.file) + "; SHA-256 is not offered until each has one";
  EXPECT_EQ(log.lines(), std::vector<std::string>{counted});
  // A challenge is no reading: nothing more is logged.
  (void)challenge(0);
  EXPECT_EQ(log.lines().size(), 1u);
  // Only SHA-256 configured and some user without it: nothing else to fall
  // back on, so the offer stays as configured.
  start_offering("DIGEST_ALGORITHMS=SHA-256\n");
  EXPECT_EQ(with_nonce_named(challenge(0)), DEVICE_DIGEST ", algorithm=SHA-256, userhash=true\r\n" DEVICE_BASIC);
  // Once every user has the hash, the next reading offers it first again;
  // a challenge carries a requested reading out itself, so a client asking
  // without credentials is offered what the files say now.
  start_offering("DIGEST_ALGORITHMS=SHA-256,SHA-512-256,MD5\n");
  write_extra_file(sha256);
  http_auth_server_read_password_file();
  EXPECT_EQ(with_nonce_named(challenge(0)), sha256_line + sha512_line + md5_line + DEVICE_BASIC);
  EXPECT_EQ(http_auth::digest_users_missing(http_auth::digest_algorithm::sha_256), 0u);
}

TEST_F(Rfc7616Server, AnUnknownNameIsLoggedOnceAcrossReloads) {
  test_support::LogCapture log;
  start_offering("DIGEST_ALGORITHMS=SHA-256,BLAKE3\n");
  http_auth_server_read_policy();
  EXPECT_NE(challenge(0).find("algorithm=SHA-256"), std::string::npos);
  const std::string message =
      "Unknown Digest algorithm in " + test_support::Sandbox::path(config_path) + " skipped: BLAKE3";
  size_t count = 0;
  for (const std::string &line : log.lines()) {
    count += line == message ? 1 : 0;
  }
  EXPECT_EQ(count, 1u);
}

// ---- Requests ---------------------------------------------------------------

struct request_row {
  const char *name;
  const algorithm_model *algorithm;
  const char *algorithm_param;  // as the client writes it; empty: left out
  bool session;
  const account *who;
  int realm_type;
  enum { plain, userhash, ext_value } naming;
};

std::string percent_encoded(const std::string &text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 0x0f];
    }
  }
  return out;
}

class Rfc7616Request : public Rfc7616Server, public ::testing::WithParamInterface<request_row> {};

constexpr char row_cnonce[] = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";
constexpr char row_uri[] = "/dir/index.html";

// The HA1, or the session key of the -sess forms, that the row's client uses.
std::string row_key(const request_row &row, const account &who, const std::string &realm, const std::string &nonce) {
  const algorithm_model &a = *row.algorithm;
  std::string ha1 = h(a, std::string(who.user) + ":" + realm + ":" + who.password);
  return row.session ? h(a, ha1 + ":" + nonce + ":" + row_cnonce) : ha1;
}

// The Authorization value that the row's client sends for who on nonce.
std::string row_answer(const request_row &row, const account &who, const std::string &nonce) {
  const algorithm_model &a = *row.algorithm;
  const std::string realm = row.realm_type == REALM_TYPE_WS ? ws_realm : device_realm;
  const std::string user = who.user;
  const std::string tail = ":" + nonce + ":00000001:" + row_cnonce + ":auth:";
  const std::string response = h(a, row_key(row, who, realm, nonce) + tail + h(a, std::string("GET:") + row_uri));
  std::string value = "Digest ";
  switch (row.naming) {
    case request_row::plain:
      value += "username=\"" + user + "\"";
      break;
    case request_row::userhash:
      value += "username=\"" + h(a, user + ":" + realm) + "\", userhash=true";
      break;
    case request_row::ext_value:
      value += "username*=UTF-8''" + percent_encoded(user);
      break;
  }
  value += ", realm=\"" + realm + "\", uri=\"" + row_uri + "\"";
  if (row.algorithm_param[0] != '\0') {
    value += std::string(", algorithm=") + row.algorithm_param;
  }
  value +=
      ", nonce=\"" + nonce + "\", nc=00000001, cnonce=\"" + row_cnonce + "\", qop=auth, response=\"" + response + "\"";
  return value;
}

constexpr char all_offered[] = "DIGEST_ALGORITHMS=SHA-256,SHA-512-256,MD5\nAUTH_CHARSET=UTF-8\n";

TEST_P(Rfc7616Request, IsAcceptedWithTheRspauthOfItsAlgorithm) {
  const request_row &row = GetParam();
  const algorithm_model &a = *row.algorithm;
  start_offering(all_offered);
  const std::string realm = row.realm_type == REALM_TYPE_WS ? ws_realm : device_realm;
  const std::string nonce = fresh_nonce(row.realm_type);
  const std::string user = row.who->user;
  const std::string tail = ":" + nonce + ":00000001:" + row_cnonce + ":auth:";
  const std::string rspauth = h(a, row_key(row, *row.who, realm, nonce) + tail + h(a, std::string(":") + row_uri));
  const std::string value = row_answer(row, *row.who, nonce);
  std::string info(1024, '\0');
  int scheme = -1;
  char named[HTTP_AUTH_USER_CAPACITY];
  const int status = http_auth_server_authenticate(value.c_str(), "GET", row.realm_type, info.data(), 1024, &scheme,
                                                   named, sizeof named);
  ASSERT_EQ(status, HTTP_AUTH_OK) << value;
  EXPECT_EQ(std::string(info.c_str()),
            "Authentication-Info: qop=auth, rspauth=\"" + rspauth + "\", cnonce=\"" + row_cnonce + "\", nc=00000001");
  // The host learns the plain user name, whichever way it was sent, and the
  // nonce is bound to that name too.
  EXPECT_EQ(scheme, HTTP_AUTH_SCHEME_DIGEST);
  EXPECT_EQ(named, user);
  EXPECT_EQ(http_auth::check_nonce(user.c_str(), nonce.c_str(), 2), HTTP_AUTH_OK);
}

// A name nobody holds, however it is sent (plainly, as a userhash, as
// username*, with a session key), is refused as a known user's wrong answer
// is: the same status after the same pause, nothing logged.
TEST_P(Rfc7616Request, UnknownNameTakesTheWrongAnswerPath) {
  const request_row &row = GetParam();
  start_offering(all_offered);
  const account wrong_password{row.who->user, "guess"};
  const account nobody{"nobody-of-that-name", row.who->password};
  for (const account *who : {&wrong_password, &nobody}) {
    SCOPED_TRACE(who->user);
    const std::string nonce = fresh_nonce(row.realm_type);
    test_support::LogCapture log;
    test_support::PauseWatch watch;
    EXPECT_EQ(authenticate(row_answer(row, *who, nonce), "GET", row.realm_type).status, HTTP_AUTH_BAD_CREDENTIALS);
    EXPECT_EQ(watch.count(), 1);
    EXPECT_EQ(log.lines(), std::vector<std::string>{});
  }
}

const request_row request_rows[] = {
    {"sha256", &sha256, "SHA-256", false, &digest_alice, 0, request_row::plain},
    {"sha256_lower_case_name", &sha256, "sha-256", false, &digest_alice, 0, request_row::plain},
    {"sha256_sess", &sha256, "SHA-256-sess", true, &digest_alice, 0, request_row::plain},
    {"sha256_userhash", &sha256, "SHA-256", false, &digest_alice, 0, request_row::userhash},
    {"sha512_256", &sha512_256, "SHA-512-256", false, &digest_alice, 0, request_row::plain},
    {"sha512_256_sess_userhash", &sha512_256, "SHA-512-256-sess", true, &digest_alice, 0, request_row::userhash},
    {"md5_named", &md5, "MD5", false, &digest_alice, 0, request_row::plain},
    {"md5_unnamed", &md5, "", false, &digest_alice, 0, request_row::plain},
    {"md5_sess", &md5, "MD5-sess", true, &digest_bob, 0, request_row::plain},
    {"web_service_sha256", &sha256, "SHA-256", false, &ws_user, REALM_TYPE_WS, request_row::plain},
    {"raw_utf8_sha256", &sha256, "SHA-256", false, &utf8_user, REALM_TYPE_WS, request_row::plain},
    {"raw_utf8_md5", &md5, "MD5", false, &ws_user, REALM_TYPE_WS, request_row::plain},
    {"utf8_userhash_sha512_256", &sha512_256, "SHA-512-256", false, &utf8_user, REALM_TYPE_WS, request_row::userhash},
    {"utf8_ext_value_sha256", &sha256, "SHA-256", false, &utf8_user, REALM_TYPE_WS, request_row::ext_value},
    {"ext_value_md5", &md5, "MD5", false, &digest_bob, 0, request_row::ext_value},
};
INSTANTIATE_TEST_SUITE_P(Rows, Rfc7616Request, ::testing::ValuesIn(request_rows),
                         [](const auto &info) { return std::string(info.param.name); });

// Refusals that a correct response does not save.
TEST_F(Rfc7616Server, RefusalsOfAlgorithmsAndNames) {
  // Each case builds the request of a client and expects -191.
  struct refusal {
    const char *name;
    const char *keys;
    const algorithm_model *algorithm;
    std::string algorithm_param;
    std::string username_piece;  // {user} and {hash} filled in
    bool with_cnonce;
  };
  const refusal refusals[] = {
      {"SHA-512-256 not offered", "DIGEST_ALGORITHMS=SHA-256,MD5\n", &sha512_256, "SHA-512-256", "username=\"{user}\"",
       true},
      {"MD5 not offered, named", "DIGEST_ALGORITHMS=SHA-256\n", &md5, "MD5", "username=\"{user}\"", true},
      {"MD5 not offered, left out", "DIGEST_ALGORITHMS=SHA-256\n", &md5, "", "username=\"{user}\"", true},
      {"unknown algorithm", "DIGEST_ALGORITHMS=SHA-256,MD5\n", &sha256, "SHA-256-fast", "username=\"{user}\"", true},
      {"SHA-256 by default", "", &sha256, "SHA-256", "username=\"{user}\"", true},
      {"session without cnonce", "DIGEST_ALGORITHMS=SHA-256\n", &sha256, "SHA-256-sess", "username=\"{user}\"", false},
      {"userhash with MD5", "DIGEST_ALGORITHMS=SHA-256,MD5\n", &md5, "MD5", "username=\"{hash}\", userhash=true", true},
      {"userhash of another algorithm", "DIGEST_ALGORITHMS=SHA-256,SHA-512-256\n", &sha512_256, "SHA-512-256",
       "username=\"{sha256hash}\", userhash=true", true},
      {"username and username*", "DIGEST_ALGORITHMS=SHA-256\n", &sha256, "SHA-256",
       "username=\"{user}\", username*=UTF-8''{user}", true},
      {"username* in another charset", "DIGEST_ALGORITHMS=SHA-256\n", &sha256, "SHA-256",
       "username*=ISO-8859-1''{user}", true},
      {"username* with a NUL", "DIGEST_ALGORITHMS=SHA-256\n", &sha256, "SHA-256", "username*=UTF-8''{user}%00", true},
      {"username* without the keys", "", &md5, "MD5", "username*=UTF-8''{user}", true},
  };
  for (const refusal &r : refusals) {
    SCOPED_TRACE(r.name);
    start_offering(r.keys);
    const algorithm_model &a = *r.algorithm;
    const std::string nonce = fresh_nonce();
    const std::string user = digest_alice.user;
    const std::string cnonce = r.with_cnonce ? "0a4f113b" : "";
    std::string ha1 = h(a, user + ":" + device_realm + ":" + digest_alice.password);
    if (r.algorithm_param.find("-sess") != std::string::npos) {
      ha1 = h(a, ha1 + ":" + nonce + ":" + cnonce);
    }
    std::string naming = r.username_piece;
    const std::pair<std::string, std::string> fields[] = {
        {"{user}", user},
        {"{hash}", h(a, user + ":" + device_realm)},
        {"{sha256hash}", h(sha256, user + ":" + device_realm)},
    };
    for (const auto &[key, value] : fields) {
      for (size_t at = naming.find(key); at != std::string::npos; at = naming.find(key)) {
        naming.replace(at, key.size(), value);
      }
    }
    std::string value = "Digest " + naming + ", realm=\"" + device_realm + "\", uri=\"/\"";
    if (!r.algorithm_param.empty()) {
      value += ", algorithm=" + r.algorithm_param;
    }
    value += ", nonce=\"" + nonce + "\"";
    std::string response;
    if (r.with_cnonce) {
      value += ", nc=00000001, cnonce=\"" + cnonce + "\", qop=auth";
      response = h(a, ha1 + ":" + nonce + ":00000001:" + cnonce + ":auth:" + h(a, "GET:/"));
    } else {
      response = h(a, ha1 + ":" + nonce + ":" + h(a, "GET:/"));
    }
    value += ", response=\"" + response + "\"";
    EXPECT_EQ(authenticate(value).status, HTTP_AUTH_BAD_CREDENTIALS) << value;
  }
}

// An answer is judged by its hash algorithm: either form of an offered one
// is accepted (the form only decides how the key is made from the same
// stored hash), so a client that does not do -sess still signs in where
// MD5-sess alone is offered. Without the key MD5-sess stays refused.
TEST_F(Rfc7616Server, EitherFormOfAnOfferedAlgorithmIsAccepted) {
  struct form_row {
    const char *keys;
    request_row answer;
    int status;
  };
  const form_row rows[] = {
      {"DIGEST_ALGORITHMS=MD5-sess\n",
       {"MD5-sess", &md5, "MD5-sess", true, &digest_alice, 0, request_row::plain},
       HTTP_AUTH_OK},
      {"DIGEST_ALGORITHMS=MD5-sess\n", {"MD5", &md5, "MD5", false, &digest_alice, 0, request_row::plain}, HTTP_AUTH_OK},
      {"DIGEST_ALGORITHMS=MD5-sess\n",
       {"unnamed", &md5, "", false, &digest_alice, 0, request_row::plain},
       HTTP_AUTH_OK},
      {"DIGEST_ALGORITHMS=MD5-sess\n",
       {"SHA-256", &sha256, "SHA-256", false, &digest_alice, 0, request_row::plain},
       HTTP_AUTH_BAD_CREDENTIALS},
      {"DIGEST_ALGORITHMS=SHA-256-sess\n",
       {"SHA-256", &sha256, "SHA-256", false, &digest_alice, 0, request_row::plain},
       HTTP_AUTH_OK},
      {"DIGEST_ALGORITHMS=SHA-512-256-sess\n",
       {"SHA-512-256-sess", &sha512_256, "SHA-512-256-sess", true, &digest_alice, 0, request_row::userhash},
       HTTP_AUTH_OK},
      {"DIGEST_ALGORITHMS=SHA-256-sess\n",
       {"MD5", &md5, "MD5", false, &digest_alice, 0, request_row::plain},
       HTTP_AUTH_BAD_CREDENTIALS},
      {"", {"MD5-sess", &md5, "MD5-sess", true, &digest_alice, 0, request_row::plain}, HTTP_AUTH_BAD_CREDENTIALS},
  };
  for (const form_row &row : rows) {
    SCOPED_TRACE(std::string(row.keys) + " answered with " + row.answer.name);
    start_offering(row.keys);
    const std::string value = row_answer(row.answer, *row.answer.who, fresh_nonce());
    EXPECT_EQ(authenticate(value).status, row.status) << value;
  }
}

// Beyond MD5 alone, a client that keeps naming an algorithm not offered is
// logged once, not on every request; an accepted request ends the episode.
TEST_F(Rfc7616Server, AnAlgorithmNotOfferedIsLoggedOncePerEpisode) {
  start_offering("DIGEST_ALGORITHMS=SHA-256\n");
  test_support::LogCapture log;
  const std::string refused = std::string("Digest username=\"alice\", realm=\"") + device_realm +
                              "\", uri=\"/\", algorithm=SHA-512-256, nonce=\"x\", response=\"00\"";
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(authenticate(refused).status, HTTP_AUTH_BAD_CREDENTIALS);
  }
  const std::string nonce = fresh_nonce();
  const std::string ha1 = h(sha256, std::string("alice:") + device_realm + ":" + digest_alice.password);
  const std::string response = h(sha256, ha1 + ":" + nonce + ":00000001:c:auth:" + h(sha256, "GET:/"));
  EXPECT_EQ(authenticate(std::string("Digest username=\"alice\", realm=\"") + device_realm +
                         "\", uri=\"/\", algorithm=SHA-256, nonce=\"" + nonce +
                         "\", nc=00000001, cnonce=\"c\", qop=auth, response=\"" + response + "\"")
                .status,
            HTTP_AUTH_OK);
  EXPECT_EQ(authenticate(refused).status, HTTP_AUTH_BAD_CREDENTIALS);
  size_t count = 0;
  for (const std::string &line : log.lines()) {
    count += line == "Unsupported value for 'algorithm': SHA-512-256" ? 1 : 0;
  }
  EXPECT_EQ(count, 2u);
}

// A user whom an extra file lacks (a missing file is an empty one) signs in
// with MD5 only.
TEST_F(Rfc7616Server, AUserMissingFromAnExtraFileStillSignsInWithMd5) {
  sandbox_->remove(sha256.file);
  start_offering("DIGEST_ALGORITHMS=SHA-256,MD5\n");
  for (const algorithm_model *a : {&sha256, &md5}) {
    SCOPED_TRACE(a->name);
    const std::string nonce = fresh_nonce();
    const std::string ha1 = h(*a, std::string("alice:") + device_realm + ":" + digest_alice.password);
    const std::string response = h(*a, ha1 + ":" + nonce + ":00000001:c:auth:" + h(*a, "GET:/"));
    const std::string value = std::string("Digest username=\"alice\", realm=\"") + device_realm +
                              "\", uri=\"/\", algorithm=" + a->name + ", nonce=\"" + nonce +
                              "\", nc=00000001, cnonce=\"c\", qop=auth, response=\"" + response + "\"";
    EXPECT_EQ(authenticate(value).status, a == &md5 ? HTTP_AUTH_OK : HTTP_AUTH_BAD_CREDENTIALS);
  }
}

// A policy reload that starts offering SHA-256 reads its file with the next
// request's password reload.
TEST_F(Rfc7616Server, APolicyReloadThatAddsAnAlgorithmReadsItsFile) {
  start_offering("");
  configure("DIGEST_ALGORITHMS=SHA-256\n");
  http_auth_server_read_policy();
  const std::string nonce = fresh_nonce();
  const std::string ha1 = h(sha256, std::string("alice:") + device_realm + ":" + digest_alice.password);
  const std::string response = h(sha256, ha1 + ":" + nonce + ":00000001:c:auth:" + h(sha256, "GET:/"));
  const std::string value = std::string("Digest username=\"alice\", realm=\"") + device_realm +
                            "\", uri=\"/\", algorithm=SHA-256, nonce=\"" + nonce +
                            "\", nc=00000001, cnonce=\"c\", qop=auth, response=\"" + response + "\"";
  EXPECT_EQ(authenticate(value).status, HTTP_AUTH_OK);
}

// ---- The password files -------------------------------------------------------

TEST_F(Rfc7616Server, UpdatesWriteEveryOfferedFileAndKeepTheDigestFormat) {
  sandbox_->remove(sha512_256.file);
  start_offering("DIGEST_ALGORITHMS=SHA-256,MD5,SHA-512-256\n");
  const std::string sha256_before = sandbox_->read(sha256.file);
  ASSERT_EQ(http_auth_server_update_passwd_digest("dave", "dave pw", 0, PASSWD_ADD), HTTP_AUTH_OK);
  ASSERT_EQ(http_auth_server_update_passwd_digest("w@x:y", "web pw", REALM_TYPE_WS, PASSWD_MODIFY), HTTP_AUTH_OK);
  EXPECT_EQ(sandbox_->read(sha256.file), sha256_before + written_line(sha256, "dave", device_realm, "dave pw") +
                                             written_line(sha256, "w@x:y", ws_realm, "web pw"));
  EXPECT_EQ(sandbox_->read(sha512_256.file), written_line(sha512_256, "dave", device_realm, "dave pw") +
                                                 written_line(sha512_256, "w@x:y", ws_realm, "web pw"));
  const std::string digest = sandbox_->read(digest_path);
  EXPECT_NE(digest.find(model::digest_file_line("dave", device_realm, "dave pw")), std::string::npos);
  EXPECT_NE(digest.find(model::digest_file_line("w@x:y", ws_realm, "web pw")), std::string::npos);

  // Modify replaces the line in place of none; remove takes it out of all.
  ASSERT_EQ(http_auth_server_update_passwd_digest("alice", "new pw", 0, PASSWD_MODIFY), HTTP_AUTH_OK);
  EXPECT_EQ(sandbox_->read(sha256.file).find(file_line(sha256, "alice", device_realm, digest_alice.password)),
            std::string::npos);
  EXPECT_NE(sandbox_->read(sha256.file).find(written_line(sha256, "alice", device_realm, "new pw")), std::string::npos);
  ASSERT_EQ(http_auth_server_update_passwd_digest("dave", nullptr, 0, PASSWD_REMOVE), HTTP_AUTH_OK);
  for (const algorithm_model *a : {&sha256, &sha512_256}) {
    EXPECT_EQ(sandbox_->read(a->file).find("dave:"), std::string::npos) << a->name;
  }
  EXPECT_EQ(sandbox_->read(digest_path).find("dave:"), std::string::npos);

  // The new password works at once with SHA-256 and with userhash.
  const std::string nonce = fresh_nonce();
  const std::string ha1 = h(sha256, std::string("alice:") + device_realm + ":new pw");
  const std::string response = h(sha256, ha1 + ":" + nonce + ":00000001:c:auth:" + h(sha256, "GET:/"));
  const std::string value = "Digest username=\"" + h(sha256, std::string("alice:") + device_realm) +
                            "\", userhash=true, realm=\"" + device_realm +
                            "\", uri=\"/\", algorithm=SHA-256, nonce=\"" + nonce +
                            "\", nc=00000001, cnonce=\"c\", qop=auth, response=\"" + response + "\"";
  EXPECT_EQ(authenticate(value).status, HTTP_AUTH_OK);
}

TEST_F(Rfc7616Server, WithoutTheKeysOnlyTheDigestFileIsWritten) {
  sandbox_->remove(sha256.file);
  sandbox_->remove(sha512_256.file);
  start_offering("");
  ASSERT_EQ(http_auth_server_update_passwd_digest("dave", "dave pw", 0, PASSWD_ADD), HTTP_AUTH_OK);
  EXPECT_FALSE(sandbox_->exists(sha256.file));
  EXPECT_FALSE(sandbox_->exists(sha512_256.file));
}

// ---- -sess from request to request ------------------------------------------

// How a -sess client makes its session key from one request to the next
// under one nonce: RFC 2617 (section 3.2.2.2) keeps the key of the first
// cnonce while each request carries a new cnonce; others make the key from
// each request's cnonce, or send the first cnonce throughout.
struct session_row {
  const char *name;
  const algorithm_model *algorithm;
  const char *algorithm_param;
  enum { first_key_new_cnonce, key_per_cnonce, first_cnonce_kept } kind;
};

class Rfc7616Session : public Rfc7616Server, public ::testing::WithParamInterface<session_row> {
 protected:
  // The answer of request nc for who, its cnonce and the key the client
  // made it under; and the rspauth the server must send for it.
  struct answer {
    std::string value;
    std::string rspauth;
    std::string cnonce;
  };
  static answer sess_answer(const algorithm_model &a, const char *algorithm_param, const std::string &nonce,
                            const std::string &nc, const std::string &cnonce, const std::string &key_cnonce,
                            const std::string &password = digest_alice.password) {
    const std::string ha1 = h(a, std::string("alice:") + device_realm + ":" + password);
    const std::string key = h(a, ha1 + ":" + nonce + ":" + key_cnonce);
    const std::string tail = ":" + nonce + ":" + nc + ":" + cnonce + ":auth:";
    answer out;
    out.value = std::string("Digest username=\"alice\", realm=\"") + device_realm +
                "\", uri=\"/\", algorithm=" + algorithm_param + ", nonce=\"" + nonce + "\", nc=" + nc + ", cnonce=\"" +
                cnonce + "\", qop=auth, response=\"" + h(a, key + tail + h(a, "GET:/")) + "\"";
    out.rspauth = h(a, key + tail + h(a, ":/"));
    out.cnonce = cnonce;
    return out;
  }
};

TEST_P(Rfc7616Session, RequestsInARowUnderOneNonce) {
  const session_row &row = GetParam();
  start_offering(all_offered);
  const std::string nonce = fresh_nonce();
  for (int request = 1; request <= 5; ++request) {
    SCOPED_TRACE("request " + std::to_string(request));
    const std::string nc = "0000000" + std::to_string(request);
    const std::string cnonce = row.kind == session_row::first_cnonce_kept ? "c1" : "c" + std::to_string(request);
    const std::string key_cnonce = row.kind == session_row::key_per_cnonce ? cnonce : "c1";
    const answer a = sess_answer(*row.algorithm, row.algorithm_param, nonce, nc, cnonce, key_cnonce);
    const verdict v = authenticate(a.value);
    ASSERT_EQ(v.status, HTTP_AUTH_OK) << a.value;
    // rspauth under the key the client used, so that its check succeeds.
    EXPECT_EQ(v.info,
              "Authentication-Info: qop=auth, rspauth=\"" + a.rspauth + "\", cnonce=\"" + cnonce + "\", nc=" + nc);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Rfc7616Session,
    ::testing::Values(session_row{"sha256_first_key", &sha256, "SHA-256-sess", session_row::first_key_new_cnonce},
                      session_row{"sha256_key_per_cnonce", &sha256, "SHA-256-sess", session_row::key_per_cnonce},
                      session_row{"sha256_first_cnonce", &sha256, "SHA-256-sess", session_row::first_cnonce_kept},
                      session_row{"md5_first_key", &md5, "MD5-sess", session_row::first_key_new_cnonce},
                      session_row{"md5_key_per_cnonce", &md5, "MD5-sess", session_row::key_per_cnonce},
                      session_row{"sha512_256_first_key", &sha512_256, "SHA-512-256-sess",
                                  session_row::first_key_new_cnonce}),
    [](const auto &info) { return std::string(info.param.name); });

// The key a nonce remembers is that of its first accepted answer: a wrong
// answer before it, or a key made from neither that cnonce nor the
// request's own, counts for nothing.
TEST_F(Rfc7616Session, OnlyTheFirstAcceptedKeyIsRemembered) {
  start_offering(all_offered);
  const std::string nonce = fresh_nonce();
  EXPECT_EQ(authenticate(sess_answer(sha256, "SHA-256-sess", nonce, "00000001", "w", "w", "guess").value).status,
            HTTP_AUTH_BAD_CREDENTIALS);
  EXPECT_EQ(authenticate(sess_answer(sha256, "SHA-256-sess", nonce, "00000002", "c1", "c1").value).status,
            HTTP_AUTH_OK);
  // Neither the first cnonce's key nor the request's own.
  EXPECT_EQ(authenticate(sess_answer(sha256, "SHA-256-sess", nonce, "00000003", "c3", "c9").value).status,
            HTTP_AUTH_BAD_CREDENTIALS);
  // The wrong answer's cnonce made no key of the nonce's.
  EXPECT_EQ(authenticate(sess_answer(sha256, "SHA-256-sess", nonce, "00000004", "c4", "w").value).status,
            HTTP_AUTH_BAD_CREDENTIALS);
  EXPECT_EQ(authenticate(sess_answer(sha256, "SHA-256-sess", nonce, "00000005", "c5", "c1").value).status,
            HTTP_AUTH_OK);
  EXPECT_EQ(authenticate(sess_answer(sha256, "SHA-256-sess", nonce, "00000006", "c6", "c6").value).status,
            HTTP_AUTH_OK);
}

// The library's own client against its own server: a -sess challenge
// answered twice in a row, the second time after the first response's
// Authentication-Info.
TEST_F(Rfc7616Session, TheLibrarysClientSignsInTwiceInARow) {
  start_offering(all_offered);
  for (const char *algorithm : {"MD5-sess", "SHA-256-sess"}) {
    SCOPED_TRACE(algorithm);
    ASSERT_EQ(http_auth_init_client(digest_alice.user, digest_alice.password, nullptr, nullptr), HTTP_AUTH_OK);
    const std::string challenge = std::string("WWW-Authenticate: Digest realm=\"") + device_realm +
                                  "\", qop=\"auth\", algorithm=" + algorithm + ", nonce=\"" + fresh_nonce() + "\"";
    std::string info;
    for (int request = 1; request <= 2; ++request) {
      SCOPED_TRACE("request " + std::to_string(request));
      char line[2048] = {};
      ASSERT_EQ(http_auth_client_auth_req(challenge.c_str(), request == 1 ? nullptr : info.c_str(), "/", "GET", line,
                                          sizeof line),
                HTTP_AUTH_OK);
      const std::string text = line;
      const verdict v = authenticate(text.substr(text.find("Digest ")));
      ASSERT_EQ(v.status, HTTP_AUTH_OK) << text;
      info = v.info;
    }
    EXPECT_EQ(http_auth_close_client(), HTTP_AUTH_OK);
  }
}

// ---- rspauth on the roads an answer is accepted by ---------------------------

// The second answer on a nonce whose first answer made its key from cnonce
// "c1": sent with cnonce "c2" over uri_sent, its response made over
// uri_hashed under the key of key_cnonce (for the -sess forms).
struct rspauth_row {
  const char *name;
  const algorithm_model *algorithm;
  const char *algorithm_param;
  std::string uri_sent;
  std::string uri_hashed;
  const char *key_cnonce;
};

class Rfc7616Rspauth : public Rfc7616Server, public ::testing::WithParamInterface<rspauth_row> {
 protected:
  // The Authorization value of request nc, and the rspauth the server must
  // send for it: under the key the response was made with, over the uri as
  // it was sent.
  static std::pair<std::string, std::string> answer(const rspauth_row &row, const std::string &nonce,
                                                    const std::string &nc, const std::string &cnonce,
                                                    const std::string &key_cnonce, const std::string &uri_sent,
                                                    const std::string &uri_hashed) {
    const algorithm_model &a = *row.algorithm;
    const std::string ha1 = h(a, std::string("alice:") + device_realm + ":" + digest_alice.password);
    const bool session = std::string(row.algorithm_param).ends_with("-sess");
    const std::string key = session ? h(a, ha1 + ":" + nonce + ":" + key_cnonce) : ha1;
    const std::string tail = ":" + nonce + ":" + nc + ":" + cnonce + ":auth:";
    const std::string value = std::string("Digest username=\"alice\", realm=\"") + device_realm + "\", uri=\"" +
                              uri_sent + "\", algorithm=" + row.algorithm_param + ", nonce=\"" + nonce +
                              "\", nc=" + nc + ", cnonce=\"" + cnonce + "\", qop=auth, response=\"" +
                              h(a, key + tail + h(a, "GET:" + uri_hashed)) + "\"";
    return {value, h(a, key + tail + h(a, ":" + uri_sent))};
  }
};

TEST_P(Rfc7616Rspauth, IsOverTheUriAsSentUnderTheAcceptedKey) {
  const rspauth_row &row = GetParam();
  start_offering(all_offered);
  const std::string nonce = fresh_nonce();
  const auto first = answer(row, nonce, "00000001", "c1", "c1", "/", "/");
  ASSERT_EQ(authenticate(first.first).status, HTTP_AUTH_OK) << first.first;
  const auto second = answer(row, nonce, "00000002", "c2", row.key_cnonce, row.uri_sent, row.uri_hashed);
  const verdict v = authenticate(second.first);
  ASSERT_EQ(v.status, HTTP_AUTH_OK) << second.first;
  EXPECT_EQ(v.info, "Authentication-Info: qop=auth, rspauth=\"" + second.second + "\", cnonce=\"c2\", nc=00000002");
}

// Beyond the first uri buffer: the uri is read again into the heap.
const std::string long_uri = "/" + std::string(3000, 'u');

INSTANTIATE_TEST_SUITE_P(
    Rows, Rfc7616Rspauth,
    ::testing::Values(
        rspauth_row{"md5_doubled_backslashes", &md5, "MD5", "/a\\\\b\\\\c", "/a\\b\\c", "c2"},
        rspauth_row{"sha256_doubled_backslashes", &sha256, "SHA-256", "/a\\\\b", "/a\\b", "c2"},
        rspauth_row{"sha512_256_sess_doubled_backslashes", &sha512_256, "SHA-512-256-sess", "/a\\\\b", "/a\\b", "c2"},
        rspauth_row{"md5_sess_first_key_doubled_backslashes_kept", &md5, "MD5-sess", "/a\\\\b", "/a\\\\b", "c1"},
        rspauth_row{"md5_long_uri", &md5, "MD5", long_uri, long_uri, "c2"},
        rspauth_row{"sha256_sess_first_key_long_uri", &sha256, "SHA-256-sess", long_uri, long_uri, "c1"},
        rspauth_row{"sha512_256_sess_long_uri", &sha512_256, "SHA-512-256-sess", long_uri, long_uri, "c2"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
