// The whole decision on a request: the status to answer, the header lines
// to send, the result, and what the decision leaves of a Digest nonce count.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "server_requests_fixture.h"
#include "support/log_capture.h"

namespace {

using namespace server_requests_test;
namespace model = server_client_model;

// The default for both sides: decide() asks for this target and answer_of() builds its answer for
// it, so the uri check passes unless a test changes one of the two.
constexpr char target[] = "/index.html";

// What one call hands back, copied out of the raw buffers so that a test can compare it after
// decide() has returned.
struct decision {
  int result;
  int http_status;
  int scheme;
  std::string user;
  std::string headers;
};

decision decide(const std::string &authorization, int realm_type = 0, const char *request_target = target,
                const char *method = "GET", unsigned int headers_capacity = HTTP_AUTH_DECISION_HEADERS_CAPACITY) {
  decision d{};
  // Filled with x, so an expected empty header text proves that the call wrote the terminator
  // itself. For a capacity of 0 one byte is still kept, while the call is told 0.
  std::string headers(headers_capacity == 0 ? 1 : headers_capacity, 'x');
  char user[HTTP_AUTH_USER_CAPACITY] = "untouched";
  d.scheme = -1;
  d.result = http_auth_server_decide(method, request_target, authorization.c_str(), realm_type, "192.0.2.7",
                                     &d.http_status, &d.scheme, user, sizeof user, headers.data(), headers_capacity);
  d.user = user;
  // Taken through c_str() to stop at the terminator; copying the string itself would bring along
  // the x filler behind the text.
  d.headers = headers.c_str();
  return d;
}

// The challenge lines the server writes for a refusal in the device realm
// (Digest with qop, then Basic), with the nonce left out.
std::string without_nonce(const std::string &headers) {
  // The nonce differs from challenge to challenge, so a fixed expected text can match only once it
  // is replaced: nonce="abc" becomes nonce="N". Headers without a nonce, such as an empty text,
  // come back unchanged.
  std::string nonce = model::quoted_param(headers, "nonce");
  std::string text = headers;
  if (!nonce.empty()) {
    text.replace(text.find(nonce), nonce.size(), "N");
  }
  return text;
}

// Takes the nonce out of a challenge the server itself writes for the realm, because the server
// has to recognize it later. The server must therefore be running. The check is an EXPECT, since a
// gtest ASSERT cannot be used in a function that returns a value.
std::string nonce_for(int realm_type = 0) {
  char text[HTTP_AUTH_WWW_AUTH_MAX_CAPACITY] = "";
  EXPECT_EQ(http_auth_server_www_auth(text, sizeof text, realm_type, HTTP_AUTH_BAD_CREDENTIALS), HTTP_AUTH_OK);
  return model::quoted_param(text, "nonce");
}

// A correct Digest answer with qop, with a fresh nonce.
model::digest_fields answer_of(const account &who, const char *realm, int realm_type = 0,
                               const std::string &uri = target) {
  // The uri goes both into the field and into the hash, so the answer is consistent in itself even
  // when decide() is given another target. A 400 then comes from comparing the uri with the
  // target, not from a wrong response.
  model::digest_fields f;
  f.user = who.user;
  f.realm = realm;
  f.nonce = nonce_for(realm_type);
  f.uri = uri;
  f.qop = "auth";
  f.nc = "00000001";
  f.cnonce = "0a4f113b";
  // Comes last because it hashes the nonce, count, cnonce and qop set above. The method is fixed
  // to GET, the default of decide().
  f.response =
      model::request_digest(model::ha1(who.user, realm, who.password), f.nonce, f.nc, f.cnonce, f.qop, "GET", uri);
  return f;
}

// Two calls give two nonces, both with count 00000001, so their answers do not collide. Sending
// the same returned fields twice is a replay.
model::digest_fields alice_answer(const std::string &uri = target) {
  return answer_of(digest_alice, device_realm, 0, uri);
}

// The expected text after without_nonce(). The two lines are joined by CRLF and the last one has
// no line end, so the comparison also fixes where line ends go.
const std::string device_challenge = std::string("WWW-Authenticate: Digest realm=\"") + device_realm +
                                     "\", nonce=\"N\", stale=FALSE, qop=\"auth\"\r\nWWW-Authenticate: Basic realm=\"" +
                                     device_realm + "\"";
// One line, as this realm offers no Basic.
const std::string ws_challenge =
    std::string("WWW-Authenticate: Digest realm=\"") + ws_realm + "\", nonce=\"N\", stale=FALSE, qop=\"auth\"";

class RequestDecision : public ServerTest {
 protected:
  // Starts the server for each test, so a test that needs a stopped server has to close it first.
  void SetUp() override {
    ServerTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns from that function alone. Without this
    // test start() would run on a setup that was not finished.
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    start();
  }
};

// ---- One request, one answer -------------------------------------------------

struct request_case {
  // Also the gtest name of the row, so it may hold letters, digits and underscores and must be
  // unique in the table.
  const char *name;
  // Builds the Authorization value; empty: none.
  std::string (*authorization)();
  int realm_type;
  int result;
  int http_status;
  int scheme;
  // What the user buffer must hold: the accepted name, or the empty text for a refusal.
  const char *user;
  // The headers with the nonce replaced by N; null: the Authentication-Info
  // line, checked by the test body.
  const std::string *headers;
};

// gtest finds this by argument-dependent lookup and prints the row's name in a failure instead of
// the bytes of the struct.
void PrintTo(const request_case &c, std::ostream *os) { *os << c.name; }

std::string no_credentials() { return ""; }
std::string basic_good() { return model::basic_value("alice", "alice-basic"); }
std::string basic_wrong() { return model::basic_value("alice", "wrong"); }
// Opens as Basic and has a Digest word further on. The table expects it to be judged as neither
// scheme, so the later word must not lead to a Digest check.
std::string basic_with_digest_token() { return model::basic_value("mallory", "x") + " Digest username=\"alice\""; }
std::string other_scheme() { return "Negotiate abc"; }
std::string bare_digest() { return "Digest"; }
// Has a live nonce and the right uri but no realm. The row expects the Digest scheme to be
// reported, whereas an answer naming the wrong realm is turned away earlier with no scheme.
std::string digest_without_realm() {
  return "Digest username=\"alice\", nonce=\"" + nonce_for() + "\", uri=\"/index.html\", response=\"0\"";
}
// Used in two rows: accepted in its own realm and refused in the device realm, where the realm
// alone decides.
std::string digest_ws_answer() { return model::digest_value(answer_of(ws_user, ws_realm, REALM_TYPE_WS)); }
std::string digest_ws_answer_after_blanks() { return " \t " + digest_ws_answer(); }
// A named object because the rows hold pointers to the expected text. Accepted Basic credentials
// get no header line.
const std::string empty;

// The rows hold functions, not finished texts, because a Digest answer needs a nonce from a
// running server and this table is set up before a test has started one. BAD_INPUT marks requests
// with nothing to judge, the other refusals those whose credentials were looked at.
const request_case request_cases[] = {
    {"no_credentials", no_credentials, 0, HTTP_AUTH_BAD_INPUT, 401, HTTP_AUTH_SCHEME_NONE, "", &device_challenge},
    {"no_credentials_ws", no_credentials, REALM_TYPE_WS, HTTP_AUTH_BAD_INPUT, 401, HTTP_AUTH_SCHEME_NONE, "",
     &ws_challenge},
    {"basic_good", basic_good, 0, HTTP_AUTH_OK, 200, HTTP_AUTH_SCHEME_BASIC, "alice", &empty},
    {"basic_wrong", basic_wrong, 0, HTTP_AUTH_BAD_USER_NAME, 401, HTTP_AUTH_SCHEME_BASIC, "", &device_challenge},
    // The web-service realm has no Basic: no credentials to judge.
    {"basic_in_ws_realm", basic_good, REALM_TYPE_WS, HTTP_AUTH_BAD_INPUT, 401, HTTP_AUTH_SCHEME_NONE, "",
     &ws_challenge},
    {"basic_holding_digest", basic_with_digest_token, 0, HTTP_AUTH_BAD_INPUT, 401, HTTP_AUTH_SCHEME_NONE, "",
     &device_challenge},
    {"other_scheme", other_scheme, 0, HTTP_AUTH_BAD_INPUT, 401, HTTP_AUTH_SCHEME_NONE, "", &device_challenge},
    {"bare_digest", bare_digest, 0, HTTP_AUTH_BAD_INPUT, 401, HTTP_AUTH_SCHEME_NONE, "", &device_challenge},
    {"digest_without_realm", digest_without_realm, 0, HTTP_AUTH_BAD_CREDENTIALS, 401, HTTP_AUTH_SCHEME_DIGEST, "",
     &device_challenge},
    {"digest_ws_good", digest_ws_answer, REALM_TYPE_WS, HTTP_AUTH_OK, 200, HTTP_AUTH_SCHEME_DIGEST, ws_user.user,
     nullptr},
    {"digest_ws_after_blanks", digest_ws_answer_after_blanks, REALM_TYPE_WS, HTTP_AUTH_OK, 200, HTTP_AUTH_SCHEME_DIGEST,
     ws_user.user, nullptr},
    // An answer for the other realm, checked before the credentials.
    {"digest_ws_answer_in_device_realm", digest_ws_answer, 0, HTTP_AUTH_BAD_CREDENTIALS, 401, HTTP_AUTH_SCHEME_NONE, "",
     &device_challenge},
};

// WithParamInterface adds the parameter without a second gtest Test base, which TestWithParam
// would bring in beside the one from RequestDecision.
class RequestAnswers : public RequestDecision, public ::testing::WithParamInterface<request_case> {};

TEST_P(RequestAnswers, StatusHeadersAndUser) {
  const request_case &c = GetParam();
  // The credentials are built here, after SetUp has started the server, so that the nonce comes
  // from the server that will judge it.
  decision d = decide(c.authorization(), c.realm_type);
  EXPECT_EQ(d.result, c.result);
  EXPECT_EQ(d.http_status, c.http_status);
  EXPECT_EQ(d.scheme, c.scheme);
  EXPECT_EQ(d.user, c.user);
  if (c.headers != nullptr) {
    EXPECT_EQ(without_nonce(d.headers), *c.headers);
  } else {
    // The rspauth value depends on the nonce, so just the start of the line is compared. rfind
    // with position 0 looks at the beginning and nowhere else.
    EXPECT_EQ(d.headers.rfind("Authentication-Info: qop=auth, rspauth=\"", 0), 0u) << d.headers;
  }
}

INSTANTIATE_TEST_SUITE_P(Requests, RequestAnswers, ::testing::ValuesIn(request_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Digest answers ------------------------------------------------------------

TEST_F(RequestDecision, AcceptedDigestAnswerGetsItsAuthenticationInfo) {
  // Kept in a variable because the expected rspauth is computed from the same fields, and because
  // the replay below needs the same nonce and count.
  model::digest_fields f = alice_answer();
  decision d = decide(model::digest_value(f));
  EXPECT_EQ(d.result, HTTP_AUTH_OK);
  EXPECT_EQ(d.http_status, 200);
  EXPECT_EQ(d.scheme, HTTP_AUTH_SCHEME_DIGEST);
  EXPECT_EQ(d.user, "alice");
  // The cnonce and the count come back as the client sent them, the count without quotes.
  EXPECT_EQ(d.headers, "Authentication-Info: qop=auth, rspauth=\"" + rspauth(digest_alice, f) +
                           "\", cnonce=\"0a4f113b\", nc=00000001");
  // The same count again is a replay.
  decision again = decide(model::digest_value(f));
  // The response is still right and the nonce still live; count 00000001 was spent by the first
  // decision, so this one fails on the count.
  EXPECT_EQ(again.http_status, 401);
  EXPECT_EQ(again.result, HTTP_AUTH_BAD_NONCE);
}

// The uri must be the request line's target byte for byte; a mismatch and an
// answer for another realm spend no nonce count.
TEST_F(RequestDecision, UriAndRealmAreCheckedBeforeTheCount) {
  const std::string path = "/a%20b/c?x=1";
  model::digest_fields f = alice_answer(path);
  // In turn: the escape decoded, the query missing, one letter in another case, and the absolute
  // form. Some servers would treat a few of these as the same resource; here each one is a
  // mismatch.
  for (const char *other : {"/a b/c?x=1", "/a%20b/c", "/A%20b/c?x=1", "http://host/a%20b/c?x=1"}) {
    SCOPED_TRACE(other);
    // The same answer is sent in each round, so a round that spent its count would spoil the
    // acceptance at the end of the test.
    decision d = decide(model::digest_value(f), 0, other);
    EXPECT_EQ(d.http_status, 400);
    EXPECT_EQ(d.result, HTTP_AUTH_BAD_INPUT);
    // A mismatch gets no challenge, as new credentials would not mend the request.
    EXPECT_EQ(d.headers, "");
    EXPECT_EQ(d.scheme, HTTP_AUTH_SCHEME_NONE);
  }
  // Blanks before the scheme word: the scope is still checked.
  EXPECT_EQ(decide(" \t" + model::digest_value(f), 0, "/a b/c?x=1").http_status, 400);
  // Differs from f in the realm field alone and is sent with the matching target, so the 401 comes
  // from the realm and not from the uri.
  model::digest_fields other_realm = f;
  other_realm.realm = "Example_0123456789AC";
  decision refused = decide(model::digest_value(other_realm), 0, path.c_str());
  EXPECT_EQ(refused.http_status, 401);
  EXPECT_EQ(refused.result, HTTP_AUTH_BAD_CREDENTIALS);

  // Six requests with this nonce and count were refused before. Had one of them spent count
  // 00000001, this would be a replay and get 401.
  decision d = decide(model::digest_value(f), 0, path.c_str());
  EXPECT_EQ(d.http_status, 200) << "the count was not spent by the refused requests";
}

TEST_F(RequestDecision, LongUriIsComparedWhole) {
  // 5001 characters, against 5000 for the shorter target. They differ at the very end, so
  // comparing a cut copy would take them for equal.
  std::string path = "/" + std::string(5000, 'p');
  model::digest_fields f = alice_answer(path);
  std::string shorter = path.substr(0, path.size() - 1);
  EXPECT_EQ(decide(model::digest_value(f), 0, shorter.c_str()).http_status, 400);
  EXPECT_EQ(decide(model::digest_value(f), 0, path.c_str()).http_status, 200);
}

TEST_F(RequestDecision, StaleNonceIsChallengedWithStaleTrue) {
  model::digest_fields f = alice_answer();
  // The answer has to be built before the clock moves, or its nonce would be fresh again. One step
  // past the lifetime is enough to make it stale.
  test_support::advance_clock(static_cast<long>(http_auth::nonce_lifetime()) + 1);
  decision d = decide(model::digest_value(f));
  EXPECT_EQ(d.http_status, 401);
  EXPECT_EQ(d.result, HTTP_AUTH_STALE_NONCE);
  // The flag tells a client that its nonce was too old, so it can answer again without asking for
  // the password.
  EXPECT_NE(d.headers.find(", stale=TRUE"), std::string::npos) << d.headers;
}

// ---- The server's state ----------------------------------------------------------

TEST_F(RequestDecision, UnreadablePasswordFileAnswers500WithoutHeaders) {
  // Removing the file has no effect by itself; the reload on the next line notices that it is
  // gone.
  sandbox_->remove(basic_path);
  http_auth_server_read_password_file();
  decision d = decide(basic_good());
  // The right password gets 500 and no challenge, since the server cannot judge it. A 401 would
  // make the client ask its user again.
  EXPECT_EQ(d.http_status, 500);
  EXPECT_EQ(d.result, HTTP_AUTH_OTHER_ERROR);
  EXPECT_EQ(d.headers, "");
  EXPECT_EQ(decide(model::digest_value(alice_answer())).http_status, 200) << "the other scheme goes on";
}

TEST_F(RequestDecision, ClosedServerIsStartedAgain) {
  // An ASSERT, because with the server still running the next line would pass without showing a
  // restart.
  ASSERT_EQ(http_auth_close_server(), HTTP_AUTH_OK);
  EXPECT_EQ(decide(basic_good()).http_status, 200);
  ASSERT_EQ(http_auth_close_server(), HTTP_AUTH_OK);
  EXPECT_EQ(without_nonce(decide("").headers), device_challenge);
}

TEST_F(RequestDecision, RestartThatFailsAnswers500) {
  ASSERT_EQ(http_auth_close_server(), HTTP_AUTH_OK);
  sandbox_->remove(basic_path);  // the start fails
  // Set up before decide(), since the message it looks for is written during the start that
  // decide() attempts.
  test_support::LogCapture log;
  decision d = decide(basic_good());
  EXPECT_EQ(d.http_status, 500);
  EXPECT_EQ(d.result, HTTP_AUTH_NOT_INITIALIZED);
  EXPECT_EQ(d.headers, "");
  EXPECT_TRUE(log.has_prefix("Fatal error while initializing http_auth lib.")) << "the start's own reason";
}

TEST_F(RequestDecision, ParametersFileSignOnRefusesEverything) {
  // Written after the server was started and without a reload, so decide() has to look at the file
  // on its own.
  sandbox_->write(parameters_path, "Define OIDC_AUTH_ENABLED yes\n");
  // The right password and no credentials get the same result here, though without sign-on the
  // second would be BAD_INPUT.
  for (const std::string &authorization : {basic_good(), std::string()}) {
    decision d = decide(authorization);
    EXPECT_EQ(d.http_status, 401);
    EXPECT_EQ(d.result, HTTP_AUTH_BAD_CREDENTIALS);
  }
}

TEST_F(RequestDecision, ChallengeThatDoesNotFitAnswers500) {
  // The text up to the realm already takes 32 of the 40 bytes, so not even the first line fits.
  // The caller gets an empty text, not a cut header.
  decision d = decide("", 0, target, "GET", 40);
  EXPECT_EQ(d.http_status, 500);
  EXPECT_EQ(d.result, HTTP_AUTH_TARGET_TOO_SMALL);
  EXPECT_EQ(d.headers, "");
}

// ---- Arguments -----------------------------------------------------------------

TEST(RequestDecisionArguments, BadArgumentsAre500AndBadInput) {
  // No server is started in this test, so BAD_INPUT also shows that the arguments are tested
  // before the state. http_auth_server_auth_user() does it the other way round.
  char headers[64] = "x";
  char user[8] = "x";
  int status = 0;
  int scheme = -1;
  EXPECT_EQ(http_auth_server_decide(nullptr, "/", "", 0, nullptr, &status, &scheme, user, sizeof user, headers,
                                    sizeof headers),
            HTTP_AUTH_BAD_INPUT);
  EXPECT_EQ(status, 500);
  EXPECT_EQ(scheme, HTTP_AUTH_SCHEME_NONE);
  EXPECT_STREQ(headers, "");
  EXPECT_STREQ(user, "");
  // Set back to 0, or the 500 of the first call would hide that the second wrote nothing.
  status = 0;
  EXPECT_EQ(
      http_auth_server_decide("GET", nullptr, "", 0, nullptr, &status, nullptr, nullptr, 0, headers, sizeof headers),
      HTTP_AUTH_BAD_INPUT);
  EXPECT_EQ(status, 500);
  EXPECT_EQ(http_auth_server_decide("GET", "/", "", 0, nullptr, nullptr, nullptr, nullptr, 0, headers, sizeof headers),
            HTTP_AUTH_BAD_INPUT);
  EXPECT_EQ(http_auth_server_decide("GET", "/", "", 0, nullptr, &status, nullptr, nullptr, 0, nullptr, 64),
            HTTP_AUTH_BAD_INPUT);
  EXPECT_EQ(http_auth_server_decide("GET", "/", "", 0, nullptr, &status, nullptr, nullptr, 0, headers, 0),
            HTTP_AUTH_BAD_INPUT);
  // A user buffer of no bytes is an error, while a null one with size 0 means the name is not
  // wanted; the next test passes the argument checks that way.
  EXPECT_EQ(http_auth_server_decide("GET", "/", "", 0, nullptr, &status, nullptr, user, 0, headers, sizeof headers),
            HTTP_AUTH_BAD_INPUT);
}

TEST(RequestDecisionArguments, ServerNeverStartedAnswers500) {
  char headers[64] = "x";
  int status = 0;
  EXPECT_EQ(http_auth_server_decide("GET", "/", "", 0, nullptr, &status, nullptr, nullptr, 0, headers, sizeof headers),
            HTTP_AUTH_NOT_INITIALIZED);
  EXPECT_EQ(status, 500);
  EXPECT_STREQ(headers, "");
}

// ---- The realm texts -------------------------------------------------------------

TEST_F(RequestDecision, RealmTexts) {
  char realm[HTTP_AUTH_WWW_AUTH_MAX_CAPACITY] = "x";
  EXPECT_EQ(http_auth_server_realm(0, realm, sizeof realm), HTTP_AUTH_OK);
  EXPECT_STREQ(realm, device_realm);
  // Types that are neither 0 nor the web-service one fall back to the device realm.
  for (int realm_type : {2, -1}) {
    EXPECT_EQ(http_auth_server_realm(realm_type, realm, sizeof realm), HTTP_AUTH_OK);
    EXPECT_STREQ(realm, device_realm);
  }
  EXPECT_EQ(http_auth_server_realm(REALM_TYPE_WS, realm, sizeof realm), HTTP_AUTH_OK);
  EXPECT_STREQ(realm, ws_realm);
  // sizeof counts the terminator, so this is the exact fit. One byte less is refused, and the
  // buffer is emptied instead of holding a cut realm.
  EXPECT_EQ(http_auth_server_realm(REALM_TYPE_WS, realm, sizeof ws_realm), HTTP_AUTH_OK);
  EXPECT_EQ(http_auth_server_realm(REALM_TYPE_WS, realm, sizeof ws_realm - 1), HTTP_AUTH_TARGET_TOO_SMALL);
  EXPECT_STREQ(realm, "");
  EXPECT_EQ(http_auth_server_realm(0, nullptr, 64), HTTP_AUTH_BAD_INPUT);
  EXPECT_EQ(http_auth_server_realm(0, realm, 0), HTTP_AUTH_BAD_INPUT);
  ASSERT_EQ(http_auth_close_server(), HTTP_AUTH_OK);
  std::strcpy(realm, "untouched");
  // Unlike decide(), this call does not start a closed server, and it leaves the buffer as it was.
  EXPECT_EQ(http_auth_server_realm(0, realm, sizeof realm), HTTP_AUTH_NOT_INITIALIZED);
  EXPECT_STREQ(realm, "untouched");
}

}  // namespace

// ---- The throttle and the log of what clients send -------------------------

class ThrottledDecision : public RequestDecision {
 protected:
  // Takes the test's throttle settings back before the base tears down, so they do not reach a
  // later test. gtest runs TearDown after a failed ASSERT too.
  void TearDown() override {
    EXPECT_EQ(http_auth_server_set_throttle(nullptr, 0), HTTP_AUTH_OK);
    RequestDecision::TearDown();
  }
};

// Answers for another uri are one line per client and episode, however many
// come, and they count as refusals: past the limit even a right answer from
// that client is refused unchecked with a challenge, while another client
// signs in.
TEST_F(ThrottledDecision, UriMismatchesAreLoggedOnceAndCountAsRefusals) {
  // The defaults with a lower limit, so that the five requests below just reach it.
  http_auth_throttle_settings settings = HTTP_AUTH_THROTTLE_DEFAULTS;
  settings.refusals = 5;
  ASSERT_EQ(http_auth_server_set_throttle(&settings, 0), HTTP_AUTH_OK);
  test_support::LogCapture log;
  const model::digest_fields f = alice_answer("/elsewhere");
  // One answer serves for the five requests, since a uri mismatch spends no count. The fifth
  // refusal reaches the limit.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(decide(model::digest_value(f)).http_status, 400);
  }
  // Five refusals leave two lines: the first mismatch, written at once and so with 0 more, and the
  // trip of the throttle.
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"Digest uri \"/elsewhere\" does not match the request \"/index.html\" from "
                                      "192.0.2.7 (0 more from there since)",
                                      "Credentials from 192.0.2.7 refused too often; they get 401 unchecked for 30 s "
                                      "(0 trips not logged)"}));
  // A right answer with a fresh nonce, so the throttle is what refuses it.
  decision held = decide(model::digest_value(alice_answer()));
  EXPECT_EQ(held.http_status, 401);
  EXPECT_EQ(without_nonce(held.headers), device_challenge);

  char user[HTTP_AUTH_USER_CAPACITY];
  char headers[HTTP_AUTH_DECISION_HEADERS_CAPACITY];
  int http_status = 0;
  int scheme = 0;
  // Called directly because decide() fixes the client address, and the point here is a second
  // address.
  EXPECT_EQ(http_auth_server_decide("GET", target, model::digest_value(alice_answer()).c_str(), 0, "198.51.100.1",
                                    &http_status, &scheme, user, sizeof user, headers, sizeof headers),
            HTTP_AUTH_OK);
  EXPECT_EQ(http_status, 200);
}
