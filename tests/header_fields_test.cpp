#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "http_auth.h"
#include "parse/internal.h"
#include "support/guarded_page.h"

using namespace http_auth;

namespace {

using extractor = int (*)(const char *, char *, unsigned int);

struct ExportRow {
  extractor extract;
  const char *name;
};

const ExportRow www{http_auth_www_authenticate_h, "WWW-Authenticate"};
const ExportRow proxy{http_auth_proxy_authenticate_h, "Proxy-Authenticate"};
const ExportRow info{http_auth_authentication_info_h, "Authentication-Info"};
const ExportRow authorization{http_auth_authorization_h, "Authorization"};

struct FieldRow {
  ExportRow header;
  std::string text;
  unsigned int capacity;
  int result;
  std::string expected;
};

constexpr int OTHER = HTTP_AUTH_OTHER_ERROR;

const std::string response =
    "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"a\"\r\nContent-Length: 0\r\n\r\n";
const std::string two_challenges = "WWW-Authenticate: Digest realm=\"a\"\r\nWWW-Authenticate: Basic realm=\"b\"\r\n";

const FieldRow field_rows[] = {
    {www, response, 200, 0, "WWW-Authenticate: Digest realm=\"a\""},
    {www, response, 20, 0, "WWW-Authenticate: D"},
    {www, response, 1, 0, ""},
    {proxy, response, 200, OTHER, ""},
    // Repeated fields combine, each further value after a comma.
    {www, two_challenges, 200, 0, "WWW-Authenticate: Digest realm=\"a\", Basic realm=\"b\""},
    {www, "WWW-Authenticate: Digest realm=\"a\"\r\nWWW-Authenticate: Basic\r\nWWW-Authenticate: Basic realm=\"b\"\r\n",
     200, 0, "WWW-Authenticate: Digest realm=\"a\", Basic, Basic realm=\"b\""},
    {www, "WWW-Authenticate: a\r\nWWW-Authenticate:   \r\nWWW-Authenticate:\r\nWWW-Authenticate: c\r\n", 200, 0,
     "WWW-Authenticate: a, c"},
    {www, "WWW-Authenticate: a\r\nWWW-Authenticate: \r\n \t\r\nWWW-Authenticate: c\r\n", 200, 0,
     "WWW-Authenticate: a, c"},
    // The cut falls anywhere, also right after a comma.
    {www, two_challenges, 36, 0, "WWW-Authenticate: Digest realm=\"a\","},
    {www, two_challenges, 37, 0, "WWW-Authenticate: Digest realm=\"a\", "},
    {www, two_challenges, 35, 0, "WWW-Authenticate: Digest realm=\"a\""},
    // Names without regard to case, copied as they are written.
    {www, "www-authenticate: Digest realm=\"a\"\r\n", 200, 0, "www-authenticate: Digest realm=\"a\""},
    {www, "wWw-AuThEnTiCaTe: x\r\nWWW-AUTHENTICATE: y\r\n", 200, 0, "wWw-AuThEnTiCaTe: x, y"},
    // A field name is followed by the colon itself.
    {www, "WWW-Authenticate : Digest\r\n", 200, OTHER, ""},
    {www, "WWW-Authenticate Digest\r\nWWW-Authenticate: Basic\r\n", 200, 0, "WWW-Authenticate: Basic"},
    // Folded lines are part of the field, byte for byte.
    {www, "WWW-Authenticate: Digest realm=\"a\",\r\n nonce=\"b\"\r\n", 200, 0,
     "WWW-Authenticate: Digest realm=\"a\",\r\n nonce=\"b\""},
    {www, "WWW-Authenticate: a\r\nWWW-Authenticate: b,\r\n\tc\r\n", 200, 0, "WWW-Authenticate: a, b,\r\n\tc"},
    // A line without its CR LF is not complete.
    {www, "WWW-Authenticate: Digest realm=\"a\"", 200, 0, ""},
    {www, "WWW-Authenticate: a\r\nWWW-Authenticate: b", 200, 0, "WWW-Authenticate: a"},
    {www, "WWW-Authenticate: a\nWWW-Authenticate: b\r\n", 200, 0, "WWW-Authenticate: a\nWWW-Authenticate: b"},
    // Whole words only: the hyphen before the name is a token character.
    {authorization, "Proxy-Authorization: Basic abc\r\n", 200, OTHER, ""},
    {authorization, "Proxy-Authorization: Basic abc\r\nAuthorization: Basic YWJj\r\n", 200, 0,
     "Authorization: Basic YWJj"},
    {authorization, "Authorization: Basic YWxhZGRpbjpvcGVuc2VzYW1l\r\n", 200, 0,
     "Authorization: Basic YWxhZGRpbjpvcGVuc2VzYW1l"},
    {proxy, "Proxy-Authenticate: Basic realm=\"p\"\r\n", 200, 0, "Proxy-Authenticate: Basic realm=\"p\""},
    {info, "HTTP/1.1 200 OK\r\nAuthentication-Info: rspauth=\"r\", nc=00000001\r\n\r\n", 200, 0,
     "Authentication-Info: rspauth=\"r\", nc=00000001"},
    // A name with a colon inside another header's value counts; inside
    // quotes it does not.
    {authorization, "X-Note: see Authorization: b\r\n", 200, 0, "Authorization: b"},
    {authorization, "X-Note: \"Authorization: b\"\r\n", 200, OTHER, ""},
    {www, "", 200, OTHER, ""},
    {www, "WWW-Authenticate:", 200, 0, ""},
    {www, "WWW-Authenticate:\r\n", 200, 0, "WWW-Authenticate:"},
    // Later fields are searched afresh from the end of the first line, so an
    // unbalanced quote in it does not hide them.
    {www, "WWW-Authenticate: Digest realm=\"a\r\nWWW-Authenticate: Basic\r\n", 200, 0,
     "WWW-Authenticate: Digest realm=\"a, Basic"},
};

TEST(HeaderFields, Table) {
  test_support::GuardedPage text_page;
  test_support::GuardedPage dst_page;
  for (const auto &row : field_rows) {
    SCOPED_TRACE(std::string(row.header.name) + " " + testing::PrintToString(row.text) + " capacity " +
                 std::to_string(row.capacity));
    const char *text = text_page.text(row.text);
    char *dst = dst_page.buffer(row.capacity);
    ASSERT_EQ(row.header.extract(text, dst, row.capacity), row.result);
    EXPECT_EQ(std::string(dst), row.expected);
    EXPECT_EQ(extract_header_values(row.header.name, text, dst, row.capacity), row.result == 0 ? 1 : 0);
  }
}

TEST(HeaderFields, CapacityZeroWritesNothing) {
  test_support::GuardedPage page;
  // The buffer of capacity 0 is the guard page itself: a write faults.
  char *dst = page.buffer(0);
  for (const auto &row : field_rows) {
    EXPECT_EQ(row.header.extract(row.text.c_str(), dst, 0), row.result) << testing::PrintToString(row.text);
  }
}

TEST(HeaderFields, NullArguments) {
  char dst[8] = "";
  for (const ExportRow &header : {www, proxy, info, authorization}) {
    SCOPED_TRACE(header.name);
    EXPECT_EQ(header.extract(response.c_str(), nullptr, 200), OTHER);
    dst[0] = 'x';
    EXPECT_EQ(header.extract(nullptr, dst, sizeof dst), OTHER);
    EXPECT_STREQ(dst, "");
  }
  EXPECT_EQ(extract_header_values(nullptr, response.c_str(), dst, sizeof dst), 0);
  EXPECT_EQ(find_header_field(nullptr, "WWW-Authenticate"), nullptr);
  EXPECT_EQ(find_header_field(response.c_str(), nullptr), nullptr);
}

struct FindFieldRow {
  const char *text;
  const char *name;
  ptrdiff_t found;
};

TEST(HeaderFields, FindHeaderField) {
  const FindFieldRow rows[] = {
      {"a: 1\r\nrealm: 2\r\n", "realm", 6},
      {"realm x realm: 2", "realm", 8},
      {"realm : 2", "realm", -1},
      {"xrealm: 2", "realm", -1},
      {"\"realm: 2\" realm:", "realm", 11},
      {"realm:", "realm", 0},
      {"", "realm", -1},
      {"realm:", "", -1},
  };
  for (const auto &row : rows) {
    const char *found = find_header_field(row.text, row.name);
    EXPECT_EQ(found == nullptr ? -1 : found - row.text, row.found) << row.text;
  }
}

TEST(HeaderFields, FieldNamesInsideALaterValue) {
  // Each name followed by a colon is a field of its own, whose value runs
  // to the end of the line, over the names after it.
  std::string text = "WWW-Authenticate: a\r\nX:";
  for (int i = 0; i < 50; ++i) {
    text += " WWW-Authenticate: b";
  }
  text += "\r\n";
  std::string dst(40000, '\0');
  ASSERT_EQ(http_auth_www_authenticate_h(text.c_str(), dst.data(), static_cast<unsigned int>(dst.size())), 0);
  std::string expected = "WWW-Authenticate: a";
  for (int i = 0; i < 50; ++i) {
    expected += ",";
    for (int j = i; j < 50; ++j) {
      expected += j == i ? " b" : " WWW-Authenticate: b";
    }
  }
  ASSERT_LT(expected.size(), dst.size());
  EXPECT_EQ(std::string(dst.c_str()), expected);
}

}  // namespace
