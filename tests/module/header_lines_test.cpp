// The module's helpers that need no httpd: the library's header text taken
// apart into the names and values of a header table, and the directives'
// numbers.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "directive_number.h"
#include "header_lines.h"

namespace {

using lines = std::vector<std::pair<std::string, std::string>>;

lines split(const std::string &text) {
  lines out;
  http_auth_host::for_each_header_line(text, [&out](const http_auth_host::header_line &line) {
    out.emplace_back(std::string(line.name), std::string(line.value));
  });
  return out;
}

struct split_case {
  const char *name;
  const char *text;
  lines expected;
};

void PrintTo(const split_case &c, std::ostream *os) { *os << c.name; }

class HeaderLines : public ::testing::TestWithParam<split_case> {};

TEST_P(HeaderLines, NamesAndValues) { EXPECT_EQ(split(GetParam().text), GetParam().expected); }

const split_case split_cases[] = {
    {"empty", "", {}},
    {"one_line", "Retry-After: 3", {{"Retry-After", "3"}}},
    {"two_challenges",
     "WWW-Authenticate: Digest realm=\"R\", nonce=\"N\", stale=FALSE\r\nWWW-Authenticate: Basic realm=\"R\"",
     {{"WWW-Authenticate", "Digest realm=\"R\", nonce=\"N\", stale=FALSE"}, {"WWW-Authenticate", "Basic realm=\"R\""}}},
    // A colon inside the value belongs to the value.
    {"colon_in_value",
     "Authentication-Info: rspauth=\"a:b\", nc=00000001",
     {{"Authentication-Info", "rspauth=\"a:b\", nc=00000001"}}},
    {"no_blank_after_colon", "Retry-After:3", {{"Retry-After", "3"}}},
    {"tabs_after_colon", "Retry-After:\t 3", {{"Retry-After", "3"}}},
    {"empty_lines_skipped", "\r\nA: 1\r\n\r\nB: 2\r\n", {{"A", "1"}, {"B", "2"}}},
    {"empty_value", "A:", {{"A", ""}}},
    {"no_colon", "garbage", {{"", "garbage"}}},
    // A lone CR or LF is no line end of the library's texts.
    {"lone_line_feed", "A: 1\nB: 2", {{"A", "1\nB: 2"}}},
};

INSTANTIATE_TEST_SUITE_P(Texts, HeaderLines, ::testing::ValuesIn(split_cases),
                         [](const auto &info) { return std::string(info.param.name); });

struct number_case {
  const char *text;
  long limit;
  long expected;
};

TEST(DirectiveNumber, WholeNumbersWithinTheLimit) {
  const number_case cases[] = {
      {"0", 10, 0},
      {"10", 10, 10},
      {"11", 10, -1},
      {"-1", 10, -1},
      {"", 10, -1},
      {"5s", 10, -1},
      {"5 ", 10, -1},
      {"x", 10, -1},
      {" 5", 10, 5},
      {"+5", 10, 5},
      {"86400", 86400, 86400},
      {"99999999999999999999", 86400, -1},
      {"1048576", 1 << 20, 1 << 20},
  };
  for (const number_case &c : cases) {
    EXPECT_EQ(http_auth_host::directive_number(c.text, c.limit), c.expected) << '"' << c.text << '"';
  }
}

}  // namespace
