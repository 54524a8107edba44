#include <gtest/gtest.h>

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/array_bytes.h"
#include "core/internal.h"
#include "http_auth.h"
#include "server/internal.h"
#include "support/test_clock.h"

using namespace http_auth;

namespace {

struct StatusRow {
  int code;
  const char *text;
};

TEST(StatusText, EveryRange) {
  const StatusRow rows[] = {
      {2, "Target buffer too small."},
      {INT_MAX, "Target buffer too small."},
      {1, "Value missing. Unexpected error."},
      {0, "No error."},
      {-199, "Fatal error."},
      {-198, "Not initialized."},
      {-197, "Bad input. Unexpected error"},
      {-196, "Memory target too small."},
      {-195, "Bad action."},
      {-194, "Duplicate data."},
      {-193, "Bad nonce."},
      {-192, "Stale nonce."},
      {-191, "Bad credentials."},
      {-190, "Bad user name."},
      {-189, "No such user in list."},
      {-188, "Bad password."},
      {-187, "Unknown or missing auth scheme."},
      {-186, "Search string not found."},
      {-185, "This process is not allowed to do a tamblor_korvo_auth_user_basic call"},
      {-184, "Other error."},
      {-183, "<missing explanatory text for this error>"},
      {-200, "<missing explanatory text for this error>"},
      {-1, "<missing explanatory text for this error>"},
      {INT_MIN, "<missing explanatory text for this error>"},
  };
  for (const auto &row : rows) {
    EXPECT_STREQ(http_auth_translated_error(row.code), row.text) << row.code;
    EXPECT_EQ(http_auth_translated_error(row.code), http_auth_translated_error(row.code));
  }
}

TEST(TextBuilding, AppendBoundedJudgesByCount) {
  char dst[16] = "";
  EXPECT_EQ(append_bounded(dst, 5, "abcd", 4), 0);
  EXPECT_STREQ(dst, "abcd");
  dst[0] = '\0';
  EXPECT_EQ(append_bounded(dst, 5, "abcde", 5), HTTP_AUTH_TARGET_TOO_SMALL);
  EXPECT_STREQ(dst, "");
  // count, not the real length, decides: 'ab' with count 10 needs 11 bytes.
  EXPECT_EQ(append_bounded(dst, 8, "ab", 10), HTTP_AUTH_TARGET_TOO_SMALL);
  EXPECT_EQ(append_bounded(dst, 11, "ab", 10), 0);
  EXPECT_STREQ(dst, "ab");
  EXPECT_EQ(append_bounded(dst, 16, "cdef", 2), 0);
  EXPECT_STREQ(dst, "abcd");
}

TEST(TextBuilding, AppendQuotedNeedsRoomForBothQuotes) {
  char dst[8] = "";
  EXPECT_EQ(append_quoted(dst, 5, "abc", 3), HTTP_AUTH_TARGET_TOO_SMALL);
  EXPECT_STREQ(dst, "");
  EXPECT_EQ(append_quoted(dst, 6, "abc", 3), 0);
  EXPECT_STREQ(dst, "\"abc\"");
}

TEST(TextBuilding, CopyBoundedTruncatesAndTerminates) {
  char dst[8];
  std::memset(dst, 'z', sizeof dst);
  copy_bounded(dst, "abc", 0);
  EXPECT_EQ(dst[0], 'z');
  copy_bounded(dst, "abc", 1);
  EXPECT_EQ(dst[0], '\0');
  EXPECT_EQ(dst[1], 'z');
  std::memset(dst, 'z', sizeof dst);
  EXPECT_EQ(copy_bounded(dst, "abcdef", 4), dst);
  EXPECT_STREQ(dst, "abc");
  std::memset(dst, 'z', sizeof dst);
  copy_bounded(dst, "ab", 6);
  EXPECT_EQ(std::memcmp(dst, "ab\0\0\0\0zz", 8), 0);  // NUL-filled like strncpy
}

// The request path reads numbers and protocol words without the C library's
// locale tables; what it reads must be exactly what strtoul, strtol and
// strcasecmp read in the C locale, which the stored nonces and the clients'
// counts were judged by before. A table of the forms that differ, then
// random texts over the characters that matter.
TEST(CWords, ReadLikeTheCLibraryInTheCLocale) {
  std::vector<std::string> texts = {"",
                                    "0",
                                    "1f",
                                    "00000001",
                                    "ffffffff",
                                    "100000000",
                                    "  \t\n7",
                                    "+a",
                                    "-a",
                                    "-0",
                                    "0x",
                                    "0x1",
                                    "0X1g",
                                    "0xg",
                                    "x1",
                                    "- 1",
                                    "+-1",
                                    "1 2",
                                    "7fffffffffffffff",
                                    "8000000000000000",
                                    "-8000000000000000",
                                    "-8000000000000001",
                                    "ffffffffffffffff",
                                    "10000000000000000",
                                    "123456789abcdef0123",
                                    "\v\f\r-0x7",
                                    "G",
                                    "0001e240Y"};
  unsigned int seed = 12345;
  const char alphabet[] = " \t+-0xX19afAFgY";
  for (int i = 0; i < 20000; ++i) {
    seed = seed * 1103515245 + 12345;
    std::string text;
    for (unsigned int n = (seed >> 16) % 22; n > 0; --n) {
      seed = seed * 1103515245 + 12345;
      text += alphabet[(seed >> 16) % (sizeof alphabet - 1)];
    }
    texts.push_back(text);
  }
  for (const std::string &text : texts) {
    SCOPED_TRACE("\"" + text + "\"");
    const char *begin = text.c_str();
    char *libc_end = nullptr;
    errno = 0;
    unsigned long unsigned_value = std::strtoul(begin, &libc_end, 16);
    bool unsigned_range = errno == ERANGE;
    const char *end = nullptr;
    bool range = false;
    EXPECT_EQ(c_strtoul_hex(begin, &end, &range), unsigned_value);
    EXPECT_EQ(end, libc_end);
    EXPECT_EQ(range, unsigned_range);
    errno = 0;
    long signed_value = std::strtol(begin, &libc_end, 16);
    bool signed_range = errno == ERANGE;
    EXPECT_EQ(c_strtol_hex(begin, &end, &range), signed_value);
    EXPECT_EQ(end, libc_end);
    EXPECT_EQ(range, signed_range);
  }
  const char *words[] = {"",     "auth", "AUTH",     "Auth-Int", "auth-int", "authx",  "aut",
                         "MD5",  "md5",  "md5-SESS", "Digest",   "digest ",  "UTF-8'", "utf-8'",
                         "true", "TRUE", "tru",      "@",        "`",        "[",      "{"};
  for (const char *a : words) {
    for (const char *b : words) {
      SCOPED_TRACE(std::string(a) + " / " + b);
      EXPECT_EQ(ascii_case_equal(a, b), strcasecmp(a, b) == 0);
      for (size_t n = 0; n < 10; ++n) {
        EXPECT_EQ(ascii_case_equal_n(a, b, n), strncasecmp(a, b, n) == 0);
      }
    }
  }
}

TEST(TableGrowth, Sequence) {
  const unsigned int expected[][2] = {{0, 4}, {1, 3}, {3, 6}, {4, 7}, {6, 10}, {7, 12}, {12, 19}, {160, 241}};
  for (const auto &row : expected) {
    EXPECT_EQ(grow_capacity(row[0]), row[1]) << row[0];
  }
}

// The byte size of a grown table: a product that does not fit size_t is
// refused (with a 32-bit size_t the tables' 32-bit entry counts reach that
// far), and the result is left alone then.
TEST(TableGrowth, ByteSizeBeyondSizeTIsRefused) {
  struct row {
    size_t count;
    size_t entry_size;
    bool fits;
  };
  const size_t entry = nonce_inspection::entry_size();
  const row rows[] = {{0, entry, true},
                      {SIZE_MAX / entry, entry, true},
                      {SIZE_MAX / entry + 1, entry, false},
                      {SIZE_MAX, 1, true},
                      {SIZE_MAX / 2 + 1, 2, false}};
  for (const auto &r : rows) {
    size_t bytes = 7;
    EXPECT_EQ(array_bytes(r.count, r.entry_size, &bytes), r.fits) << r.count << " x " << r.entry_size;
    EXPECT_EQ(bytes, r.fits ? r.count * r.entry_size : 7) << r.count << " x " << r.entry_size;
  }
  // The largest nonce ring: within a 64-bit size_t, beyond a 32-bit one.
  size_t bytes = 0;
  EXPECT_EQ(array_bytes(UINT32_MAX, entry, &bytes), sizeof(size_t) > 4);
}

// Every byte asked for is written, and two draws of 16 bytes differ (equal
// ones would be a fault, not chance).
TEST(RandomBytes, FillsTheWholeBufferAndDiffersBetweenCalls) {
  unsigned char a[17], b[17];
  std::memset(a, 0, sizeof a);
  std::memset(b, 0, sizeof b);
  a[16] = b[16] = 0x5a;
  ASSERT_TRUE(random_bytes(a, 16));
  ASSERT_TRUE(random_bytes(b, 16));
  EXPECT_NE(std::memcmp(a, b, 16), 0);
  EXPECT_EQ(a[16], 0x5a) << "written past the size";
  // A large draw comes whole too (getrandom may return less at a time).
  std::vector<unsigned char> big(1 << 20, 0);
  ASSERT_TRUE(random_bytes(big.data(), big.size()));
  size_t zeros = 0;
  for (unsigned char c : big) {
    zeros += c == 0;
  }
  EXPECT_LT(zeros, big.size() / 128) << "a part of the buffer was left unwritten";
}

// A second hold in a function of its own, as the library nests them: the
// thread-safety analysis (which knows no recursive locks) sees one hold per
// function.
void hold_again() { library_lock inner; }

TEST(Lock, RecursiveInOneThreadExclusiveAcrossThreads) {
  library_lock outer;
  hold_again();  // must not deadlock
  bool other_got_it = false;
  std::thread other([&] {
    if (http_auth_mutex.try_lock()) {
      other_got_it = true;
      http_auth_mutex.unlock();
    }
  });
  other.join();
  EXPECT_FALSE(other_got_it);
}

}  // namespace

