// The worked example of RFC 2617, section 3.5, answered exactly as printed
// there. Its cnonce "0a4f113b" is linked in place of the library's cnonce
// maker (whose own cnonces are random).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/internal.h"
#include "http_auth.h"

namespace http_auth {

bool make_cnonce(char dst[cnonce_text_capacity]) noexcept {
  copy_bounded(dst, "0a4f113b", cnonce_text_capacity);
  return true;
}

}  // namespace http_auth

namespace {

TEST(Rfc2617Example, PrintedResponse) {
  ASSERT_EQ(http_auth_init_client("Mufasa", "Circle Of Life", nullptr, nullptr), HTTP_AUTH_OK);
  const char *challenge =
      "WWW-Authenticate: Digest\r\n"
      "                 realm=\"testrealm@host.com\",\r\n"
      "                 qop=\"auth,auth-int\",\r\n"
      "                 nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\",\r\n"
      "                 opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"";
  std::vector<char> out(512);
  ASSERT_EQ(http_auth_client_auth_req(challenge, nullptr, "/dir/index.html", "GET", out.data(), 512), HTTP_AUTH_OK);
  EXPECT_STREQ(out.data(),
               "Authorization: Digest realm=\"testrealm@host.com\", username=\"Mufasa\", "
               "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", "
               "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\", qop=\"auth\", nc=00000001, cnonce=\"0a4f113b\", "
               "response=\"6629fae49393a05397450978507c4ef1\"");
}

}  // namespace
