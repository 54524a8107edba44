// The Basic list read from the Basic password file, and Basic password
// checks against real crypt hashes and the substitute account service.
#include <crypt.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "alloc_faults/alloc_faults.h"
#include "server/internal.h"
#include "support/dbus_harness.h"
#include "support/log_capture.h"
#include "support/sandbox.h"
#include "tamblor/tamblor.h"

namespace {

// Every crypt of the code linked into this test binary comes through here
// while watched: the settings tell which stored hash a check used.
std::atomic<bool> watching_crypt{false};
std::mutex crypt_calls_mutex;
std::vector<std::string> crypt_settings;

}  // namespace

extern "C" char *crypt_rn(const char *phrase, const char *setting, void *data, int size) {
  using real_crypt_rn = char *(*)(const char *, const char *, void *, int);
  static const auto real = reinterpret_cast<real_crypt_rn>(dlsym(RTLD_NEXT, "crypt_rn"));
  if (watching_crypt.load()) {
    std::lock_guard<std::mutex> hold(crypt_calls_mutex);
    crypt_settings.emplace_back(setting);
  }
  return real(phrase, setting, data, size);
}

using namespace http_auth;
using test_support::LogCapture;
using test_support::PrivateBus;
using test_support::Sandbox;

namespace {

const char passwd_file[] = "/etc/apache2/basic_auth_passwd";
constexpr uid_t unprivileged_uid = 65534;

// A fresh hash of password in the scheme of prefix, as libxcrypt makes it.
std::string make_hash(const char *prefix, unsigned long count, const std::string &password) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn(prefix, count, nullptr, 0, setting, sizeof setting) == nullptr) {
    ADD_FAILURE() << "crypt_gensalt_rn " << prefix;
    return "";
  }
  crypt_data data{};
  const char *hash = crypt_rn(password.c_str(), setting, &data, sizeof data);
  if (hash == nullptr) {
    ADD_FAILURE() << "crypt_rn " << setting;
    return "";
  }
  return hash;
}

// "name:hash" of every node, in list order.
std::vector<std::string> list_entries() {
  library_lock lock;
  std::vector<std::string> entries;
  for (const basic_user *user = basic_user_list; user != nullptr; user = user->next) {
    entries.push_back(std::string(user->name) + ":" + user->hash);
  }
  return entries;
}

std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The uid that the placeholder branch runs under: this process's own, or,
// for root, the unprivileged uid that run_unprivileged switches to.
uid_t checking_uid() { return getuid() == 0 ? unprivileged_uid : getuid(); }

// Runs check in a process whose real uid is not 0: this one when it is not
// root, otherwise a forked child that gives up root first. The child must
// not inherit a bus connection, so the parent never makes one.
std::optional<int> run_unprivileged(const std::function<int()> &check) {
  if (getuid() != 0) {
    return check();
  }
  int fds[2];
  if (pipe(fds) != 0) {
    return std::nullopt;
  }
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (setgroups(0, nullptr) != 0 || setresgid(unprivileged_uid, unprivileged_uid, unprivileged_uid) != 0 ||
        setresuid(unprivileged_uid, unprivileged_uid, unprivileged_uid) != 0 || getuid() == 0) {
      _exit(2);
    }
    int result = check();
    bool sent = write(fds[1], &result, sizeof result) == sizeof result;
    _exit(sent ? 0 : 3);
  }
  close(fds[1]);
  int result = 0;
  bool got = pid > 0 && read(fds[0], &result, sizeof result) == sizeof result;
  close(fds[0]);
  int status = 0;
  if (pid > 0) {
    waitpid(pid, &status, 0);
  }
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "unprivileged helper failed, status " << status;
    return std::nullopt;
  }
  return result;
}

