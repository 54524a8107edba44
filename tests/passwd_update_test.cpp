// The Digest password file update: what each call writes, what it refuses
// without touching the file, and that every failing step of the rewrite
// leaves the complete old (or, after the rename, the complete new) file and
// no open descriptor behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http_auth.h"
#include "passwd_update/fault_calls.h"
#include "passwd_update/passwd_files.h"
#include "server/internal.h"
#include "support/dbus_harness.h"
#include "support/log_capture.h"
#include "support/sandbox.h"

namespace {

using fault_calls::call;
using passwd_files::line;
using passwd_files::read;
using passwd_files::real_file;
using passwd_files::temp_file;

constexpr int device = 0;
constexpr int web = REALM_TYPE_WS;
// The caller's errno, which the update gives back on success and after a
// failure to open or lock the file. No injected error equals it.
constexpr int caller_errno = EXDEV;

// Goes through the public entry point, not the internals, so each call passes the argument checks,
// the file lock, the rewrite and the errno handling together.
int update(const char *user, const char *password, int realm_type, int action) {
  return http_auth_server_update_passwd_digest(user, password, realm_type, action);
}

// Gives each test its own directory tree and bus. Members are destroyed in reverse order of
// declaration, so the bus goes away while the sandbox still exists; keep sandbox_ declared first.
class PasswdUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SANDBOX();
    sandbox_ = std::make_unique<test_support::Sandbox>();
    bus_ = std::make_unique<test_support::PrivateBus>();
    // The service has to answer before server_realm is called below, because a realm stays what
    // the first fetch made it for the rest of the process.
    ASSERT_TRUE(bus_->start_device_service(passwd_files::brand, passwd_files::serial));
    // The realms are fetched once per process; fetch them before any fault
    // is armed.
    ASSERT_STREQ(http_auth::server_realm(device), passwd_files::device_realm);
    ASSERT_STREQ(http_auth::server_realm(web), passwd_files::ws_realm);
    // Pins the umask so that file modes do not depend on the shell that runs the tests. With 022
    // the mode 0640 stays 0640, since only write permission for group and others is masked out.
    umask(022);
    fault_calls::reset();
    // An unrelated user that no test updates. Expected contents start with this line, so a rewrite
    // that drops or reorders other users fails the comparison.
    keeper_ = line("keeper", device, "keeper password");
  }

  // A test that stops at a failed ASSERT may leave a fault or hook armed, and it would otherwise
  // strike in the next test of the same process.
  void TearDown() override { fault_calls::reset(); }

  // A started server, as the web server's process has it: the update then
  // shows whether it leaves the server running.
  void start_server(const std::string &extra_keys = "") {
    // Tests write the Digest file before calling this, so the server starts on known contents.
    // extra_keys is appended as it stands to the configuration, so each key in it needs its own
    // line end.
    passwd_files::write("/etc/apache2/basic_auth_passwd", "");
    passwd_files::write("/etc/conf.d/http_auth", "AUTHENTICATION_POLICY=\"digest\"\n" + extra_keys);
    // A failed ASSERT in a helper returns from the helper only: the test is marked as failed, but
    // its body goes on.
    ASSERT_EQ(http_auth_init_server(0), HTTP_AUTH_OK);
    ASSERT_TRUE(http_auth::server_state.initialized.get());
  }

  std::unique_ptr<test_support::Sandbox> sandbox_;
  std::unique_ptr<test_support::PrivateBus> bus_;
  std::string keeper_;
};

// The passwd_files helpers take system paths and are given real_file directly, while stat, rename
// and the expected log messages need the path inside the sandbox, which this returns.
std::string path_of(const char *system_path) { return test_support::Sandbox::path(system_path); }

// ---- What the calls write ---------------------------------------------------

class PasswdUpdateRealm : public PasswdUpdate, public ::testing::WithParamInterface<int> {};

// The steps build on each other: each call starts from the file the previous one left, so the
// expected contents grow and shrink along the way and the order of the calls matters.
TEST_P(PasswdUpdateRealm, AddModifyRemoveRewriteTheLinesOfTheRealm) {
  const int realm_type = GetParam();
  const bool ws = realm_type == web;
  // Web-service names may hold the field separator: the file has them in
  // base64.
  const std::string user = ws ? "web user:1" : "alice";
  const std::string other = ws ? "other web:user" : "bob";
  passwd_files::write(real_file, keeper_);

  ASSERT_EQ(update(user.c_str(), "first", realm_type, PASSWD_ADD), HTTP_AUTH_OK);
  // A new user goes after the lines already there. The whole file is compared, so a stray, doubled
  // or missing line fails too.
  EXPECT_EQ(read(real_file), keeper_ + line(user, realm_type, "first"));

  ASSERT_EQ(update(user.c_str(), "second", realm_type, PASSWD_MODIFY), HTTP_AUTH_OK);
  // A modify replaces the user's line; an old line left beside the new one would show here as an
  // extra line.
  EXPECT_EQ(read(real_file), keeper_ + line(user, realm_type, "second"));

  // A modify of a missing user adds it.
  ASSERT_EQ(update(other.c_str(), "third", realm_type, PASSWD_MODIFY), HTTP_AUTH_OK);
  EXPECT_EQ(read(real_file), keeper_ + line(user, realm_type, "second") + line(other, realm_type, "third"));

  // Remove ignores the password.
  ASSERT_EQ(update(user.c_str(), nullptr, realm_type, PASSWD_REMOVE), HTTP_AUTH_OK);
  const std::string after_remove = keeper_ + line(other, realm_type, "third");
  EXPECT_EQ(read(real_file), after_remove);

  // A remove of a missing user rewrites the same contents.
  ASSERT_EQ(update("nobody", "ignored", realm_type, PASSWD_REMOVE), HTTP_AUTH_OK);
  EXPECT_EQ(read(real_file), after_remove);
  EXPECT_TRUE(passwd_files::well_formed(read(real_file)));
  EXPECT_FALSE(passwd_files::exists(temp_file));

  // The table agrees with the file.
  unsigned char ha1[http_auth::md5_digest_size];
  // The lookup takes the plain name even for web users. Base64 is a matter of the file only, so
  // "other web:user" is asked for as it is.
  ASSERT_EQ(http_auth::lookup_digest_ha1(other.c_str(), passwd_files::realm_of(realm_type), ha1), 0);
  char text[http_auth::digest_text_capacity];
  http_auth::md5_to_hex(ha1, text);
  // The HA1 is the MD5 of name, realm and password joined by colons, for example
  // "bob:<realm>:third". For a web user the plain name goes into the hash, not its base64 form.
  EXPECT_EQ(text, passwd_files::md5_hex(other + ":" + passwd_files::realm_of(realm_type) + ":third"));
  // The lookup gives 0 for a user it finds and a negative value for one it does not, so this shows
  // that the remove reached the table as well as the file.
  EXPECT_LT(http_auth::lookup_digest_ha1(user.c_str(), passwd_files::realm_of(realm_type), ha1), 0);
}

