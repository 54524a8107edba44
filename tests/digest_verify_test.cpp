// Digest request verification and the Authentication-Info text, driven
// through the request entry with responses that the test computes itself.
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>

#include "alloc_faults/alloc_faults.h"
#include "server_requests_fixture.h"
#include "support/log_capture.h"
#include "support/pause_watch.h"

namespace {

using namespace server_requests_test;
namespace model = server_client_model;

using test_support::PauseWatch;

std::string hex8(long value) {
  char text[16];
  std::snprintf(text, sizeof text, "%08lx", value);
  return text;
}

class DigestVerify : public ServerTest {};

// The whole exchange a browser goes through: challenge, answer, replay,
// next nonce, stale nonce and the stale challenge.
TEST_F(DigestVerify, ExchangeFromChallengeToStaleNonce) {
  start();
  std::string first = challenge(0);
  std::string nonce = model::quoted_param(first, "nonce");
  ASSERT_EQ(nonce.size(), 47u);
  EXPECT_EQ(nonce.substr(0, 8), hex8(test_support::clock_now()));
  EXPECT_EQ(first, "WWW-Authenticate: Digest realm=\"" + std::string(device_realm) + "\", nonce=\"" + nonce +
                       "\", stale=FALSE, qop=\"auth\"\r\nWWW-Authenticate: Basic realm=\"" + device_realm + "\"");

  auto one = digest_request(digest_alice, device_realm, nonce, "00000001");
  auto accepted = authenticate(model::digest_value(one));
  ASSERT_EQ(accepted.status, HTTP_AUTH_OK);
  EXPECT_EQ(accepted.info, "Authentication-Info: qop=auth, rspauth=\"" + rspauth(digest_alice, one) +
                               "\", cnonce=\"0a4f113b\", nc=00000001");

  EXPECT_EQ(authenticate(model::digest_value(one)).status, HTTP_AUTH_BAD_NONCE) << "replayed nc";

  auto two = digest_request(digest_alice, device_realm, nonce, "00000002");
  EXPECT_EQ(authenticate(model::digest_value(two)).status, HTTP_AUTH_OK);

  // The lifetime is 120 s on a quiet server; a next nonce is due once the
  // nonce is older than 90 s.
  test_support::advance_clock(90);
  auto three = digest_request(digest_alice, device_realm, nonce, "00000003");
  auto at_90 = authenticate(model::digest_value(three));
  EXPECT_EQ(at_90.status, HTTP_AUTH_OK);
  EXPECT_EQ(at_90.info.find("nextnonce"), std::string::npos) << at_90.info;

  test_support::advance_clock(1);
  auto four = digest_request(digest_alice, device_realm, nonce, "00000004");
  auto at_91 = authenticate(model::digest_value(four));
  ASSERT_EQ(at_91.status, HTTP_AUTH_OK);
  std::string next = model::quoted_param(at_91.info, "nextnonce");
  ASSERT_EQ(next.size(), 47u);
  EXPECT_EQ(next.substr(0, 8), hex8(test_support::clock_now()));
  EXPECT_EQ(at_91.info, "Authentication-Info: nextnonce=\"" + next + "\", qop=auth, rspauth=\"" +
                            rspauth(digest_alice, four) + "\", cnonce=\"0a4f113b\", nc=00000004");

  // The next nonce is one of the server's: it is accepted at once.
  auto renewed = digest_request(digest_alice, device_realm, next, "00000001");
  auto with_next = authenticate(model::digest_value(renewed));
  EXPECT_EQ(with_next.status, HTTP_AUTH_OK);
  EXPECT_EQ(with_next.info.find("nextnonce"), std::string::npos);

  test_support::advance_clock(30);
  auto five = digest_request(digest_alice, device_realm, nonce, "00000005");
  auto stale = authenticate(model::digest_value(five));
  EXPECT_EQ(stale.status, HTTP_AUTH_STALE_NONCE);
  EXPECT_EQ(stale.info, "");

  std::string again = challenge(0, stale.status);
  std::string fresh = model::quoted_param(again, "nonce");
  EXPECT_EQ(again, "WWW-Authenticate: Digest realm=\"" + std::string(device_realm) + "\", nonce=\"" + fresh +
                       "\", stale=TRUE, qop=\"auth\"\r\nWWW-Authenticate: Basic realm=\"" + device_realm + "\"");
  EXPECT_NE(fresh, nonce);
}

// The RFC 2069 form (no qop, no nc, no cnonce) where the configuration turns
// qop off: no header while the nonce is young, a next nonce and rspauth once
// it has aged.
TEST_F(DigestVerify, RequestsWithoutQop) {
  write_config("basic_digest", "no");
  start(HTTP_AUTH_QOP_FROM_CONFIG);
  std::string nonce = fresh_nonce();
  auto young = digest_request(digest_bob, device_realm, nonce, "", "");
  auto first = authenticate(model::digest_value(young));
  EXPECT_EQ(first.status, HTTP_AUTH_OK);
  EXPECT_EQ(first.info, "");
  // Without a nonce count the same request stays acceptable while fresh.
  EXPECT_EQ(authenticate(model::digest_value(young)).status, HTTP_AUTH_OK);

  test_support::advance_clock(100);
  auto aged = authenticate(model::digest_value(young));
  ASSERT_EQ(aged.status, HTTP_AUTH_OK);
  std::string next = model::quoted_param(aged.info, "nextnonce");
  ASSERT_EQ(next.size(), 47u);
  EXPECT_EQ(aged.info,
            "Authentication-Info: nextnonce=\"" + next + "\", rspauth=\"" + rspauth(digest_bob, young) + "\"");
}

// The worked example of RFC 2617 section 3.5. Its response is right for the
// credentials in the table, but its realm is not this device's: it is refused
// before any digest is computed, without the pause of a wrong response.
TEST_F(DigestVerify, Rfc2617ExampleIsRefusedForItsRealm) {
  write_digest_file(model::digest_file_line("Mufasa", "testrealm@host.com", "Circle Of Life"));
  start();
  fresh_nonce();  // the cache holds a nonce issued now, later than the example's
  const std::string example =
      "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
      "uri=\"/dir/index.html\", qop=auth, nc=00000001, cnonce=\"0a4f113b\", "
      "response=\"6629fae49393a05397450978507c4ef1\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"";
  {
    PauseWatch watch;
    EXPECT_EQ(authenticate(example).status, HTTP_AUTH_BAD_NONCE);
    EXPECT_EQ(watch.count(), 0) << "a refused realm is not a wrong response";
  }
  std::string wrong = example;
  wrong.replace(wrong.find("6629fae4"), 1, "7");
  PauseWatch watch;
  EXPECT_EQ(authenticate(wrong).status, HTTP_AUTH_BAD_NONCE);
  EXPECT_EQ(watch.count(), 0);
}

// A wrong response costs one uninterrupted 20 ms pause, taken with the
// library lock free.
TEST_F(DigestVerify, WrongResponsePausesWithoutTheLock) {
  start();
  auto f = digest_request(digest_alice, device_realm, fresh_nonce(), "00000001");
  f.response = model::request_digest(model::ha1("alice", device_realm, "not-her-password"), f.nonce, f.nc, f.cnonce,
                                     f.qop, "GET", f.uri);
  PauseWatch watch;
  EXPECT_EQ(authenticate(model::digest_value(f)).status, HTTP_AUTH_BAD_CREDENTIALS);
  EXPECT_EQ(watch.count(), 1);
  EXPECT_EQ(watch.last_seconds(), 0);
  EXPECT_EQ(watch.last_nanoseconds(), 20'000'000);
  EXPECT_FALSE(watch.lock_held_in_pause());
}

struct request_case {
  const char *name;
  // Builds the Authorization value from a nonce the server just issued.
  std::function<std::string(const std::string &nonce)> build;
  int expected;
  bool paused;
};

std::string with_field(model::digest_fields f, std::string model::digest_fields::*field, const std::string &value) {
  f.*field = value;
  return model::digest_value(f);
}

std::string without_param(const std::string &text, const std::string &name) {
  size_t at = text.find(", " + name + "=");
  if (at == std::string::npos) {
    at = text.find(" " + name + "=");
  }
  size_t end = text.find(", ", at + 2);
  return text.substr(0, at) + (end == std::string::npos ? "" : text.substr(end));
}

TEST_F(DigestVerify, RequestVariants) {
  start();
  auto alice = [](const std::string &nonce, const std::string &qop = "auth", const std::string &uri = "/index.html",
                  const std::string &cnonce = "0a4f113b") {
    return digest_request(digest_alice, device_realm, nonce, "00000001", qop, "GET", uri, cnonce);
  };
  const std::string long_uri = "/" + std::string(4999, 'u');
  // Each case takes a nonce issued a second after the previous one, so the
  // oldest remembered nonce is the first case's.
  const long before_first = test_support::clock_now();
  const request_case cases[] = {
      {"correct", [&](auto n) { return model::digest_value(alice(n)); }, HTTP_AUTH_OK, false},
      {"qop in capitals enters the digest as sent", [&](auto n) { return model::digest_value(alice(n, "AUTH")); },
       HTTP_AUTH_OK, false},
      {"qop auth-int", [&](auto n) { return model::digest_value(alice(n, "auth-int")); }, HTTP_AUTH_BAD_CREDENTIALS,
       false},
      // Such a qop counts as none, and qop is offered: refused at once.
      {"qop without a value counts as no qop", [&](auto n) { return model::digest_value(alice(n, "")) + ", qop"; },
       HTTP_AUTH_BAD_CREDENTIALS, false},
      {"qop value too long counts as no qop",
       [&](auto n) { return model::digest_value(alice(n, "")) + ", qop=authauthauth"; }, HTTP_AUTH_BAD_CREDENTIALS,
       false},
      {"algorithm md5 in lower case",
       [&](auto n) { return with_field(alice(n), &model::digest_fields::algorithm, "md5"); }, HTTP_AUTH_OK, false},
      {"algorithm MD5-sess with a cnonce",
       [&](auto n) { return with_field(alice(n), &model::digest_fields::algorithm, "MD5-sess"); },
       HTTP_AUTH_BAD_CREDENTIALS, false},
      {"algorithm MD5-sess without a cnonce or a qop",
       [&](auto n) { return with_field(alice(n, ""), &model::digest_fields::algorithm, "MD5-sess"); },
       HTTP_AUTH_BAD_CREDENTIALS, false},
      {"algorithm value too long",
       [&](auto n) { return with_field(alice(n), &model::digest_fields::algorithm, "MD5-sess-sess"); },
       HTTP_AUTH_BAD_CREDENTIALS, false},
      {"response in upper case",
       [&](auto n) {
         auto f = alice(n);
         for (char &c : f.response) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
         return model::digest_value(f);
       },
       HTTP_AUTH_BAD_CREDENTIALS, true},
      {"response for another method",
       [&](auto n) {
         return with_field(alice(n), &model::digest_fields::response,
                           digest_request(digest_alice, device_realm, n, "00000001", "auth", "POST").response);
       },
       HTTP_AUTH_BAD_CREDENTIALS, true},
      {"uri of 5000 characters", [&](auto n) { return model::digest_value(alice(n, "auth", long_uri)); }, HTTP_AUTH_OK,
       false},
      {"backslashes hashed single, sent doubled",
       [&](auto n) {
         return with_field(alice(n, "auth", "/a\\b\\\\c"), &model::digest_fields::uri, "/a\\\\b\\\\\\\\c");
       },
       HTTP_AUTH_OK, false},
      {"backslash pairs collapsed but still wrong",
       [&](auto n) { return with_field(alice(n, "auth", "/a\\b"), &model::digest_fields::uri, "/a\\\\\\b"); },
       HTTP_AUTH_BAD_CREDENTIALS, true},
      // An unknown user takes the path of a wrong response, pause included.
      {"unknown user",
       [&](auto n) {
         return model::digest_value(digest_request({"mallory", "x"}, device_realm, n, "00000001"));
       },
       HTTP_AUTH_BAD_CREDENTIALS, true},
      {"user of another realm",
       [&](auto n) { return model::digest_value(digest_request(digest_alice, ws_realm, n, "00000001")); },
       HTTP_AUTH_BAD_NONCE, false},
      {"user name in another case",
       [&](auto n) {
         return model::digest_value(digest_request({"Alice", "alice-digest"}, device_realm, n, "00000001"));
       },
       HTTP_AUTH_BAD_CREDENTIALS, true},
      {"user name of 65 characters",
       [&](auto n) { return with_field(alice(n), &model::digest_fields::user, std::string(65, 'a')); },
       HTTP_AUTH_BAD_CREDENTIALS, false},
      {"no username", [&](auto n) { return without_param(model::digest_value(alice(n)), "username"); },
       HTTP_AUTH_BAD_CREDENTIALS, false},
      {"no realm", [&](auto n) { return without_param(model::digest_value(alice(n)), "realm"); },
       HTTP_AUTH_BAD_CREDENTIALS, false},
      {"no nonce", [&](auto n) { return without_param(model::digest_value(alice(n)), "nonce"); },
       HTTP_AUTH_BAD_CREDENTIALS, false},
      {"no uri", [&](auto n) { return without_param(model::digest_value(alice(n)), "uri"); }, HTTP_AUTH_BAD_CREDENTIALS,
       false},
      {"no response", [&](auto n) { return without_param(model::digest_value(alice(n)), "response"); },
       HTTP_AUTH_BAD_CREDENTIALS, false},
      {"response quoted nowhere",
       [&](auto n) {
         auto f = alice(n);
         std::string text = model::digest_value(f);
         return text.replace(text.find("response=\"") + 9, 1, "");
       },
       HTTP_AUTH_BAD_CREDENTIALS, false},
      {"no nc with qop", [&](auto n) { return without_param(model::digest_value(alice(n)), "nc"); },
       HTTP_AUTH_BAD_CREDENTIALS, false},
      {"nc not hexadecimal", [&](auto n) { return with_field(alice(n), &model::digest_fields::nc, "0000000g"); },
       HTTP_AUTH_BAD_CREDENTIALS, false},
      {"no cnonce with qop", [&](auto n) { return without_param(model::digest_value(alice(n)), "cnonce"); },
       HTTP_AUTH_BAD_CREDENTIALS, false},
      {"cnonce holding CR LF and a header",
       [&](auto n) { return model::digest_value(alice(n, "auth", "/index.html", "abc\r\nSet-Cookie: x=1")); },
       HTTP_AUTH_BAD_CREDENTIALS, false},
      {"cnonce holding a bare LF",
       [&](auto n) { return model::digest_value(alice(n, "auth", "/index.html", "abc\ndef")); },
       HTTP_AUTH_BAD_CREDENTIALS, false},
      {"cnonce holding a folded line break",
       [&](auto n) { return model::digest_value(alice(n, "auth", "/index.html", "abc\r\n def")); },
       HTTP_AUTH_BAD_CREDENTIALS, false},
      {"nonce from the future",
       [&](auto) {
         std::string future = hex8(test_support::clock_now() + 5) + "Y000000" + std::string(32, 'a');
         return model::digest_value(digest_request(digest_alice, device_realm, future, "00000001"));
       },
       HTTP_AUTH_STALE_NONCE, false},
      {"nonce issued before the oldest one remembered",
       [&](auto) {
         std::string old = hex8(before_first) + "Y000000" + std::string(32, 'a');
         return model::digest_value(digest_request(digest_alice, device_realm, old, "00000001"));
       },
       HTTP_AUTH_STALE_NONCE, false},
      {"nonce never issued, later than the oldest one remembered",
       [&](auto n) {
         std::string forged = n.substr(0, 15) + std::string(32, 'a');
         return model::digest_value(digest_request(digest_alice, device_realm, forged, "00000001"));
       },
       HTTP_AUTH_BAD_NONCE, false},
      {"not Digest at all", [](auto) { return std::string("Bearer abc"); }, HTTP_AUTH_BAD_CREDENTIALS, false},
      {"digest inside a quoted string only",
       [](auto) { return std::string("Other realm=\"Digest username=\\\"alice\\\"\""); }, HTTP_AUTH_BAD_CREDENTIALS,
       false},
  };
  for (const request_case &c : cases) {
    SCOPED_TRACE(c.name);
    test_support::advance_clock(1);
    std::string nonce = fresh_nonce();
    std::string text = c.build(nonce);
    PauseWatch watch;
    auto v = authenticate(text);
    EXPECT_EQ(v.status, c.expected) << text;
    EXPECT_EQ(watch.count(), c.paused ? 1 : 0);
    if (v.status != HTTP_AUTH_OK) {
      EXPECT_EQ(v.info, "");
    }
  }
}

// With MD5 alone offered, as with several algorithms, a client that keeps
// naming another is logged when its run starts, not on every request; an
// accepted request ends the run.
TEST_F(DigestVerify, UnsupportedAlgorithmIsLoggedOncePerEpisode) {
  start();
  test_support::LogCapture log;
  const std::string line = "Unsupported value for 'algorithm': MD5-sess";
  auto refused = [&] {
    auto f = digest_request(digest_alice, device_realm, fresh_nonce(), "00000001");
    f.algorithm = "MD5-sess";
    EXPECT_EQ(authenticate(model::digest_value(f)).status, HTTP_AUTH_BAD_CREDENTIALS);
  };
  for (int i = 0; i < 3; ++i) {
    refused();
  }
  EXPECT_EQ(log.lines(), std::vector<std::string>{line});
  EXPECT_EQ(
      authenticate(model::digest_value(digest_request(digest_alice, device_realm, fresh_nonce(), "00000001"))).status,
      HTTP_AUTH_OK);
  refused();
  EXPECT_EQ(log.lines(), (std::vector<std::string>{line, line}));
}

// rspauth covers the uri as the client sent it, not the collapsed copy.
TEST_F(DigestVerify, BackslashRetryAnswersOverTheUriAsSent) {
  start();
  auto f = digest_request(digest_alice, device_realm, fresh_nonce(), "00000001", "auth", "GET", "/dir\\file");
  std::string hashed = f.uri;
  f.uri = "/dir\\\\file";
  auto v = authenticate(model::digest_value(f));
  ASSERT_EQ(v.status, HTTP_AUTH_OK);
  EXPECT_EQ(model::quoted_param(v.info, "rspauth"), rspauth(digest_alice, f));
  f.uri = hashed;
  EXPECT_NE(model::quoted_param(v.info, "rspauth"), rspauth(digest_alice, f));
}

// An accepted request allocates nothing: with the library's next malloc,
// calloc or realloc failing it is accepted all the same. Only a uri longer
// than the first buffer grows one, and a failed growth says so.
TEST_F(DigestVerify, AcceptedRequestAllocatesNothing) {
  start();
  std::string nonce = fresh_nonce();
  ASSERT_EQ(authenticate(model::digest_value(digest_request(digest_alice, device_realm, nonce, "00000001"))).status,
            HTTP_AUTH_OK);
  int count = 1;
  for (auto kind : {alloc_faults::call::malloc, alloc_faults::call::calloc, alloc_faults::call::realloc}) {
    auto request = digest_request(digest_alice, device_realm, nonce, hex8(++count));
    alloc_faults::arm(kind);
    auto verdict = authenticate(model::digest_value(request));
    alloc_faults::reset();
    EXPECT_EQ(verdict.status, HTTP_AUTH_OK) << static_cast<int>(kind);
    EXPECT_EQ(model::quoted_param(verdict.info, "rspauth"), rspauth(digest_alice, request));
  }
  auto long_uri =
      digest_request(digest_alice, device_realm, nonce, hex8(++count), "auth", "GET", "/" + std::string(5000, 'u'));
  alloc_faults::arm(alloc_faults::call::realloc);
  auto refused = authenticate(model::digest_value(long_uri));
  alloc_faults::reset();
  EXPECT_EQ(refused.status, HTTP_AUTH_OTHER_ERROR);
  EXPECT_EQ(authenticate(model::digest_value(long_uri)).status, HTTP_AUTH_OK);
}

// The same nonce cannot be carried over to another user.
TEST_F(DigestVerify, NonceStaysWithItsFirstUser) {
  start();
  std::string nonce = fresh_nonce();
  EXPECT_EQ(authenticate(model::digest_value(digest_request(digest_alice, device_realm, nonce, "00000001"))).status,
            HTTP_AUTH_OK);
  EXPECT_EQ(authenticate(model::digest_value(digest_request(digest_bob, device_realm, nonce, "00000002"))).status,
            HTTP_AUTH_BAD_NONCE);
  // Bob's answer, right for bob, spent none of alice's counts: her browser's
  // next count goes through without asking her again.
  EXPECT_EQ(authenticate(model::digest_value(digest_request(digest_alice, device_realm, nonce, "00000002"))).status,
            HTTP_AUTH_OK);
}

TEST_F(DigestVerify, WebServiceRealm) {
  start();
  std::string nonce = fresh_nonce(REALM_TYPE_WS);
  auto f = digest_request(ws_user, ws_realm, nonce, "00000001");
  auto v = authenticate(model::digest_value(f), "GET", REALM_TYPE_WS);
  EXPECT_EQ(v.status, HTTP_AUTH_OK);
  EXPECT_EQ(v.info,
            "Authentication-Info: qop=auth, rspauth=\"" + rspauth(ws_user, f) + "\", cnonce=\"0a4f113b\", nc=00000001");
}

// With qop turned off by the configuration, requests that carry qop or a
// cnonce are refused even when their response is right.
TEST_F(DigestVerify, QopTurnedOff) {
  write_config("digest", "no");
  start(HTTP_AUTH_QOP_FROM_CONFIG);
  std::string text = challenge(0);
  std::string nonce = model::quoted_param(text, "nonce");
  EXPECT_EQ(text, "WWW-Authenticate: Digest realm=\"" + std::string(device_realm) + "\", nonce=\"" + nonce +
                      "\", stale=FALSE");
  EXPECT_EQ(authenticate(model::digest_value(digest_request(digest_alice, device_realm, nonce, "00000001"))).status,
            HTTP_AUTH_BAD_CREDENTIALS);
  auto cnonce_only = digest_request(digest_alice, device_realm, nonce, "", "");
  cnonce_only.cnonce = "0a4f113b";
  EXPECT_EQ(authenticate(model::digest_value(cnonce_only)).status, HTTP_AUTH_BAD_CREDENTIALS);
  EXPECT_EQ(authenticate(model::digest_value(digest_request(digest_alice, device_realm, nonce, "", ""))).status,
            HTTP_AUTH_OK);
  // The nonce stays with its first user in this form too.
  EXPECT_EQ(authenticate(model::digest_value(digest_request(digest_bob, device_realm, nonce, "", ""))).status,
            HTTP_AUTH_BAD_NONCE);
  // Without a cnonce the algorithm parameter is not looked at.
  auto sess = digest_request(digest_alice, device_realm, nonce, "", "");
  sess.algorithm = "MD5-sess";
  EXPECT_EQ(authenticate(model::digest_value(sess)).status, HTTP_AUTH_OK);
}

struct capacity_case {
  const char *name;
  bool qop;
  unsigned int capacity;
  int expected;
};

// The info text either fits whole or is not given; a young nonce without qop
// (qop turned off) still needs room for the text that is then dropped.
class InfoCapacity : public ServerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(InfoCapacity, FitsWholeOrIsNotGiven) {
  const bool with_qop = GetParam();
  write_config("basic_digest", with_qop ? "yes" : "no");
  start(HTTP_AUTH_QOP_FROM_CONFIG);
  const std::string nonce = fresh_nonce();
  // Every qop text here has the same length: only the nc and rspauth differ.
  auto qop_text = [&](const model::digest_fields &f) {
    return "Authentication-Info: qop=auth, rspauth=\"" + rspauth(digest_alice, f) +
           "\", cnonce=\"0a4f113b\", nc=" + f.nc;
  };
  const auto qop_length =
      static_cast<unsigned int>(qop_text(digest_request(digest_alice, device_realm, nonce, "00000001")).size());
  const capacity_case cases[] = {
      {"22 bytes cannot hold the field name", true, 22, HTTP_AUTH_TARGET_TOO_SMALL},
      {"qop text one byte short", true, qop_length, HTTP_AUTH_TARGET_TOO_SMALL},
      {"qop text exactly fits", true, qop_length + 1, HTTP_AUTH_OK},
      {"no qop, 63 bytes", false, 63, HTTP_AUTH_TARGET_TOO_SMALL},
      {"no qop, 64 bytes", false, 64, HTTP_AUTH_OK},
  };
  unsigned int nc = 1;
  for (const capacity_case &c : cases) {
    if (c.qop != with_qop) {
      continue;
    }
    SCOPED_TRACE(c.name);
    char count[9];
    std::snprintf(count, sizeof count, "%08x", nc++);
    auto f = c.qop ? digest_request(digest_alice, device_realm, nonce, count)
                   : digest_request(digest_alice, device_realm, nonce, "", "");
    auto v = authenticate(model::digest_value(f), "GET", 0, c.capacity);
    EXPECT_EQ(v.status, c.expected);
    EXPECT_EQ(v.info, c.expected == HTTP_AUTH_OK && c.qop ? qop_text(f) : "");
  }
}

INSTANTIATE_TEST_SUITE_P(QopOnAndOff, InfoCapacity, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "Qop" : "NoQop"; });

