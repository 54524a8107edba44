#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "http_auth.h"
#include "parse/internal.h"
#include "support/find_token_reference.h"
#include "support/guarded_page.h"

using namespace http_auth;

namespace {

TEST(TokenChar, ExactlyTheTokenSetWithoutApostrophe) {
  const std::string tokens = "!#$%&*+-.^_`|~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  for (int c = 0; c < 256; ++c) {
    bool expected = c != 0 && tokens.find(static_cast<char>(c)) != std::string::npos;
    EXPECT_EQ(is_token_char(static_cast<unsigned char>(c)), expected) << "byte " << c;
  }
  EXPECT_FALSE(is_token_char('\''));
  EXPECT_FALSE(is_token_char(0x80));
  EXPECT_FALSE(is_token_char(0xff));
}

struct LwsRow {
  const char *text;
  size_t offset;
  bool lws;
  size_t skipped_to;
};

TEST(LinearWhiteSpace, FoldsOnlyWhenABlankFollows) {
  // clang-format off
  const LwsRow rows[] = {
      {" x", 0, true, 1},
      {"\tx", 0, true, 1},
      {" \t\r\n x", 0, true, 5},
      {"\r\n x", 0, true, 3},
      {"\r\n\tx", 0, true, 3},
      {"\r\nx", 0, false, 0},     // a line end, not a fold
      {"\r\n", 0, false, 0},      // CR LF at the end of the text
      {"\r x", 0, false, 0},      // bare CR
      {"\n x", 0, false, 0},      // LF at the first byte: nothing before it is read
      {"a\n x", 1, false, 1},     // bare LF
      {"\r\n x", 1, true, 3},     // the LF of a fold, CR before it
      {"\r\n\r\n x", 0, false, 0},
      {"x", 0, false, 0},
      {"", 0, false, 0},
  };
  // clang-format on
  for (const auto &row : rows) {
    const char *p = row.text + row.offset;
    EXPECT_EQ(is_lws_at(row.text, p), row.lws) << testing::PrintToString(std::string(row.text)) << " @" << row.offset;
    EXPECT_EQ(skip_lws(row.text, p) - row.text, static_cast<ptrdiff_t>(row.skipped_to))
        << testing::PrintToString(std::string(row.text));
  }
}

TEST(LinearWhiteSpace, NothingBeforeTheTextIsRead) {
  // The text starts right after an inaccessible page: a look at the byte
  // before an LF at the first position would fault.
  test_support::GuardedPage page;
  const char *text = page.text_after_guard("\n x");
  EXPECT_FALSE(is_lws_at(text, text));
  EXPECT_EQ(skip_lws(text, text), text);
  char block[] = "\r\n x";
  EXPECT_FALSE(is_lws_at(block + 1, block + 1));
  EXPECT_TRUE(is_lws_at(block, block + 1));
  // The searches and readers start at the first byte as well.
  struct Row {
    const char *text;
    int string_result;
    int read_token_result;
  };
  const Row rows[] = {
      {"\n realm=\"x\"", 0, HTTP_AUTH_NOT_FOUND},
      {"realm=\"x\"", 0, 0},
      {"\"", HTTP_AUTH_NOT_FOUND, HTTP_AUTH_NOT_FOUND},
      {"\r\n realm:", HTTP_AUTH_NOT_FOUND, HTTP_AUTH_NOT_FOUND},
  };
  for (const auto &row : rows) {
    text = page.text_after_guard(row.text);
    char dst[8];
    EXPECT_EQ(http_auth_get_string_value(text, "realm", dst, sizeof dst), row.string_result) << row.text;
    EXPECT_EQ(http_auth_read_token_value(text, "realm", dst, sizeof dst), row.read_token_result) << row.text;
    EXPECT_EQ(http_auth_www_authenticate_h(text, dst, sizeof dst), HTTP_AUTH_OTHER_ERROR) << row.text;
  }
}

struct HeaderEndRow {
  const char *text;
  ptrdiff_t end;  // -1: null
};

