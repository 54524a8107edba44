// The library's own cnonce: random, of the usual length, the same for every
// request under a -sess nonce, and made without the device's identity (no
// D-Bus service runs in this test, and none is asked).
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "http_auth.h"
#include "support/log_capture.h"

namespace {

std::string answer(const char *challenge, const char *auth_info = nullptr) {
  std::vector<char> out(2048);
  EXPECT_EQ(http_auth_client_auth_req(challenge, auth_info, "/", "GET", out.data(), 2048), HTTP_AUTH_OK);
  return out.data();
}

std::string cnonce_of(const std::string &line) {
  size_t at = line.find("cnonce=\"");
  EXPECT_NE(at, std::string::npos) << line;
  at += 8;
  return line.substr(at, line.find('"', at) - at);
}

bool is_lower_hex(const std::string &text) { return text.find_first_not_of("0123456789abcdef") == std::string::npos; }

TEST(Cnonce, RandomHexOfThirtyTwoDigitsWithoutIdentity) {
  ASSERT_EQ(http_auth_init_client("alice", "secret", nullptr, nullptr), HTTP_AUTH_OK);
  test_support::LogCapture log;
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string cnonce = cnonce_of(answer("Digest realm=\"r\", nonce=\"n\", qop=\"auth\""));
    EXPECT_EQ(cnonce.size(), 32u) << cnonce;
    EXPECT_TRUE(is_lower_hex(cnonce)) << cnonce;
    seen.insert(cnonce);
  }
  EXPECT_EQ(seen.size(), 50u) << "a cnonce came twice";
  // Nothing was asked of the device service, so nothing could fail.
  EXPECT_TRUE(log.lines().empty());
}

// Under a -sess nonce every request carries the cnonce the session key was
// made with; a new nonce brings a new one.
TEST(Cnonce, KeptUnderASessNonce) {
  ASSERT_EQ(http_auth_init_client("alice", "secret", nullptr, nullptr), HTTP_AUTH_OK);
  const char *n1 = "Digest realm=\"r\", nonce=\"n1\", qop=\"auth\", algorithm=SHA-256-sess";
  std::string first = cnonce_of(answer(n1));
  EXPECT_EQ(cnonce_of(answer(n1)), first);
  EXPECT_EQ(cnonce_of(answer(n1, "rspauth=\"00\"")), first);
  std::string second = cnonce_of(answer(n1, "nextnonce=\"n2\""));
  EXPECT_NE(second, first);
  EXPECT_EQ(cnonce_of(answer(n1)), second);
}

}  // namespace
