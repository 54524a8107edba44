// The password file update between processes: writers that run at the same
// time keep each other's users, a reader never sees a torn or empty file,
// and a writer killed at any moment leaves the complete old or the complete
// new file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "http_auth.h"
#include "passwd_update/fault_calls.h"
#include "passwd_update/passwd_files.h"
#include "server/internal.h"
#include "support/dbus_harness.h"
#include "support/sandbox.h"

namespace {

using passwd_files::line;
using passwd_files::read;
using passwd_files::real_file;

constexpr int device = 0;
constexpr int web = REALM_TYPE_WS;

class PasswdUpdateConcurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SANDBOX();
    sandbox_ = std::make_unique<test_support::Sandbox>();
    bus_ = std::make_unique<test_support::PrivateBus>();
    ASSERT_TRUE(bus_->start_device_service(passwd_files::brand, passwd_files::serial));
    // Fetched here, once: the children inherit the realms and never talk to
    // the bus.
    ASSERT_STREQ(http_auth::server_realm(device), passwd_files::device_realm);
    ASSERT_STREQ(http_auth::server_realm(web), passwd_files::ws_realm);
    umask(022);
    fault_calls::reset();
    keeper_ = line("keeper", device, "keeper password");
    passwd_files::write(real_file, keeper_);
  }

  // Runs body in a child process that waits for start_children(); the
  // child's exit status is body's result.
  pid_t spawn(const std::function<int()> &body) {
    if (start_pipe_[0] < 0 && pipe(start_pipe_) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return -1;
    }
    pid_t pid = fork();
    if (pid == 0) {
      close(start_pipe_[1]);
      char byte;
      while (::read(start_pipe_[0], &byte, 1) < 0 && errno == EINTR) {
      }
      _exit(body());
    }
    if (pid < 0) {
      ADD_FAILURE() << "fork: " << std::strerror(errno);
    }
    return pid;
  }

  // Lets every waiting child go at once.
  void start_children() {
    close(start_pipe_[1]);
    close(start_pipe_[0]);
    start_pipe_[0] = start_pipe_[1] = -1;
  }

  static int exit_status(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::unique_ptr<test_support::Sandbox> sandbox_;
  std::unique_ptr<test_support::PrivateBus> bus_;
  std::string keeper_;
  int start_pipe_[2] = {-1, -1};
};

std::multiset<std::string> line_set(const std::string &text) {
  auto lines = passwd_files::lines_of(text);
  return {lines.begin(), lines.end()};
}

