// The client side of RFC 7616: the worked example of section 3.9.1 answered
// with its own cnonce (linked in place of the library's cnonce maker), the
// choice among several challenges, userhash and username*, and the check of
// the server's rspauth. Every expected digest is computed here with OpenSSL,
// never with the library's code.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "client/internal.h"
#include "http_auth.h"
#include "support/log_capture.h"
#include "support/openssl_text.h"

namespace {

// Challenges written as text go through ask() to the client, and the Authorization line that comes
// back is compared, whole or in parts, with values worked out by rfc7616_response(). The client
// keeps state between calls: registering a user starts it afresh, an answer sets the nonce and
// count that the next request goes on from, and the rspauth check looks back at the last answer.
// The order is therefore register, ask, then check, and the table tests register again for each
// row. With the cnonce fixed, whole answers can be predicted to the last character.
const char *const example_cnonce = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";

}  // namespace

namespace http_auth {

// Must keep this signature and stay in http_auth, outside the unnamed namespaces, or the library's
// calls would not link to it. It gives the same 44 characters on every call, so a second request
// repeats the cnonce of the first.
bool make_cnonce(char dst[cnonce_text_capacity]) noexcept {
  copy_bounded(dst, example_cnonce, cnonce_text_capacity);
  return true;
}

}  // namespace http_auth