// Every type but 1 is the device realm.
INSTANTIATE_TEST_SUITE_P(RealmTypes, PasswdUpdateRealm, ::testing::Values(0, REALM_TYPE_WS, 2, -1));

TEST_F(PasswdUpdate, TheNewFileIsOwnedByRootAndTheShadowGroupWithMode0640) {
  passwd_files::write(real_file, keeper_);
  ASSERT_EQ(update("alice", "secret", device, PASSWD_ADD), HTTP_AUTH_OK);

  // The recorded calls show the arguments asked for, whoever runs the test. The path has to be the
  // temporary file: ownership is set before the rename, so the real path does not name a file with
  // the wrong group in between.
  auto chowns = fault_calls::chown_calls();
  ASSERT_EQ(chowns.size(), 1u);
  EXPECT_EQ(chowns[0].path, path_of(temp_file));
  EXPECT_EQ(chowns[0].uid, 0u);
  EXPECT_EQ(chowns[0].gid, fault_calls::shadow_gid());

  struct stat info {};
  ASSERT_EQ(stat(path_of(real_file).c_str(), &info), 0);
  // The mask keeps the permission, set-id and sticky bits and drops the file type that st_mode
  // also holds.
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(info.st_gid, fault_calls::shadow_gid());
  // Only a privileged process can really give a file to root. In other runs the recorded uid above
  // is what covers the owner.
  if (geteuid() == 0) {
    EXPECT_EQ(info.st_uid, 0u);
  }
}

// Without a started server the update has to load the table itself before it changes it. Both
// realms' users must survive, and the call must not leave the server marked as started.
TEST_F(PasswdUpdate, AProcessThatNeverStartedTheServerLoadsChangesAndWrites) {
  passwd_files::write(real_file, keeper_ + line("bob", web, "pw"));
  ASSERT_FALSE(http_auth::server_state.initialized.get());

  // Set right before the call so that nothing in between can overwrite it; the check after the
  // call then shows that a successful update restores errno.
  errno = caller_errno;
  ASSERT_EQ(update("alice", "secret", device, PASSWD_ADD), HTTP_AUTH_OK);
  EXPECT_EQ(errno, caller_errno);
  EXPECT_EQ(read(real_file), keeper_ + line("bob", web, "pw") + line("alice", device, "secret"));
  EXPECT_FALSE(http_auth::server_state.initialized.get());
}

// A first add does not create the password file. The message expected is the one about opening the
// file as a stream, which differs from the "Failed to open" that the fault table below expects
// when a started server cannot open the file.
TEST_F(PasswdUpdate, AMissingFileIsRefusedLikeATableThatCannotBeLoaded) {
  ASSERT_FALSE(passwd_files::exists(real_file));
  test_support::LogCapture log;
  EXPECT_EQ(update("alice", "secret", device, PASSWD_ADD), HTTP_AUTH_FATAL);
  EXPECT_TRUE(log.has("Could not open " + path_of(real_file) + " as stream. No such file or directory"));
  EXPECT_FALSE(passwd_files::exists(real_file));
}

// ---- Refusals that leave everything as it was -------------------------------

struct refusal {
  const char *label;
  // With a valid action, a null user is answered with HTTP_AUTH_BAD_INPUT, while an empty one is a
  // bad name. The password follows the same split for add and modify; remove accepts a null
  // password.
  const char *user;
  const char *password;
  int realm_type;
  int action;
  int expected;
};

// The lengths add up to 30 + 27 + 7 = 64, the longest web-service name accepted. Changing the
// middle text means changing one of the counts.
const std::string name_of_64 = std::string(30, 'n') + ": with spaces and : colons " + std::string(7, 'x');
// The table below keeps c_str() pointers into these strings. They have to be defined before it,
// since initialization follows the order of definition, and they must stay unchanged while the
// tests run.
const std::string name_of_65 = name_of_64 + "y";
const std::string password_of_64(64, 'p');
const std::string password_of_65(65, 'p');

