// The WWW-Authenticate challenge: its exact texts for each policy, the stale
// flag, the capacity boundaries and the gates.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "server_requests_fixture.h"

namespace {

using namespace server_requests_test;
namespace model = server_client_model;

// The server is not running when a test body begins: StateAndArguments depends on that, so each
// test calls start or start_with itself.
class Challenge : public ServerTest {
 protected:
  // Starts the server with a policy; qop "no" turns qop off through the
  // configuration, anything else leaves it on.
  void start_with(const std::string &policy, const std::string &qop) {
    // Lets a loop over cases start a fresh server for each row. The first row has no server to
    // close, so the result is dropped.
    static_cast<void>(http_auth_close_server());
    // Has to come before the start: a running server keeps its policy until it is asked to read
    // the file again, as PolicyReload shows.
    write_config(policy, qop);
    start(qop == "no" ? HTTP_AUTH_QOP_FROM_CONFIG : 0);
  }

  // The text with its nonce, which differs on every call, replaced by N.
  static std::string with_nonce_named(const std::string &text) {
    // A text with only a Basic challenge has no nonce parameter, so it comes back unchanged.
    std::string nonce = model::quoted_param(text, "nonce");
    if (nonce.empty()) {
      return text;
    }
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions that
    // return void.
    EXPECT_EQ(nonce.size(), 47u);
    std::string named = text;
    // Replaces the first occurrence only, which is enough as a text holds at most one Digest
    // challenge.
    named.replace(named.find(nonce), nonce.size(), "N");
    return named;
  }
};

struct text_case {
  const char *name;
  const char *policy;
  const char *qop;
  // REALM_TYPE_WS selects the web-service realm; the other values in the table, 0, 2 and -1, all
  // expect the device realm.
  int realm_type;
  // Only HTTP_AUTH_STALE_NONCE turns the flag to stale=TRUE. A bad nonce, bad credentials and a
  // fatal status all expect FALSE, and a Basic challenge carries no flag.
  int refused_status;
  const char *text;
};

// Macros rather than constants, so that the compiler joins them with the neighbouring string
// literals in the tables.
#define DIGEST_DEVICE "WWW-Authenticate: Digest realm=\"Example_0123456789AB\", nonce=\"N\""
#define DIGEST_WS "WWW-Authenticate: Digest realm=\"Example_WS_0123456789AB\", nonce=\"N\""
#define BASIC_DEVICE "WWW-Authenticate: Basic realm=\"Example_0123456789AB\""
#define QOP ", qop=\"auth\""

TEST_F(Challenge, TextsByPolicy) {
  // Under basic_digest the Digest line comes first, then a CR LF and the Basic line, with no line
  // end after the last. The web-service realm gets a Digest challenge alone whatever the policy,
  // even under basic.
  const text_case cases[] = {
      {"digest", "digest", "", 0, HTTP_AUTH_BAD_CREDENTIALS, DIGEST_DEVICE ", stale=FALSE" QOP},
      {"digest, stale nonce", "digest", "", 0, HTTP_AUTH_STALE_NONCE, DIGEST_DEVICE ", stale=TRUE" QOP},
      {"digest, bad nonce", "digest", "", 0, HTTP_AUTH_BAD_NONCE, DIGEST_DEVICE ", stale=FALSE" QOP},
      {"digest without qop", "digest", "no", 0, HTTP_AUTH_BAD_CREDENTIALS, DIGEST_DEVICE ", stale=FALSE"},
      {"digest without qop, stale", "digest", "no", 0, HTTP_AUTH_STALE_NONCE, DIGEST_DEVICE ", stale=TRUE"},
      {"recommended, realm type 2", "recommended", "yes", 2, HTTP_AUTH_FATAL, DIGEST_DEVICE ", stale=FALSE" QOP},
      {"digest, web-service realm", "digest", "", REALM_TYPE_WS, HTTP_AUTH_STALE_NONCE, DIGEST_WS ", stale=TRUE" QOP},
      {"basic", "basic", "", 0, HTTP_AUTH_BAD_USER_NAME, BASIC_DEVICE},
      {"basic, stale status", "basic", "no", -1, HTTP_AUTH_STALE_NONCE, BASIC_DEVICE},
      {"basic, web-service realm", "basic", "", REALM_TYPE_WS, HTTP_AUTH_BAD_CREDENTIALS,
       DIGEST_WS ", stale=FALSE" QOP},
      {"basic, web-service realm without qop", "basic", "no", REALM_TYPE_WS, HTTP_AUTH_STALE_NONCE,
       DIGEST_WS ", stale=TRUE"},
      {"both", "basic_digest", "", 0, HTTP_AUTH_BAD_CREDENTIALS, DIGEST_DEVICE ", stale=FALSE" QOP "\r\n" BASIC_DEVICE},
      {"both, stale nonce", "basic_digest", "", 0, HTTP_AUTH_STALE_NONCE,
       DIGEST_DEVICE ", stale=TRUE" QOP "\r\n" BASIC_DEVICE},
      {"both, bad nonce", "basic_digest", "", 0, HTTP_AUTH_BAD_NONCE,
       DIGEST_DEVICE ", stale=FALSE" QOP "\r\n" BASIC_DEVICE},
      {"both without qop", "basic_digest", "no", 0, HTTP_AUTH_STALE_NONCE,
       DIGEST_DEVICE ", stale=TRUE\r\n" BASIC_DEVICE},
      {"both, web-service realm", "basic_digest", "", REALM_TYPE_WS, HTTP_AUTH_BAD_CREDENTIALS,
       DIGEST_WS ", stale=FALSE" QOP},
  };
  for (const text_case &c : cases) {
    SCOPED_TRACE(c.name);
    start_with(c.policy, c.qop);
    char text[512];
    // ASSERT, because after a refusal the uninitialised buffer might hold nothing fit to compare.
    ASSERT_EQ(http_auth_server_www_auth(text, sizeof text, c.realm_type, c.refused_status), HTTP_AUTH_OK);
    EXPECT_EQ(with_nonce_named(text), c.text);
  }
}

// Every Digest challenge carries a new nonce that the server remembers.
TEST_F(Challenge, EachChallengeIssuesAKnownNonce) {
  start();
  std::string first = fresh_nonce();
  std::string second = fresh_nonce();
  EXPECT_NE(first, second);
  EXPECT_EQ(first.substr(0, 8), second.substr(0, 8)) << "both issued at the same uptime";
  // Checked after the second nonce was issued, so this also shows that a new nonce does not
  // displace the one before it.
  EXPECT_EQ(http_auth::check_nonce("", first.c_str(), 0), HTTP_AUTH_OK);
  EXPECT_EQ(http_auth::check_nonce("", second.c_str(), 0), HTTP_AUTH_OK);
}

struct capacity_case {
  const char *name;
  const char *policy;
  const char *qop;
  // The smallest capacity that succeeds, as the full text's length plus this.
  unsigned int extra;
  // What stays in the buffer one byte below it: the text without its last
  // piece.
  const char *short_by_one;
};

TEST_F(Challenge, CapacityBoundaries) {
  // The last piece differs by row: the qop parameter, the stale parameter, or the quoted Basic
  // realm. An extra of 1 is the terminating null; a text that ends in qop needs one byte more.
  const capacity_case cases[] = {
      {"digest with qop", "digest", "", 2, DIGEST_DEVICE ", stale=FALSE"},
      {"digest without qop", "digest", "no", 1, DIGEST_DEVICE},
      {"basic", "basic", "", 1, "WWW-Authenticate: Basic realm="},
      {"both", "basic_digest", "", 1, DIGEST_DEVICE ", stale=FALSE" QOP "\r\nWWW-Authenticate: Basic realm="},
  };
  for (const capacity_case &c : cases) {
    SCOPED_TRACE(c.name);
    start_with(c.policy, c.qop);
    char full[512];
    ASSERT_EQ(http_auth_server_www_auth(full, sizeof full, 0, HTTP_AUTH_BAD_CREDENTIALS), HTTP_AUTH_OK);
    // The length stays valid for the later calls, although each has a new nonce, because every
    // nonce has 47 characters. For basic the text has 52 characters, so 53 bytes succeed, while 52
    // fail and leave the 30 characters up to "realm=".
    auto smallest = static_cast<unsigned int>(std::strlen(full) + c.extra);
    char text[512];
    EXPECT_EQ(http_auth_server_www_auth(text, smallest, 0, HTTP_AUTH_BAD_CREDENTIALS), HTTP_AUTH_OK);
    EXPECT_EQ(std::strlen(text), std::strlen(full));
    // The buffer still holds the full text of the call above, so the shorter result proves that
    // the failing call wrote it anew and terminated it.
    EXPECT_EQ(http_auth_server_www_auth(text, smallest - 1, 0, HTTP_AUTH_BAD_CREDENTIALS), HTTP_AUTH_TARGET_TOO_SMALL);
    EXPECT_EQ(with_nonce_named(text), c.short_by_one);
  }
}

TEST_F(Challenge, TinyBuffers) {
  start();
  struct tiny_case {
    unsigned int capacity;
    const char *left;
  };
  // The prefix has 18 characters, 19 bytes with its null, yet it is kept only from a capacity of
  // 20; at 19 the buffer is left as an empty string.
  const tiny_case cases[] = {{20, "WWW-Authenticate: "}, {19, ""}, {1, ""}};
  for (const tiny_case &c : cases) {
    SCOPED_TRACE(c.capacity);
    // The old contents show that even a capacity of 1 gets a terminating null written.
    char text[32] = "guard";
    EXPECT_EQ(http_auth_server_www_auth(text, c.capacity, 0, HTTP_AUTH_BAD_CREDENTIALS), HTTP_AUTH_TARGET_TOO_SMALL);
    EXPECT_STREQ(text, c.left);
  }
  // A buffer of no bytes is not written at all.
  char text[8] = "guard";
  EXPECT_EQ(http_auth_server_www_auth(text, 0, 0, HTTP_AUTH_BAD_CREDENTIALS), HTTP_AUTH_TARGET_TOO_SMALL);
  EXPECT_STREQ(text, "guard");
}

TEST_F(Challenge, StateAndArguments) {
  char text[256] = "guard";
  // Before the start the call is refused without touching the buffer, and the same must hold again
  // after the close below.
  EXPECT_EQ(http_auth_server_www_auth(text, sizeof text, 0, HTTP_AUTH_BAD_CREDENTIALS), HTTP_AUTH_NOT_INITIALIZED);
  EXPECT_STREQ(text, "guard");

  start();
  EXPECT_EQ(http_auth_server_www_auth(nullptr, sizeof text, 0, HTTP_AUTH_BAD_CREDENTIALS), HTTP_AUTH_BAD_INPUT);
  // The refusal released the lock: another thread can take it.
  EXPECT_TRUE(server_requests_test::library_lock_free_elsewhere());

  static_cast<void>(http_auth_close_server());
  EXPECT_EQ(http_auth_server_www_auth(text, sizeof text, 0, HTTP_AUTH_BAD_CREDENTIALS), HTTP_AUTH_NOT_INITIALIZED);
  EXPECT_STREQ(text, "guard");
}

// A policy reload takes effect at the next challenge; a reload that finds
// the key gone keeps the policy in force.
TEST_F(Challenge, PolicyReload) {
  start();
  EXPECT_EQ(with_nonce_named(challenge(0)), DIGEST_DEVICE ", stale=FALSE" QOP "\r\n" BASIC_DEVICE);
  write_config("digest", "");
  EXPECT_EQ(with_nonce_named(challenge(0)), DIGEST_DEVICE ", stale=FALSE" QOP "\r\n" BASIC_DEVICE)
      << "the file is read again only when asked";
  http_auth_server_read_policy();
  EXPECT_EQ(with_nonce_named(challenge(0)), DIGEST_DEVICE ", stale=FALSE" QOP);
  // An empty policy stands for the missing key. Digest must stay in force, not the pair of
  // challenges the server started with.
  write_config("", "");
  http_auth_server_read_policy();
  EXPECT_EQ(with_nonce_named(challenge(0)), DIGEST_DEVICE ", stale=FALSE" QOP);
  // A reload that kept the old policy does not block later ones: the next valid value applies.
  write_config("basic", "");
  http_auth_server_read_policy();
  EXPECT_EQ(with_nonce_named(challenge(0)), BASIC_DEVICE);
}

}  // namespace