namespace {

using test_support::hex_digest;

std::string upper(std::string text) {
  for (char &c : text) {
    // toupper is undefined for negative values other than EOF, which a plain char above 0x7f may
    // be, hence the cast to unsigned char first.
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return text;
}

// OpenSSL's name of the hash of an algorithm= value.
const char *md_of(const std::string &algorithm) {
  // Without "-SESS" find gives npos and substr keeps the whole name. "sha-256-SESS" becomes
  // "SHA-256-SESS", is cut at 7 and leaves "SHA-256".
  std::string base = upper(algorithm).substr(0, upper(algorithm).find("-SESS"));
  if (base == "SHA-256") {
    return "SHA256";
  }
  if (base == "SHA-512-256") {
    return "SHA512-256";
  }
  // Every other name ends here, not just "MD5" and "md5-sess", so a new hash needs its own branch
  // above or its expected digests will be MD5 ones.
  return "MD5";
}

// RFC 7616, section 3.4.1 to 3.4.3, from the values as sent.
std::string rfc7616_response(const std::string &algorithm, const std::string &user, const std::string &realm,
                             const std::string &password, const std::string &nonce, const std::string &nc,
                             const std::string &cnonce, const std::string &qop, const std::string &method,
                             const std::string &uri) {
  const char *md = md_of(algorithm);
  std::string ha1 = hex_digest(md, user + ":" + realm + ":" + password);
  if (upper(algorithm).find("-SESS") != std::string::npos) {
    // The session key belongs to the cnonce of the first request under the nonce. One cnonce
    // parameter is enough for later requests too, because make_cnonce() never changes its answer.
    ha1 = hex_digest(md, ha1 + ":" + nonce + ":" + cnonce);
  }
  // With an empty method this hashes ":" + uri, which is the form the server's rspauth uses;
  // info_for() relies on that.
  std::string ha2 = hex_digest(md, method + ":" + uri);
  // The RFC 2069 form: nc and cnonce stay out of the response digest, so callers may pass them
  // empty.
  if (qop.empty()) {
    return hex_digest(md, ha1 + ":" + nonce + ":" + ha2);
  }
  return hex_digest(md, ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":" + qop + ":" + ha2);
}

// The example of RFC 7616, section 3.9.1.
const std::string realm = "http-auth@example.org";
const std::string nonce = "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v";
const std::string opaque = "FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS";
const char *const user = "Mufasa";
// The "of" is lower case here, unlike in the RFC 2617 example; the digests printed in RFC 7616
// hold only for this spelling.
const char *const password = "Circle of Life";
const char *const uri = "/dir/index.html";

// Gives a bare challenge without a header name, so that several can be joined with ", " into one
// line. The extra text is appended as it is and has to bring its own leading comma.
std::string challenge_of(const std::string &algorithm, const std::string &the_nonce = nonce,
                         const std::string &extra = "") {
  return "Digest realm=\"" + realm + "\", qop=\"auth, auth-int\", algorithm=" + algorithm + ", nonce=\"" + the_nonce +
         "\", opaque=\"" + opaque + "\"" + extra;
}

// Fixes the order of the fields, the user Mufasa and nc=00000001, so it fits only the first answer
// under a nonce. Tests of later counts or other names search for parts or build their own line.
std::string example_line(const std::string &algorithm, const std::string &response,
                         const std::string &the_nonce = nonce) {
  return "Authorization: Digest realm=\"" + realm + "\", username=\"Mufasa\", nonce=\"" + the_nonce +
         "\", uri=\"/dir/index.html\", opaque=\"" + opaque + "\", algorithm=" + algorithm +
         ", qop=\"auth\", nc=00000001, cnonce=\"" + example_cnonce + "\", response=\"" + response + "\"";
}

struct Reply {
  int status;
  std::string text;
};

Reply ask(const std::string &challenge, const char *the_uri = uri, const char *auth_info = nullptr) {
  // Filled with 'Z' instead of zeros, so that an empty text after a refusal proves the library
  // wrote the terminator itself.
  std::vector<char> out(4096, 'Z');
  int status =
      http_auth_client_auth_req(challenge.c_str(), auth_info, the_uri, "GET", out.data(), static_cast<unsigned>(4095));
  return {status, out.data()};
}

// The client calls take no handle, so their state outlives a single test. Registering in SetUp()
// keeps one test's nonce, count and algorithm from reaching the next.
class Rfc7616Client : public ::testing::Test {
 protected:
  void SetUp() override { register_user(user, password); }
  // A failed ASSERT_EQ leaves only this helper; a test body that calls it runs on, though the test
  // is marked as failed.
  static void register_user(const char *name, const char *secret) {
    ASSERT_EQ(http_auth_init_client(name, secret, nullptr, nullptr), HTTP_AUTH_OK);
  }
};

TEST_F(Rfc7616Client, WorkedExampleWithEachHash) {
  struct Row {
    const char *algorithm;
    const char *printed;  // the response RFC 7616 prints, where it prints one
  };
  // The mixed-case names must be recognised whatever their case and come back spelled as the
  // challenge had them.
  const Row rows[] = {
      {"SHA-256", "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"},
      {"MD5", "8ca523f5e9506fed4657c9700eebdbec"},
      {"SHA-512-256", nullptr},
      {"sha-256-SESS", nullptr},
      {"SHA-512-256-sess", nullptr},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.algorithm);
    // All rows share one nonce. Without a fresh start the client would keep the first row's
    // algorithm and count on to 00000002, while example_line() expects 00000001.
    register_user(user, password);
    std::string response =
        rfc7616_response(row.algorithm, user, realm, password, nonce, "00000001", example_cnonce, "auth", "GET", uri);
    // Checks rfc7616_response() itself against the RFC before its result is used to judge the
    // library.
    if (row.printed != nullptr) {
      EXPECT_EQ(response, row.printed);
    }
    Reply r = ask(challenge_of(row.algorithm));
    ASSERT_EQ(r.status, HTTP_AUTH_OK);
    EXPECT_EQ(r.text, example_line(row.algorithm, response));
  }
}

// The count goes into the response but not into the session key, so only nc may change the digest
// here: the expected value uses the key of the first request with "00000002".
TEST_F(Rfc7616Client, SecondRequestCountsOnWithTheSameSessionKey) {
  const std::string challenge = challenge_of("SHA-256-sess");
  ASSERT_EQ(ask(challenge).status, HTTP_AUTH_OK);
  Reply second = ask(challenge);
  ASSERT_EQ(second.status, HTTP_AUTH_OK);
  std::string response =
      rfc7616_response("SHA-256-sess", user, realm, password, nonce, "00000002", example_cnonce, "auth", "GET", uri);
  EXPECT_NE(second.text.find("nc=00000002"), std::string::npos);
  EXPECT_NE(second.text.find("response=\"" + response + "\""), std::string::npos) << second.text;
}

// The realm, nonce and opaque of the answered challenge, never of another.
struct ChoiceRow {
  // Not only a label for the trace: a name containing "opaque" makes the test expect an answer
  // without that field.
  const char *name;
  std::string challenge;
  int status;
  // When empty, the answer must carry no algorithm field and the response is worked out with MD5.
  const char *algorithm;  // echoed in the answer (status 0)
  const char *nonce;      // answered (status 0)
  const char *message;    // the one log line of a refusal
};

// The first challenge the client can handle wins, not the strongest: with MD5 ahead of SHA-256 the
// answer is MD5. Each challenge in a row has its own nonce, which shows which one was answered.
TEST_F(Rfc7616Client, ChoiceAmongSeveralChallenges) {
  auto digest = [](const std::string &algorithm, const std::string &the_nonce) {
    return "Digest realm=\"" + realm + "\", nonce=\"" + the_nonce + "\", qop=\"auth\", opaque=\"" + opaque +
           "\", algorithm=" + algorithm;
  };
  const ChoiceRow rows[] = {
      {"SHA-256 first, in one line", digest("SHA-256", "n256") + ", " + digest("MD5", "nmd5"), 0, "SHA-256", "n256",
       nullptr},
      {"MD5 first, in one line", digest("MD5", "nmd5") + ", " + digest("SHA-256", "n256"), 0, "MD5", "nmd5", nullptr},
      {"an unknown algorithm first is passed over", digest("SHA-384", "n384") + ", " + digest("SHA-512-256", "n512"), 0,
       "SHA-512-256", "n512", nullptr},
      {"several header lines",
       "WWW-Authenticate: " + digest("SHA3-256", "n3") + "\r\nWWW-Authenticate: " + digest("md5-sess", "nsess"), 0,
       "md5-sess", "nsess", nullptr},
      {"Basic before Digest in the same line", "Basic realm=\"basic\", " + digest("SHA-256", "n256"), 0, "SHA-256",
       "n256", nullptr},
      {"no algorithm in the second challenge is MD5",
       digest("SHA-384", "n384") + ", Digest realm=\"" + realm + "\", nonce=\"nnone\", qop=\"auth\", opaque=\"" +
           opaque + "\"",
       0, "", "nnone", nullptr},
      {"none supported: the first is refused with its reason",
       digest("SHA-384", "n384") + ", " + digest("SHA3-512", "n3"), HTTP_AUTH_OTHER_ERROR, nullptr, nullptr,
       "Can't handle 'algorithm'-token: SHA-384"},
      {"a later challenge's opaque is not taken for the first",
       "Digest realm=\"" + realm + "\", nonce=\"n1\", qop=\"auth\", algorithm=SHA-256, Digest realm=\"" + realm +
           "\", nonce=\"n2\", opaque=\"other\", algorithm=MD5",
       0, "SHA-256", "n1", nullptr},
  };
  for (const ChoiceRow &row : rows) {
    SCOPED_TRACE(row.name);
    register_user(user, password);
    // Created after registering, so it holds only what the request itself logs.
    test_support::LogCapture log;
    Reply r = ask(row.challenge);
    ASSERT_EQ(r.status, row.status) << r.text;
    if (row.status != HTTP_AUTH_OK) {
      EXPECT_EQ(r.text, "");
      EXPECT_EQ(log.lines(), std::vector<std::string>{row.message});
      // A refusal has null nonce and algorithm, and building a std::string from null is undefined.
      continue;
    }
    EXPECT_TRUE(log.lines().empty());
    EXPECT_NE(r.text.find("nonce=\"" + std::string(row.nonce) + "\""), std::string::npos) << r.text;
    std::string algorithm = row.algorithm;
    // Compares two truths, so a field that is present but not expected fails just like a missing
    // one.
    EXPECT_EQ(r.text.find(", algorithm=") != std::string::npos, !algorithm.empty()) << r.text;
    if (!algorithm.empty()) {
      // The comma at the end matters: without it "SHA-256" would also be found in an answer that
      // says "SHA-256-sess".
      EXPECT_NE(r.text.find(", algorithm=" + algorithm + ","), std::string::npos) << r.text;
    }
    // In the last row the only opaque is "other", in the second challenge. The shared value is not
    // found, so the answer to "n1" must have no opaque at all.
    bool with_opaque = row.challenge.find("opaque=\"" + opaque + "\"") != std::string::npos &&
                       std::string(row.name).find("opaque") == std::string::npos;
    EXPECT_EQ(r.text.find("opaque=") != std::string::npos, with_opaque) << r.text;
    std::string response = rfc7616_response(algorithm.empty() ? "MD5" : algorithm, user, realm, password, row.nonce,
                                            "00000001", example_cnonce, "auth", "GET", uri);
    EXPECT_NE(r.text.find("response=\"" + response + "\""), std::string::npos) << r.text;
  }
}

// Later challenges give only their nonce, from the challenge of the
// algorithm that was parsed, whatever the order of the others.
TEST_F(Rfc7616Client, LaterChallengeGivesTheNonceOfTheParsedAlgorithm) {
  ASSERT_EQ(ask(challenge_of("SHA-256", "first") + ", " + challenge_of("MD5", "md5-first")).status, HTTP_AUTH_OK);
  // No registering in between: the client stays with SHA-256 although MD5 now comes first, and
  // takes "second" as its nonce. The new nonce starts the count again at 00000001.
  Reply r = ask(challenge_of("MD5", "md5-second") + ", " + challenge_of("SHA-256", "second"));
  ASSERT_EQ(r.status, HTTP_AUTH_OK);
  std::string response =
      rfc7616_response("SHA-256", user, realm, password, "second", "00000001", example_cnonce, "auth", "GET", uri);
  EXPECT_EQ(r.text, example_line("SHA-256", response, "second"));
}

// UTF-8 bytes, two for each of the two accented letters. A hex escape runs on as long as hex
// digits follow; here "s" and "n" end it, but a letter from a to f in that place would be
// swallowed.
const std::string utf8_user = "J\xc3\xa4s\xc3\xb8n Doe";

TEST_F(Rfc7616Client, UserhashSendsTheHashedName) {
  register_user(utf8_user.c_str(), "Secret, or not?");
  Reply r = ask(challenge_of("SHA-512-256", nonce, ", userhash=true, charset=UTF-8"));
  ASSERT_EQ(r.status, HTTP_AUTH_OK);
  // The name is hashed together with the realm, using the hash of the challenge's algorithm.
  std::string hashed = hex_digest("SHA512-256", utf8_user + ":" + realm);
  // The response is still made from the plain name; only the username field carries the hash.
  std::string response = rfc7616_response("SHA-512-256", utf8_user, realm, "Secret, or not?", nonce, "00000001",
                                          example_cnonce, "auth", "GET", uri);
  EXPECT_EQ(r.text, "Authorization: Digest realm=\"" + realm + "\", username=\"" + hashed + "\", nonce=\"" + nonce +
                        "\", uri=\"/dir/index.html\", opaque=\"" + opaque +
                        "\", algorithm=SHA-512-256, qop=\"auth\", nc=00000001, cnonce=\"" + example_cnonce +
                        "\", response=\"" + response + "\", userhash=true");
}

TEST_F(Rfc7616Client, NonAsciiUserName) {
  register_user(utf8_user.c_str(), "pw");
  Reply with_charset = ask(challenge_of("SHA-256", nonce, ", charset=UTF-8"));
  ASSERT_EQ(with_charset.status, HTTP_AUTH_OK);
  // Each byte outside ASCII is percent-encoded, so C3 A4 becomes %C3%A4, and the space becomes
  // %20.
  EXPECT_NE(with_charset.text.find(", username*=UTF-8''J%C3%A4s%C3%B8n%20Doe, nonce="), std::string::npos)
      << with_charset.text;
  // The quoted form must not be sent beside username*; the search text does not match
  // "username*=".
  EXPECT_EQ(with_charset.text.find("username=\""), std::string::npos);

  // Starts afresh, so that the charset of the first challenge cannot carry over to the one that
  // names none.
  register_user(utf8_user.c_str(), "pw");
  test_support::LogCapture log;
  Reply without = ask(challenge_of("SHA-256"));
  EXPECT_EQ(without.status, HTTP_AUTH_BAD_USER_NAME);
  EXPECT_EQ(without.text, "");
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"Can't send a user name that is not ASCII: the challenge names no charset"});
}