class BasicList : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_SANDBOX(); }
  void TearDown() override { free_basic_users(); }
  // A file written a while ago: nobody is rewriting it, so the load takes
  // it as it stands, also when it is empty or lacks its final line end.
  void write_users(const std::string &text) {
    sandbox_.write(passwd_file, text);
    const timespec an_hour_ago[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, Sandbox::path(passwd_file).c_str(), an_hour_ago, 0), 0);
  }
  // Writes the file and loads it into an empty list.
  void load(const std::string &text) {
    write_users(text);
    free_basic_users();
    ASSERT_EQ(load_basic_users(), 0);
  }

  Sandbox sandbox_;
};

// ---- Loading ----

TEST_F(BasicList, LoadKeepsFileOrderAndSkipsWhatIsNoEntry) {
  load(
      "# users of the device\n"
      "\n"
      "alice:$5$rounds=1000$salt$hash\n"
      "no colon on this line\n"
      "carol:hash:anything after a second colon\n"
      "Alice:capital\r\n"
      "alice:second\n"
      "dave:\n"
      "last:without line end");
  EXPECT_EQ(list_entries(), (std::vector<std::string>{"alice:$5$rounds=1000$salt$hash", "carol:hash", "Alice:capital",
                                                      "alice:second", "dave:", "last:without line end"}));
  // The first of two equal names is found; names are compared with case.
  ASSERT_NE(find_basic_user("alice"), nullptr);
  EXPECT_STREQ(find_basic_user("alice")->hash, "$5$rounds=1000$salt$hash");
  ASSERT_NE(find_basic_user("Alice"), nullptr);
  EXPECT_STREQ(find_basic_user("Alice")->hash, "capital");
  EXPECT_EQ(find_basic_user("ALICE"), nullptr);
  EXPECT_EQ(find_basic_user("alic"), nullptr);
  EXPECT_EQ(find_basic_user(""), nullptr);
}

TEST_F(BasicList, LoadAppendsAndFreeEmpties) {
  write_users("one:1\ntwo:2\n");
  ASSERT_EQ(load_basic_users(), 0);
  ASSERT_EQ(load_basic_users(), 0);
  EXPECT_EQ(list_entries(), (std::vector<std::string>{"one:1", "two:2", "one:1", "two:2"}));
  free_basic_users();
  EXPECT_EQ(basic_user_list, nullptr);
  EXPECT_EQ(find_basic_user("one"), nullptr);
  free_basic_users();  // freeing an empty list is harmless
  EXPECT_EQ(basic_user_list, nullptr);
}

TEST_F(BasicList, FileWithoutEntriesGivesEmptyList) {
  for (const char *text : {"", "\n\n", "# only a comment\nno colon\n"}) {
    SCOPED_TRACE(::testing::PrintToString(text));
    load(text);
    EXPECT_EQ(basic_user_list, nullptr);
    EXPECT_EQ(check_basic_password("alice", "secret"), HTTP_AUTH_BAD_USER_NAME);
    EXPECT_EQ(check_basic_password("", ""), HTTP_AUTH_BAD_USER_NAME);
  }
}

TEST_F(BasicList, MissingFileFailsAndKeepsTheList) {
  load("alice:a\n");
  sandbox_.remove(passwd_file);
  LogCapture log;
  EXPECT_EQ(load_basic_users(), -1);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"Could not open " + Sandbox::path(passwd_file) +
                                                   " as stream. No such file or directory"}));
  EXPECT_EQ(list_entries(), (std::vector<std::string>{"alice:a"}));
}