TEST(HeaderEnd, SkipsFoldedLineBreaks) {
  // clang-format off
  const HeaderEndRow rows[] = {
      {"a: b\r\n c\r\nd: e", 8},
      {"a: b", -1},
      {"a: b\r\n\r\n", 4},
      {"a: b\r\n", 4},
      {"a: b\r\n\tc", -1},
      {"a: b\n\r\n", 5},
      {"a: b\r\r\n", 5},
      {"\r\n", 0},
      {"", -1},
      {"a\r\n \r\n \r\nb", 7},
  };
  // clang-format on
  for (const auto &row : rows) {
    const char *end = find_header_end(row.text);
    EXPECT_EQ(end == nullptr ? -1 : end - row.text, row.end) << testing::PrintToString(std::string(row.text));
  }
}

struct FindRow {
  std::string text;
  const char *token;
  ptrdiff_t found;  // -1: null
};

std::vector<FindRow> find_rows() {
  return {
      {"realm=x", "realm", 0},
      {"realms=x, realm=y", "realm", 10},
      {"Digest realm", "realm", 7},
      {"REALM=x", "realm", 0},
      {"Digest ReAlM=\"x\"", "rEaLm", 7},
      {"xrealm=1", "realm", -1},
      {"realm-x=1", "realm", -1},
      {"realm1", "realm", -1},
      {"a realm1 realm_", "realm", -1},
      {"'realm'", "realm", 1},
      {"\x80realm=1", "realm", 1},
      {"\xffrealm\xfe", "realm", 1},
      {"Digest opaque=\"realm\", realm=x", "realm", 23},
      {"a=\"x\\\"y\", realm=1", "realm", -1},  // three quotes before: counts as quoted
      {"a=\"x\\\"y\"\", realm=1", "realm", 11},
      {"\"realm", "realm", -1},
      {"realm\"", "realm", 0},
      {"\"\" realm", "realm", 3},
      {"realm\r\n realm", "realm", 0},
      {"x,\r\n realm=1", "realm", 5},
      {"", "realm", -1},
      {"realm", "", -1},
      {"ream", "realm", -1},
      {"realm", "realm", 0},
      {"realmrealm realm", "realm", 11},
      {"aaa a", "aa", -1},
      {"aaa aa", "aa", 4},
      // Tokens are searched as given, separators included.
      {"x, a=b", ", a", -1},  // the byte before is a token character
      {"x , a=b", ", a", 2},
      {"k=\"v\"", "\"v\"", 2},
      {"k =\"v\"", "=\"v", 2},
      {"nonce=1,nc=2", "nc", 8},
      // Only ASCII letters fold.
      {"\xc9t\xe9", "\xe9t\xe9", -1},
      {"\xe9t\xe9", "\xe9T\xe9", 0},
  };
}

TEST(FindToken, WholeWordsOutsideQuotes) {
  for (const auto &row : find_rows()) {
    const char *text = row.text.c_str();
    const char *found = http_auth_find_token(text, row.token);
    EXPECT_EQ(found == nullptr ? -1 : found - text, row.found)
        << testing::PrintToString(row.text) << " / " << testing::PrintToString(std::string(row.token));
    EXPECT_EQ(http_auth_strwrd(text, row.token), found);
    EXPECT_EQ(reference::find_token(text, row.token), found) << "reference disagrees on the expectation";
  }
}

TEST(FindToken, NullArguments) {
  EXPECT_EQ(http_auth_find_token(nullptr, "realm"), nullptr);
  EXPECT_EQ(http_auth_find_token("realm", nullptr), nullptr);
  EXPECT_EQ(http_auth_find_token(nullptr, nullptr), nullptr);
  EXPECT_EQ(http_auth_strwrd(nullptr, "realm"), nullptr);
  EXPECT_EQ(http_auth_strwrd("realm", nullptr), nullptr);
}

TEST(FindToken, ReadsNothingPastTheTerminator) {
  test_support::GuardedPage page;
  for (const auto &row : find_rows()) {
    const char *text = page.text(row.text);
    const char *found = http_auth_find_token(text, row.token);
    EXPECT_EQ(found == nullptr ? -1 : found - text, row.found) << testing::PrintToString(row.text);
  }
  // Long texts whose last candidate sits at the very end, and tokens longer
  // than what is left.
  std::string long_text;
  for (int i = 0; i < 500; ++i) {
    long_text += "realmx ";
  }
  const char *text = page.text(long_text + "realm");
  EXPECT_EQ(http_auth_find_token(text, "realm"), text + long_text.size());
  text = page.text(long_text + "real");
  EXPECT_EQ(http_auth_find_token(text, "realm"), nullptr);
  EXPECT_EQ(http_auth_find_token(page.text("a"), "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"), nullptr);
}