// The Authentication-Info a server that knows the password would send.
std::string info_for(const std::string &algorithm, const std::string &nc, const char *the_uri = uri) {
  // The method is left empty, as rspauth requires, and nc has to be the count of the last request
  // sent, since the client compares with its own.
  return "rspauth=\"" +
         rfc7616_response(algorithm, user, realm, password, nonce, nc, example_cnonce, "auth", "", the_uri) +
         "\", qop=auth, nc=" + nc + ", cnonce=\"" + example_cnonce + "\"";
}

TEST_F(Rfc7616Client, ServerRspauthIsChecked) {
  // 1501 characters with the slash, well within the buffer of ask(). The rows hold pointers into
  // this string, so it has to outlive them.
  const std::string long_uri = "/" + std::string(1500, 'u');
  struct Row {
    const char *name;
    const char *algorithm;
    const char *the_uri;
    int requests;  // answers sent under the nonce before the check
    std::string info;
    int status;
    const char *message;
  };
  // Three outcomes are kept apart: a matching proof, a wrong one and none given. An empty rspauth
  // counts as wrong, not as absent, and 65 characters is one more than a SHA-256 digest has in
  // hex. In the row with another count the info is consistent in itself, but for request 1 when
  // the client has sent 2.
  const Row rows[] = {
      {"SHA-256, right", "SHA-256", uri, 1, info_for("SHA-256", "00000001"), HTTP_AUTH_OK, nullptr},
      {"SHA-512-256, second request", "SHA-512-256", uri, 2, info_for("SHA-512-256", "00000002"), HTTP_AUTH_OK,
       nullptr},
      {"MD5, right", "MD5", uri, 1, info_for("MD5", "00000001"), HTTP_AUTH_OK, nullptr},
      {"a uri too long to keep", "SHA-256", long_uri.c_str(), 1, info_for("SHA-256", "00000001", long_uri.c_str()),
       HTTP_AUTH_OK, nullptr},
      {"the rspauth of another count", "SHA-256", uri, 2, info_for("SHA-256", "00000001"), HTTP_AUTH_BAD_CREDENTIALS,
       "The server's rspauth does not match the request"},
      {"the rspauth of another hash", "SHA-256", uri, 1, info_for("SHA-512-256", "00000001"), HTTP_AUTH_BAD_CREDENTIALS,
       "The server's rspauth does not match the request"},
      // The server did not prove itself, which RFC 2617 allows: a status of
      // its own, apart from a wrong proof, and no log line.
      {"no rspauth", "SHA-256", uri, 1, "qop=auth, nc=00000001", HTTP_AUTH_NOT_FOUND, nullptr},
      {"no Authentication-Info", "SHA-256", uri, 1, "", HTTP_AUTH_NOT_FOUND, nullptr},
      {"an rspauth longer than any digest", "SHA-256", uri, 1, "rspauth=\"" + std::string(65, 'a') + "\"",
       HTTP_AUTH_BAD_CREDENTIALS, "The server's rspauth does not match the request"},
      {"an empty rspauth", "MD5", uri, 1, "rspauth=\"\"", HTTP_AUTH_BAD_CREDENTIALS,
       "The server's rspauth does not match the request"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    register_user(user, password);
    // Each pass under the same nonce raises the count by one, so two requests leave 00000002 as
    // the count to be proved.
    for (int i = 0; i < row.requests; ++i) {
      ASSERT_EQ(ask(challenge_of(row.algorithm), row.the_uri).status, HTTP_AUTH_OK);
    }
    test_support::LogCapture log;
    EXPECT_EQ(http_auth_client_check_auth_info(row.info.c_str(), HTTP_AUTH_CLIENT_ORIGIN), row.status);
    std::vector<std::string> expected;
    if (row.message != nullptr) {
      expected.push_back(row.message);
    }
    // An empty list demands silence; a missing proof must not be logged.
    EXPECT_EQ(log.lines(), expected);
  }
}

TEST_F(Rfc7616Client, RspauthCheckWithoutADigestRequest) {
  // Only registering has happened, so there is no answer to check against, which is a different
  // status from a reply without rspauth.
  EXPECT_EQ(http_auth_client_check_auth_info("rspauth=\"00\"", HTTP_AUTH_CLIENT_ORIGIN), HTTP_AUTH_OTHER_ERROR);
  ASSERT_EQ(ask(challenge_of("SHA-256")).status, HTTP_AUTH_OK);
  // The proxy target sent nothing.
  EXPECT_EQ(http_auth_client_check_auth_info(info_for("SHA-256", "00000001").c_str(), HTTP_AUTH_CLIENT_PROXY),
            HTTP_AUTH_OTHER_ERROR);
  // A Basic answer has nothing to check.
  ASSERT_EQ(ask("Basic realm=\"b\"").status, HTTP_AUTH_OK);
  // This info fits the SHA-256 answer given before the Basic one, yet must no longer be accepted.
  EXPECT_EQ(http_auth_client_check_auth_info(info_for("SHA-256", "00000001").c_str(), HTTP_AUTH_CLIENT_ORIGIN),
            HTTP_AUTH_OTHER_ERROR);
}

// In the RFC 2069 form too, an answer without rspauth proves nothing.
TEST_F(Rfc7616Client, RspauthWithoutQop) {
  ASSERT_EQ(ask("Digest realm=\"" + realm + "\", nonce=\"" + nonce + "\", algorithm=SHA-256").status, HTTP_AUTH_OK);
  // A null header value is treated like one without rspauth.
  EXPECT_EQ(http_auth_client_check_auth_info(nullptr, HTTP_AUTH_CLIENT_ORIGIN), HTTP_AUTH_NOT_FOUND);
  std::string rspauth = rfc7616_response("SHA-256", user, realm, password, nonce, "", "", "", "", uri);
  EXPECT_EQ(http_auth_client_check_auth_info(("rspauth=\"" + rspauth + "\"").c_str(), HTTP_AUTH_CLIENT_ORIGIN),
            HTTP_AUTH_OK);
  // The check before it succeeded and did not use up the stored answer: a wrong value is still
  // refused as such.
  EXPECT_EQ(http_auth_client_check_auth_info("rspauth=\"0123\"", HTTP_AUTH_CLIENT_ORIGIN), HTTP_AUTH_BAD_CREDENTIALS);
}

}  // namespace