// Another process holds the file's lock: the load waits for it and then
// reads what the holder left in the file.
TEST_F(BasicList, LockedFileMakesTheLoadWait) {
  write_users("before:1\n");
  int locked[2];
  int release[2];
  ASSERT_EQ(pipe(locked), 0);
  ASSERT_EQ(pipe(release), 0);
  const std::string path = Sandbox::path(passwd_file);
  pid_t holder = fork();
  if (holder == 0) {
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    char byte = 'L';
    if (fd < 0 || flock(fd, LOCK_EX) != 0 || write(locked[1], &byte, 1) != 1 || read(release[0], &byte, 1) != 1) {
      _exit(1);
    }
    const char text[] = "after:2\n";
    if (ftruncate(fd, 0) != 0 || pwrite(fd, text, sizeof text - 1, 0) != sizeof text - 1) {
      _exit(1);
    }
    flock(fd, LOCK_UN);
    _exit(0);
  }
  ASSERT_GT(holder, 0);
  char byte;
  ASSERT_EQ(read(locked[0], &byte, 1), 1);

  std::atomic<int> result{1};
  std::thread loader([&] { result = load_basic_users(); });
  // Wait until the kernel lists the loader's lock request as blocked on the
  // holder's lock: a "->" line of this process in /proc/locks.
  const std::string blocked_mark = "-> FLOCK  ADVISORY  WRITE " + std::to_string(getpid()) + " ";
  bool blocked = false;
  for (int i = 0; i < 10000 && !blocked; ++i) {
    blocked = read_file("/proc/locks").find(blocked_mark) != std::string::npos;
    if (!blocked) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  EXPECT_TRUE(blocked) << read_file("/proc/locks");
  EXPECT_EQ(result.load(), 1) << "the load returned while the file was locked";
  ASSERT_EQ(write(release[1], "R", 1), 1);
  loader.join();
  int status = 0;
  waitpid(holder, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(list_entries(), (std::vector<std::string>{"after:2"}));
  for (int fd : {locked[0], locked[1], release[0], release[1]}) {
    close(fd);
  }
}

// ---- Checks against crypt hashes ----

struct HashRow {
  const char *prefix;
  std::string hash;  // of "right password"
};

TEST_F(BasicList, ChecksEveryHashScheme) {
  const std::string right = "right password";
  std::vector<HashRow> rows = {
      {"$6$", make_hash("$6$", 5000, right)},
      {"$5$", make_hash("$5$", 1000, right)},
      {"$2y$", make_hash("$2y$", 5, right)},
      {"$y$", make_hash("$y$", 5, right)},
  };
  std::string text;
  for (size_t i = 0; i < rows.size(); ++i) {
    ASSERT_EQ(rows[i].hash.rfind(rows[i].prefix, 0), 0u) << rows[i].hash;
    text += "user" + std::to_string(i) + ":" + rows[i].hash + "\n";
  }
  load(text);
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].prefix);
    const std::string user = "user" + std::to_string(i);
    EXPECT_EQ(check_basic_password(user.c_str(), right.c_str()), HTTP_AUTH_OK);
    for (const char *wrong : {"right passwor", "right password ", "Right password", ""}) {
      EXPECT_EQ(check_basic_password(user.c_str(), wrong), HTTP_AUTH_BAD_USER_NAME) << wrong;
    }
  }
  EXPECT_EQ(check_basic_password("user9", right.c_str()), HTTP_AUTH_BAD_USER_NAME);
}

// crypt's work area cannot be allocated: the check refuses as for a wrong
// password, and the shortage is logged when it starts and when it ends, not
// on every request.
TEST_F(BasicList, CryptWorkAreaShortageIsLoggedOncePerEpisode) {
  const std::string right = "right password";
  load("alice:" + make_hash("$5$", 1000, right) + "\n");
  LogCapture log;
  for (int i = 0; i < 2; ++i) {
    alloc_faults::arm(alloc_faults::call::calloc);
    EXPECT_EQ(check_basic_password("alice", right.c_str()), HTTP_AUTH_BAD_USER_NAME) << "attempt " << i;
    alloc_faults::reset();
  }
  EXPECT_EQ(log.lines(), std::vector<std::string>{"Out of memory checking a Basic password."});
  EXPECT_EQ(check_basic_password("alice", right.c_str()), HTTP_AUTH_OK);
  EXPECT_EQ(check_basic_password("alice", right.c_str()), HTTP_AUTH_OK);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"Out of memory checking a Basic password.",
                                                   "Memory for checking Basic passwords is available again."}));
}

