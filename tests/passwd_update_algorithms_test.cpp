// The password update with extra Digest algorithms offered: each failing step
// of the extra file's rewrite, and of the Digest file's after it, leaves each
// file wholly old or wholly new, the extra file never newer than the order
// allows; and processes updating at once keep every user in every file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "http_auth.h"
#include "passwd_update/fault_calls.h"
#include "passwd_update/passwd_files.h"
#include "server/internal.h"
#include "support/dbus_harness.h"
#include "support/log_capture.h"
#include "support/openssl_text.h"
#include "support/sandbox.h"

namespace {

using fault_calls::call;
using passwd_files::line;
using passwd_files::read;
using passwd_files::real_file;

constexpr int device = 0;
constexpr char sha256_file[] = "/etc/apache2/digest_auth_passwd.sha256";
constexpr char sha512_256_file[] = "/etc/apache2/digest_auth_passwd.sha512-256";
constexpr char config_file[] = "/etc/conf.d/http_auth";

// The line the library writes in an extra file, computed with OpenSSL.
std::string extra_line(const char *openssl_name, const std::string &user, const std::string &password) {
  const std::string realm = passwd_files::device_realm;
  return user + ":" + realm + ":" + test_support::hex_digest(openssl_name, user + ":" + realm + ":" + password) + ":" +
         test_support::extra_tie(user, realm, password) + "\n";
}
std::string sha256_line(const std::string &user, const std::string &password) {
  return extra_line("SHA256", user, password);
}
// A line as written by hand, or by a library that did not tie its lines.
std::string untied_sha256_line(const std::string &user, const std::string &password) {
  const std::string realm = passwd_files::device_realm;
  return user + ":" + realm + ":" + test_support::hex_digest("SHA256", user + ":" + realm + ":" + password) + "\n";
}

class PasswdUpdateAlgorithms : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SANDBOX();
    sandbox_ = std::make_unique<test_support::Sandbox>();
    bus_ = std::make_unique<test_support::PrivateBus>();
    ASSERT_TRUE(bus_->start_device_service(passwd_files::brand, passwd_files::serial));
    ASSERT_STREQ(http_auth::server_realm(device), passwd_files::device_realm);
    umask(022);
    fault_calls::reset();
    passwd_files::write(config_file, "AUTHENTICATION_POLICY=digest\nDIGEST_ALGORITHMS=SHA-256,MD5\n");
    passwd_files::write("/etc/apache2/basic_auth_passwd", "");
  }
  void TearDown() override {
    fault_calls::reset();
    static_cast<void>(http_auth_close_server());
  }

  std::unique_ptr<test_support::Sandbox> sandbox_;
  std::unique_ptr<test_support::PrivateBus> bus_;
};

struct fault_case {
  const char *label;
  call kind;
  int nth;
  int error;
  bool group_missing;
  int result;
  bool extra_replaced;
  bool digest_replaced;
};

// The calls in order: the Digest file opened (open 1), locked (flock 1) and
// read (fdopen 1, fclose 1); the SHA-256 file read (fclose 2); its
// replacement written (open 2, fdopen 2 = write 1, fsync 1, fclose 3, chown 1,
// rename 1, directory open 3 and fsync 2); then the Digest file's (open 4,
// write 2, fsync 3, fclose 4, chown 2, rename 2, open 5, fsync 4) and the
// unlock (flock 2).
const fault_case fault_cases[] = {
    {"close of the extra file read (its result does not matter)", call::fclose, 2, EIO, false, HTTP_AUTH_OK, true,
     true},
    {"open of the extra temporary file", call::open, 2, EACCES, false, HTTP_AUTH_FATAL, false, false},
    {"stream over the extra temporary file", call::fdopen, 2, ENOMEM, false, HTTP_AUTH_FATAL, false, false},
    {"write of the extra file", call::write, 1, ENOSPC, false, HTTP_AUTH_FATAL, false, false},
    {"fsync of the extra file", call::fsync, 1, EIO, false, HTTP_AUTH_FATAL, false, false},
    {"fclose of the extra file", call::fclose, 3, EIO, false, HTTP_AUTH_FATAL, false, false},
    {"group missing", call::open, 0, 0, true, HTTP_AUTH_FATAL, false, false},
    {"chown of the extra file", call::chown, 1, EPERM, false, HTTP_AUTH_FATAL, false, false},
    {"rename of the extra file", call::rename, 1, EIO, false, HTTP_AUTH_FATAL, false, false},
    {"directory sync after the extra file", call::fsync, 2, EIO, false, HTTP_AUTH_FATAL, true, false},
    {"open of the Digest temporary file", call::open, 4, EACCES, false, HTTP_AUTH_FATAL, true, false},
    {"write of the Digest file", call::write, 2, ENOSPC, false, HTTP_AUTH_FATAL, true, false},
    {"chown of the Digest file", call::chown, 2, EPERM, false, HTTP_AUTH_FATAL, true, false},
    {"rename of the Digest file", call::rename, 2, EIO, false, HTTP_AUTH_FATAL, true, false},
    {"directory sync after the Digest file", call::fsync, 4, EIO, false, HTTP_AUTH_FATAL, true, true},
    {"unlock", call::flock, 2, EINVAL, false, HTTP_AUTH_FATAL, true, true},
};

