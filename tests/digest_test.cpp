/*
 * Checks the Digest computations, HA1, session HA1 and response, against the RFC 2617 worked
 * example and against strings hashed independently with OpenSSL. HA1 is produced as raw bytes and
 * turned into hex text, because the response is computed from the text form. The table-driven
 * tests build the expected colon-joined input by hand for each row, so a wrong separator, field
 * order or letter case shows up as a different hash. The tests share no state and can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "crypto/internal.h"
#include "support/openssl_text.h"

using namespace http_auth;

namespace {

// An independent reading of the RFC 2617 formulas, over OpenSSL's MD5.
std::string reference_md5(const std::string &text) {
  // The check below is an EXPECT because gtest's ASSERT macros return without a value and cannot
  // be used in a function that returns a string.
  std::string out = test_support::md5_hex(text);
  // Empty only when OpenSSL's digest failed.
  EXPECT_FALSE(out.empty());
  return out;
}

std::string ha1_text(const char *user, const char *realm, const char *password) {
  unsigned char ha1[md5_digest_size];
  digest_ha1(user, realm, password, ha1);
  char text[digest_text_capacity];
  md5_to_hex(ha1, text);
  return text;
}

TEST(Digest, Rfc2617WorkedExample) {
  const std::string ha1 = ha1_text("Mufasa", "testrealm@host.com", "Circle Of Life");
  EXPECT_EQ(ha1, "939e7578ed9e3c518a452acee763bce9");
  char response[digest_text_capacity];
  digest_response(ha1.c_str(), "dcd98b7102dd2f0e8b11d0f600bfb0c093", "00000001", "0a4f113b", "auth", "GET",
                  "/dir/index.html", nullptr, response);
  EXPECT_STREQ(response, "6629fae49393a05397450978507c4ef1");
}

TEST(Digest, Ha1HashesTheTextsAsTheyAre) {
  EXPECT_EQ(ha1_text("", "", ""), reference_md5("::"));
  // The password holds UTF-8 bytes, a space and a colon, so any escaping, re-encoding or splitting
  // would change the hash.
  EXPECT_EQ(ha1_text("User", "Realm_WS_123", "p\xc3\xa4ss w:rd"), reference_md5("User:Realm_WS_123:p\xc3\xa4ss w:rd"));
}

struct SessionRow {
  const char *algorithm;
  bool session;
};

// The rows with a trailing space and with a missing last letter pin a match on the whole name, not
// on a prefix.
TEST(Digest, SessionKeyOnlyForMd5SessInAnyCase) {
  const SessionRow rows[] = {
      {"md5-sess", true}, {"MD5-sess", true}, {"MD5-SESS", true},   {"mD5-SeSs", true}, {"MD5", false},
      {"md5", false},     {"", false},        {"md5-sess ", false}, {"md5-ses", false}, {"sha-256", false},
  };
  unsigned char ha1[md5_digest_size];
  digest_ha1("Mufasa", "testrealm@host.com", "Circle Of Life", ha1);
  const std::string ha1_hex = "939e7578ed9e3c518a452acee763bce9";
  unsigned char ha1_copy[md5_digest_size];
  std::memcpy(ha1_copy, ha1, sizeof ha1);
  for (const auto &row : rows) {
    char out[digest_text_capacity];
    digest_session_ha1(row.algorithm, "nonce-1", "cnonce-2", ha1, out);
    // The session key hashes the 32 hex characters of HA1, not its 16 raw bytes; for other
    // algorithms the output is simply HA1 as hex.
    const std::string expected = row.session ? reference_md5(ha1_hex + ":nonce-1:cnonce-2") : ha1_hex;
    EXPECT_EQ(out, expected) << row.algorithm;
    EXPECT_EQ(std::memcmp(ha1, ha1_copy, sizeof ha1), 0);
  }
}

struct ResponseRow {
  const char *qop;
  const char *method;
  const char *entity_hash;
  bool with_entity;  // A2 takes the entity hash
};

TEST(Digest, ResponseForms) {
  const std::string ha1 = "939e7578ed9e3c518a452acee763bce9";
  // Only the first 32 characters count as the hash; reading on into the tail would break the
  // auth-int rows.
  const char *entity = "0123456789abcdef0123456789abcdefTRAILING";
  // clang-format off
  const ResponseRow rows[] = {
      {"auth", "GET", nullptr, false},
      {"auth", "", nullptr, false},
      {"AUTH", "POST", nullptr, false},
      {"auth-int", "PUT", entity, true},
      {"Auth-Int", "PUT", entity, true},
      {"AUTH-INT", "", entity, true},
      {"", "GET", nullptr, false},
      {"", "", nullptr, false},
  };
  // clang-format on
  for (const auto &row : rows) {
    const std::string uri = "/dir/index.html?x=1";
    std::string a2 = std::string(row.method) + ":" + uri;
    if (row.with_entity) {
      a2 += ":" + std::string(row.entity_hash, 32);
    }
    const std::string ha2 = reference_md5(a2);
    const std::string qop = row.qop;
    // A non-empty qop is hashed as spelled: "AUTH" selects the same form as "auth" but puts "AUTH"
    // into the input. An empty one drops count, cnonce and qop, leaving HA1:nonce:HA2.
    const std::string expected = qop.empty() ? reference_md5(ha1 + ":nonce:" + ha2)
                                             : reference_md5(ha1 + ":nonce:0000000a:cn:" + qop + ":" + ha2);
    char out[digest_text_capacity];
    digest_response(ha1.c_str(), "nonce", "0000000a", "cn", row.qop, row.method, uri.c_str(), row.entity_hash, out);
    EXPECT_EQ(out, expected) << "qop '" << row.qop << "' method '" << row.method << "'";
  }
}

TEST(Digest, EmptyQopIgnoresCountAndCnonce) {
  const char *ha1 = "939e7578ed9e3c518a452acee763bce9";
  char first[digest_text_capacity];
  char second[digest_text_capacity];
  digest_response(ha1, "n", "00000001", "abc", "", "GET", "/", nullptr, first);
  digest_response(ha1, "n", "ffffffff", "", "", "GET", "/", nullptr, second);
  EXPECT_STREQ(first, second);
  // Guards against the equality above holding merely because qop, count and cnonce are ignored
  // everywhere.
  char with_qop[digest_text_capacity];
  digest_response(ha1, "n", "00000001", "abc", "auth", "GET", "/", nullptr, with_qop);
  EXPECT_STRNE(first, with_qop);
}

TEST(Digest, Ha1TextReadAsThirtyTwoCharacters) {
  // Whatever follows the 32 characters is not part of the key.
  const std::string ha1 = "939e7578ed9e3c518a452acee763bce9";
  char plain[digest_text_capacity];
  char trailing[digest_text_capacity];
  digest_response(ha1.c_str(), "n", "00000001", "c", "auth", "GET", "/", nullptr, plain);
  digest_response((ha1 + "junk").c_str(), "n", "00000001", "c", "auth", "GET", "/", nullptr, trailing);
  EXPECT_STREQ(plain, trailing);
}

}  // namespace
