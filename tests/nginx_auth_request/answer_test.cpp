// http-auth-request's answers to nginx for each decision.

#include "answer.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

using http_auth_request::answer_capacity;
using http_auth_request::write_answer;

// Checks the text that write_answer builds from a decision's status, user and header lines. Each
// table row holds one decision with its whole expected answer, and one parameterized test compares
// the two byte for byte, so a changed order or line end fails. A separate test shrinks the buffer
// around one answer to find the smallest that is accepted.
struct answer_case {
  const char *name;
  int http_status;
  const char *user;
  // Whole header lines joined by CRLF, with none after the last; empty for no headers.
  const char *headers;
  const char *answer;  // null: not to be told; the caller answers 500
};

// A macro rather than a constant, since only literals are joined with their neighbours at compile
// time.
#define END "Content-Length: 0\r\nConnection: close\r\n\r\n"

// 200 and 401 keep their status, while 400, 500 and 503 go out as 403 with the real one in
// X-Http-Auth-Status, because nginx's auth_request takes a code other than 2xx, 401 and 403 for an
// error.
const answer_case answer_cases[] = {
    {"AcceptedDigest", 200, "alice", "Authentication-Info: qop=auth, rspauth=\"ab\"",
     "HTTP/1.1 200 OK\r\nX-Http-Auth-User: alice\r\nAuthentication-Info: qop=auth, rspauth=\"ab\"\r\n" END},
    {"AcceptedBasic", 200, "bob", "", "HTTP/1.1 200 OK\r\nX-Http-Auth-User: bob\r\n" END},
    {"AcceptedUserOutsideAscii", 200, "j\xc3\xb6rg", "", "HTTP/1.1 200 OK\r\nX-Http-Auth-User: j\xc3\xb6rg\r\n" END},
    {"AcceptedUserWithLineEndLeftOut", 200, "eve\r\nX-Http-Auth-User: root", "", "HTTP/1.1 200 OK\r\n" END},
    {"AcceptedWithoutUser", 200, nullptr, "", "HTTP/1.1 200 OK\r\n" END},
    {"ChallengesNumberedInOrder", 401, "",
     "WWW-Authenticate: Digest realm=\"R\", algorithm=SHA-256\r\nWWW-Authenticate: Digest realm=\"R\", "
     "algorithm=MD5\r\nWWW-Authenticate: Basic realm=\"R\"",
     "HTTP/1.1 401 Unauthorized\r\nX-Http-Auth-Challenge-1: Digest realm=\"R\", algorithm=SHA-256\r\n"
     "X-Http-Auth-Challenge-2: Digest realm=\"R\", algorithm=MD5\r\nX-Http-Auth-Challenge-3: Basic "
     "realm=\"R\"\r\n" END},
    {"FourChallengesFit", 401, "",
     "WWW-Authenticate: a\r\nWWW-Authenticate: b\r\nWWW-Authenticate: c\r\nwww-authenticate:d",
     "HTTP/1.1 401 Unauthorized\r\nX-Http-Auth-Challenge-1: a\r\nX-Http-Auth-Challenge-2: b\r\n"
     "X-Http-Auth-Challenge-3: c\r\nX-Http-Auth-Challenge-4: d\r\n" END},
    {"FiveChallengesDoNot", 401, "",
     "WWW-Authenticate: a\r\nWWW-Authenticate: b\r\nWWW-Authenticate: c\r\nWWW-Authenticate: d\r\nWWW-Authenticate: e",
     nullptr},
    {"BadRequest", 400, "", "", "HTTP/1.1 403 Forbidden\r\nX-Http-Auth-Status: 400\r\n" END},
    {"IdentityUnknown", 503, "", "Retry-After: 3",
     "HTTP/1.1 403 Forbidden\r\nX-Http-Auth-Status: 503\r\nRetry-After: 3\r\n" END},
    {"CannotDecide", 500, "", "", "HTTP/1.1 403 Forbidden\r\nX-Http-Auth-Status: 500\r\n" END},
    {"AnotherStatus", 302, "", "", nullptr},
    {"LineWithAControlCharacter", 401, "", "WWW-Authenticate: a\nX: b", nullptr},
};

void PrintTo(const answer_case &c, std::ostream *out) { *out << c.name; }

class WriteAnswer : public ::testing::TestWithParam<answer_case> {};

TEST_P(WriteAnswer, Text) {
  const answer_case &c = GetParam();
  char out[answer_capacity];
  size_t length = write_answer(c.http_status, c.user, c.headers, out, sizeof out);
  if (c.answer == nullptr) {
    EXPECT_EQ(length, 0u);
    return;
  }
  ASSERT_EQ(std::string(out, length), c.answer);
  // The terminator lies just past the length and is not counted in it.
  EXPECT_EQ(out[length], '\0');
}

INSTANTIATE_TEST_SUITE_P(Cases, WriteAnswer, ::testing::ValuesIn(answer_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The 503 answer with Retry-After is 105 characters long, so 106 bytes hold it with its
// terminator, while 105 or 0 bytes give 0 rather than a cut answer.
TEST(WriteAnswerRoom, AnAnswerFitsExactlyOrIsRefused) {
  const char *headers = "Retry-After: 3";
  char out[answer_capacity];
  size_t length = write_answer(503, "", headers, out, sizeof out);
  ASSERT_GT(length, 0u);
  std::string whole(out, length);
  EXPECT_EQ(write_answer(503, "", headers, out, length + 1), length);
  EXPECT_EQ(std::string(out, length), whole);
  EXPECT_EQ(write_answer(503, "", headers, out, length), 0u);
  EXPECT_EQ(write_answer(503, "", headers, out, 0), 0u);
}

}  // namespace
