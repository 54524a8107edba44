// The worked example of RFC 2617, section 3.5, answered exactly as printed
// there. Its cnonce "0a4f113b" is linked in place of the library's cnonce
// maker (whose own format always ends in a decimal number).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/internal.h"
#include "http_auth.h"
#include "support/dbus_harness.h"

namespace http_auth {

void make_cnonce(char *dst, unsigned int capacity, const char *) noexcept { copy_bounded(dst, "0a4f113b", capacity); }

}  // namespace http_auth

namespace {

TEST(Rfc2617Example, PrintedResponse) {
  test_support::PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  ASSERT_TRUE(bus.start_service(test_support::PrivateBus::device_args("Example", "0123456789AB")));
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