void PrintTo(const fault_case &row, std::ostream *out) { *out << row.label; }

class PasswdUpdateAlgorithmsFault : public PasswdUpdateAlgorithms, public ::testing::WithParamInterface<fault_case> {};

TEST_P(PasswdUpdateAlgorithmsFault, LeavesEachFileWhollyOldOrNew) {
  const fault_case &row = GetParam();
  const std::string digest_old = line("keeper", device, "k") + line("alice", device, "pw");
  const std::string digest_new = digest_old + line("bob", device, "pw");
  const std::string extra_old = sha256_line("keeper", "k") + sha256_line("alice", "pw");
  const std::string extra_new = extra_old + sha256_line("bob", "pw");
  passwd_files::write(real_file, digest_old);
  passwd_files::write(sha256_file, extra_old);
  ASSERT_EQ(http_auth_init_server(0), HTTP_AUTH_OK);
  test_support::LogCapture log;
  syslog(LOG_INFO, "descriptors counted from here");
  const int descriptors = fault_calls::open_descriptors();

  if (row.group_missing) {
    fault_calls::group_missing();
  } else {
    fault_calls::arm(row.kind, row.nth, row.error);
  }
  const int result = http_auth_server_update_passwd_digest("bob", "pw", device, PASSWD_ADD);
  fault_calls::reset();

  EXPECT_EQ(result, row.result);
  EXPECT_EQ(read(sha256_file), row.extra_replaced ? extra_new : extra_old);
  EXPECT_EQ(read(real_file), row.digest_replaced ? digest_new : digest_old);
  EXPECT_EQ(fault_calls::open_descriptors(), descriptors);
  EXPECT_EQ(http_auth::server_state.initialized.get(), row.result == HTTP_AUTH_OK);
  if (row.result == HTTP_AUTH_FATAL) {
    EXPECT_EQ(http_auth::credential_inspection::storage(http_auth::digest_algorithm::sha_256), nullptr);
  }

  // The next update works from the files as they are.
  ASSERT_EQ(http_auth_server_update_passwd_digest("carol", "pw", device, PASSWD_ADD), HTTP_AUTH_OK);
  EXPECT_EQ(read(sha256_file), (row.extra_replaced ? extra_new : extra_old) + sha256_line("carol", "pw"));
  EXPECT_EQ(read(real_file), (row.digest_replaced ? digest_new : digest_old) + line("carol", device, "pw"));
}

