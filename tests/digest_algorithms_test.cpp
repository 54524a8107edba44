// The RFC 7616 digest values for every algorithm, against an independent
// reading of the formulas over OpenSSL's one-shot digests.
#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <cstring>
#include <string>

#include "crypto/internal.h"
#include "support/openssl_text.h"

using namespace http_auth;

namespace {

// Ties the library's enum value to the name OpenSSL knows the same hash by, so that a test can
// compute one value by both roads and compare them.
struct AlgorithmRow {
  digest_algorithm algorithm;
  const char *openssl_name;
  // Counted in raw bytes, not hex digits: 16 here means a text of 32 digits.
  unsigned int size;
};

const AlgorithmRow md5_row{digest_algorithm::md5, "MD5", 16};
const AlgorithmRow sha_256_row{digest_algorithm::sha_256, "SHA256", 32};
const AlgorithmRow sha_512_256_row{digest_algorithm::sha_512_256, "SHA512-256", 32};

// Returns the hash as hex text, the form in which the formulas feed one hash into the next. The
// length check ties the row's size to its OpenSSL name: for SHA-256, 32 bytes must give 64 digits.
// It is an EXPECT because gtest's ASSERT macros do not compile in a function that returns a value;
// a mismatch is recorded and the text still returned.
std::string reference(const AlgorithmRow &row, const std::string &text) {
  std::string out = test_support::hex_digest(row.openssl_name, text);
  EXPECT_EQ(out.size(), 2 * row.size) << row.openssl_name;
  return out;
}

std::string ha1_text(const AlgorithmRow &row, const char *user, const char *realm, const char *password) {
  unsigned char ha1[max_hash_size];
  EXPECT_EQ(compute_ha1(row.algorithm, user, realm, password, ha1), HTTP_AUTH_OK);
  char text[hash_text_capacity];
  // The buffer has room for the largest hash, so the algorithm's own size must bound the
  // conversion: with MD5, 16 bytes are turned into 32 digits.
  hash_to_hex(ha1, digest_hash_size(row.algorithm), text);
  return text;
}

// The request digest through the library, from the HA1 it computes itself.
std::string library_response(const AlgorithmRow &row, bool session, const char *user, const char *realm,
                             const char *password, const char *nonce, const char *nc, const char *cnonce,
                             const char *qop, const char *method, const char *uri) {
  unsigned char ha1[max_hash_size];
  EXPECT_EQ(compute_ha1(row.algorithm, user, realm, password, ha1), HTTP_AUTH_OK);
  char key[hash_text_capacity];
  // Called for the plain forms too: without a session the key is simply the hex text of HA1, so
  // the next step needs no case of its own.
  EXPECT_EQ(compute_session_key({row.algorithm, session}, ha1, nonce, cnonce, key), HTTP_AUTH_OK);
  char response[hash_text_capacity];
  // The null stands where the hash of the body goes. That holds for callers passing qop "auth",
  // whose formula has no body hash in it; an "auth-int" caller would have to supply one.
  EXPECT_EQ(compute_request_digest(row.algorithm, key, nonce, nc, cnonce, qop, method, uri, nullptr, response),
            HTTP_AUTH_OK);
  return response;
}

// RFC 7616 section 3.9.1: one exchange answered with MD5 and with SHA-256.
// The expected responses are recomputed here with OpenSSL from the RFC's
// formulas, and they also equal the ones the RFC prints.
TEST(DigestAlgorithms, Rfc7616Section391Example) {
  const char *user = "Mufasa";
  const char *realm = "http-auth@example.org";
  const char *password = "Circle of Life";
  const char *nonce = "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v";
  const char *cnonce = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";
  struct Example {
    const AlgorithmRow *row;
    const char *printed_response;
  };
  // Pointers to the rows, paired with the response expected for each; the user, nonce and cnonce
  // above are shared, so the two differ in the hash alone.
  const Example examples[] = {
      {&md5_row, "8ca523f5e9506fed4657c9700eebdbec"},
      {&sha_256_row, "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"},
  };
  for (const auto &example : examples) {
    const AlgorithmRow &row = *example.row;
    SCOPED_TRACE(row.openssl_name);
    const std::string ha1 = reference(row, std::string(user) + ":" + realm + ":" + password);
    EXPECT_EQ(ha1_text(row, user, realm, password), ha1);
    const std::string ha2 = reference(row, "GET:/dir/index.html");
    // The response formula with qop: HA1, nonce, request count, cnonce, qop and HA2 joined by
    // colons, HA1 and HA2 as hex text.
    const std::string expected = reference(row, ha1 + ":" + nonce + ":00000001:" + cnonce + ":auth:" + ha2);
    // Checks the test's own reading of the formula first, so that a failure here points at the
    // reference and one below at the library.
    EXPECT_EQ(expected, example.printed_response);
    EXPECT_EQ(library_response(row, false, user, realm, password, nonce, "00000001", cnonce, "auth", "GET",
                               "/dir/index.html"),
              expected);
    // rspauth: the same digest with an empty method.
    const std::string rspauth =
        reference(row, ha1 + ":" + nonce + ":00000001:" + cnonce + ":auth:" + reference(row, ":/dir/index.html"));
    // With an empty method the colon stays: HA2 is taken over ":/dir/index.html", not over
    // "/dir/index.html".
    EXPECT_EQ(
        library_response(row, false, user, realm, password, nonce, "00000001", cnonce, "auth", "", "/dir/index.html"),
        rspauth);
  }
}

// A userhash (RFC 7616 section 3.4.4) over a UTF-8 name, with SHA-512-256 as
// in the RFC's section 3.9.2 exchange, and with each other algorithm.
TEST(DigestAlgorithms, UserhashOfUtf8Name) {
  // The name is hashed as its UTF-8 bytes, 11 of them for 9 characters. Each hex escape ends where
  // the next letter is no hex digit, so a changed spelling must not put a letter from a to f right
  // behind one.
  const char *user = "J\xc3\xa4s\xc3\xb8n Doe";
  const char *realm = "api@example.org";
  for (const AlgorithmRow *row : {&sha_512_256_row, &sha_256_row, &md5_row}) {
    SCOPED_TRACE(row->openssl_name);
    char out[hash_text_capacity];
    ASSERT_EQ(compute_userhash(row->algorithm, user, realm, out), HTTP_AUTH_OK);
    EXPECT_EQ(out, reference(*row, std::string(user) + ":" + realm));
    // The text length leaves out the terminator: 64 for the two SHA rows, 32 for MD5.
    EXPECT_EQ(std::strlen(out), digest_hash_text_length(row->algorithm));
  }
  // The rest of that exchange, recomputed with OpenSSL.
  const char *nonce = "5TsQWLVdgBdmrQ0XsxbDODV+57QdFR34I9HAbC/RVvkK";
  const char *cnonce = "NTg6RKcb9boFIAS3KrFK9BGeh+iDa/sm6jUMp2wds69v";
  const std::string ha1 = reference(sha_512_256_row, std::string(user) + ":" + realm + ":Secret, or not?");
  const std::string expected = reference(sha_512_256_row, ha1 + ":" + nonce + ":00000001:" + cnonce +
                                                              ":auth:" + reference(sha_512_256_row, "GET:/doe.json"));
  EXPECT_EQ(library_response(sha_512_256_row, false, user, realm, "Secret, or not?", nonce, "00000001", cnonce, "auth",
                             "GET", "/doe.json"),
            expected);
}

// One combination of hash, session key and qop. An empty qop selects the RFC 2069 form, in which
// neither the request count nor the cnonce is hashed.
struct FormRow {
  // Becomes part of the gtest name, so it must be unique among the rows and hold letters, digits
  // and underscores alone.
  const char *name;
  const AlgorithmRow *row;
  bool session;
  const char *qop;
};

class DigestAlgorithmForms : public testing::TestWithParam<FormRow> {};

// Session keys, the RFC 2069 form and auth-int, for each algorithm.
TEST_P(DigestAlgorithmForms, MatchesTheFormulas) {
  const FormRow &form = GetParam();
  const AlgorithmRow &row = *form.row;
  const char *nonce = "0000002a0123456789abcdef0123456789abcdef01234567";
  // Holds a colon and a two-byte character on purpose: the cnonce goes into the hash as it stands,
  // without escaping, although colons also separate the fields.
  const char *cnonce = "c:n\xc3\xb6nce";
  const std::string body_hash = reference(row, "body");
  const std::string ha1 = reference(row, "u\xc3\xa9:R_WS_1:pw");
  std::string a1 = ha1;
  if (form.session) {
    // The session key hashes the hex text of HA1, not its raw bytes, followed by nonce and cnonce;
    // the result takes HA1's place in the request digest.
    a1 = reference(row, ha1 + ":" + nonce + ":" + cnonce);
  }
  std::string a2 = "PUT:/a?b=c";
  if (std::strcmp(form.qop, "auth-int") == 0) {
    a2 += ":" + body_hash;
  }
  // What stands between the key and HA2. Without qop it is ":nonce:"; with "auth" it grows to
  // ":nonce:0000000a:cnonce:auth:", so the final text always has a single colon between fields.
  std::string middle = std::string(":") + nonce + ":";
  if (form.qop[0] != '\0') {
    middle += std::string("0000000a:") + cnonce + ":" + form.qop + ":";
  }
  const std::string expected = reference(row, a1 + middle + reference(row, a2));

  unsigned char ha1_bytes[max_hash_size];
  // ASSERT rather than EXPECT: after a failure the later steps would read buffers that may never
  // have been filled.
  ASSERT_EQ(compute_ha1(row.algorithm, "u\xc3\xa9", "R_WS_1", "pw", ha1_bytes), HTTP_AUTH_OK);
  char key[hash_text_capacity];
  ASSERT_EQ(compute_session_key({row.algorithm, form.session}, ha1_bytes, nonce, cnonce, key), HTTP_AUTH_OK);
  EXPECT_EQ(key, a1);
  char response[hash_text_capacity];
  // The body hash is handed over in every row, but the expected value contains it for "auth-int"
  // alone. The other rows thereby check that it is ignored.
  ASSERT_EQ(compute_request_digest(row.algorithm, key, nonce, "0000000a", cnonce, form.qop, "PUT", "/a?b=c",
                                   body_hash.c_str(), response),
            HTTP_AUTH_OK);
  EXPECT_EQ(response, expected);
}

// For each algorithm the rows include qop "auth", "auth-int", no qop and a session key; one row
// may cover two of these, as md5_sess_auth_int does. A new algorithm needs the same spread.
const FormRow form_rows[] = {
    {"md5_auth", &md5_row, false, "auth"},
    {"md5_sess_auth_int", &md5_row, true, "auth-int"},
    {"md5_rfc2069", &md5_row, false, ""},
    {"sha256_auth", &sha_256_row, false, "auth"},
    {"sha256_sess_auth", &sha_256_row, true, "auth"},
    {"sha256_auth_int", &sha_256_row, false, "auth-int"},
    {"sha256_rfc2069", &sha_256_row, false, ""},
    {"sha512_256_auth", &sha_512_256_row, false, "auth"},
    {"sha512_256_sess_auth_int", &sha_512_256_row, true, "auth-int"},
    {"sha512_256_rfc2069", &sha_512_256_row, false, ""},
};
INSTANTIATE_TEST_SUITE_P(Rows, DigestAlgorithmForms, testing::ValuesIn(form_rows),
                         [](const auto &info) { return std::string(info.param.name); });

// The MD5 forms give exactly what the RFC 2617 functions give, byte for
// byte, so that a server offering several algorithms answers MD5 as before.
TEST(DigestAlgorithms, Md5MatchesTheRfc2617Functions) {
  const char *nonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
  // Four qop values, each with and without a session, make eight rounds. "AUTH" and the empty text
  // are there because both sets of functions must treat unusual spellings alike, whatever that
  // treatment is.
  for (const char *qop : {"auth", "auth-int", "", "AUTH"}) {
    for (bool session : {false, true}) {
      SCOPED_TRACE(std::string(qop) + (session ? " sess" : ""));
      unsigned char old_ha1[md5_digest_size];
      digest_ha1("Mufasa", "testrealm@host.com", "Circle Of Life", old_ha1);
      // Sized for the largest hash, as the newer functions serve every algorithm; the comparison
      // below stops after MD5's 16 bytes.
      unsigned char new_ha1[max_hash_size];
      ASSERT_EQ(compute_ha1(digest_algorithm::md5, "Mufasa", "testrealm@host.com", "Circle Of Life", new_ha1),
                HTTP_AUTH_OK);
      EXPECT_EQ(std::memcmp(old_ha1, new_ha1, md5_digest_size), 0);
      char old_key[digest_text_capacity];
      // The older function picks the session form from the algorithm's name, the newer one from a
      // flag, so the same choice is spelled twice.
      digest_session_ha1(session ? "MD5-sess" : "MD5", nonce, "0a4f113b", old_ha1, old_key);
      char new_key[hash_text_capacity];
      ASSERT_EQ(compute_session_key({digest_algorithm::md5, session}, new_ha1, nonce, "0a4f113b", new_key),
                HTTP_AUTH_OK);
      EXPECT_STREQ(old_key, new_key);
      const char *entity = "d41d8cd98f00b204e9800998ecf8427e";
      char old_response[digest_text_capacity];
      digest_response(old_key, nonce, "00000001", "0a4f113b", qop, "GET", "/dir/index.html", entity, old_response);
      char new_response[hash_text_capacity];
      ASSERT_EQ(compute_request_digest(digest_algorithm::md5, new_key, nonce, "00000001", "0a4f113b", qop, "GET",
                                       "/dir/index.html", entity, new_response),
                HTTP_AUTH_OK);
      EXPECT_STREQ(old_response, new_response);
    }
  }
}

// One spelling and what the parser should make of it. The last two fields count only when known is
// true; in the refused rows they are fillers.
struct NameRow {
  const char *text;
  bool known;
  digest_algorithm algorithm;
  bool session;
};

TEST(DigestAlgorithms, NamesIgnoreLetterCaseAndTakeTheSessionForms) {
  const NameRow rows[] = {
      {"MD5", true, digest_algorithm::md5, false},
      {"md5", true, digest_algorithm::md5, false},
      {"MD5-sess", true, digest_algorithm::md5, true},
      {"md5-SESS", true, digest_algorithm::md5, true},
      {"SHA-256", true, digest_algorithm::sha_256, false},
      {"sha-256", true, digest_algorithm::sha_256, false},
      {"SHA-256-sess", true, digest_algorithm::sha_256, true},
      {"SHA-512-256", true, digest_algorithm::sha_512_256, false},
      {"Sha-512-256-Sess", true, digest_algorithm::sha_512_256, true},
      {"", false, digest_algorithm::md5, false},
      {"-sess", false, digest_algorithm::md5, false},
      {"SHA256", false, digest_algorithm::md5, false},
      {"SHA-512", false, digest_algorithm::md5, false},
      {"SHA-512-256-sess-sess", false, digest_algorithm::md5, false},
      {"MD5 ", false, digest_algorithm::md5, false},
      {"MD5sess", false, digest_algorithm::md5, false},
      {"SHA-256-", false, digest_algorithm::md5, false},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.text);
    // Starts from a value unlike the fillers of the refused rows, so that a parser writing its
    // output before refusing would be noticed.
    digest_algorithm_choice choice{digest_algorithm::sha_512_256, true};
    ASSERT_EQ(parse_digest_algorithm(row.text, &choice), row.known);
    if (!row.known) {
      // Left as it was.
      EXPECT_EQ(choice.algorithm, digest_algorithm::sha_512_256);
      EXPECT_TRUE(choice.session);
      continue;
    }
    EXPECT_EQ(choice.algorithm, row.algorithm);
    EXPECT_EQ(choice.session, row.session);
    // Strictly less, because the capacity must also hold the terminator: the longest accepted name
    // here, "Sha-512-256-Sess", has 16 characters and needs room for 17.
    EXPECT_LT(std::strlen(row.text), digest_algorithm_name_capacity);
  }
  // A slice is read to its length only.
  digest_algorithm_choice choice{};
  // Seven characters cover "SHA-256" exactly; reading on to the comma would make the name unknown.
  ASSERT_TRUE(parse_digest_algorithm("SHA-256,MD5", 7, &choice));
  EXPECT_EQ(choice.algorithm, digest_algorithm::sha_256);
  EXPECT_STREQ(digest_algorithm_name(digest_algorithm::md5), "MD5");
  EXPECT_STREQ(digest_algorithm_name(digest_algorithm::sha_256), "SHA-256");
  EXPECT_STREQ(digest_algorithm_name(digest_algorithm::sha_512_256), "SHA-512-256");
  EXPECT_EQ(digest_hash_size(digest_algorithm::md5), 16u);
  EXPECT_EQ(digest_hash_size(digest_algorithm::sha_256), 32u);
  EXPECT_EQ(digest_hash_size(digest_algorithm::sha_512_256), 32u);
}