// Lines that clients cause: the first of a topic and address at once, then
// one a minute with the count of those left out; rotating addresses are
// held to the budget of lines a second.
TEST(ClientLines, OnePerEpisodeAndAddressWithinABudget) {
  using http_auth::client_line_due;
  using http_auth::client_line_topic;
  test_support::set_clock(5000);
  unsigned int repeats = 99;
  ASSERT_TRUE(client_line_due(client_line_topic::uri_mismatch, "192.0.2.1", &repeats));
  EXPECT_EQ(repeats, 0u);
  for (int i = 0; i < 1000; ++i) {
    EXPECT_FALSE(client_line_due(client_line_topic::uri_mismatch, "192.0.2.1", &repeats));
  }
  // Another address starts an episode of its own.
  EXPECT_TRUE(client_line_due(client_line_topic::uri_mismatch, "192.0.2.2", &repeats));
  test_support::advance_clock(http_auth::client_line_repeat_seconds);
  ASSERT_TRUE(client_line_due(client_line_topic::uri_mismatch, "192.0.2.1", &repeats));
  EXPECT_EQ(repeats, 1000u);

  // 10,000 addresses in 10 seconds: the burst, then the budget of each second.
  unsigned int logged = 0;
  for (int second = 0; second < 10; ++second) {
    for (int i = 0; i < 1000; ++i) {
      const std::string address = "10.0." + std::to_string(second) + "." + std::to_string(i);
      logged += client_line_due(client_line_topic::uri_mismatch, address.c_str(), &repeats) ? 1 : 0;
    }
    test_support::advance_clock(1);
  }
  EXPECT_LE(logged, http_auth::client_lines_burst + 10 * http_auth::client_lines_per_second);
  EXPECT_GE(logged, http_auth::client_lines_burst - 2);
  test_support::reset_clock();
}
