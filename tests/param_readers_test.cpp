#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "http_auth.h"
#include "parse/internal.h"
#include "support/guarded_page.h"

using namespace http_auth;

namespace {

enum class Reader { read_token, string_value, token_value, hex_value };

const char *reader_name(Reader reader) {
  switch (reader) {
    case Reader::read_token:
      return "read_token_value";
    case Reader::string_value:
      return "get_string_value";
    case Reader::token_value:
      return "get_token_value";
    case Reader::hex_value:
      return "get_hex_value";
  }
  return "?";
}

int call(Reader reader, const char *text, const char *name, char *dst, unsigned int capacity, uint32_t *number) {
  switch (reader) {
    case Reader::read_token:
      return http_auth_read_token_value(text, name, dst, capacity);
    case Reader::string_value:
      return http_auth_get_string_value(text, name, dst, capacity);
    case Reader::token_value:
      return http_auth_get_token_value(text, name, dst, capacity);
    case Reader::hex_value:
      return get_hex_value(text, name, dst, capacity, number);
  }
  return 0;
}

constexpr uint32_t untouched_number = 0xdeadbeef;

struct ReadRow {
  Reader reader;
  std::string text;
  const char *name;
  unsigned int capacity;
  int result;
  const char *value;  // expected dst after a 0 result
  uint32_t number = untouched_number;
};

constexpr Reader Q = Reader::string_value;
constexpr Reader T = Reader::token_value;
constexpr Reader H = Reader::hex_value;
constexpr Reader R = Reader::read_token;
constexpr int NOT_FOUND = HTTP_AUTH_NOT_FOUND;

const std::string challenge = "Digest realm=\"x\", nonce=\"abc\", nc=00000001, qop=auth";

const ReadRow read_rows[] = {
    // One Authorization header, each kind of parameter.
    {Q, challenge, "nonce", 64, 0, "abc"},
    {Q, challenge, "NONCE", 64, 0, "abc"},
    {H, challenge, "nc", 64, 0, "00000001", 1},
    {T, challenge, "qop", 64, 0, "auth"},
    {T, challenge, "realm", 64, 0, "x"},
    {Q, challenge, "qop", 64, NOT_FOUND, nullptr},
    {Q, challenge, "cnonce", 64, NOT_FOUND, nullptr},
    // A quoted list: the token reader stops at the comma.
    {T, "qop=\"auth,auth-int\"", "qop", 64, 0, "auth"},
    {Q, "qop=\"auth,auth-int\"", "qop", 64, 0, "auth,auth-int"},
    {H, "nc=\"a,b\"", "nc", 64, 0, "a", 10},
    // Capacities: the value is whole or not at all.
    {Q, "Digest realm=\"abcdef\"", "realm", 6, 7, nullptr},
    {Q, "Digest realm=\"abcdef\"", "realm", 7, 0, "abcdef"},
    {Q, "Digest realm=\"abcdef\"", "realm", 2, 7, nullptr},
    {Q, "realm=\"a\"", "realm", 2, 0, "a"},
    {Q, "realm=\"\"", "realm", 2, 0, ""},
    {Q, "Digest realm=abcdef", "realm", 64, NOT_FOUND, nullptr},
    {T, "Digest realm=abcdef", "realm", 6, 7, nullptr},
    {T, "Digest realm=abcdef", "realm", 7, 0, "abcdef"},
    {H, "nc=00000001", "nc", 8, 9, nullptr},
    {R, "QOP=yes", "QOP", 3, 4, nullptr},
    {R, "QOP=" + std::string(5000, 'y'), "QOP", 64, 5001, nullptr},
    {Q, "realm=\"" + std::string(5000, 'y') + "\"", "realm", 2, 5001, nullptr},
    // Only the header line where the text starts; folds belong to it.
    {H, "nc=1\r\nnc=2", "nc", 64, 0, "1", 1},
    {H, "a: b\r\nnc=2", "nc", 64, NOT_FOUND, nullptr},
    {Q, "realm=1\r\nrealm=\"x\"", "realm", 64, NOT_FOUND, nullptr},
    {Q, "realm =\r\n \"x\"", "realm", 64, 0, "x"},
    {Q, "a,\r\n\trealm=\"x\"\r\nb", "realm", 64, 0, "x"},
    {T, "realm=\r\n x", "realm", 64, 0, "x"},
    {T, "realm=\r\nx", "realm", 64, 0, ""},
    // Later occurrences are tried when a read fails.
    {H, "nc=-1, nc=1f", "nc", 64, 0, "1f", 31},
    // A rejected number leaves dst as it was, also when a later value is
    // then too long for it (found by fuzzing).
    {H, "nc=-1, nc=123456789", "nc", 4, 10, nullptr},
    {H, "nc=1g, nc=z", "nc", 4, NOT_FOUND, nullptr},
    {H, "nc=100000000", "nc", 64, NOT_FOUND, nullptr},
    {H, "nc=ffffffff", "nc", 64, 0, "ffffffff", 0xffffffff},
    {H, "nc=FFFFFFFF", "nc", 64, 0, "FFFFFFFF", 0xffffffff},
    {H, "nc=100000000, nc=2", "nc", 64, 0, "2", 2},
    {H, "nc=0x1f", "nc", 64, 0, "0x1f", 31},
    {H, "nc=0X1F", "nc", 64, 0, "0X1F", 31},
    {H, "nc=+1f", "nc", 64, 0, "+1f", 31},
    {H, "nc=1g", "nc", 64, NOT_FOUND, nullptr},
    {H, "nc=0x", "nc", 64, NOT_FOUND, nullptr},
    {H, "nc=", "nc", 64, NOT_FOUND, nullptr},
    {H, "nc", "nc", 64, NOT_FOUND, nullptr},
    {H, "nc = 1", "nc", 64, 0, "1", 1},
    {H, "nc=\"0a\"", "nc", 64, 0, "0a", 10},
    {H, "nc=+-1", "nc", 64, NOT_FOUND, nullptr},
    {Q, "realm, realm=\"x\"", "realm", 64, 0, "x"},
    {Q, "realm=x, realm=\"y\"", "realm", 64, 0, "y"},
    {T, "realm, realm=y", "realm", 64, 0, "y"},
    // Names inside quoted values are never read, also after a failure.
    {T, "realm=\"x\", nonce, opaque=\"nonce=5\"", "nonce", 64, NOT_FOUND, nullptr},
    {Q, "opaque=\"realm=\\\"a\\\"\", realm=\"b\"", "realm", 64, 0, "b"},
    // An escaped quote shifts the count: realm now looks quoted.
    {Q, "opaque=\"x\\\"y\", realm=\"b\"", "realm", 64, NOT_FOUND, nullptr},
    {T, "\"realm=x", "realm", 64, NOT_FOUND, nullptr},
    // Whole words only.
    {T, "nonce, xnonce=1, nonce", "nonce", 64, NOT_FOUND, nullptr},
    {T, "cnonce=1, nonce=2", "nonce", 64, 0, "2"},
    {Q, "cnonce=\"1\", nonce=\"2\"", "nonce", 64, 0, "2"},
    // Quotes and blanks before a token are skipped in any number.
    {T, "realm=\"\" nonce", "realm", 64, 0, "nonce"},
    {T, "realm='abc'", "realm", 64, 0, "abc"},
    {T, "realm= \"' \"abc", "realm", 64, 0, "abc"},
    {T, "realm=\"a b\"", "realm", 64, 0, "a"},
    // No escapes inside quoted strings.
    {Q, "realm=\"a\\\"b\"", "realm", 64, 0, "a\\"},
    {Q, "realm=\"a,\r\nb c\"", "realm", 64, 0, "a,\r\nb c"},
    {Q, "realm=\"abc", "realm", 64, NOT_FOUND, nullptr},
    {Q, "realm= x\"abc\"", "realm", 64, NOT_FOUND, nullptr},
    // The strict reader: the name stands first.
    {R, "QOP=yes", "QOP", 64, 0, "yes"},
    {R, "qop=yes", "QOP", 64, 0, "yes"},
    {R, "QOPX=1", "QOP", 64, NOT_FOUND, nullptr},
    {R, " QOP = yes", "QOP", 64, 0, "yes"},
    {R, "\t\r\n QOP=yes", "QOP", 64, 0, "yes"},
    {R, "\n QOP=yes", "QOP", 64, NOT_FOUND, nullptr},
    {R, "QOP=", "QOP", 64, 0, ""},
    {R, "QOP", "QOP", 64, NOT_FOUND, nullptr},
    {R, "QOP yes", "QOP", 64, NOT_FOUND, nullptr},
    {R, "X=1, QOP=yes", "QOP", 64, NOT_FOUND, nullptr},
    {R, "QOP=\"yes\" # comment", "QOP", 64, 0, "yes"},
    {R, "QOP=yes\r\n", "QOP", 64, 0, "yes"},
    {R, "QOP=\xe9t\xe9", "QOP", 64, 0, ""},
    // Empty texts and names.
    {Q, "", "realm", 64, NOT_FOUND, nullptr},
    {T, "", "realm", 64, NOT_FOUND, nullptr},
    {H, "", "nc", 64, NOT_FOUND, nullptr},
    {R, "", "QOP", 64, NOT_FOUND, nullptr},
    {Q, "realm=\"x\"", "", 64, NOT_FOUND, nullptr},
    {T, "=x", "", 64, NOT_FOUND, nullptr},
    {R, "=x", "", 64, NOT_FOUND, nullptr},
    // Capacities below 2 are refused before anything is searched.
    {Q, "realm=\"\"", "realm", 1, HTTP_AUTH_BAD_INPUT, nullptr},
    {Q, "realm=\"\"", "realm", 0, HTTP_AUTH_BAD_INPUT, nullptr},
    {T, "realm=x", "realm", 1, HTTP_AUTH_BAD_INPUT, nullptr},
    {T, "realm=x", "realm", 0, HTTP_AUTH_BAD_INPUT, nullptr},
    {H, "nc=1", "nc", 1, HTTP_AUTH_BAD_INPUT, nullptr},
    {H, "nc=1", "nc", 0, HTTP_AUTH_BAD_INPUT, nullptr},
    {R, "QOP=", "QOP", 1, HTTP_AUTH_BAD_INPUT, nullptr},
    {R, "QOP=", "QOP", 0, HTTP_AUTH_BAD_INPUT, nullptr},
};

// Each row runs with dst placed right before an inaccessible page and the
// text ending at one, so that a byte written past the capacity or read past
// the terminator stops the test. Unless the read succeeds, dst keeps every
// byte it had.
TEST(ParamReaders, Table) {
  test_support::GuardedPage text_page;
  test_support::GuardedPage dst_page;
  for (const auto &row : read_rows) {
    SCOPED_TRACE(std::string(reader_name(row.reader)) + " " + testing::PrintToString(row.text) + " / " + row.name +
                 " capacity " + std::to_string(row.capacity));
    const char *text = text_page.text(row.text);
    char *dst = dst_page.buffer(row.capacity);
    uint32_t number = untouched_number;
    int result = call(row.reader, text, row.name, dst, row.capacity, &number);
    ASSERT_EQ(result, row.result);
    if (result == 0) {
      EXPECT_EQ(std::string(dst), row.value);
    } else {
      for (unsigned int i = 0; i < row.capacity; ++i) {
        ASSERT_EQ(dst[i], '\x7f') << "dst written at " << i;
      }
    }
    EXPECT_EQ(number, row.number);
  }
}

TEST(ParamReaders, NullArguments) {
  char dst[16] = "unchanged";
  uint32_t number = untouched_number;
  for (Reader reader : {Q, T, H, R}) {
    SCOPED_TRACE(reader_name(reader));
    EXPECT_EQ(call(reader, nullptr, "realm", dst, sizeof dst, &number), HTTP_AUTH_BAD_INPUT);
    EXPECT_EQ(call(reader, "realm=x", nullptr, dst, sizeof dst, &number), HTTP_AUTH_BAD_INPUT);
    EXPECT_EQ(call(reader, "realm=x", "realm", nullptr, sizeof dst, &number), HTTP_AUTH_BAD_INPUT);
    EXPECT_STREQ(dst, "unchanged");
  }
  // A hexadecimal read has nowhere to put its number.
  EXPECT_EQ(get_hex_value("nc=1", "nc", dst, sizeof dst, nullptr), HTTP_AUTH_BAD_INPUT);
  EXPECT_EQ(number, untouched_number);
}

TEST(ParamReaders, KindsOtherThanTokenAndHexReadQuoted) {
  char dst[16];
  for (int kind : {0, static_cast<int>(PARAM_QUOTED), 4, -1}) {
    EXPECT_EQ(read_param_value("realm=x, realm=\"y\"", "realm", dst, sizeof dst, nullptr, kind), 0) << kind;
    EXPECT_STREQ(dst, "y");
  }
  EXPECT_EQ(read_param_value("realm=x", "realm", dst, sizeof dst, nullptr, PARAM_TOKEN), 0);
  EXPECT_STREQ(dst, "x");
}

struct ErrnoRow {
  const char *text;
  int result;
  int errno_after;
};

TEST(ParamReaders, HexKeepsErrnoExceptAfterARangeError) {
  const ErrnoRow rows[] = {
      {"nc=1f", 0, EBADF},
      {"nc=1g", NOT_FOUND, EBADF},
      {"nc=-1", NOT_FOUND, EBADF},
      {"nc=100000000", NOT_FOUND, ERANGE},
      {"nc=fffffffffffffffffffffff", NOT_FOUND, ERANGE},
      {"nc=100000000, nc=1", 0, ERANGE},
  };
  for (const auto &row : rows) {
    char dst[32];
    uint32_t number = 0;
    errno = EBADF;
    EXPECT_EQ(get_hex_value(row.text, "nc", dst, sizeof dst, &number), row.result) << row.text;
    EXPECT_EQ(errno, row.errno_after) << row.text;
  }
}

TEST(ParamReaders, ReadingAgainWithTheNeededCapacity) {
  // The Digest check reads the uri this way: ask, then read into a buffer
  // of the size reported.
  std::string uri(300, 'u');
  std::string text = "Digest username=\"a\", uri=\"" + uri + "\", response=\"r\"";
  char small[64];
  int needed = http_auth_get_string_value(text.c_str(), "uri", small, sizeof small);
  ASSERT_EQ(needed, 301);
  test_support::GuardedPage page;
  char *exact = page.buffer(static_cast<size_t>(needed));
  ASSERT_EQ(http_auth_get_string_value(text.c_str(), "uri", exact, static_cast<unsigned int>(needed)), 0);
  EXPECT_EQ(std::string(exact), uri);
}

TEST(ParamReaders, ManyRejectedOccurrencesBeforeTheValue) {
  // Every rejected candidate is skipped once; the answer is the same as for
  // the single parameter.
  std::string text;
  for (int i = 0; i < 2000; ++i) {
    text += "nc=-1, xnc=2, nc, \"nc=3\", ";
  }
  text += "nc=00000010";
  char dst[16];
  uint32_t number = 0;
  ASSERT_EQ(get_hex_value(text.c_str(), "nc", dst, sizeof dst, &number), 0);
  EXPECT_EQ(number, 16u);
}

// More queries than one walk holds, most of them in shared buckets (names of
// one length and the same first and last letters), each of the four kinds,
// over a text with a second header line: every query still ends with what
// its own reader gives.
TEST(ParamReaders, WalkWithMoreQueriesThanOneWalkHolds) {
  constexpr unsigned int count = 70;
  std::string names[count];
  std::string text;
  for (unsigned int i = 0; i < count; ++i) {
    names[i] = "n" + std::string(1, static_cast<char>('a' + i % 26)) + std::to_string(i / 26) + "x";
    if (i == count / 2) {
      text += "\r\n";
    }
    // Some names appear in upper case, some only inside quotes, some twice.
    std::string written = i % 5 == 0 ? "N" + names[i].substr(1) : names[i];
    if (i % 7 == 3) {
      text += "q=\"" + written + "=1\", ";
      continue;
    }
    text += written + (i % 2 == 0 ? "=\"v" + std::to_string(i) + "\", " : "=" + std::to_string(i) + ", ");
    if (i % 9 == 0) {
      text += written + "=\"again\", ";
    }
  }
  const int kinds[] = {PARAM_QUOTED, PARAM_TOKEN, PARAM_HEX, PARAM_TOKEN_AT_FIRST};
  char walked[count][16];
  uint32_t walked_number[count];
  param_query queries[count];
  for (unsigned int i = 0; i < count; ++i) {
    walked_number[i] = untouched_number;
    queries[i] = param_query{names[i].c_str(), kinds[i % 4], walked[i], sizeof walked[i], &walked_number[i]};
  }
  read_params(text.c_str(), queries, count);
  unsigned int found = 0;
  for (unsigned int i = 0; i < count; ++i) {
    SCOPED_TRACE(names[i]);
    char alone[16];
    uint32_t alone_number = untouched_number;
    int status = HTTP_AUTH_NOT_FOUND;
    if (queries[i].kind == PARAM_TOKEN_AT_FIRST) {
      const char *at = http_auth_find_token(text.c_str(), names[i].c_str());
      EXPECT_EQ(queries[i].at, at);
      if (at != nullptr) {
        status = http_auth_read_token_value(at, names[i].c_str(), alone, sizeof alone);
      }
    } else {
      status = read_param_value(text.c_str(), names[i].c_str(), alone, sizeof alone, &alone_number, queries[i].kind);
    }
    ASSERT_EQ(queries[i].status, status);
    EXPECT_EQ(walked_number[i], alone_number);
    if (status == 0) {
      EXPECT_STREQ(walked[i], alone);
      ++found;
    }
  }
  // The table reads values on both lines and misses some: it tests both.
  EXPECT_GT(found, count / 3);
  EXPECT_LT(found, count);
}

}  // namespace
