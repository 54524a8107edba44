#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <thread>

#include "core/array_bytes.h"
#include "core/internal.h"
#include "http_auth.h"
#include "server/internal.h"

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

TEST(RandomSeed, DiffersBetweenCalls) {
  library_lock hold;
  // Four bytes of /dev/urandom: equal values in three calls would be a fault.
  uint32_t a = random_seed(), b = random_seed(), c = random_seed();
  EXPECT_FALSE(a == b && b == c);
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