// The file as Apache's own tool writes it: bcrypt (what -B writes), and the
// SHA-256 and SHA-512 crypt schemes.
TEST_F(BasicList, ChecksAFileWrittenByHtpasswd) {
  if (std::system("command -v htpasswd >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "htpasswd (apache2-utils) is not installed";
  }
  const std::string file = Sandbox::path(passwd_file);
  const std::string commands = "htpasswd -c -b -B " + file + " bcrypt right-password && htpasswd -b -2 " + file +
                               " sha256 right-password && htpasswd -b -5 " + file +
                               " sha512 right-password 2>/dev/null";
  ASSERT_EQ(std::system(commands.c_str()), 0);
  free_basic_users();
  ASSERT_EQ(load_basic_users(), 0);
  const std::pair<const char *, const char *> users[] = {{"bcrypt", "$2y$"}, {"sha256", "$5$"}, {"sha512", "$6$"}};
  for (const auto &[user, prefix] : users) {
    SCOPED_TRACE(user);
    const basic_user *node = find_basic_user(user);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(std::string(node->hash).rfind(prefix, 0), 0u) << node->hash;
    EXPECT_EQ(check_basic_password(user, "right-password"), HTTP_AUTH_OK);
    EXPECT_EQ(check_basic_password(user, "wrong-password"), HTTP_AUTH_BAD_USER_NAME);
  }
}

TEST_F(BasicList, FirstOfTwoEqualNamesDecidesAndCaseCounts) {
  load("alice:" + make_hash("$5$", 1000, "first") + "\nalice:" + make_hash("$5$", 1000, "second") +
       "\nBob:" + make_hash("$5$", 1000, "bob") + "\n");
  EXPECT_EQ(check_basic_password("alice", "first"), HTTP_AUTH_OK);
  EXPECT_EQ(check_basic_password("alice", "second"), HTTP_AUTH_BAD_USER_NAME);
  EXPECT_EQ(check_basic_password("Bob", "bob"), HTTP_AUTH_OK);
  EXPECT_EQ(check_basic_password("bob", "bob"), HTTP_AUTH_BAD_USER_NAME);
  EXPECT_EQ(check_basic_password("ALICE", "first"), HTTP_AUTH_BAD_USER_NAME);
}

// ---- Unknown users: the crypt of a known user's wrong password ----

class CryptWatch {
 public:
  CryptWatch() {
    std::lock_guard<std::mutex> hold(crypt_calls_mutex);
    crypt_settings.clear();
    watching_crypt = true;
  }
  ~CryptWatch() { watching_crypt = false; }
  std::vector<std::string> settings() const {
    std::lock_guard<std::mutex> hold(crypt_calls_mutex);
    return crypt_settings;
  }
};

// The setting part of a hash of these schemes: everything before the last "$".
std::string setting_prefix(const std::string &hash, size_t fields) {
  size_t at = 0;
  for (size_t i = 0; i < fields && at != std::string::npos; ++i) {
    at = hash.find('$', at + 1);
  }
  return hash.substr(0, at);
}

struct DummyRow {
  const char *name;
  const char *prefix;
  unsigned long count;
  size_t method_fields;  // "$" separated fields naming method and cost
};

void PrintTo(const DummyRow &row, std::ostream *os) { *os << row.name; }

class DummyHash : public BasicList, public ::testing::WithParamInterface<DummyRow> {};

// The list's first crypt hash gives the dummy's method and cost (one crypt
// per load); an unknown user then costs one crypt with that method and cost,
// and is refused with the status of a wrong password, logging nothing.
TEST_P(DummyHash, UnknownUserCostsOneCryptOfTheSameMethodAndCost) {
  const DummyRow &row = GetParam();
  const std::string alice = make_hash(row.prefix, row.count, "alice-pw");
  const std::string other = make_hash("$5$", 1000, "bob-pw");
  {
    CryptWatch watch;
    load("carol:x\nalice:" + alice + "\nbob:" + other + "\n");
    EXPECT_EQ(watch.settings(), std::vector<std::string>{alice}) << "one crypt per load";
  }
  const std::string method = setting_prefix(alice, row.method_fields);
  LogCapture log;
  for (const char *user : {"alice", "mallory", "Alice", ""}) {
    SCOPED_TRACE(user);
    CryptWatch watch;
    EXPECT_EQ(check_basic_password(user, "guess"), HTTP_AUTH_BAD_USER_NAME);
    std::vector<std::string> settings = watch.settings();
    ASSERT_EQ(settings.size(), 1u);
    EXPECT_EQ(setting_prefix(settings[0], row.method_fields), method) << settings[0];
    EXPECT_EQ(settings[0] == alice, std::string(user) == "alice") << "the dummy is no user's hash";
  }
  // Not even the right password of a user in the list lets a name that is
  // not in the list in.
  {
    CryptWatch watch;
    EXPECT_EQ(check_basic_password("mallory", "alice-pw"), HTTP_AUTH_BAD_USER_NAME);
    EXPECT_EQ(watch.settings().size(), 1u);
  }
  EXPECT_EQ(log.lines(), std::vector<std::string>{});
  EXPECT_EQ(check_basic_password("alice", "alice-pw"), HTTP_AUTH_OK);

  // A reload makes the dummy again from the new first hash.
  const std::string renewed = make_hash("$6$", 5000, "alice-pw");
  {
    CryptWatch watch;
    load("alice:" + renewed + "\n");
    EXPECT_EQ(watch.settings(), std::vector<std::string>{renewed});
  }
  CryptWatch watch;
  EXPECT_EQ(check_basic_password("mallory", "guess"), HTTP_AUTH_BAD_USER_NAME);
  ASSERT_EQ(watch.settings().size(), 1u);
  EXPECT_EQ(watch.settings()[0].rfind("$6$", 0), 0u) << watch.settings()[0];
}

INSTANTIATE_TEST_SUITE_P(, DummyHash,
                         ::testing::Values(DummyRow{"yescrypt", "$y$", 5, 2}, DummyRow{"bcrypt", "$2y$", 5, 2},
                                           DummyRow{"sha512_rounds", "$6$", 20000, 2},
                                           DummyRow{"sha256_rounds", "$5$", 1000, 2}),
                         [](const auto &info) { return std::string(info.param.name); });

// A reload as a serving process carries it out (the new list in service,
// then the old one freed) keeps the dummy: an unknown user costs the same
// crypt after it. A list of the same method and cost reuses the dummy; one of
// another cost makes it anew.
TEST_F(BasicList, DummyHashOutlivesAReload) {
  const std::string alice = make_hash("$y$", 5, "alice-pw");
  load("alice:" + alice + "\n");
  const auto unknown_costs = [](const std::string &prefix) {
    CryptWatch watch;
    EXPECT_EQ(check_basic_password("mallory", "guess"), HTTP_AUTH_BAD_USER_NAME);
    std::vector<std::string> settings = watch.settings();
    ASSERT_EQ(settings.size(), 1u);
    EXPECT_EQ(settings[0].rfind(prefix, 0), 0u) << settings[0];
  };
  unknown_costs(setting_prefix(alice, 2));

  write_users("bob:" + make_hash("$y$", 5, "bob-pw") + "\nalice:" + alice + "\n");
  {
    CryptWatch watch;
    refresh_password_files(true);
    EXPECT_EQ(watch.settings(), std::vector<std::string>{}) << "same method and cost: no crypt for the dummy";
  }
  ASSERT_NE(find_basic_user("bob"), nullptr);
  unknown_costs(setting_prefix(alice, 2));

  const std::string costlier = make_hash("$y$", 7, "bob-pw");
  write_users("bob:" + costlier + "\n");
  {
    CryptWatch watch;
    refresh_password_files(true);
    EXPECT_EQ(watch.settings(), std::vector<std::string>{costlier});
  }
  unknown_costs(setting_prefix(costlier, 2));
}

// With no hash that crypt can take, the dummy fails in crypt as fast as the
// users' own texts do; an empty list costs nothing.
TEST_F(BasicList, DummyOfAListWithoutCryptHashes) {
  load("carol:x\ndave:!\n");
  {
    CryptWatch watch;
    EXPECT_EQ(check_basic_password("mallory", "guess"), HTTP_AUTH_BAD_USER_NAME);
    EXPECT_EQ(watch.settings(), std::vector<std::string>{"x"});
  }
  load("");
  CryptWatch watch;
  EXPECT_EQ(check_basic_password("mallory", "guess"), HTTP_AUTH_BAD_USER_NAME);
  EXPECT_EQ(watch.settings(), std::vector<std::string>{""});
}

// ---- Placeholder hashes: the account service or crypt ----

const std::string account = "carol:pw";

struct PlaceholderRow {
  const char *what;
  const char *hash;
  std::vector<std::string> service_args;
  const char *password;
  int expected;
  bool asks_service;
};

void PrintTo(const PlaceholderRow &row, std::ostream *os) { *os << row.what; }

std::vector<PlaceholderRow> placeholder_rows() {
  const std::string allowed = std::to_string(checking_uid());
  return {
      {"x_accepted", "x", {"--account", account}, "pw", HTTP_AUTH_OK, true},
      {"bang_accepted", "!", {"--account", account}, "pw", HTTP_AUTH_OK, true},
      {"allowed_caller_accepted", "x", {"--account", account, "--allow-uid", allowed}, "pw", HTTP_AUTH_OK, true},
      {"wrong_password", "x", {"--account", account}, "wrong", HTTP_AUTH_BAD_USER_NAME, true},
      {"unknown_account", "!", {"--account", "dora:pw"}, "pw", HTTP_AUTH_BAD_USER_NAME, true},
      // The service serves root alone; this caller is never root here.
      {"caller_not_allowed", "x", {"--account", account, "--allow-uid", "0"}, "pw", HTTP_AUTH_NOT_ALLOWED, true},
      // Code 32 of another domain (GIO's own) is a plain refusal.
      {"code_32_of_io_domain",
       "x",
       {"--account-error", "org.gtk.GDBus.UnmappedGError.Quark._g_2dio_2derror_2dquark.Code32"},
       "pw",
       HTTP_AUTH_BAD_USER_NAME,
       true},
      {"other_dbus_error",
       "x",
       {"--account-error", "org.freedesktop.DBus.Error.AccessDenied"},
       "pw",
       HTTP_AUTH_BAD_USER_NAME,
       true},
      {"refused_without_error",
       "x",
       {"--account", account, "--refuse-quietly"},
       "wrong",
       HTTP_AUTH_BAD_USER_NAME,
       true},
      {"no_account_service", "x", {"--no-accounts"}, "pw", HTTP_AUTH_BAD_USER_NAME, false},
      // Not placeholders: crypt decides, and refuses.
      {"two_x", "xx", {"--account", account}, "pw", HTTP_AUTH_BAD_USER_NAME, false},
      {"bang_then_more", "!x", {"--account", account}, "pw", HTTP_AUTH_BAD_USER_NAME, false},
      {"empty_hash", "", {"--account", account}, "pw", HTTP_AUTH_BAD_USER_NAME, false},
  };
}

class Placeholders : public BasicList, public ::testing::WithParamInterface<PlaceholderRow> {};

TEST_P(Placeholders, NotRootAsksTheAccountService) {
  const PlaceholderRow &row = GetParam();
  PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  const std::string calls = bus.dir() + "/calls";
  std::vector<std::string> args = row.service_args;
  args.insert(args.end(), {"--call-log", calls});
  ASSERT_TRUE(bus.start_service(args));
  load(std::string("carol:") + row.hash + "\n");

  std::optional<int> result = run_unprivileged([&] { return check_basic_password("carol", row.password); });
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, row.expected);
  EXPECT_EQ(read_file(calls), row.asks_service ? "AuthUserBasic carol\n" : "");
}

