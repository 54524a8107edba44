// The request head that nginx's auth_request sends to http-auth-request.

#include "request_head.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

namespace {

using http_auth_request::head_result;
using http_auth_request::max_head_length;
using http_auth_request::read_request_head;
using http_auth_request::realm_of_path;
using http_auth_request::realm_path;
using http_auth_request::request_head;

// Feeds request heads to read_request_head and checks the verdict, then the fields it hands back
// as C strings. The table covers complete, unfinished and malformed heads; separate tests cover
// the length limit and the bytes behind the head. The last test checks how realm_of_path turns a
// request path into a realm.
struct read_case {
  const char *name;
  // A std::string rather than a C string, so that a head can hold a NUL byte.
  std::string head;
  head_result result;
  // Null here and below means that the field must be absent. In rows that do not end in complete
  // these values are not looked at.
  const char *path = nullptr;
  const char *method = nullptr;
  const char *uri = nullptr;
  const char *address = nullptr;
  const char *authorization = nullptr;
};

const char *const nginx_head =
    "GET /.http-auth/device HTTP/1.0\r\n"
    "Authorization: Digest username=\"alice\", uri=\"/a b\"\r\n"
    "X-Original-Method: HEAD\r\n"
    "X-Original-URI: /protected/doc.txt?a=1\r\n"
    "X-Real-IP: 2001:db8::1\r\n"
    "Host: localhost\r\n"
    "Connection: close\r\n"
    "\r\n";

// A field given twice is malformed rather than settled by the first or last value, and names that
// differ only in case count as the same field. A head that merely lacks its empty line is
// incomplete, so the caller can read on.
const read_case read_cases[] = {
    {"AsNginxSendsIt", nginx_head, head_result::complete, "/.http-auth/device", "HEAD", "/protected/doc.txt?a=1",
     "2001:db8::1", "Digest username=\"alice\", uri=\"/a b\""},
    {"NamesWithoutRegardToCaseAndBlanksAroundValues",
     "GET /.http-auth/webservice HTTP/1.1\r\nx-original-method:\t POST \r\nX-ORIGINAL-URI: /x\r\n\r\n",
     head_result::complete, "/.http-auth/webservice", "POST", "/x", nullptr, nullptr},
    {"AbsentFieldsStayNull", "GET /.http-auth/device HTTP/1.0\r\n\r\n", head_result::complete, "/.http-auth/device",
     nullptr, nullptr, nullptr, nullptr},
    {"EmptyValue", "GET / HTTP/1.0\r\nAuthorization:\r\n\r\n", head_result::complete, "/", nullptr, nullptr, nullptr,
     ""},
    {"NoEmptyLineYet", "GET / HTTP/1.0\r\nX-Original-URI: /x\r\n", head_result::incomplete},
    {"Nothing", "", head_result::incomplete},
    {"FieldTwice", "GET / HTTP/1.0\r\nX-Original-URI: /a\r\nX-Original-URI: /b\r\n\r\n", head_result::malformed},
    {"AuthorizationTwice", "GET / HTTP/1.0\r\nAuthorization: Basic a\r\nauthorization: Basic b\r\n\r\n",
     head_result::malformed},
    {"ContinuationLine", "GET / HTTP/1.0\r\nAuthorization: Digest\r\n username=\"a\"\r\n\r\n", head_result::malformed},
    {"BareLineFeedInValue", "GET / HTTP/1.0\r\nX-Original-URI: /a\nX-Real-IP: 1.2.3.4\r\n\r\n", head_result::malformed},
    {"ControlCharacterInValue", "GET / HTTP/1.0\r\nX-Original-URI: /a\x01\r\n\r\n", head_result::malformed},
    {"NulInHead", std::string("GET / HTTP/1.0\r\nX-Original-URI: /a\0b\r\n\r\n", 38), head_result::malformed},
    {"NoColon", "GET / HTTP/1.0\r\nX-Original-URI /a\r\n\r\n", head_result::malformed},
    {"NoVersion", "GET /\r\n\r\n", head_result::malformed},
    {"NotHttp", "GET / SPDY/3\r\n\r\n", head_result::malformed},
    {"NoMethod", " / HTTP/1.0\r\n\r\n", head_result::malformed},
};

void PrintTo(const read_case &c, std::ostream *out) { *out << c.name; }

class ReadRequestHead : public ::testing::TestWithParam<read_case> {};

// Keeps an absent field (null) apart from an empty one (""). A failed ASSERT leaves only this
// helper, so the caller still checks the remaining fields, and name tells which one failed.
void expect_field(const char *got, const char *expected, const char *name) {
  if (expected == nullptr) {
    EXPECT_EQ(got, nullptr) << name;
  } else {
    ASSERT_NE(got, nullptr) << name;
    EXPECT_STREQ(got, expected) << name;
  }
}

TEST_P(ReadRequestHead, Fields) {
  const read_case &c = GetParam();
  // The call gets a writable copy, so the constant row, which belongs to the whole suite, stays as
  // it is.
  std::string buffer = c.head;
  // One byte of room behind the head; the length passed below does not count it.
  buffer.push_back('\0');
  request_head head{};
  ASSERT_EQ(read_request_head(buffer.data(), c.head.size(), &head), c.result);
  if (c.result != head_result::complete) {
    return;
  }
  expect_field(head.path, c.path, "path");
  expect_field(head.original_method, c.method, "method");
  expect_field(head.original_uri, c.uri, "uri");
  expect_field(head.client_address, c.address, "address");
  expect_field(head.authorization, c.authorization, "authorization");
}

// The row's name becomes part of the test's name, so it must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Cases, ReadRequestHead, ::testing::ValuesIn(read_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ReadRequestHeadLimits, AHeadWithoutEndIsTooLargeAtTheLimitOnly) {
  // The 38 characters before the filler make the text longer than the limit plus one, so the
  // resize below cuts it and adds no zero bytes. No empty line ever comes.
  std::string buffer = "GET / HTTP/1.0\r\nAuthorization: Digest " + std::string(max_head_length, 'a');
  buffer.resize(max_head_length + 1);
  request_head head{};
  // One byte below the limit more input could still finish the head; at the limit it no longer
  // can, and the verdict changes from incomplete to too_large.
  EXPECT_EQ(read_request_head(buffer.data(), max_head_length - 1, &head), head_result::incomplete);
  EXPECT_EQ(read_request_head(buffer.data(), max_head_length, &head), head_result::too_large);
}