// The rows also fix the order of the checks: the action comes first, so action 0 with a null user
// is a bad action, then null arguments, then the form of name and password, and last the
// duplicate. The two duplicate rows rely on the users that the test below puts in the file.
const refusal refusals[] = {
    {"action 0", "carol", "pw", device, 0, HTTP_AUTH_BAD_ACTION},
    {"action 4", "carol", "pw", device, 4, HTTP_AUTH_BAD_ACTION},
    {"action 0 without a user", nullptr, nullptr, device, 0, HTTP_AUTH_BAD_ACTION},
    {"action 4 without a user", nullptr, "pw", web, 4, HTTP_AUTH_BAD_ACTION},
    {"add without a user", nullptr, "pw", device, PASSWD_ADD, HTTP_AUTH_BAD_INPUT},
    {"remove without a user", nullptr, "pw", device, PASSWD_REMOVE, HTTP_AUTH_BAD_INPUT},
    {"add without a password", "carol", nullptr, device, PASSWD_ADD, HTTP_AUTH_BAD_INPUT},
    {"modify without a password", "carol", nullptr, web, PASSWD_MODIFY, HTTP_AUTH_BAD_INPUT},
    {"device name of 15", "abcdefghijklmno", "pw", device, PASSWD_ADD, HTTP_AUTH_BAD_USER_NAME},
    {"device name of 15, modify", "abcdefghijklmno", "pw", device, PASSWD_MODIFY, HTTP_AUTH_BAD_USER_NAME},
    {"device name with -", "car-ol", "pw", device, PASSWD_ADD, HTTP_AUTH_BAD_USER_NAME},
    {"device name with .", "car.ol", "pw", device, PASSWD_MODIFY, HTTP_AUTH_BAD_USER_NAME},
    {"device name with :", "car:ol", "pw", device, PASSWD_ADD, HTTP_AUTH_BAD_USER_NAME},
    {"device name with a space", "car ol", "pw", device, PASSWD_ADD, HTTP_AUTH_BAD_USER_NAME},
    {"empty device name", "", "pw", device, PASSWD_ADD, HTTP_AUTH_BAD_USER_NAME},
    {"web name of 65", name_of_65.c_str(), "pw", web, PASSWD_ADD, HTTP_AUTH_BAD_USER_NAME},
    {"web name of 65, modify", name_of_65.c_str(), "pw", web, PASSWD_MODIFY, HTTP_AUTH_BAD_USER_NAME},
    {"empty web name", "", "pw", web, PASSWD_MODIFY, HTTP_AUTH_BAD_USER_NAME},
    {"empty password", "carol", "", device, PASSWD_ADD, HTTP_AUTH_BAD_PASSWORD},
    {"password of 65", "carol", password_of_65.c_str(), web, PASSWD_ADD, HTTP_AUTH_BAD_PASSWORD},
    {"empty password, modify", "carol", "", device, PASSWD_MODIFY, HTTP_AUTH_BAD_PASSWORD},
    {"password of 65, modify", "carol", password_of_65.c_str(), device, PASSWD_MODIFY, HTTP_AUTH_BAD_PASSWORD},
    // Add checks the name first, modify the password first.
    {"add, both bad", "car-ol", "", device, PASSWD_ADD, HTTP_AUTH_BAD_USER_NAME},
    {"modify, both bad", "car-ol", "", device, PASSWD_MODIFY, HTTP_AUTH_BAD_PASSWORD},
    {"add of an existing device user", "alice", "other", device, PASSWD_ADD, HTTP_AUTH_DUPLICATE},
    {"add of an existing web user", "web:alice", "other", web, PASSWD_ADD, HTTP_AUTH_DUPLICATE},
};

TEST_F(PasswdUpdate, RefusedCallsChangeNothingOnDiskAndKeepTheServerRunning) {
  const std::string contents = keeper_ + line("alice", device, "pw") + line("web:alice", web, "pw");
  // Holds one user of each realm for the duplicate rows. Their password there is "other", not
  // "pw", so an add that overwrote an existing user would change the contents.
  passwd_files::write(real_file, contents);
  // The server has to be running for the loop to show that a refusal, unlike a fatal result, does
  // not close it.
  start_server();
  struct stat before {};
  ASSERT_EQ(stat(path_of(real_file).c_str(), &before), 0);

  for (const refusal &row : refusals) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(update(row.user, row.password, row.realm_type, row.action), row.expected);
    struct stat after {};
    ASSERT_EQ(stat(path_of(real_file).c_str(), &after), 0);
    // An update renames a new file over the path, which changes the inode. Comparing contents
    // alone would miss a rewrite that happened to produce the same bytes.
    EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced";
    EXPECT_EQ(read(real_file), contents);
    EXPECT_FALSE(passwd_files::exists(temp_file));
    EXPECT_TRUE(http_auth::server_state.initialized.get());
  }
  // The refused add of an existing user left its password alone.
  unsigned char ha1[http_auth::md5_digest_size];
  ASSERT_EQ(http_auth::lookup_digest_ha1("alice", passwd_files::device_realm, ha1), 0);
  char text[http_auth::digest_text_capacity];
  http_auth::md5_to_hex(ha1, text);
  EXPECT_EQ(text, passwd_files::md5_hex(std::string("alice:") + passwd_files::device_realm + ":pw"));
}

// Holds strings by value, unlike the refusal rows, because no row here needs a null argument.
struct acceptance {
  const char *label;
  std::string user;
  std::string password;
  int realm_type;
  int action;
};