// Replays and realms: each answer has a correct response for its account and
// realm, so only the rule under test can refuse it. The same answer is sent
// twice; the log holds exactly the line given (or nothing).
struct replay_case {
  const char *name;
  const char *qop_setting;  // the configuration's QOP
  int realm_type;           // the realm type the answer is checked for
  bool web_service;         // the web-service user in its realm, else alice in the device realm
  const char *qop;
  const char *nc;
  int first;
  int again;
  const char *log;
};

constexpr char without_qop_line[] = "Digest answer without qop refused: qop \"auth\" is required";

const replay_case replay_cases[] = {
    {"nc_zero_with_qop", "yes", 0, false, "auth", "00000000", HTTP_AUTH_BAD_CREDENTIALS, HTTP_AUTH_BAD_CREDENTIALS, ""},
    {"nc_one_with_qop_is_spent", "yes", 0, false, "auth", "00000001", HTTP_AUTH_OK, HTTP_AUTH_BAD_NONCE, ""},
    {"no_qop_while_qop_is_offered", "yes", 0, false, "", "", HTTP_AUTH_BAD_CREDENTIALS, HTTP_AUTH_BAD_CREDENTIALS,
     without_qop_line},
    {"no_qop_while_qop_is_off", "no", 0, false, "", "", HTTP_AUTH_OK, HTTP_AUTH_OK, ""},
    {"qop_while_qop_is_off", "no", 0, false, "auth", "00000001", HTTP_AUTH_BAD_CREDENTIALS, HTTP_AUTH_BAD_CREDENTIALS,
     ""},
    {"web_service_answer_for_the_device_realm_type", "yes", 0, true, "auth", "00000001", HTTP_AUTH_BAD_NONCE,
     HTTP_AUTH_BAD_NONCE, ""},
    {"device_answer_for_the_web_service_realm_type", "yes", REALM_TYPE_WS, false, "auth", "00000001",
     HTTP_AUTH_BAD_NONCE, HTTP_AUTH_BAD_NONCE, ""},
    {"web_service_answer_for_another_realm_type_value", "yes", 7, true, "auth", "00000001", HTTP_AUTH_BAD_NONCE,
     HTTP_AUTH_BAD_NONCE, ""},
    {"device_answer_for_another_realm_type_value", "yes", 7, false, "auth", "00000001", HTTP_AUTH_OK,
     HTTP_AUTH_BAD_NONCE, ""},
    {"web_service_answer_for_the_web_service_realm_type", "yes", REALM_TYPE_WS, true, "auth", "00000001", HTTP_AUTH_OK,
     HTTP_AUTH_BAD_NONCE, ""},
    {"web_service_answer_without_qop_while_qop_is_offered", "yes", REALM_TYPE_WS, true, "", "",
     HTTP_AUTH_BAD_CREDENTIALS, HTTP_AUTH_BAD_CREDENTIALS, without_qop_line},
};

