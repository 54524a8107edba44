// The request entry: its gates, the reloads it carries out, the scheme
// choice, and the Basic credentials it decodes.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "server_requests_fixture.h"

namespace {

using namespace server_requests_test;
namespace model = server_client_model;

// Leaves the server stopped. The tests call start() themselves, as several of them look at what
// happens before the start or write the files it reads.
class RequestEntry : public ServerTest {
 protected:
  // What authenticate() leaves in a 1024-byte info buffer it was not allowed
  // to touch.
  static std::string untouched() { return std::string(1023, 'x'); }
};

// A gtest name from a row's description.
std::string row_name(const char *description) {
  // gtest takes letters, digits and underscores in names, so other characters become underscores:
  // "NUL in the user name" gives NUL_in_the_user_name. Two descriptions that differ in punctuation
  // alone would get the same name, which gtest rejects.
  std::string name;
  for (const char *p = description; *p != '\0'; ++p) {
    // The cast is needed because isalnum() is undefined for a negative char.
    name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  }
  return name;
}

struct basic_case {
  const char *name;
  std::string authorization;
  // The code tells which check decided: BAD_USER_NAME comes from the Basic check, BAD_CREDENTIALS
  // from the Digest check or from credentials refused as malformed.
  int expected;
};

void PrintTo(const basic_case &c, std::ostream *os) { *os << c.name; }

// Rows with a NUL pass the length to std::string, because a plain literal would end at the NUL.
// For the first, 17 bytes of "alice:alice-basic", the NUL and 4 of "junk" make 22. For carol the
// split is at the first colon, so her password is "pa:ss:word".
std::vector<basic_case> basic_cases() {
  // The rows that vary the text around the credentials share this one encoding, so a refusal among
  // them is due to the wrapping and not to the name or password.
  const std::string alice = model::base64("alice:alice-basic");
  return {
      {"header value", "Basic " + alice, HTTP_AUTH_OK},
      {"whole header line", "Authorization: Basic " + alice, HTTP_AUTH_OK},
      {"header line without blanks", "Authorization:Basic " + alice, HTTP_AUTH_OK},
      {"blank before the colon", "Authorization : Basic " + alice, HTTP_AUTH_OK},
      {"field name and scheme in lower case", "authorization: basic " + alice, HTTP_AUTH_OK},
      {"scheme in capitals", "BASIC " + alice, HTTP_AUTH_OK},
      {"leading white space", " \tBasic " + alice, HTTP_AUTH_OK},
      {"tab after the scheme", "Basic\t" + alice, HTTP_AUTH_OK},
      {"blanks before the credentials", "Basic    " + alice, HTTP_AUTH_OK},
      {"folded line before the credentials", "Basic\r\n " + alice, HTTP_AUTH_OK},
      {"colons in the password", model::basic_value("carol", "pa:ss:word"), HTTP_AUTH_OK},
      {"wrong password", model::basic_value("alice", "alice-digest"), HTTP_AUTH_BAD_USER_NAME},
      {"password cut at the first colon", model::basic_value("carol", "pa"), HTTP_AUTH_BAD_USER_NAME},
      {"unknown user", model::basic_value("mallory", "alice-basic"), HTTP_AUTH_BAD_USER_NAME},
      {"user name in another case", model::basic_value("Alice", "alice-basic"), HTTP_AUTH_BAD_USER_NAME},
      // The password would be cut at the NUL and pass; such credentials end
      // the call, Digest enabled or not.
      {"NUL and junk after the right password", "Basic " + model::base64(std::string("alice:alice-basic\0junk", 22)),
       HTTP_AUTH_BAD_CREDENTIALS},
      {"NUL in the user name", "Basic " + model::base64(std::string("alice\0x:alice-basic", 19)),
       HTTP_AUTH_BAD_CREDENTIALS},
      // Not Basic: with Digest enabled these go to the Digest check, which
      // finds no Digest credentials.
      {"no blank after the scheme", "Basic" + alice, HTTP_AUTH_BAD_CREDENTIALS},
      {"no colon in the credentials", "Basic " + model::base64("alicealice-basic"), HTTP_AUTH_BAD_CREDENTIALS},
      {"another field name", "Proxy-Authorization: Basic " + alice, HTTP_AUTH_BAD_CREDENTIALS},
      {"scheme not first", "Bearer x, Basic " + alice, HTTP_AUTH_BAD_CREDENTIALS},
  };
}

// A row gets its own fixture and its own server start, so rows do not influence each other.
class BasicCredentialForms : public RequestEntry, public ::testing::WithParamInterface<basic_case> {};

TEST_P(BasicCredentialForms, Decide) {
  const basic_case &c = GetParam();
  start();
  auto v = authenticate(c.authorization);
  EXPECT_EQ(v.status, c.expected);
  // Holds for refused rows as well as for accepted ones.
  EXPECT_EQ(v.info, "") << "the info buffer is emptied once the gates are passed";
}

// The rows are built when gtest registers the tests, before a server runs, so they may not depend
// on a nonce. Rows that need one are in the Authenticate suite.
INSTANTIATE_TEST_SUITE_P(Rows, BasicCredentialForms, ::testing::ValuesIn(basic_cases()),
                         [](const auto &info) { return row_name(info.param.name); });

// Credentials that parse as Basic end the call, even when Digest is enabled;
// Digest credentials reach the Digest check after the Basic parse fails.
TEST_F(RequestEntry, SchemeChoiceWithBothSchemes) {
  start();
  // BAD_USER_NAME is the verdict of the Basic check. Had the call gone on to Digest, it would have
  // been BAD_CREDENTIALS.
  EXPECT_EQ(authenticate(model::basic_value("alice", "wrong")).status, HTTP_AUTH_BAD_USER_NAME);
  auto f = digest_request(digest_alice, device_realm, fresh_nonce(), "00000001");
  EXPECT_EQ(authenticate(model::digest_value(f)).status, HTTP_AUTH_OK);
  // The same nonce with the next count: 00000001 was spent by the call above, and repeating it
  // would be a replay. It also shows that a whole header line works for Digest.
  EXPECT_EQ(authenticate("Authorization: " +
                         model::digest_value(digest_request(digest_alice, device_realm, f.nonce, "00000002")))
                .status,
            HTTP_AUTH_OK);
}

TEST_F(RequestEntry, SchemeChoiceByPolicyAndRealmType) {
  // Written before start() so that the server comes up with this policy. Later changes need
  // http_auth_server_read_policy().
  write_config("basic", "");
  start();
  std::string nonce = fresh_nonce(REALM_TYPE_WS);
  // Sent twice with the same count. The first time, in the device realm, it is refused without a
  // Digest check and the count stays unspent, which is why the second can be accepted.
  auto digest = model::digest_value(digest_request(ws_user, ws_realm, nonce, "00000001"));
  const std::string basic = model::basic_value("alice", "alice-basic");
  // Basic only: Digest credentials and malformed Basic ones are refused
  // without a Digest check.
  EXPECT_EQ(authenticate(basic).status, HTTP_AUTH_OK);
  EXPECT_EQ(authenticate("Basic" + model::base64("alice:alice-basic")).status, HTTP_AUTH_BAD_CREDENTIALS);
  EXPECT_EQ(authenticate(digest).status, HTTP_AUTH_BAD_CREDENTIALS);
  // The web-service realm is Digest only, whatever the policy.
  EXPECT_EQ(authenticate(basic, "GET", REALM_TYPE_WS).status, HTTP_AUTH_BAD_CREDENTIALS);
  // The same text that was refused above. With the two calls swapped, the refusal would no longer
  // show that the policy decided it.
  EXPECT_EQ(authenticate(digest, "GET", REALM_TYPE_WS).status, HTTP_AUTH_OK);

  // Writing the file is not enough; the policy in use changes with the explicit read that follows.
  write_config("digest", "");
  http_auth_server_read_policy();
  // The name and password are right, so a Basic check would have accepted them.
  EXPECT_EQ(authenticate(basic).status, HTTP_AUTH_BAD_CREDENTIALS) << "Basic is off: no Basic check";
  auto device = digest_request(digest_alice, device_realm, fresh_nonce(), "00000001");
  EXPECT_EQ(authenticate(model::digest_value(device)).status, HTTP_AUTH_OK);
}

// The OIDC gate comes before everything and reads the parameters file anew
// on every call.
TEST_F(RequestEntry, OidcSignOnRefusesEverything) {
  const std::string basic = model::basic_value("alice", "alice-basic");
  // The line that counts is the second one, so the search must go past the first.
  sandbox_->write(parameters_path, "Define HTTPS_ENABLED yes\nDefine OIDC_AUTH_ENABLED yes\n");
  // The server has not been started, yet the result is not NOT_INITIALIZED: the sign-on gate is
  // ahead of the test of the state. The info buffer is left alone, as its emptying comes after the
  // gates.
  auto before_init = authenticate(basic);
  EXPECT_EQ(before_init.status, HTTP_AUTH_BAD_CREDENTIALS);
  EXPECT_EQ(before_init.info, untouched());
  // Empty credentials would be BAD_INPUT or NOT_INITIALIZED if a later test were reached first.
  EXPECT_EQ(authenticate("").status, HTTP_AUTH_BAD_CREDENTIALS);

  start();
  auto after_init = authenticate(basic);
  EXPECT_EQ(after_init.status, HTTP_AUTH_BAD_CREDENTIALS);
  EXPECT_EQ(after_init.info, untouched());

  // Only the exact line counts.
  sandbox_->write(parameters_path, "Define OIDC_AUTH_ENABLED yes\r\n");
  // The carriage return before the line feed makes the line a different one, so sign-on counts as
  // off. The server is neither restarted nor told to reload between these writes.
  EXPECT_EQ(authenticate(basic).status, HTTP_AUTH_OK);
  sandbox_->write(parameters_path, "Define OIDC_AUTH_ENABLED no\n");
  EXPECT_EQ(authenticate(basic).status, HTTP_AUTH_OK);
  sandbox_->remove(parameters_path);
  EXPECT_EQ(authenticate(basic).status, HTTP_AUTH_OK) << "no parameters file: no OIDC sign-on";
}

TEST_F(RequestEntry, StateAndArguments) {
  const std::string basic = model::basic_value("alice", "alice-basic");
  // Valid credentials, so the missing start is what is reported.
  EXPECT_EQ(authenticate(basic).status, HTTP_AUTH_NOT_INITIALIZED);
  EXPECT_EQ(authenticate("").status, HTTP_AUTH_NOT_INITIALIZED) << "the state is tested before the arguments";

  start();
  // A mark to show whether a refused call wrote to the buffer. It is looked at once, after the
  // five bad calls.
  char info[8] = "guard";
  EXPECT_EQ(http_auth_server_auth_user(nullptr, "GET", 0, info, sizeof info), HTTP_AUTH_BAD_INPUT);
  EXPECT_EQ(http_auth_server_auth_user("", "GET", 0, info, sizeof info), HTTP_AUTH_BAD_INPUT);
  EXPECT_EQ(http_auth_server_auth_user(basic.c_str(), nullptr, 0, info, sizeof info), HTTP_AUTH_BAD_INPUT);
  EXPECT_EQ(http_auth_server_auth_user(basic.c_str(), "GET", 0, nullptr, sizeof info), HTTP_AUTH_BAD_INPUT);
  // A buffer of no bytes has no room for the empty text.
  EXPECT_EQ(http_auth_server_auth_user(basic.c_str(), "GET", 0, info, 0), HTTP_AUTH_BAD_INPUT);
  EXPECT_STREQ(info, "guard");
  // One byte holds just the terminator, which is the smallest buffer the call accepts.
  EXPECT_EQ(http_auth_server_auth_user(basic.c_str(), "GET", 0, info, 1), HTTP_AUTH_OK);
  EXPECT_STREQ(info, "");

  static_cast<void>(http_auth_close_server());
  // This entry does not start a closed server again, in contrast to http_auth_server_decide().
  EXPECT_EQ(authenticate(basic).status, HTTP_AUTH_NOT_INITIALIZED);
  EXPECT_EQ(authenticate("").status, HTTP_AUTH_NOT_INITIALIZED);
}

TEST_F(RequestEntry, PasswordReloadReadsBothFiles) {
  start();
  const std::string dave = model::basic_value("dave", "dave-basic");
  // The new list drops carol and adds dave, so the checks after the reload can tell a replaced
  // list from a merged one.
  write_basic_file({basic_alice, {"dave", "dave-basic"}});
  write_digest_file(model::digest_file_line("erin", device_realm, "erin-digest"));
  EXPECT_EQ(authenticate(dave).status, HTTP_AUTH_BAD_USER_NAME) << "files are read only when asked";

  // One call brings in both files: dave is then found through Basic and erin through Digest.
  http_auth_server_read_password_file();
  EXPECT_EQ(authenticate(dave).status, HTTP_AUTH_OK);
  // The right password of a user who is no longer in the file. Were the new lines added to the old
  // list, she would still get in.
  EXPECT_EQ(authenticate(model::basic_value("carol", "pa:ss:word")).status, HTTP_AUTH_BAD_USER_NAME);
  auto erin = digest_request({"erin", "erin-digest"}, device_realm, fresh_nonce(), "00000001");
  EXPECT_EQ(authenticate(model::digest_value(erin)).status, HTTP_AUTH_OK);
}

// A reload that cannot read a file no longer closes the server: the cases
// are in password_files_test.cpp.

// The decoder of Basic credentials on its own: what it hands back, and what
// it refuses.
struct parse_case {
  const char *name;
  std::string authorization;
  int result;  // 0 parsed, -1 not Basic, HTTP_AUTH_BAD_CREDENTIALS refused
  // This and the password are compared for parsed rows; otherwise both outputs must stay null.
  std::string user;
  std::string password;
};

void PrintTo(const parse_case &c, std::ostream *os) { *os << c.name; }

// Covers the split at the first colon, the size limit, the padding and NUL bytes. A NUL is refused
// with an error of its own, not with the -1 for text that is not Basic, so that the caller ends
// the request and does not try Digest.
std::vector<parse_case> parse_cases() {
  // "u:" and 497 characters decode to 499 bytes, the longest text the decoder takes. The row with
  // one more makes 500 and must come back as -1, not cut to fit.
  const std::string long_password(497, 'p');
  return {
      {"plain", "Basic " + model::base64("alice:secret"), 0, "alice", "secret"},
      {"empty password", "Basic " + model::base64("alice:"), 0, "alice", ""},
      {"empty user name", "Basic " + model::base64(":secret"), 0, "", "secret"},
      {"colons belong to the password", "Basic " + model::base64("a:b:c:"), 0, "a", "b:c:"},
      {"499 decoded bytes", "Basic " + model::base64("u:" + long_password), 0, "u", long_password},
      {"500 decoded bytes", "Basic " + model::base64("u:" + long_password + "p"), -1, "", ""},
      {"padding left out", "Basic " + model::base64("ab:c").substr(0, 6), 0, "ab", "c"},
      {"text after the padding ignored", "Basic " + model::base64("ab:c") + "YWJj", 0, "ab", "c"},
      {"colon after a NUL byte", "Basic " + model::base64(std::string("ab\0:c", 5)), HTTP_AUTH_BAD_CREDENTIALS, "", ""},
      {"NUL and more after the password", "Basic " + model::base64(std::string("basicuser:basicpw1\0junk", 23)),
       HTTP_AUTH_BAD_CREDENTIALS, "", ""},
      {"NUL at the end", "Basic " + model::base64(std::string("a:b\0", 4)), HTTP_AUTH_BAD_CREDENTIALS, "", ""},
      {"scheme alone", "Basic", -1, "", ""},
      {"scheme and a blank", "Basic ", -1, "", ""},
      {"other scheme", "Digest " + model::base64("a:b"), -1, "", ""},
      {"longer scheme word", "Basics " + model::base64("a:b"), -1, "", ""},
      {"longer field name", "AuthorizationX: Basic " + model::base64("a:b"), -1, "", ""},
      {"field name without scheme", "Authorization: " + model::base64("a:b"), -1, "", ""},
  };
}

// Needs no server and no files, as the decoder works on its argument alone.
class BasicCredentials : public ::testing::TestWithParam<parse_case> {};

TEST_P(BasicCredentials, Parse) {
  const parse_case &c = GetParam();
  // Null at the start, so that a refused text that still hands back a string is noticed.
  char *user = nullptr;
  char *password = nullptr;
  int result = http_auth::parse_basic_credentials(c.authorization.c_str(), &user, &password);
  EXPECT_EQ(result, c.result);
  // Both results are tested because std::string must not be built from a null pointer, which is
  // what a wrongly refused row would leave here.
  if (c.result == 0 && result == 0) {
    EXPECT_EQ(std::string(user), c.user);
    EXPECT_EQ(std::string(password), c.password);
  } else {
    EXPECT_EQ(user, nullptr);
    EXPECT_EQ(password, nullptr);
  }
  // The caller owns the two strings and releases them with free(). For a refused row the pointers
  // are null, which free() ignores.
  std::free(user);
  std::free(password);
}

INSTANTIATE_TEST_SUITE_P(Rows, BasicCredentials, ::testing::ValuesIn(parse_cases()),
                         [](const auto &info) { return row_name(info.param.name); });

// Null counts as not Basic, the same -1 as for another scheme, and not as an error of its own.
TEST(BasicCredentialsAbsent, NullText) {
  char *user = nullptr;
  char *password = nullptr;
  EXPECT_EQ(http_auth::parse_basic_credentials(nullptr, &user, &password), -1);
}

// ---- http_auth_server_authenticate: the decision and what decided it ----

// One request per row: the credentials are Basic ones, Digest ones for an
// account (built with a fresh nonce), or a fixed text.
struct decision_case {
  // Used as the gtest name as it stands, without row_name(), so it has to be made of letters,
  // digits and underscores.
  const char *name;
  std::string basic_user;  // Basic credentials when not empty
  std::string basic_password;
  const account *digest_who;    // Digest credentials when not null
  // Kept apart from the account so that a row can send a wrong password for a user who exists, as
  // the one for digest_bob does.
  std::string digest_password;  // the password the client uses
  std::string fixed;            // the text itself otherwise
  int realm_type;
  int status;
  int scheme;
  // Empty for a refusal, even when the credentials name a user.
  std::string user;
};

void PrintTo(const decision_case &c, std::ostream *os) { *os << c.name; }

class Authenticate : public ServerTest, public ::testing::WithParamInterface<decision_case> {
 protected:
  // Picks the form by the first field that is set: Basic user, then Digest account, then the fixed
  // text. A row should fill one of them. It must run after start(), because the Digest form asks
  // the server for a nonce.
  std::string credentials(const decision_case &c) {
    if (!c.basic_user.empty()) {
      return model::basic_value(c.basic_user, c.basic_password);
    }
    if (c.digest_who != nullptr) {
      // The name from the account joined with the password from the row. The pointer stays valid
      // because the row outlives this function.
      const account client{c.digest_who->user, c.digest_password.c_str()};
      const char *realm = c.realm_type == REALM_TYPE_WS ? ws_realm : device_realm;
      return model::digest_value(digest_request(client, realm, fresh_nonce(c.realm_type), "00000001"));
    }
    return c.fixed;
  }
};

TEST_P(Authenticate, ReportsSchemeAndUser) {
  const decision_case &c = GetParam();
  start();
  std::string authorization = credentials(c);
  char info[1024];
  char user[HTTP_AUTH_USER_CAPACITY];
  // No terminator is left in the buffer, so the empty text expected after a refusal has to be
  // written by the call.
  std::memset(user, 'x', sizeof user);
  int scheme = -1;
  // Reports the deciding scheme and the accepted user besides the status that
  // http_auth_server_auth_user() gives.
  EXPECT_EQ(http_auth_server_authenticate(authorization.c_str(), "GET", c.realm_type, info, sizeof info, &scheme, user,
                                          sizeof user),
            c.status);
  EXPECT_EQ(scheme, c.scheme);
  EXPECT_STREQ(user, c.user.c_str());
}

// The scheme is the check that decided, not the word the client sent. Basic in the web-service
// realm and "Bearer abc" both end in the Digest check and are reported as Digest.
// http_auth_server_decide() reports no scheme for Basic in that realm.
const decision_case decision_cases[] = {
    {"basic_accepted", "alice", "alice-basic", nullptr, "", "", 0, HTTP_AUTH_OK, HTTP_AUTH_SCHEME_BASIC, "alice"},
    {"basic_colons_in_password", "carol", "pa:ss:word", nullptr, "", "", 0, HTTP_AUTH_OK, HTTP_AUTH_SCHEME_BASIC,
     "carol"},
    {"basic_wrong_password", "alice", "alice-digest", nullptr, "", "", 0, HTTP_AUTH_BAD_USER_NAME,
     HTTP_AUTH_SCHEME_BASIC, ""},
    {"basic_unknown_user", "mallory", "alice-basic", nullptr, "", "", 0, HTTP_AUTH_BAD_USER_NAME,
     HTTP_AUTH_SCHEME_BASIC, ""},
    {"basic_in_web_service_realm", "alice", "alice-basic", nullptr, "", "", REALM_TYPE_WS, HTTP_AUTH_BAD_CREDENTIALS,
     HTTP_AUTH_SCHEME_DIGEST, ""},
    {"digest_accepted", "", "", &digest_alice, "alice-digest", "", 0, HTTP_AUTH_OK, HTTP_AUTH_SCHEME_DIGEST, "alice"},
    {"digest_web_service_user", "", "", &ws_user, "ws-secret", "", REALM_TYPE_WS, HTTP_AUTH_OK, HTTP_AUTH_SCHEME_DIGEST,
     "webuser@example.com"},
    {"digest_wrong_password", "", "", &digest_bob, "alice-digest", "", 0, HTTP_AUTH_BAD_CREDENTIALS,
     HTTP_AUTH_SCHEME_DIGEST, ""},
    {"other_scheme_goes_to_digest", "", "", nullptr, "", "Bearer abc", 0, HTTP_AUTH_BAD_CREDENTIALS,
     HTTP_AUTH_SCHEME_DIGEST, ""},
};
INSTANTIATE_TEST_SUITE_P(Rows, Authenticate, ::testing::ValuesIn(decision_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Refusals before any check name no scheme, and the user buffer holds the
// empty text whatever the result.
TEST_F(RequestEntry, AuthenticateGatesNameNoScheme) {
  const std::string basic = model::basic_value("alice", "alice-basic");
  char info[64];
  char user[16] = "guard";
  int scheme = -1;
  // The credentials are valid, but the server is stopped, so no check ran and there is no scheme
  // to name. The mark in the user buffer is cleared all the same.
  EXPECT_EQ(http_auth_server_authenticate(basic.c_str(), "GET", 0, info, sizeof info, &scheme, user, sizeof user),
            HTTP_AUTH_NOT_INITIALIZED);
  EXPECT_EQ(scheme, HTTP_AUTH_SCHEME_NONE);
  EXPECT_STREQ(user, "");

  start();
  // Both marks are set again, or the values left by the first call would pass for results of this
  // one.
  std::strcpy(user, "guard");
  scheme = -1;
  EXPECT_EQ(http_auth_server_authenticate(basic.c_str(), "GET", 0, info, sizeof info, &scheme, user, 0),
            HTTP_AUTH_BAD_INPUT)
      << "a user buffer of no bytes";
  EXPECT_EQ(scheme, HTTP_AUTH_SCHEME_NONE);
  EXPECT_STREQ(user, "guard") << "a buffer of no bytes is not written";
  // The same buffer with its real size: the empty credentials are refused, but now the mark is
  // cleared.
  EXPECT_EQ(http_auth_server_authenticate("", "GET", 0, info, sizeof info, &scheme, user, sizeof user),
            HTTP_AUTH_BAD_INPUT);
  EXPECT_STREQ(user, "");

  // The third gate. The server is running and the credentials are right, so the refusal comes from
  // the parameters file.
  sandbox_->write(parameters_path, "Define OIDC_AUTH_ENABLED yes\n");
  std::strcpy(user, "guard");
  scheme = -1;
  EXPECT_EQ(http_auth_server_authenticate(basic.c_str(), "GET", 0, info, sizeof info, &scheme, user, sizeof user),
            HTTP_AUTH_BAD_CREDENTIALS);
  EXPECT_EQ(scheme, HTTP_AUTH_SCHEME_NONE);
  EXPECT_STREQ(user, "");

  // Neither output is required.
  sandbox_->remove(parameters_path);
  // A null user buffer with size 0 is accepted, whereas a real buffer with size 0 was refused
  // above.
  EXPECT_EQ(http_auth_server_authenticate(basic.c_str(), "GET", 0, info, sizeof info, nullptr, nullptr, 0),
            HTTP_AUTH_OK);
}

// An accepted name that does not fit the user buffer is not an acceptance:
// the buffer keeps the empty text. One byte more is enough.
TEST_F(RequestEntry, AuthenticateUserBufferTooSmall) {
  start();
  char info[1024];
  int scheme = -1;
  const std::string basic = model::basic_value("carol", "pa:ss:word");
  // Six bytes, of which the first call is told five. "carol" needs five characters and the
  // terminator, so it misses by one byte and no cut name may be handed out.
  char user[6] = "guard";
  EXPECT_EQ(http_auth_server_authenticate(basic.c_str(), "GET", 0, info, sizeof info, &scheme, user, 5),
            HTTP_AUTH_TARGET_TOO_SMALL);
  // The scheme is still reported, since the Basic check had run before the name failed to fit.
  EXPECT_EQ(scheme, HTTP_AUTH_SCHEME_BASIC);
  EXPECT_STREQ(user, "");
  EXPECT_EQ(http_auth_server_authenticate(basic.c_str(), "GET", 0, info, sizeof info, &scheme, user, 6), HTTP_AUTH_OK);
  EXPECT_STREQ(user, "carol");

  // The same limit for Digest: "alice" also needs six bytes.
  auto f = digest_request(digest_alice, device_realm, fresh_nonce(), "00000001");
  std::strcpy(user, "guard");
  EXPECT_EQ(
      http_auth_server_authenticate(model::digest_value(f).c_str(), "GET", 0, info, sizeof info, &scheme, user, 5),
      HTTP_AUTH_TARGET_TOO_SMALL);
  EXPECT_EQ(scheme, HTTP_AUTH_SCHEME_DIGEST);
  EXPECT_STREQ(user, "");
  // The retry takes the next count, so it does not depend on whether the call that failed for want
  // of space had already spent the first.
  f = digest_request(digest_alice, device_realm, f.nonce, "00000002");
  EXPECT_EQ(
      http_auth_server_authenticate(model::digest_value(f).c_str(), "GET", 0, info, sizeof info, &scheme, user, 6),
      HTTP_AUTH_OK);
  EXPECT_STREQ(user, "alice");
}

class RequestEntryConcurrency : public ServerTest {};

// A password reload replaces the Basic list under one hold of the lock:
// requests running beside it never find the list empty or half read.
TEST_F(RequestEntryConcurrency, ReloadNeverHidesTheBasicList) {
  // Enough users that reading the file takes a while.
  std::string text;
  // The names differ from alice, so these lines do nothing but lengthen the reading and with it
  // the time in which a gap could be seen.
  for (int i = 0; i < 200; ++i) {
    text += "user" + std::to_string(i) + ":" + model::crypt_hash("x" + std::to_string(i)) + "\n";
  }
  // alice comes after the 200 others, so a request that saw a half-read list would miss her and be
  // counted as wrong.
  text += "alice:" + model::crypt_hash("alice-basic") + "\n";
  sandbox_->write(basic_path, text);
  start();
  const std::string basic = model::basic_value("alice", "alice-basic");
  // Shared by the test and its threads, hence atomic. The threads capture these by reference and
  // must be joined before the test returns.
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::atomic<int> checked{0};
  std::vector<std::thread> requests;
  for (int t = 0; t < 4; ++t) {
    requests.emplace_back([&] {
      while (!stop.load()) {
        char info[64];
        // The password is right throughout, so a result other than OK means that the request met
        // the list in the middle of a reload. The threads count failures, and the test checks the
        // sums once they have ended.
        int status = http_auth_server_auth_user(basic.c_str(), "GET", 0, info, sizeof info);
        if (status != HTTP_AUTH_OK) {
          ++wrong;
        }
        ++checked;
      }
    });
  }
  // Reloads over and over while the four request threads run. The short pause gives them room
  // between two reloads.
  std::thread reloader([&] {
    while (!stop.load()) {
      http_auth_server_read_password_file();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // Ends both kinds of loop. The joins that follow make the counters final before they are read.
  stop = true;
  for (auto &t : requests) {
    t.join();
  }
  reloader.join();
  // Without this a run in which no request was made would pass, as zero failures out of zero
  // requests prove nothing.
  EXPECT_GT(checked.load(), 0);
  EXPECT_EQ(wrong.load(), 0) << "of " << checked.load() << " requests";
}

}  // namespace