// As root every stored hash goes to crypt, placeholders included; crypt
// cannot take "x" or "!" as a setting, so those accounts are refused.
TEST_P(Placeholders, RootUsesCrypt) {
  if (getuid() != 0) {
    GTEST_SKIP() << "only a process whose real uid is 0 takes this branch; this one is uid " << getuid();
  }
  const PlaceholderRow &row = GetParam();
  PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  const std::string calls = bus.dir() + "/calls";
  std::vector<std::string> args = row.service_args;
  args.insert(args.end(), {"--call-log", calls});
  ASSERT_TRUE(bus.start_service(args));
  load(std::string("carol:") + row.hash + "\n");
  EXPECT_EQ(check_basic_password("carol", row.password), HTTP_AUTH_BAD_USER_NAME);
  EXPECT_EQ(check_basic_password("carol", row.hash), HTTP_AUTH_BAD_USER_NAME);
  EXPECT_EQ(read_file(calls), "");
}

INSTANTIATE_TEST_SUITE_P(, Placeholders, ::testing::ValuesIn(placeholder_rows()),
                         [](const auto &info) { return std::string(info.param.what); });

// An account of the service costs the dummy crypt on top of the service's
// answer, accepted or not, so that its refusal takes no less than an unknown
// user's; as root a placeholder is checked against the dummy, like a name
// that is not in the list.
TEST_F(BasicList, PlaceholderAccountsPayForTheDummyCrypt) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  ASSERT_TRUE(bus.start_service({"--account", account}));
  const std::string alice = make_hash("$y$", 5, "alice-pw");
  load("alice:" + alice + "\ncarol:x\n");
  const std::string cost = setting_prefix(alice, 2);
  for (const char *password : {"pw", "wrong"}) {
    SCOPED_TRACE(password);
    std::optional<int> crypts_of_the_dummy = run_unprivileged([&] {
      CryptWatch watch;
      int status = check_basic_password("carol", password);
      std::vector<std::string> settings = watch.settings();
      bool dummy = settings.size() == 1 && settings[0].rfind(cost, 0) == 0 && settings[0] != alice;
      return (status == (std::string(password) == "pw" ? HTTP_AUTH_OK : HTTP_AUTH_BAD_USER_NAME)) && dummy ? 1 : 0;
    });
    ASSERT_TRUE(crypts_of_the_dummy.has_value());
    EXPECT_EQ(*crypts_of_the_dummy, 1);
  }
  if (getuid() == 0) {
    CryptWatch watch;
    EXPECT_EQ(check_basic_password("carol", "pw"), HTTP_AUTH_BAD_USER_NAME);
    ASSERT_EQ(watch.settings().size(), 1u);
    EXPECT_EQ(watch.settings()[0].rfind(cost, 0), 0u) << watch.settings()[0];
  }
}