// Texts built from pieces that exercise every rule at once: near-miss words,
// quotes and escaped quotes, folds and line ends, bytes above 127, letter
// case, and self-overlapping tokens for the periodic path of the matcher.
class TextGenerator {
 public:
  explicit TextGenerator(unsigned seed) : random_(seed) {}

  std::string text(size_t pieces) {
    // clang-format off
    static const char *const parts[] = {
        "realm", "REALM", "Realm", "realmx", "xrealm", "real", "m", "\"", "\\\"", "\r\n", "\r\n ", "\r\n\t",
        " ", ",", "=", "'", "\x80", "\xff", "\xe9", "a", "A", "aa", "ab", "aba", "-", "nc", "nonce", ":",
        "\n", "\r", "WWW-Authenticate", "www-authenticate:", "Authorization: ", "\t"};
    // clang-format on
    std::string out;
    for (size_t i = 0; i < pieces; ++i) {
      out += parts[pick(sizeof parts / sizeof parts[0])];
    }
    return out;
  }

  std::string token() {
    // clang-format off
    static const char *const tokens[] = {
        "realm", "Realm", "a", "A", "aa", "aaa", "ab", "aba", "abab", "abaab", "\"", "\"a", "realm=", " ",
        "\r\n", "\xe9", "\xe9\x41", "nc", "nonce", "x", "-", "a a", "aAa", "REALMx", "www-authenticate"};
    // clang-format on
    return tokens[pick(sizeof tokens / sizeof tokens[0])];
  }

  // Random bytes over a tiny alphabet: dense overlaps and quotes.
  std::string bytes(size_t length, const char *alphabet) {
    std::string out;
    size_t n = std::strlen(alphabet);
    for (size_t i = 0; i < length; ++i) {
      out += alphabet[pick(n)];
    }
    return out;
  }

  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random_); }

 private:
  std::mt19937 random_;
};

TEST(FindToken, AgreesWithThePlainSearchOnGeneratedTexts) {
  TextGenerator gen(20240611);
  size_t found = 0;
  for (int i = 0; i < 60000; ++i) {
    std::string text = gen.text(gen.pick(40));
    std::string token = gen.token();
    const char *expected = reference::find_token(text.c_str(), token.c_str());
    const char *actual = http_auth_find_token(text.c_str(), token.c_str());
    ASSERT_EQ(actual, expected) << testing::PrintToString(text) << " / " << testing::PrintToString(token);
    found += expected != nullptr;
  }
  // The generator must give both outcomes often, or the comparison says
  // little.
  EXPECT_GT(found, 5000u);
  EXPECT_LT(found, 50000u);
}

TEST(FindToken, AgreesWithThePlainSearchOnDenseAlphabets) {
  TextGenerator gen(7);
  const char *alphabets[] = {"aA \"", "ab\"", "aAb,", "aB \t\"\r\n"};
  for (int i = 0; i < 60000; ++i) {
    const char *alphabet = alphabets[i % 4];
    std::string text = gen.bytes(gen.pick(60), alphabet);
    std::string token = gen.bytes(1 + gen.pick(6), alphabet);
    ASSERT_EQ(http_auth_find_token(text.c_str(), token.c_str()), reference::find_token(text.c_str(), token.c_str()))
        << testing::PrintToString(text) << " / " << testing::PrintToString(token);
  }
}

TEST(FindHeaderField, AgreesWithRepeatedSearches) {
  TextGenerator gen(99);
  for (int i = 0; i < 30000; ++i) {
    std::string text = gen.text(gen.pick(30));
    std::string name = i % 2 == 0 ? "WWW-Authenticate" : gen.token();
    ASSERT_EQ(find_header_field(text.c_str(), name.c_str()), reference::find_header_field(text.c_str(), name.c_str()))
        << testing::PrintToString(text) << " / " << testing::PrintToString(name);
  }
}

}  // namespace
