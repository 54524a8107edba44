// The library's own group lookup (the password update's tests link a
// replacement in its place). Checked against what the system itself answers,
// whatever groups this machine has.
#include <grp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "server/internal.h"

namespace {

TEST(GroupLookup, FindsTheGroupThatTheSystemNamesForItsId) {
  struct group *own = getgrgid(getegid());
  if (own == nullptr) {
    GTEST_SKIP() << "this process's group has no name here";
  }
  const std::string name = own->gr_name;
  gid_t gid = static_cast<gid_t>(-1);
  ASSERT_TRUE(http_auth::lookup_group_id(name.c_str(), &gid));
  EXPECT_EQ(gid, getegid());
}

TEST(GroupLookup, AMissingGroupIsNotFoundWithErrnoZero) {
  gid_t gid = 77;
  errno = EXDEV;
  EXPECT_FALSE(http_auth::lookup_group_id("no such group of http_auth tests", &gid));
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(gid, 77u);
}

}  // namespace
