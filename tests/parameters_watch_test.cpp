// The OIDC gate's watch on the web server's parameters file: every change
// made before a check is seen by that check, however it was made, and
// wherever the watch cannot vouch for the file the file is read each time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "server/internal.h"
#include "support/log_capture.h"
#include "support/sandbox.h"

namespace {

namespace fs = std::filesystem;
using test_support::Sandbox;

constexpr char parameters_file[] = "/run/apache2/parameters.conf";
// Both texts have the same length, so a rewrite in place keeps the size.
const std::string signing_on = "Define HTTPS_ENABLED yes\nDefine OIDC_AUTH_ENABLED yes\n";
const std::string not_signing_on = "Define HTTPS_ENABLED yes\nDefine OIDC_AUTH_ENABLED no!\n";

bool gate() { return http_auth::watched_parameters_file_has_line(http_auth::oidc_enabled_line); }

// Sets both timestamps of a file to one fixed second: what a coarse file
// system clock gives two writes within one tick.
void same_tick(const std::string &path) {
  const timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Rewrites the file in place, keeping its size and its modification time.
void rewrite_in_place(const Sandbox &sandbox, const std::string &text) {
  sandbox.write(parameters_file, text);
  same_tick(Sandbox::path(parameters_file));
}

void replace_by_rename(const Sandbox &sandbox, const std::string &text) {
  sandbox.write("/run/apache2/parameters.conf.new", text);
  same_tick(Sandbox::path("/run/apache2/parameters.conf.new"));
  fs::rename(Sandbox::path("/run/apache2/parameters.conf.new"), Sandbox::path(parameters_file));
}

void recreate_folder(const Sandbox &sandbox, const std::string &text) {
  fs::remove_all(Sandbox::path("/run/apache2"));
  fs::create_directories(Sandbox::path("/run/apache2"));
  sandbox.write(parameters_file, text);
}

// The file is a link to a file elsewhere; the target is what changes.
void change_link_target(const Sandbox &sandbox, const std::string &text) {
  if (!fs::is_symlink(Sandbox::path(parameters_file))) {
    sandbox.remove(parameters_file);
    fs::create_symlink(fs::absolute(Sandbox::path("/etc/parameters.target")), Sandbox::path(parameters_file));
  }
  sandbox.write("/etc/parameters.target", text);
  same_tick(Sandbox::path("/etc/parameters.target"));
}

struct change_case {
  const char *name;
  std::function<void(const Sandbox &, const std::string &)> change;
};

void PrintTo(const change_case &row, std::ostream *out) { *out << row.name; }

class ParametersWatch : public ::testing::TestWithParam<change_case> {
 protected:
  void SetUp() override {
    REQUIRE_SANDBOX();
    sandbox_ = std::make_unique<Sandbox>();
    fs::create_directories(Sandbox::path("/etc"));
  }
  std::unique_ptr<Sandbox> sandbox_;
};

TEST_P(ParametersWatch, EveryChangeBeforeACheckIsSeen) {
  const change_case &row = GetParam();
  row.change(*sandbox_, not_signing_on);
  EXPECT_FALSE(gate());
  EXPECT_FALSE(gate()) << "a check with nothing changed keeps the answer";
  // Several changes in a row, each within the same tick and size as the one
  // before, each checked at once.
  for (int round = 0; round < 3; ++round) {
    row.change(*sandbox_, signing_on);
    EXPECT_TRUE(gate()) << "round " << round;
    EXPECT_TRUE(gate()) << "round " << round;
    row.change(*sandbox_, not_signing_on);
    EXPECT_FALSE(gate()) << "round " << round;
  }
  // Two changes between two checks: the last one counts.
  row.change(*sandbox_, signing_on);
  row.change(*sandbox_, not_signing_on);
  EXPECT_FALSE(gate());
  row.change(*sandbox_, not_signing_on);
  row.change(*sandbox_, signing_on);
  EXPECT_TRUE(gate());
}

const change_case change_cases[] = {
    {"rewritten_in_place_within_one_tick", rewrite_in_place},
    {"replaced_by_rename", replace_by_rename},
    {"folder_removed_and_made_again", recreate_folder},
    {"link_target_rewritten", change_link_target},
};

INSTANTIATE_TEST_SUITE_P(Changes, ParametersWatch, ::testing::ValuesIn(change_cases),
                         [](const ::testing::TestParamInfo<change_case> &info) { return info.param.name; });

// A missing file or folder counts as no sign-on and is reported on every
// check, as a reading on every check would; once the file is back its lines
// count at the next check.
TEST(ParametersWatchFallback, MissingFileAndFolder) {
  REQUIRE_SANDBOX();
  Sandbox sandbox;
  fs::remove_all(Sandbox::path("/run/apache2"));
  {
    test_support::LogCapture log;
    EXPECT_FALSE(gate());
    EXPECT_FALSE(gate());
    EXPECT_EQ(log.lines().size(), 2u) << "two lines when the folder goes missing, none on the next check";
  }
  fs::create_directories(Sandbox::path("/run/apache2"));
  sandbox.write(parameters_file, signing_on);
  EXPECT_TRUE(gate());
  sandbox.remove(parameters_file);
  {
    test_support::LogCapture log;
    EXPECT_FALSE(gate());
    EXPECT_FALSE(gate());
    EXPECT_EQ(log.lines().size(), 2u) << "two lines when the file goes missing, none on the next check";
  }
  sandbox.write(parameters_file, signing_on);
  EXPECT_TRUE(gate());
}

// A child made by fork has a queue of its own: a change that the parent's
// check drained is still seen by the child's first check, and the child's
// checks take nothing from the parent's queue.
TEST(ParametersWatchFallback, ForkedChildWatchesForItself) {
  REQUIRE_SANDBOX();
  Sandbox sandbox;
  sandbox.write(parameters_file, not_signing_on);
  EXPECT_FALSE(gate());
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    bool first = gate();
    rewrite_in_place(sandbox, signing_on);
    bool second = gate();
    _exit(!first && second ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(gate()) << "the child's change is in the parent's queue too";
}

}  // namespace