class ReplayAndRealm : public ServerTest, public ::testing::WithParamInterface<replay_case> {};

TEST_P(ReplayAndRealm, StatusAndLog) {
  const replay_case &c = GetParam();
  write_config("basic_digest", c.qop_setting);
  start(HTTP_AUTH_QOP_FROM_CONFIG);
  const account &who = c.web_service ? ws_user : digest_alice;
  const char *realm = c.web_service ? ws_realm : device_realm;
  auto f = digest_request(who, realm, fresh_nonce(c.realm_type), c.nc, c.qop);
  const std::string text = model::digest_value(f);
  test_support::LogCapture log;
  PauseWatch watch;
  EXPECT_EQ(authenticate(text, "GET", c.realm_type).status, c.first) << text;
  EXPECT_EQ(authenticate(text, "GET", c.realm_type).status, c.again) << text;
  EXPECT_EQ(watch.count(), 0) << "none of these is a wrong response";
  std::vector<std::string> expected;
  if (c.log[0] != '\0') {
    expected.push_back(c.log);
  }
  EXPECT_EQ(log.lines(), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReplayAndRealm, ::testing::ValuesIn(replay_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Answers without qop are logged once, not per request; the line comes again
// once an answer with qop was accepted in between.
TEST_F(DigestVerify, AnswersWithoutQopAreLoggedOncePerEpisode) {
  start();
  test_support::LogCapture log;
  const std::string nonce = fresh_nonce();
  const std::string bare = model::digest_value(digest_request(digest_alice, device_realm, nonce, "", ""));
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(authenticate(bare).status, HTTP_AUTH_BAD_CREDENTIALS);
  }
  EXPECT_EQ(log.lines(), std::vector<std::string>{without_qop_line});
  EXPECT_EQ(authenticate(model::digest_value(digest_request(digest_alice, device_realm, nonce, "00000001"))).status,
            HTTP_AUTH_OK);
  EXPECT_EQ(authenticate(bare).status, HTTP_AUTH_BAD_CREDENTIALS);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{without_qop_line, without_qop_line}));
}