TEST_F(PasswdUpdateConcurrency, TwoProcessesAddingAtOnceKeepEveryAddedUser) {
  constexpr int rounds = 150;
  std::vector<pid_t> children;
  for (int child = 0; child < 2; ++child) {
    children.push_back(spawn([child] {
      // Every name the update reported as added, one per line.
      std::string report = "added" + std::to_string(child);
      int fd = open(report.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      int failures = 0;
      for (int i = 0; i < rounds; ++i) {
        std::string name = "p" + std::to_string(child) + "u" + std::to_string(i);
        if (http_auth_server_update_passwd_digest(name.c_str(), "pw", device, PASSWD_ADD) != HTTP_AUTH_OK) {
          ++failures;
          continue;
        }
        name += "\n";
        if (write(fd, name.data(), name.size()) != static_cast<ssize_t>(name.size())) {
          return 2;
        }
      }
      close(fd);
      return failures == 0 ? 0 : 1;
    }));
  }
  start_children();
  for (pid_t pid : children) {
    EXPECT_EQ(exit_status(pid), 0);
  }

  const std::string final_contents = read(real_file);
  const auto final_lines = line_set(final_contents);
  EXPECT_TRUE(passwd_files::well_formed(final_contents));
  size_t reported = 0;
  for (int child = 0; child < 2; ++child) {
    std::ifstream report("added" + std::to_string(child));
    for (std::string name; std::getline(report, name);) {
      ++reported;
      EXPECT_EQ(final_lines.count(line(name, device, "pw")), 1u) << name << " was reported added but is missing";
    }
  }
  EXPECT_EQ(reported, 2u * rounds);
  EXPECT_EQ(final_lines.size(), 1 + 2u * rounds);
  EXPECT_EQ(final_lines.count(keeper_), 1u);
}

TEST_F(PasswdUpdateConcurrency, AReaderNeverSeesATornOrEmptyFileWhileFourProcessesRewrite) {
  constexpr int writers = 4;
  constexpr int rounds = 120;
  std::vector<pid_t> children;
  std::multiset<std::string> expected{keeper_};
  for (int writer = 0; writer < writers; ++writer) {
    const int realm_type = writer % 2 == 0 ? device : web;
    // Each round adds a user; every second round also removes the one
    // before, so the file grows and shrinks.
    for (int i = 1; i < rounds; i += 2) {
      expected.insert(line("w" + std::to_string(writer) + "n" + std::to_string(i), realm_type, "pw"));
    }
    children.push_back(spawn([writer, realm_type] {
      for (int i = 0; i < rounds; ++i) {
        std::string name = "w" + std::to_string(writer) + "n" + std::to_string(i);
        if (http_auth_server_update_passwd_digest(name.c_str(), "pw", realm_type, PASSWD_ADD) != HTTP_AUTH_OK) {
          return 1;
        }
        if (i % 2 == 1) {
          std::string previous = "w" + std::to_string(writer) + "n" + std::to_string(i - 1);
          if (http_auth_server_update_passwd_digest(previous.c_str(), nullptr, realm_type, PASSWD_REMOVE) !=
              HTTP_AUTH_OK) {
            return 1;
          }
        }
      }
      return 0;
    }));
  }
  start_children();

  long reads = 0;
  long bad = 0;
  std::string first_bad;
  size_t running = children.size();
  std::vector<bool> done(children.size(), false);
  std::vector<int> status(children.size(), -1);
  while (running > 0) {
    std::string contents = read(real_file);
    ++reads;
    if (contents.empty() || !passwd_files::well_formed(contents) || contents.compare(0, keeper_.size(), keeper_) != 0) {
      if (bad++ == 0) {
        first_bad = contents;
      }
    }
    for (size_t i = 0; i < children.size(); ++i) {
      int s = 0;
      if (!done[i] && waitpid(children[i], &s, WNOHANG) == children[i]) {
        done[i] = true;
        status[i] = WIFEXITED(s) ? WEXITSTATUS(s) : 128 + WTERMSIG(s);
        --running;
      }
    }
  }
  for (int s : status) {
    EXPECT_EQ(s, 0);
  }
  RecordProperty("reads", std::to_string(reads));
  EXPECT_EQ(bad, 0) << "of " << reads << " reads; the first:\n" << first_bad;
  EXPECT_GT(reads, 0);
  // Nobody's update was lost either.
  EXPECT_EQ(line_set(read(real_file)), expected);
}

TEST_F(PasswdUpdateConcurrency, AWriterKilledAtAnyMomentLeavesTheCompleteOldOrNewFile) {
  constexpr int kills = 60;
  const unsigned seed = std::random_device{}();
  RecordProperty("seed", std::to_string(seed));
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<long> pause_us(0, 20000);

  // The file always holds the keeper and then k0, k1, ... in order: each
  // child goes on adding from where the file stands.
  size_t users = 0;
  int mid_rewrite = 0;
  for (int round = 0; round < kills; ++round) {
    const size_t first = users;
    pid_t pid = spawn([first] {
      for (size_t i = first;; ++i) {
        std::string name = "k" + std::to_string(i);
        if (http_auth_server_update_passwd_digest(name.c_str(), "pw", device, PASSWD_ADD) != HTTP_AUTH_OK) {
          return 1;
        }
      }
    });
    ASSERT_GT(pid, 0);
    start_children();
    timespec pause{0, pause_us(random) * 1000};
    nanosleep(&pause, nullptr);
    kill(pid, SIGKILL);
    int status = exit_status(pid);
    ASSERT_EQ(status, 128 + SIGKILL) << "the writer stopped by itself";

    const std::string contents = read(real_file);
    ASSERT_TRUE(passwd_files::well_formed(contents)) << contents;
    auto lines = passwd_files::lines_of(contents);
    ASSERT_FALSE(lines.empty());
    ASSERT_EQ(lines[0], keeper_);
    ASSERT_GE(lines.size() - 1, users) << "users were lost";
    for (size_t i = 1; i < lines.size(); ++i) {
      ASSERT_EQ(lines[i], line("k" + std::to_string(i - 1), device, "pw")) << "line " << i;
    }
    users = lines.size() - 1;
    if (passwd_files::exists(passwd_files::temp_file)) {
      ++mid_rewrite;
    }
  }
  // How often a kill caught a rewrite between its temporary file and the
  // rename; for the record, it depends on the timing.
  RecordProperty("killed_mid_rewrite", std::to_string(mid_rewrite));
  RecordProperty("users", std::to_string(users));
}

}  // namespace