// A password change across the Digest file and the extra file, failing at
// each step: once the server reads the files again, alice has the old
// password in every algorithm or the new one in every algorithm; an extra
// line written for a password the Digest file does not hold is read as
// absent, so that she signs in with MD5 alone.
TEST_P(PasswdUpdateAlgorithmsFault, APasswordChangeIsAllOrNothingAcrossTheFiles) {
  const fault_case &row = GetParam();
  passwd_files::write(real_file, line("keeper", device, "k") + line("alice", device, "old"));
  passwd_files::write(sha256_file, untied_sha256_line("keeper", "k") + untied_sha256_line("alice", "old"));
  ASSERT_EQ(http_auth_init_server(0), HTTP_AUTH_OK);
  if (row.group_missing) {
    fault_calls::group_missing();
  } else {
    fault_calls::arm(row.kind, row.nth, row.error);
  }
  EXPECT_EQ(http_auth_server_update_passwd_digest("alice", "new", device, PASSWD_MODIFY), row.result);
  fault_calls::reset();

  // As a host starts the server again after the failure.
  static_cast<void>(http_auth_close_server());
  ASSERT_EQ(http_auth_init_server(0), HTTP_AUTH_OK);
  const std::string realm = passwd_files::device_realm;
  std::set<std::string> passwords;
  for (const auto algorithm : {http_auth::digest_algorithm::md5, http_auth::digest_algorithm::sha_256}) {
    const char *openssl_name = algorithm == http_auth::digest_algorithm::md5 ? "MD5" : "SHA256";
    unsigned char ha1[http_auth::max_hash_size];
    if (http_auth::lookup_algorithm_ha1(algorithm, "alice", realm.c_str(), ha1) != 0) {
      EXPECT_NE(algorithm, http_auth::digest_algorithm::md5) << "alice lost her Digest line";
      continue;
    }
    std::string text;
    for (unsigned int i = 0; i < http_auth::digest_hash_size(algorithm); ++i) {
      static constexpr char digits[] = "0123456789abcdef";
      text += digits[ha1[i] >> 4];
      text += digits[ha1[i] & 0xf];
    }
    bool known = false;
    for (const char *password : {"old", "new"}) {
      if (text == test_support::hex_digest(openssl_name, "alice:" + realm + ":" + password)) {
        passwords.insert(password);
        known = true;
      }
    }
    EXPECT_TRUE(known) << openssl_name;
  }
  EXPECT_EQ(passwords.size(), 1u) << "alice's password differs between the files";
  if (row.digest_replaced) {
    EXPECT_EQ(passwords.count("new"), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(EachStep, PasswdUpdateAlgorithmsFault, ::testing::ValuesIn(fault_cases),
                         [](const ::testing::TestParamInfo<fault_case> &info) {
                           return passwd_files::case_name(info.param.label);
                         });

// ---- Symbolic links ----------------------------------------------------------

// A link in the place of a password file or of its temporary file. The
// temporary file is never followed (its target would be written and given to
// root and the password group); a password file that is a link is not
// replaced (the rename would leave the file it names stale): both refused,
// the link and the file it names left as they were.
struct link_case {
  const char *label;
  const char *link;
  bool temporary;
};

class PasswdUpdateLink : public PasswdUpdateAlgorithms, public ::testing::WithParamInterface<link_case> {};

TEST_P(PasswdUpdateLink, IsRefusedAndNotFollowed) {
  const link_case &row = GetParam();
  const std::string digest_old = line("keeper", device, "k");
  const std::string extra_old = sha256_line("keeper", "k");
  passwd_files::write(real_file, digest_old);
  passwd_files::write(sha256_file, extra_old);
  const char *target = "/etc/apache2/elsewhere";
  const std::string target_old = row.temporary ? "not a password file\n" : passwd_files::read(row.link);
  passwd_files::write(target, target_old);
  struct stat before {};
  ASSERT_EQ(stat(test_support::Sandbox::path(target).c_str(), &before), 0);
  const std::string link_path = test_support::Sandbox::path(row.link);
  std::remove(link_path.c_str());
  // Relative to the link's folder, as the sandbox root itself is relative.
  ASSERT_EQ(symlink("elsewhere", link_path.c_str()), 0);
  ASSERT_EQ(http_auth_init_server(0), HTTP_AUTH_OK);
  test_support::LogCapture log;

  const int result = http_auth_server_update_passwd_digest("bob", "pw", device, PASSWD_ADD);

  struct stat after {};
  ASSERT_EQ(lstat(link_path.c_str(), &after), 0);
  EXPECT_TRUE(S_ISLNK(after.st_mode));
  ASSERT_EQ(stat(test_support::Sandbox::path(target).c_str(), &after), 0);
  EXPECT_EQ(passwd_files::read(target), target_old);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  if (row.temporary) {
    EXPECT_EQ(result, HTTP_AUTH_FATAL);
  } else {
    EXPECT_EQ(result, HTTP_AUTH_OTHER_ERROR);
    EXPECT_TRUE(log.has(std::string("Not changing ") + test_support::Sandbox::path(row.link) +
                        ": it is a symbolic link; change the file it names"))
        << ::testing::PrintToString(log.lines());
    EXPECT_TRUE(http_auth::server_state.initialized.get());
  }
  EXPECT_EQ(read(real_file), digest_old);
  if (std::string(row.link) != sha256_file) {
    EXPECT_EQ(read(sha256_file), row.temporary && std::string(row.link) == passwd_files::temp_file
                                     ? extra_old + sha256_line("bob", "pw")
                                     : extra_old);
  }
}

const link_case link_cases[] = {
    {"Digest file", real_file, false},
    {"SHA-256 file", sha256_file, false},
    {"Digest temporary file", passwd_files::temp_file, true},
    {"SHA-256 temporary file", "/etc/apache2/.digest_auth_passwd.sha256", true},
};

void PrintTo(const link_case &row, std::ostream *out) { *out << row.label; }

INSTANTIATE_TEST_SUITE_P(Links, PasswdUpdateLink, ::testing::ValuesIn(link_cases),
                         [](const ::testing::TestParamInfo<link_case> &info) {
                           return passwd_files::case_name(info.param.label);
                         });

// A management process that never started the server reads the offer from
// the configuration file, and writes the files of both extra algorithms.
TEST_F(PasswdUpdateAlgorithms, AManagementProcessWritesEveryConfiguredFile) {
  passwd_files::write(config_file, "AUTHENTICATION_POLICY=digest\nDIGEST_ALGORITHMS=SHA-512-256,SHA-256\n");
  passwd_files::write(real_file, line("keeper", device, "k"));
  ASSERT_EQ(http_auth_server_update_passwd_digest("bob", "pw", device, PASSWD_ADD), HTTP_AUTH_OK);
  EXPECT_EQ(read(real_file), line("keeper", device, "k") + line("bob", device, "pw"));
  EXPECT_EQ(read(sha256_file), sha256_line("bob", "pw"));
  EXPECT_EQ(read(sha512_256_file), extra_line("SHA512-256", "bob", "pw"));
  struct stat info {};
  ASSERT_EQ(stat(test_support::Sandbox::path(sha256_file).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  EXPECT_EQ(info.st_gid, fault_calls::shadow_gid());
}

// An extra file with a line that cannot be read is not rewritten: the lines
// after it would be lost.
TEST_F(PasswdUpdateAlgorithms, AnExtraFileWithABadLineIsLeftAlone) {
  passwd_files::write(real_file, line("keeper", device, "k"));
  const std::string broken =
      sha256_line("keeper", "k") + "alice:" + passwd_files::device_realm + ":abc\n" + sha256_line("zed", "z");
  passwd_files::write(sha256_file, broken);
  EXPECT_EQ(http_auth_server_update_passwd_digest("bob", "pw", device, PASSWD_ADD), HTTP_AUTH_FATAL);
  EXPECT_EQ(read(sha256_file), broken);
  EXPECT_EQ(read(real_file), line("keeper", device, "k"));
}

// Processes adding users at once: every user reported added is in the
// Digest file and in the SHA-256 file, each exactly once.
TEST_F(PasswdUpdateAlgorithms, ConcurrentProcessesKeepEveryUserInEveryFile) {
  constexpr int children = 3;
  constexpr int rounds = 40;
  passwd_files::write(real_file, line("keeper", device, "k"));
  std::vector<pid_t> pids;
  for (int child = 0; child < children; ++child) {
    pid_t pid = fork();
    if (pid == 0) {
      int failures = 0;
      for (int i = 0; i < rounds; ++i) {
        const std::string name = "c" + std::to_string(child) + "u" + std::to_string(i);
        failures += http_auth_server_update_passwd_digest(name.c_str(), "pw", device, PASSWD_ADD) != HTTP_AUTH_OK;
      }
      _exit(failures == 0 ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const auto digest_lines = passwd_files::lines_of(read(real_file));
  const auto extra_lines = passwd_files::lines_of(read(sha256_file));
  const std::multiset<std::string> digest_set(digest_lines.begin(), digest_lines.end());
  const std::multiset<std::string> extra_set(extra_lines.begin(), extra_lines.end());
  EXPECT_EQ(digest_set.size(), 1u + children * rounds);
  EXPECT_EQ(extra_set.size(), static_cast<size_t>(children * rounds));
  for (int child = 0; child < children; ++child) {
    for (int i = 0; i < rounds; ++i) {
      const std::string name = "c" + std::to_string(child) + "u" + std::to_string(i);
      EXPECT_EQ(digest_set.count(line(name, device, "pw")), 1u) << name;
      EXPECT_EQ(extra_set.count(sha256_line(name, "pw")), 1u) << name;
    }
  }
}

}  // namespace