// A refusal because the service did not answer in time is the service's,
// not the user's: with limits of one, neither the account nor the client is
// held back afterwards.
TEST_F(BasicList, LateServiceRefusalsAreNotCountedAgainstTheUser) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  ASSERT_TRUE(bus.start_service({"--account", account, "--account-hang"}));
  load("carol:x\n");
  std::optional<int> result = run_unprivileged([] {
    http_auth_throttle_settings settings = HTTP_AUTH_THROTTLE_DEFAULTS;
    settings.refusals = 1;
    settings.account_failures = 1;
    if (http_auth_server_set_throttle(&settings, 0) != HTTP_AUTH_OK) {
      return 1;
    }
    request_scope scope("192.0.2.5");
    if (check_basic_password("carol", "pw") != HTTP_AUTH_BAD_USER_NAME || !scope.facts.service_refusal) {
      return 2;
    }
    if (refusal_counts(HTTP_AUTH_BAD_USER_NAME, scope.facts)) {
      return 3;
    }
    if (!admit_account_answer("carol", true, nullptr)) {
      return 4;
    }
    settle_account_answer("carol", false);
    return 0;
  });
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 0);
}

// What the stand-in hands back for each answer of the service: the library
// tells its refusals apart by these domains and codes.
TEST(AccountService, RefusalsCarryDomainAndCode) {
  struct Row {
    const char *what;
    std::vector<std::string> args;
    const char *password;
    gboolean accepted;
    GQuark domain;  // 0: no error
    int code;
  };
  const std::string not_me = std::to_string(getuid() + 1);
  const Row rows[] = {
      {"accepted", {"--account", account}, "pw", TRUE, 0, 0},
      {"wrong password", {"--account", account}, "no", FALSE, G_DBUS_ERROR, G_DBUS_ERROR_AUTH_FAILED},
      {"caller not allowed", {"--account", account, "--allow-uid", not_me}, "pw", FALSE, G_DBUS_ERROR, 32},
      {"io domain",
       {"--account-error", "org.gtk.GDBus.UnmappedGError.Quark._g_2dio_2derror_2dquark.Code32"},
       "pw",
       FALSE,
       G_IO_ERROR,
       32},
      {"quiet refusal", {"--account", account, "--refuse-quietly"}, "no", FALSE, 0, 0},
  };
  PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(bus.start_service(row.args));
    GError *error = nullptr;
    EXPECT_EQ(tamblor_korvo_auth_user_basic("carol", row.password, &error), row.accepted);
    if (row.domain == 0) {
      EXPECT_EQ(error, nullptr);
    } else {
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(error->domain, row.domain) << g_quark_to_string(error->domain);
      EXPECT_EQ(error->code, row.code) << error->message;
    }
    if (error != nullptr) {
      g_error_free(error);
    }
  }
}