// Covers the accepted side of each limit: 14 characters for a device name, 64 for a web name and
// 64 for a password. The refused side, one character more, is in the table above.
TEST_F(PasswdUpdate, NamesAndPasswordsAtTheirLimitsAreAccepted) {
  const acceptance rows[] = {
      {"device name of 14", "Abcdefghij_123", "pw", device, PASSWD_ADD},
      {"device name of 14, modify", "Zyxwvutsrq_987", "pw", device, PASSWD_MODIFY},
      {"letters, digits and _", "aZ09_", "pw", device, PASSWD_ADD},
      {"one character", "a", "p", device, PASSWD_ADD},
      {"web name of 64 with : and spaces", name_of_64, "pw", web, PASSWD_ADD},
      {"web name of 64, modify", name_of_64 + "", "other", web, PASSWD_MODIFY},
      {"password of 64", "carol", password_of_64, device, PASSWD_ADD},
      {"password of 64, modify", "dave", password_of_64, web, PASSWD_MODIFY},
      {"any characters in a password", "erin", "p:w d\tx\xc3\xa9", device, PASSWD_ADD},
  };
  // Guards the arithmetic behind the name: a shorter string would still be accepted, and the limit
  // would go untested.
  ASSERT_EQ(name_of_64.size(), 64u);
  for (const acceptance &row : rows) {
    SCOPED_TRACE(row.label);
    // Each row starts again from the keeper alone. The users of earlier rows were in the table
    // after their own call, so the expected contents also show that the update works from the file
    // and not from that older table.
    passwd_files::write(real_file, keeper_);
    EXPECT_EQ(update(row.user.c_str(), row.password.c_str(), row.realm_type, row.action), HTTP_AUTH_OK);
    EXPECT_EQ(read(real_file), keeper_ + line(row.user, row.realm_type, row.password));
  }
}

// ---- Other processes -------------------------------------------------------

TEST_F(PasswdUpdate, UsersThatAnotherProcessWroteSinceTheLastLoadAreKept) {
  passwd_files::write(real_file, keeper_);
  // Loads the table while the file holds only the keeper, so the process has a stale view once the
  // other user is written.
  ASSERT_EQ(http_auth::ensure_digest_users_loaded(), HTTP_AUTH_OK);
  // Another process's rewrite, after this process read the file.
  passwd_files::write(real_file, keeper_ + line("bob", device, "pw"));

  ASSERT_EQ(update("alice", "secret", device, PASSWD_ADD), HTTP_AUTH_OK);
  // Writing out the stale table would lose bob. He stands before alice because the file is read
  // again first and the new user is then added at its end.
  EXPECT_EQ(read(real_file), keeper_ + line("bob", device, "pw") + line("alice", device, "secret"));
}

// A flock belongs to the open file, not to its path. Once the path names another file, the lock
// just gained guards nothing that others will open, so the update has to open and lock again.
TEST_F(PasswdUpdate, ALockOnAFileReplacedMeanwhileIsTakenAgainOnTheNewFile) {
  passwd_files::write(real_file, keeper_);
  ASSERT_EQ(http_auth::ensure_digest_users_loaded(), HTTP_AUTH_OK);
  // While this call waits for the lock, another rewriter renames its new
  // file over the path.
  fault_calls::before_next_exclusive_lock([] {
    // Writes the other process's version to a separate file first: renaming it over the path gives
    // the path a new inode, which overwriting in place would not.
    passwd_files::write("/etc/apache2/replacement", read(real_file) + line("bob", device, "pw"));
    ASSERT_EQ(rename(path_of("/etc/apache2/replacement").c_str(), path_of(real_file).c_str()), 0);
  });

  ASSERT_EQ(update("alice", "secret", device, PASSWD_ADD), HTTP_AUTH_OK);
  // One lock on the file that was replaced and one on the file that took its place. The unlock is
  // not an exclusive lock and does not count here.
  EXPECT_EQ(fault_calls::exclusive_lock_calls(), 2);
  EXPECT_EQ(read(real_file), keeper_ + line("bob", device, "pw") + line("alice", device, "secret"));
}

// ---- A file the loader cannot read to its end --------------------------------

struct unreadable_file {
  const char *label;
  std::string contents;
};

// Every slot of the Digest table as it stands.
std::vector<http_auth::credential_inspection::entry_facts> digest_slots() {
  // A copy of all slots, so that two snapshots can be compared after the table itself has been
  // through more calls.
  std::vector<http_auth::credential_inspection::entry_facts> slots(
      http_auth::credential_inspection::slots(http_auth::digest_algorithm::md5));
  for (unsigned int k = 0; k < slots.size(); ++k) {
    EXPECT_TRUE(http_auth::credential_inspection::entry(http_auth::digest_algorithm::md5, k, &slots[k]));
  }
  return slots;
}