TEST(DigestAlgorithms, HexRoundTripRefusesAnyNonDigit) {
  unsigned char bytes[max_hash_size];
  for (unsigned int i = 0; i < max_hash_size; ++i) {
    // Since 37 is odd, the 32 bytes all differ and a swapped or shifted one shows. The first is 5,
    // written "05", and the eighth is 264 cut to 8, written "08", so leading zeros are covered
    // too.
    bytes[i] = static_cast<unsigned char>(i * 37 + 5);
  }
  char text[hash_text_capacity];
  hash_to_hex(bytes, max_hash_size, text);
  EXPECT_EQ(std::strlen(text), 64u);
  unsigned char back[max_hash_size] = {};
  ASSERT_TRUE(hex_to_hash(text, max_hash_size, back));
  EXPECT_EQ(std::memcmp(bytes, back, max_hash_size), 0);
  // Upper case reads the same.
  std::string upper = text;
  for (char &c : upper) {
    // The cast to unsigned char keeps the argument in the range toupper is defined for.
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  ASSERT_TRUE(hex_to_hash(upper.c_str(), max_hash_size, back));
  EXPECT_EQ(std::memcmp(bytes, back, max_hash_size), 0);
  // Both digits of the first byte, the low digit of the sixteenth and the very last digit.
  for (unsigned int at : {0u, 1u, 31u, 63u}) {
    // Blank and signs are characters that the C number parsers would let pass in front of digits.
    // The NUL makes the text end early, so it stands for input that is too short.
    for (char bad : {'g', ' ', '+', '-', ':', '\0'}) {
      std::string broken = text;
      broken[at] = bad;
      unsigned char untouched[max_hash_size] = {7};
      EXPECT_FALSE(hex_to_hash(broken.c_str(), max_hash_size, untouched)) << at << " " << int(bad);
      // Holds even for a bad digit at 63, where the first byte's own digits are good: a refusal
      // must leave that byte of the output alone.
      EXPECT_EQ(untouched[0], 7);
    }
  }
}

// Long inputs cross OpenSSL's block boundaries in pieces, as a uri does.
TEST(DigestAlgorithms, LongUriAcrossBlocks) {
  for (const AlgorithmRow *row : {&md5_row, &sha_256_row, &sha_512_256_row}) {
    // The hashed text is four bytes longer than the uri because of "GET:". A uri of 63 makes 67
    // bytes and passes the 64-byte block of MD5 and SHA-256; one of 127 makes 131 and passes the
    // 128-byte block of SHA-512-256.
    for (size_t length : {55u, 56u, 63u, 64u, 111u, 112u, 127u, 128u, 5000u}) {
      const std::string uri(length, 'x');
      const std::string key = reference(*row, "key");
      char response[hash_text_capacity];
      // With an empty qop the count and cnonce stay out of the hash, so the expected text is just
      // key, "n" and HA2.
      ASSERT_EQ(
          compute_request_digest(row->algorithm, key.c_str(), "n", "", "", "", "GET", uri.c_str(), nullptr, response),
          HTTP_AUTH_OK);
      EXPECT_EQ(response, reference(*row, key + ":n:" + reference(*row, "GET:" + uri))) << length;
    }
  }
}

// HMAC-SHA-256 of the nonce authenticator: RFC 4231's vectors, a key
// shorter than the block, one of exactly a block, one longer (hashed first).
struct HmacRow {
  const char *name;
  // Binary bytes with their length carried by the string, so a key need not be text or end in a
  // NUL.
  std::string key;
  std::string data;
  const char *mac;
};

class HmacSha256 : public testing::TestWithParam<HmacRow> {};

TEST_P(HmacSha256, MatchesRfc4231) {
  const HmacRow &row = GetParam();
  hmac_sha256 mac;
  ASSERT_TRUE(mac.set_key(reinterpret_cast<const unsigned char *>(row.key.data()), row.key.size()));
  // The precomputed states are only read: every MAC under the key is the same.
  for (int round = 0; round < 2; ++round) {
    unsigned char out[hmac_sha256_size];
    ASSERT_TRUE(mac.mac(row.data.data(), row.data.size(), out));
    // Two digits a byte and the terminator: 65 characters for the 32-byte MAC.
    char text[2 * hmac_sha256_size + 1];
    hash_to_hex(out, hmac_sha256_size, text);
    EXPECT_STREQ(text, row.mac) << row.name << " round " << round;
  }
}

// Keys of 20, 4, 25 and 131 bytes against SHA-256's 64-byte block: the first three are padded with
// zeros, the last is hashed down to 32 bytes first.
const HmacRow hmac_rows[] = {
    {"case1", std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
    {"case2", "Jefe", "what do ya want for nothing?",
     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
    {"case4",
     std::string(
         "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19"),
     std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
    {"case6", std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
     "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
};
INSTANTIATE_TEST_SUITE_P(Rfc4231, HmacSha256, testing::ValuesIn(hmac_rows),
                         [](const testing::TestParamInfo<HmacRow> &info) { return std::string(info.param.name); });

// A key set again replaces the states whole: the MAC is that of the new key
// alone, and equals OpenSSL's HMAC for a key of exactly one block.
TEST(HmacSha256Key, SetAgainReplacesTheKey) {
  // Exactly 64 bytes is the edge: such a key is used as it is, neither padded nor hashed, and an
  // off-by-one in that choice would change the MAC.
  const std::string block_key(64, 'k');
  const std::string data = "nonce material";
  hmac_sha256 mac;
  // A shorter key goes in first, so that anything left of it after the second call would spoil the
  // result.
  ASSERT_TRUE(mac.set_key(reinterpret_cast<const unsigned char *>("first"), 5));
  ASSERT_TRUE(mac.set_key(reinterpret_cast<const unsigned char *>(block_key.data()), block_key.size()));
  unsigned char out[hmac_sha256_size];
  ASSERT_TRUE(mac.mac(data.data(), data.size(), out));
  unsigned char expected[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  ASSERT_NE(HMAC(EVP_sha256(), block_key.data(), static_cast<int>(block_key.size()),
                 reinterpret_cast<const unsigned char *>(data.data()), data.size(), expected, &length),
            nullptr);
  // Must come before the comparison: it establishes that OpenSSL wrote as many bytes as are
  // compared.
  ASSERT_EQ(length, hmac_sha256_size);
  EXPECT_EQ(std::memcmp(out, expected, hmac_sha256_size), 0);
}

}  // namespace