// ---- Checks while another thread reloads the list ----

TEST(BasicListConcurrency, ChecksStayRightWhileTheListIsReloaded) {
  REQUIRE_SANDBOX();
  Sandbox sandbox;
  constexpr int user_count = 4;
  std::string text;
  for (int u = 0; u < user_count; ++u) {
    text += "user" + std::to_string(u) + ":" + make_hash("$5$", 1000, "pw" + std::to_string(u)) + "\n";
  }
  sandbox.write(passwd_file, text);
  ASSERT_EQ(load_basic_users(), 0);

  constexpr int checker_count = 8;
  constexpr int checks_per_thread = 200;
  std::atomic<int> checkers_left{checker_count};
  std::atomic<int> wrong_answers{0};
  std::atomic<int> failed_loads{0};
  std::atomic<int> reloads{0};
  std::thread reloader([&] {
    while (checkers_left.load() > 0) {
      {
        // Free and load under one hold, as a reload request is carried out:
        // a check never finds the list empty.
        library_lock lock;
        free_basic_users();
        if (load_basic_users() != 0) {
          failed_loads.fetch_add(1);
        }
        reloads.fetch_add(1);
      }
      // A load makes the dummy hash with crypt under the lock; without a
      // pause between loads the mutex, which is not fair, lets this thread
      // take it back at once and starves the checkers (minutes under an
      // emulator).
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::vector<std::thread> checkers;
  for (int t = 0; t < checker_count; ++t) {
    checkers.emplace_back([&, t] {
      for (int i = 0; i < checks_per_thread; ++i) {
        int u = (t + i) % user_count;
        const std::string user = "user" + std::to_string(u);
        const std::string right = "pw" + std::to_string(u);
        const std::string wrong = "pw" + std::to_string(u + 1);
        int want = HTTP_AUTH_OK;
        int got = HTTP_AUTH_OK;
        switch (i % 3) {
          case 0:
            got = check_basic_password(user.c_str(), right.c_str());
            break;
          case 1:
            got = check_basic_password(user.c_str(), wrong.c_str());
            want = HTTP_AUTH_BAD_USER_NAME;
            break;
          default:
            got = check_basic_password("nobody", right.c_str());
            want = HTTP_AUTH_BAD_USER_NAME;
            break;
        }
        if (got != want) {
          wrong_answers.fetch_add(1);
        }
      }
      checkers_left.fetch_sub(1);
    });
  }
  for (auto &checker : checkers) {
    checker.join();
  }
  reloader.join();
  EXPECT_EQ(wrong_answers.load(), 0);
  EXPECT_EQ(failed_loads.load(), 0);
  EXPECT_GT(reloads.load(), 1);
  free_basic_users();
}

}  // namespace