// The loader stops at the first line it cannot read, so the table lacks whatever follows.
// Rewriting the file from such a table would delete those users, which is why every action is
// refused, even one that concerns none of them.
TEST_F(PasswdUpdate, AFileWithALineThatCannotBeReadIsLeftByteForByte) {
  const std::string alice = line("alice", device, "pw");
  const std::string bob = line("bob", web, "pw");
  const unreadable_file rows[] = {
      {"device name of 15 in the middle",
       keeper_ + "abcdefghijklmno:" + passwd_files::device_realm + ":0123456789abcdef0123456789abcdef\n" + alice},
      {"a ':' after the HA1", keeper_ + alice.substr(0, alice.size() - 1) + ":\n" + bob},
      {"a short HA1", keeper_ + "carol:" + passwd_files::device_realm + ":0123\n" + alice},
      {"a last line without its line end", keeper_ + alice + bob.substr(0, bob.size() - 1)},
  };
  // The server starts on a readable file; the damaged contents are put in place afterwards, row by
  // row.
  passwd_files::write(real_file, keeper_);
  start_server();
  for (const unreadable_file &row : rows) {
    SCOPED_TRACE(row.label);
    passwd_files::write(real_file, row.contents);
    // What this process read of it before the call.
    ASSERT_EQ(http_auth::reload_digest_users(), 0);
    // The reload itself reports success for these files. Only this flag tells a partly read file
    // from a complete one, so the rows are checked to set it.
    ASSERT_TRUE(http_auth::credential_inspection::digest_stopped_early());
    // Taken after the partial load, so the comparison below shows that the refused calls neither
    // changed the table nor replaced it.
    const std::vector<http_auth::credential_inspection::entry_facts> table = digest_slots();
    test_support::LogCapture log;

    // Remove is in the list although "dave" is not in the file: it too would rewrite everything
    // from the incomplete table.
    for (int action : {PASSWD_ADD, PASSWD_MODIFY, PASSWD_REMOVE}) {
      EXPECT_EQ(update("dave", "pw", device, action), HTTP_AUTH_OTHER_ERROR);
      EXPECT_EQ(read(real_file), row.contents);
      EXPECT_FALSE(passwd_files::exists(temp_file));
      // The refusal is not fatal. The server goes on with the users it could read, in contrast to
      // the failures of the system calls below.
      EXPECT_TRUE(http_auth::server_state.initialized.get());
      ASSERT_EQ(http_auth::credential_inspection::slots(http_auth::digest_algorithm::md5), table.size());
      EXPECT_TRUE(digest_slots() == table);
    }
    EXPECT_TRUE(log.has("Not changing " + path_of(real_file) +
                        ": it holds a line that cannot be read, and the lines after it would be lost"));
  }
  // Once the line is mended, updates go through again.
  passwd_files::write(real_file, keeper_ + alice);
  // No restart or explicit reload comes first: the update reads the mended file by itself.
  EXPECT_EQ(update("dave", "pw", device, PASSWD_ADD), HTTP_AUTH_OK);
  EXPECT_EQ(read(real_file), keeper_ + alice + line("dave", device, "pw"));
}

// ---- Failing system calls ----------------------------------------------------

enum class group_fault { none, missing, lookup_error };

// One row arms one failing step and states the whole outcome: result, file contents, errno,
// temporary file and log message.
struct fault_case {
  const char *label;
  call kind;
  // Counts calls of this kind from 1 within the update. For open, 1 is the password file, 2 the
  // temporary file and 3 the directory; for flock, 1 is the lock and 2 the unlock. The group rows
  // put 0 here, and the test ignores kind and nth for them.
  int nth;
  // The errno of the injected failure. It is 0 for the missing group, where the lookup finds
  // nothing without an error and the message therefore ends in "(0) Success".
  int error;
  group_fault group;
  int result;
  bool replaced;        // the file holds the new contents
  bool errno_at_call;   // errno is the caller's value, not the error
  bool temp_left;       // the temporary file stays on disk
  // Null when the step logs nothing that the test looks for, as for the ignored close of the read
  // stream.
  const char *message;  // {real}, {temp}, {dir}, {error} are filled in
};