TEST(ReadRequestHeadLimits, BytesAfterTheHeadAreLeftAlone) {
  std::string buffer = std::string(nginx_head) + "body";
  request_head head{};
  buffer.push_back('\0');
  // The length takes in "body" and leaves out only the NUL, so the reader has to find the end of
  // the head by itself.
  ASSERT_EQ(read_request_head(buffer.data(), buffer.size() - 1, &head), head_result::complete);
  EXPECT_EQ(std::memcmp(buffer.data() + std::strlen(nginx_head), "body", 4), 0);
}

// The whole last segment must match once the query is cut off: "devices" is unknown, and a
// trailing slash leaves an empty segment, unknown too. A path without any slash and a null path
// are unknown as well.
TEST(RealmOfPath, LastSegmentNamesTheRealm) {
  EXPECT_EQ(realm_of_path("/.http-auth/device"), realm_path::device);
  EXPECT_EQ(realm_of_path("/device"), realm_path::device);
  EXPECT_EQ(realm_of_path("/.http-auth/webservice"), realm_path::web_service);
  EXPECT_EQ(realm_of_path("/.http-auth/webservice?x=1"), realm_path::web_service);
  EXPECT_EQ(realm_of_path("/.http-auth/"), realm_path::unknown);
  EXPECT_EQ(realm_of_path("/.http-auth/devices"), realm_path::unknown);
  EXPECT_EQ(realm_of_path("/.http-auth/device/"), realm_path::unknown);
  EXPECT_EQ(realm_of_path("device"), realm_path::unknown);
  EXPECT_EQ(realm_of_path(nullptr), realm_path::unknown);
}

}  // namespace