// An unknown user is refused exactly like a known user with a wrong
// response: the same status, the same pause, the same log (none, or the
// algorithm line at the start of a run, whoever sends it).
TEST_F(DigestVerify, UnknownUserTakesTheWrongResponsePath) {
  start();
  auto wrong = [](const account &who, const std::string &nonce, const std::string &algorithm) {
    auto f = digest_request(who, device_realm, nonce, "00000001", "auth", "GET", "/a\\\\b");
    f.response = model::request_digest(model::ha1(who.user, device_realm, "guess"), f.nonce, f.nc, f.cnonce, f.qop,
                                       "GET", f.uri);
    f.algorithm = algorithm;
    return model::digest_value(f);
  };
  for (const char *algorithm : {"", "MD5-sess"}) {
    for (const account &who : {digest_alice, account{"mallory", "guess"}}) {
      SCOPED_TRACE(std::string(who.user) + " " + algorithm);
      test_support::LogCapture log;
      PauseWatch watch;
      EXPECT_EQ(authenticate(wrong(who, fresh_nonce(), algorithm)).status, HTTP_AUTH_BAD_CREDENTIALS);
      if (algorithm[0] == '\0') {
        EXPECT_EQ(watch.count(), 1);
        EXPECT_EQ(log.lines(), std::vector<std::string>{});
      } else {
        EXPECT_EQ(watch.count(), 0);
        // The line starts a run, whoever sends it.
        const std::vector<std::string> first{"Unsupported value for 'algorithm': MD5-sess"};
        EXPECT_EQ(log.lines(), who.user == digest_alice.user ? first : std::vector<std::string>{});
      }
    }
  }
}

// A response that is right for the dummy HA1 does not let an unknown user in.
TEST_F(DigestVerify, ResponseForTheDummyHa1IsRefused) {
  start();
  auto f = digest_request({"mallory", "x"}, device_realm, fresh_nonce(), "00000001");
  unsigned char zero[16] = {};
  char zero_text[33];
  http_auth::md5_to_hex(zero, zero_text);
  f.response = model::request_digest(zero_text, f.nonce, f.nc, f.cnonce, f.qop, "GET", f.uri);
  PauseWatch watch;
  EXPECT_EQ(authenticate(model::digest_value(f)).status, HTTP_AUTH_BAD_CREDENTIALS);
  EXPECT_EQ(watch.count(), 1);
}

}  // namespace