// Rows follow the order of the steps. The rename is the turning point: before it the old contents
// remain, after it the new ones are in place although the result may still be fatal. The temporary
// file is left from the moment it has been opened until the rename moves it away. A new step that
// opens, syncs or closes something shifts the counts of the rows after it.
const fault_case fault_cases[] = {
    {"open of the file", call::open, 1, EACCES, group_fault::none, HTTP_AUTH_FATAL, false, true, false,
     "Failed to open {real}. {error}"},
    {"lock of the file", call::flock, 1, ENOLCK, group_fault::none, HTTP_AUTH_FATAL, false, true, false,
     "Failed to lock {real}. {error}"},
    {"stream over the locked file", call::fdopen, 1, ENOMEM, group_fault::none, HTTP_AUTH_FATAL, false, false, false,
     "Failed to open {real} as stream. {error}"},
    {"read of the locked file", call::read, 1, EIO, group_fault::none, HTTP_AUTH_FATAL, false, false, false,
     "Failed to read {real}. {error}"},
    {"close of the read stream (its result does not matter)", call::fclose, 1, EIO, group_fault::none, HTTP_AUTH_OK,
     true, true, false, nullptr},
    {"open of the temporary file", call::open, 2, EACCES, group_fault::none, HTTP_AUTH_FATAL, false, false, false,
     "Failed to open {temp}. {error}"},
    {"stream over the temporary file", call::fdopen, 2, ENOMEM, group_fault::none, HTTP_AUTH_FATAL, false, false, true,
     "Failed to open {temp} as stream. {error}"},
    {"write", call::write, 1, ENOSPC, group_fault::none, HTTP_AUTH_FATAL, false, false, true,
     "Failed to write {temp}. {error}"},
    {"fsync of the temporary file", call::fsync, 1, EIO, group_fault::none, HTTP_AUTH_FATAL, false, false, true,
     "Failed to sync {temp}. {error}"},
    {"fclose of the temporary file", call::fclose, 2, EIO, group_fault::none, HTTP_AUTH_FATAL, false, false, true,
     "Failed call to fclose(). {error}"},
    {"group missing", call::open, 0, 0, group_fault::missing, HTTP_AUTH_FATAL, false, true, true,
     "Failed getgrnam for shadow: (0) Success"},
    {"group lookup failing", call::open, 0, EIO, group_fault::lookup_error, HTTP_AUTH_FATAL, false, false, true,
     "Failed getgrnam for shadow: (5) Input/output error"},
    {"chown", call::chown, 1, EPERM, group_fault::none, HTTP_AUTH_FATAL, false, false, true,
     "Failed to chown {temp}: (1) Operation not permitted"},
    {"rename", call::rename, 1, EIO, group_fault::none, HTTP_AUTH_FATAL, false, false, true,
     "Failed to rename {temp} to {real}: (5) Input/output error"},
    {"open of the directory", call::open, 3, EACCES, group_fault::none, HTTP_AUTH_FATAL, true, false, false,
     "Failed to sync {dir}. {error}"},
    {"fsync of the directory", call::fsync, 2, EIO, group_fault::none, HTTP_AUTH_FATAL, true, false, false,
     "Failed to sync {dir}. {error}"},
    {"unlock", call::flock, 2, EINVAL, group_fault::none, HTTP_AUTH_FATAL, true, true, false,
     "Failed to unlock {real}. {error}"},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// fault_case. Without it a failing case would be printed as raw bytes.
void PrintTo(const fault_case &row, std::ostream *out) { *out << row.label; }

// Turns a row's message into the text to look for. With EIO, "Failed to sync {dir}. {error}"
// becomes the sandbox path of the directory followed by "Input/output error". It has to run inside
// a test, when the sandbox paths exist; the static table cannot hold them.
std::string filled(std::string text, int error) {
  const std::pair<std::string, std::string> fields[] = {
      {"{real}", path_of(real_file)},
      {"{temp}", path_of(temp_file)},
      {"{dir}", path_of(passwd_files::directory)},
      {"{error}", std::strerror(error)},
  };
  for (const auto &[key, value] : fields) {
    // Replaces the first occurrence only, so a message may use each placeholder once. One that is
    // not in the text is skipped.
    size_t at = text.find(key);
    if (at != std::string::npos) {
      text.replace(at, key.size(), value);
    }
  }
  return text;
}

class PasswdUpdateFault : public PasswdUpdate, public ::testing::WithParamInterface<fault_case> {};

TEST_P(PasswdUpdateFault, LeavesTheCompleteOldOrNewFileAndNoDescriptor) {
  const fault_case &row = GetParam();
  const std::string old_contents = keeper_ + line("alice", device, "pw");
  const std::string new_contents = old_contents + line("bob", device, "pw");
  passwd_files::write(real_file, old_contents);
  start_server();
  test_support::LogCapture log;
  // The first message opens syslog's socket, if there is one: it is not the
  // update's descriptor.
  syslog(LOG_INFO, "descriptors counted from here");
  // Counted after the server and syslog have opened what they keep, and before the fault is armed,
  // so any difference later comes from the update.
  const int descriptors = fault_calls::open_descriptors();

  // The group lookup has its own switches because it can fail in two ways: no such group, or an
  // error while looking. The other steps are chosen by kind and count.
  if (row.group == group_fault::missing) {
    fault_calls::group_missing();
  } else if (row.group == group_fault::lookup_error) {
    fault_calls::group_lookup_fails(row.error);
  } else {
    fault_calls::arm(row.kind, row.nth, row.error);
  }
  errno = caller_errno;
  const int result = update("bob", "pw", device, PASSWD_ADD);
  // Saved at once, since the reset and the checks below make calls that may change errno.
  const int error_after = errno;
  // The checks below open and read files themselves; a fault still armed could strike there
  // instead of in the update.
  fault_calls::reset();

  EXPECT_EQ(result, row.result);
  EXPECT_EQ(read(real_file), row.replaced ? new_contents : old_contents);
  EXPECT_EQ(fault_calls::open_descriptors(), descriptors);
  // For example, a failed open of the password file gives back EXDEV, while a failed open of the
  // temporary file leaves EACCES for the caller.
  EXPECT_EQ(error_after, row.errno_at_call ? caller_errno : row.error);
  EXPECT_EQ(passwd_files::exists(temp_file), row.temp_left);
  if (row.message != nullptr) {
    EXPECT_TRUE(log.has(filled(row.message, row.error))) << "expected: " << filled(row.message, row.error);
  }
  // A fatal result closes the server even where the new file is already in place, as when the
  // directory cannot be synced. The only row with another result is the ignored fclose, and there
  // the server keeps running.
  if (row.result == HTTP_AUTH_FATAL) {
    // Closed: the host has to start the server again, and the table is gone.
    EXPECT_FALSE(http_auth::server_state.initialized.get());
    EXPECT_FALSE(http_auth::credential_inspection::digest_loaded());
    EXPECT_EQ(http_auth::credential_inspection::storage(http_auth::digest_algorithm::md5), nullptr);
  } else {
    EXPECT_TRUE(http_auth::server_state.initialized.get());
  }

  // The next update works from the file as it is, whatever was left behind.
  ASSERT_EQ(update("carol", "pw", device, PASSWD_ADD), HTTP_AUTH_OK);
  // bob is expected only where the rename had taken place: an update that failed earlier must not
  // come back through this one.
  EXPECT_EQ(read(real_file), (row.replaced ? new_contents : old_contents) + line("carol", device, "pw"));
  EXPECT_FALSE(passwd_files::exists(temp_file));
  EXPECT_EQ(fault_calls::open_descriptors(), descriptors);
}

INSTANTIATE_TEST_SUITE_P(EachStep, PasswdUpdateFault, ::testing::ValuesIn(fault_cases),
                         [](const ::testing::TestParamInfo<fault_case> &info) {
                           // GoogleTest accepts only letters, digits and underscores in a
                           // parameter name, and labels hold spaces and parentheses. The resulting
                           // names must differ from each other.
                           return passwd_files::case_name(info.param.label);
                         });

TEST_F(PasswdUpdate, AMissingShadowGroupClosesTheServerAndLeavesTheTemporaryFile) {
  const std::string old_contents = keeper_ + line("alice", device, "pw");
  passwd_files::write(real_file, old_contents);
  start_server();
  // The group is looked up after the temporary file has been written and closed, so the failure
  // comes late enough for the complete new contents to be on disk under the temporary name.
  fault_calls::group_missing();

  EXPECT_EQ(update("bob", "pw", device, PASSWD_ADD), HTTP_AUTH_FATAL);
  EXPECT_FALSE(http_auth::server_state.initialized.get());
  EXPECT_EQ(read(real_file), old_contents);
  // The temporary file holds what the update would have written.
  EXPECT_EQ(read(temp_file), old_contents + line("bob", device, "pw"));
}

TEST_F(PasswdUpdate, ManyCallsLeaveNoDescriptorOpen) {
  passwd_files::write(real_file, keeper_);
  test_support::LogCapture log;
  syslog(LOG_INFO, "descriptors counted from here");
  // One full update before counting, so that descriptors opened once and then kept by the process
  // belong to the baseline.
  ASSERT_EQ(update("warmup", "pw", device, PASSWD_ADD), HTTP_AUTH_OK);
  const int descriptors = fault_calls::open_descriptors();
  // Even numbers go to the device realm and odd ones to the web realm. Refused calls are mixed in
  // because they return by other paths than the successful ones, and each path has to close what
  // it opened.
  for (int i = 0; i < 20; ++i) {
    std::string user = "user" + std::to_string(i);
    EXPECT_EQ(update(user.c_str(), "pw", i % 2 == 0 ? device : web, PASSWD_ADD), HTTP_AUTH_OK);
    EXPECT_EQ(update(user.c_str(), "pw2", i % 2 == 0 ? device : web, PASSWD_MODIFY), HTTP_AUTH_OK);
    EXPECT_EQ(update(user.c_str(), "pw", i % 2 == 0 ? device : web, PASSWD_ADD), HTTP_AUTH_DUPLICATE);
    EXPECT_EQ(update("bad-name", "pw", device, PASSWD_ADD), HTTP_AUTH_BAD_USER_NAME);
    // Removes the users 0, 3, 6 and so on up to 18, seven of the 20, so the file both grows and
    // shrinks during the loop.
    if (i % 3 == 0) {
      EXPECT_EQ(update(user.c_str(), nullptr, i % 2 == 0 ? device : web, PASSWD_REMOVE), HTTP_AUTH_OK);
    }
  }
  EXPECT_EQ(fault_calls::open_descriptors(), descriptors);
  EXPECT_TRUE(passwd_files::well_formed(read(real_file)));
}

TEST_F(PasswdUpdate, RewriteWritesTheTableAsItIsAndKeepsErrno) {
  passwd_files::write(real_file, keeper_);
  ASSERT_EQ(http_auth::ensure_digest_users_loaded(), HTTP_AUTH_OK);
  // Changes the table through the internal call, so that the rewrite is tested apart from the
  // checks and the locking of the public update.
  ASSERT_EQ(http_auth::store_digest_password("web:bob", "pw", web), HTTP_AUTH_OK);
  errno = caller_errno;
  ASSERT_EQ(http_auth::rewrite_digest_file(), HTTP_AUTH_OK);
  EXPECT_EQ(errno, caller_errno);
  EXPECT_EQ(read(real_file), keeper_ + line("web:bob", web, "pw"));
}

// Threads of one process: the ThreadSanitizer run repeats this suite.
class PasswdUpdateThreadsConcurrency : public PasswdUpdate {};

// The algorithms offered: with any of them the update writes every file
// holding only the file lock.
class PasswdUpdateOfferConcurrency : public PasswdUpdate, public ::testing::WithParamInterface<const char *> {};

// The new files are written and synced holding only the file lock: requests
// of the same process go on while an update waits inside its first sync, as
// it may for hundreds of milliseconds on flash.
TEST_P(PasswdUpdateOfferConcurrency, RequestsGoOnWhileAnUpdateIsStalledInItsWrite) {
  const std::string password = "alice password";
  passwd_files::write(real_file, keeper_ + line("alice", device, password));
  // The parameter is a configuration line that selects the algorithms, or an empty string that
  // leaves the key unset.
  start_server(GetParam());
  using clock = std::chrono::steady_clock;
  std::atomic<bool> stalled{false};
  std::atomic<bool> released{false};
  // The hook runs in the updater's thread, inside its first fsync, and holds the update there
  // until the test sets released.
  fault_calls::during_next_fsync([&] {
    stalled = true;
    // Gives up after 20 seconds so that a failing run ends. It has to outlast the 10 seconds the
    // test waits for the requests, or the update would go on before the result is taken.
    const auto give_up = clock::now() + std::chrono::seconds(20);
    while (!released && clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::atomic<int> updated{0};
  std::thread updater([&] { updated = update("bob", "bob password", device, PASSWD_ADD); });
  for (auto deadline = clock::now() + std::chrono::seconds(10); !stalled && clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(stalled.load());

  // Challenges and verifications, in a thread of their own so that a lock
  // held by the stalled update fails the test instead of hanging it.
  constexpr int requests = 20;
  std::atomic<int> accepted{0};
  std::atomic<bool> done{false};
  std::thread verifier([&] {
    // The verifier plays the client: it knows the password and computes both hashes itself, taking
    // nothing from the server but the nonce.
    const std::string ha1 = passwd_files::md5_hex("alice:" + std::string(passwd_files::device_realm) + ":" + password);
    const std::string ha2 = passwd_files::md5_hex("GET:/index.html");
    for (int i = 0; i < requests; ++i) {
      char challenge[512];
      if (http_auth_server_www_auth(challenge, sizeof challenge, device, HTTP_AUTH_BAD_CREDENTIALS) != HTTP_AUTH_OK) {
        // A request that fails at any point is not counted, so the final comparison with the
        // number of requests reports it.
        continue;
      }
      // Takes the first challenge's nonce, whichever algorithm it was offered for. The answer
      // names no algorithm, which means MD5, and each setting that lists algorithms includes MD5.
      const char *at = std::strstr(challenge, "nonce=\"");
      if (at == nullptr) {
        continue;
      }
      // Skips the 7 characters of nonce=" and takes the fixed length of a nonce, so the closing
      // quote need not be searched for.
      std::string nonce(at + 7, http_auth::nonce_text_length);
      std::string cnonce = "c" + std::to_string(i);
      // Each round answers its own challenge, so the nonce count is 00000001 every time. The same
      // count, cnonce and nonce have to appear in the header below, or the server would compute
      // another response.
      std::string response = passwd_files::md5_hex(ha1 + ":" + nonce + ":00000001:" + cnonce + ":auth:" + ha2);
      std::string authorization = "Digest username=\"alice\", realm=\"" + std::string(passwd_files::device_realm) +
                                  "\", nonce=\"" + nonce + "\", uri=\"/index.html\", qop=auth, nc=00000001, cnonce=\"" +
                                  cnonce + "\", response=\"" + response + "\"";
      char info[512];
      if (http_auth_server_auth_user(authorization.c_str(), "GET", device, info, sizeof info) == HTTP_AUTH_OK) {
        ++accepted;
      }
    }
    done = true;
  });
  for (auto deadline = clock::now() + std::chrono::seconds(10); !done && clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Read before the stall is released. Requests blocked by the update would finish once it goes
  // on, and reading the flag later would hide that they had waited.
  bool went_on = done.load();
  // The update was still waiting all along.
  bool still_stalled = updated == 0 && !released;
  // Has to come before the joins: the updater sits in the hook until this is set, and a blocked
  // verifier would wait for the updater.
  released = true;
  verifier.join();
  updater.join();
  EXPECT_TRUE(went_on) << "the requests waited for the stalled update";
  EXPECT_TRUE(still_stalled);
  EXPECT_EQ(accepted.load(), requests);
  EXPECT_EQ(updated.load(), HTTP_AUTH_OK);
  EXPECT_EQ(read(real_file), keeper_ + line("alice", device, password) + line("bob", device, "bob password"));
  // The finished update must show in the table too, not only in the file; a found user has an
  // index of 0 or more.
  EXPECT_GE(http_auth::find_digest_user("bob", passwd_files::device_realm), 0);
}

// Each setting but the empty one ends its line, because start_server appends it to the
// configuration unchanged.
const char *const offer_settings[] = {"", "DIGEST_ALGORITHMS=MD5\n", "DIGEST_ALGORITHMS=SHA-256,MD5\n",
                                      "DIGEST_ALGORITHMS=MD5,SHA-512-256\n",
                                      "DIGEST_ALGORITHMS=SHA-256,SHA-512-256,MD5\n"};
// Runs parallel to offer_settings: entry n names setting n. Adding or moving a setting means doing
// the same here, since offer_name indexes this array without a check.
const char *const offer_names[] = {"unset", "md5", "sha256_md5", "md5_sha512_256", "every_algorithm"};
std::string offer_name(const ::testing::TestParamInfo<const char *> &info) { return offer_names[info.index]; }

// The prefix is left empty, so the test names start with the suite's own name and end in one of
// the names above.
INSTANTIATE_TEST_SUITE_P(, PasswdUpdateOfferConcurrency, ::testing::ValuesIn(offer_settings), offer_name);

// Threads of one process updating at once: each keeps the others' users,
// and the table ends up as the file.
TEST_F(PasswdUpdateThreadsConcurrency, ThreadsUpdatingAtOnceKeepEveryUser) {
  passwd_files::write(real_file, keeper_);
  constexpr int thread_count = 4;
  constexpr int per_thread = 10;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < thread_count; ++t) {
    // The thread number is captured by value because the loop changes it while threads start. The
    // counter is shared by reference and outlives the threads, which are joined below.
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < per_thread; ++i) {
        std::string user = "t" + std::to_string(t) + "u" + std::to_string(i);
        if (update(user.c_str(), "pw", device, PASSWD_ADD) != HTTP_AUTH_OK) {
          ++failures;
        }
      }
    });
  }
  for (std::thread &thread : threads) {
    // The file and the table are examined only after all threads have ended, so the checks do not
    // race with an update.
    thread.join();
  }
  EXPECT_EQ(failures.load(), 0);
  std::string text = read(real_file);
  for (int t = 0; t < thread_count; ++t) {
    for (int i = 0; i < per_thread; ++i) {
      std::string user = "t" + std::to_string(t) + "u" + std::to_string(i);
      // Searches for each line instead of comparing the whole file, because the order of the 40
      // users depends on how the threads interleave. An update that wrote from a stale table would
      // lose a user added by another thread.
      EXPECT_NE(text.find(line(user, device, "pw")), std::string::npos) << user;
      EXPECT_GE(http_auth::find_digest_user(user.c_str(), passwd_files::device_realm), 0) << user;
    }
  }
}

}  // namespace
