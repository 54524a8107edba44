// Server start and stop, the policy and qop settings of the configuration
// file, the reload requests and the parameters-file reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http_auth_paths.h"
#include "server/internal.h"
#include "support/log_capture.h"
#include "support/sandbox.h"

using namespace http_auth;
using test_support::LogCapture;
using test_support::Sandbox;

namespace {

// These are system paths as the library knows them. The tests pass them to the sandbox, which maps
// them to its own files, so any path expected in a log line has to go through Sandbox::path first.
constexpr char config_file[] = "/etc/conf.d/http_auth";
constexpr char basic_file[] = "/etc/apache2/basic_auth_passwd";
constexpr char digest_file[] = "/etc/apache2/digest_auth_passwd";
constexpr char parameters_file[] = "/run/apache2/parameters.conf";

// The tests compare whole log lines with these texts, so a change of wording in the library must
// be made here too. The closing text belongs to a missing Digest file, the user list text to a
// missing Basic file.
const std::string config_error = "Fatal error while initializing http_auth lib. Configuration error.";
const std::string init_closing = "Fatal error while initializing http_auth lib. Closing authentication server.";
const std::string user_list_error =
    "Fatal error while initializing http_auth lib. Could not initialize user list. Closing authentication server.";

// Builds the line logged when a file cannot be opened. It names the sandboxed path, since that is
// the one really opened, and ends with the system's text for ENOENT.
std::string no_such_file(const char *system_path) {
  return "Could not open " + Sandbox::path(system_path) + " as stream. No such file or directory";
}

// Gives each test both password files and a policy that offers both schemes, so a test changes
// only the file it is about. The server state is global to the process and outlives the fixture
// object, which is why TearDown stops the server.
class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Sandbox::available()) {
      // The skip returns from SetUp before anything is written and keeps the test body from
      // running. TearDown still runs, which is harmless because closing a stopped server succeeds.
      GTEST_SKIP() << "file tests run only in a sandbox build";
    }
    sandbox.write(basic_file, "admin:$6$salt$hash\n");
    // The fields are user, realm and 32 hex digits, the length of an MD5 hash. Lookups in the
    // tests need both the user and the realm.
    sandbox.write(digest_file, "alice:Acme_1:0123456789abcdef0123456789abcdef\n");
    sandbox.write(config_file, "AUTHENTICATION_POLICY=basic_digest\n");
  }
  // The result is dropped because many tests have already closed the server, or never got it
  // started.
  void TearDown() override { (void)http_auth_close_server(); }

  Sandbox sandbox;
};

// Checks that the signs of a running server change together: the initialized flag, the loaded
// Digest users, the nonce cache and the memory of its first group. A failed start must leave them
// all off, just as a close does. The Basic list is left out because it survives a close.
void expect_running(bool running) {
  EXPECT_EQ(server_state.initialized.get(), running);
  EXPECT_EQ(credential_inspection::digest_loaded(), running);
  EXPECT_EQ(nonce_cache_ready(), running);
  nonce_inspection::group_facts group{};
  // ASSERT_TRUE leaves only this helper, not the calling test, and it needs a function that
  // returns void.
  ASSERT_TRUE(nonce_inspection::group(0, &group));
  EXPECT_EQ(group.memory != nullptr, running);
}

TEST_F(Lifecycle, StartAndStop) {
  ASSERT_EQ(http_auth_init_server(0), HTTP_AUTH_OK);
  expect_running(true);
  // Here 0 means found: it is the result for the only entry in the file. The Basic lookup answers
  // with a pointer instead, null when the user is unknown.
  EXPECT_EQ(find_digest_user("alice", "Acme_1"), 0);
  ASSERT_NE(find_basic_user("admin"), nullptr);
  EXPECT_EQ(nonce_inspection::limit(), nonce_cache_default_limit);
  EXPECT_EQ(nonce_cache_population(), 0u);

  EXPECT_EQ(http_auth_close_server(), HTTP_AUTH_OK);
  expect_running(false);
  EXPECT_EQ(credential_inspection::storage(digest_algorithm::md5), nullptr);
  // The Basic list stays until the next start frees it.
  EXPECT_NE(find_basic_user("admin"), nullptr);
  // A second close in a row must also report success and change nothing, as TearDown relies on it.
  EXPECT_EQ(http_auth_close_server(), HTTP_AUTH_OK);
  expect_running(false);

  // A new start runs the whole sequence again.
  sandbox.write(basic_file, "root:x\n");
  ASSERT_EQ(http_auth_init_server(0), HTTP_AUTH_OK);
  expect_running(true);
  EXPECT_EQ(find_basic_user("admin"), nullptr);
  EXPECT_NE(find_basic_user("root"), nullptr);
}

// A start while the server runs returns OK without reading anything. The test alters all that a
// real start would notice: the policy drops Digest, QOP is no, the Digest file is gone and the
// flag asks for qop from the file. Had any of it been read, one of the checks below would fail.
TEST_F(Lifecycle, SecondStartWhileRunningChangesNothing) {
  ASSERT_EQ(http_auth_init_server(0), HTTP_AUTH_OK);
  sandbox.write(config_file, "AUTHENTICATION_POLICY=basic\nQOP=no\n");
  sandbox.remove(digest_file);
  ASSERT_EQ(http_auth_init_server(HTTP_AUTH_QOP_FROM_CONFIG), HTTP_AUTH_OK);
  EXPECT_FALSE(server_state.qop_from_config.get());
  EXPECT_TRUE(qop_enabled.get());
  EXPECT_TRUE(server_state.digest_enabled.get());
  EXPECT_EQ(find_digest_user("alice", "Acme_1"), 0);
}

// Without a usable policy value a start fails, but only if there is no earlier policy to fall back
// on. A policy outlives a stop, so these cases need a process in which none has been read yet.
TEST_F(Lifecycle, FirstStartNeedsAPolicy) {
  struct Case {
    const char *name;
    const char *config;  // null: no configuration file
    std::vector<std::string> log;
  };
  // The value that is too long, basic_digest1, has 13 characters, one more than basic_digest, the
  // longest valid value.
  const Case cases[] = {
      {"no key", "QOP=yes\n", {config_error}},
      {"unknown value", "AUTHENTICATION_POLICY=strict\n", {config_error}},
      {"values are case-sensitive", "AUTHENTICATION_POLICY=Basic\n", {config_error}},
      {"value too long for its field", "AUTHENTICATION_POLICY=basic_digest1\n", {config_error}},
      {"key behind a comment sign", "#AUTHENTICATION_POLICY=digest\n", {config_error}},
      {"no file", nullptr, {no_such_file(config_file), config_error}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.config == nullptr) {
      sandbox.remove(config_file);
    } else {
      sandbox.write(config_file, c.config);
    }
    LogCapture log;
    EXPECT_EQ(http_auth_init_server(0), HTTP_AUTH_FATAL);
    // Comparing the whole list also proves that nothing else was logged. A missing file gives two
    // lines, the failed open and then the configuration error; a bad value gives only the second.
    EXPECT_EQ(log.lines(), c.log);
    expect_running(false);
    EXPECT_FALSE(server_state.basic_enabled.get());
    EXPECT_FALSE(server_state.digest_enabled.get());
  }
}

// Maps each accepted policy value to the schemes it turns on; recommended means Digest alone. The
// last row shows that leading blanks and quotes are removed before the value is compared.
TEST_F(Lifecycle, PolicyValues) {
  const struct {
    const char *value;
    bool basic;
    bool digest;
    // clang-format off
  } rows[] = {
      {"basic", true, false},
      {"digest", false, true},
      {"basic_digest", true, true},
      {"recommended", false, true},
      {"  \"basic\"", true, false},
  };
  // clang-format on
  for (const auto &row : rows) {
    SCOPED_TRACE(row.value);
    sandbox.write(config_file, std::string("AUTHENTICATION_POLICY=") + row.value + "\n");
    ASSERT_EQ(http_auth_init_server(0), HTTP_AUTH_OK);
    EXPECT_EQ(server_state.basic_enabled.get(), row.basic);
    EXPECT_EQ(server_state.digest_enabled.get(), row.digest);
    // The close is needed in each row, because a start on a running server would ignore the new
    // file and keep the policy of the row before.
    ASSERT_EQ(http_auth_close_server(), HTTP_AUTH_OK);
  }
}

// The counterpart of FirstStartNeedsAPolicy: once a policy has been read, a file without the key,
// or with an unknown value such as none, no longer stops a start. Both schemes stay on from the
// first start.
TEST_F(Lifecycle, PolicyKeptOverARestartWithoutTheKey) {
  ASSERT_EQ(http_auth_init_server(0), HTTP_AUTH_OK);
  ASSERT_EQ(http_auth_close_server(), HTTP_AUTH_OK);
  for (const char *config : {"QOP=yes\n", "AUTHENTICATION_POLICY=none\n"}) {
    SCOPED_TRACE(config);
    sandbox.write(config_file, config);
    ASSERT_EQ(http_auth_init_server(0), HTTP_AUTH_OK);
    EXPECT_TRUE(server_state.basic_enabled.get());
    EXPECT_TRUE(server_state.digest_enabled.get());
    ASSERT_EQ(http_auth_close_server(), HTTP_AUTH_OK);
  }
}

// With bit 0 of the flags clear, qop ends up on whatever the file says. With it set, yes and no
// decide, and anything else keeps the earlier setting: YES, maybe, an empty value, yess or no line
// at all. So flags 3 with QOP=no turns it off, while flags 2 with the same line turns it on.
TEST_F(Lifecycle, QopFromFlagsAndFile) {
  const struct {
    unsigned int flags;
    const char *qop_line;
    bool before;
    bool after;
    // clang-format off
  } rows[] = {
      {0, "QOP=no", false, true},  // flags 0: always offered
      {0, "QOP=no", true, true},    {2, "QOP=no", false, true},  // only bit 0 counts
      {1, "QOP=no", true, false},   {3, "QOP=no", true, false},  {1, "QOP=yes", false, true},
      {1, "QOP=YES", false, false}, {1, "QOP=YES", true, true},  {1, "QOP=maybe", true, true},
      {1, "QOP=", true, true},      {1, "QOP=", false, false},   {1, "QOP=yess", true, true},
      {1, "QOP=yess", false, false}, {1, "", true, true},        {1, "qop = no", true, false},
  };
  // clang-format on
  for (const auto &row : rows) {
    SCOPED_TRACE(std::to_string(row.flags) + " [" + row.qop_line + "] from " + std::to_string(row.before));
    sandbox.write(config_file, std::string("AUTHENTICATION_POLICY=digest\n") + row.qop_line + "\n");
    // The earlier value is set by hand because the setting survives a close; otherwise each row
    // would start from the result of the row before.
    qop_enabled.set(row.before);
    ASSERT_EQ(http_auth_init_server(row.flags), HTTP_AUTH_OK);
    EXPECT_EQ(server_state.qop_from_config.get(), (row.flags & 1) != 0);
    EXPECT_EQ(qop_enabled.get(), row.after);
    ASSERT_EQ(http_auth_close_server(), HTTP_AUTH_OK);
    // Close leaves the setting alone.
    EXPECT_EQ(qop_enabled.get(), row.after);
  }
}

// The reader makes at most ten reads of up to 39 characters, so the position of a key matters as
// well as its spelling. A key beyond the tenth read counts as absent.
TEST_F(Lifecycle, ConfigurationLines) {
  std::string ten_lines;
  for (int i = 0; i < 10; ++i) {
    // With a single digit each of these lines is 9 characters long, and the rows rely on that:
    // cutting 9 characters drops one line, cutting 18 drops two.
    ten_lines += "OTHER" + std::to_string(i) + "=1\n";
  }
  // This line has 57 characters with its line feed, so it takes one read of 39 and one of 18. With
  // eight short lines after it the ten reads are used up and QOP is not reached.
  const std::string long_line = "OTHER=" + std::string(50, 'x') + "\n";  // two reads of 39
  const struct {
    const char *name;
    std::string contents;
    bool found;
    const char *value;
  } rows[] = {
      {"first line", "QOP=no\n", true, "no"},
      {"tenth line", ten_lines.substr(0, ten_lines.size() - 9) + "QOP=no\n", true, "no"},
      {"eleventh line", ten_lines + "QOP=no\n", false, ""},
      {"a long line counts twice", long_line + ten_lines.substr(0, ten_lines.size() - 18) + "QOP=no\n", false, ""},
      {"the first of two", "QOP=yes\nQOP=no\n", true, "yes"},
      {"key without regard to case", "qop=no\n", true, "no"},
      {"white space and quotes", "  QOP = \"no\"\n", true, "no"},
      {"comment sign before the key", "#QOP=no\n", false, ""},
      {"an empty value ends the search", "QOP=\nQOP=no\n", true, ""},
      {"a value too long is skipped", "QOP=noooo\nQOP=no\n", true, "no"},
      {"no final line feed", "QOP=no", true, "no"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    sandbox.write(config_file, row.contents);
    char value[qop_value_capacity] = "";
    EXPECT_EQ(read_config_value("QOP", value, sizeof value), row.found);
    // The value is compared only when the key was found. An empty value counts as found, which
    // differs from an absent key.
    if (row.found) {
      EXPECT_STREQ(value, row.value);
    }
  }
}

// The fixture's policy offers both schemes, so either missing file stops the start. The log shows
// which one failed, and nothing may stay allocated or marked as running afterwards.
TEST_F(Lifecycle, StartFailures) {
  struct Case {
    const char *name;
    const char *missing;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"no Basic password file", basic_file, {no_such_file(basic_file), user_list_error}},
      {"no Digest password file", digest_file, {no_such_file(digest_file), init_closing}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sandbox.write(basic_file, "admin:$6$salt$hash\n");
    // An empty Digest file is enough: what a start needs is a file it can open, not a user in it.
    sandbox.write(digest_file, "");
    sandbox.remove(c.missing);
    LogCapture log;
    EXPECT_EQ(http_auth_init_server(0), HTTP_AUTH_FATAL);
    EXPECT_EQ(log.lines(), c.log);
    expect_running(false);
  }
  // Once the files are there the next start succeeds.
  sandbox.write(basic_file, "admin:$6$salt$hash\n");
  sandbox.write(digest_file, "");
  EXPECT_EQ(http_auth_init_server(0), HTTP_AUTH_OK);
}

// A file of the scheme that the policy does not offer is not needed to
// start: the server starts, that scheme's requests fail (its file is marked
// as failing, logged once) and the file is read once it is there.
TEST_F(Lifecycle, FileOfAnUnofferedSchemeStopsNothing) {
  struct Case {
    const char *name;
    const char *policy;
    const char *missing;
    const char *missing_line;
  };
  const Case cases[] = {
      {"Digest policy without a Basic file", "AUTHENTICATION_POLICY=digest\n", basic_file,
       " cannot be read; Basic requests fail until it can"},
      {"recommended policy without a Basic file", "AUTHENTICATION_POLICY=recommended\n", basic_file,
       " cannot be read; Basic requests fail until it can"},
      {"Basic policy without a Digest file", "AUTHENTICATION_POLICY=basic\n", digest_file,
       " cannot be read; Digest requests fail until it can"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    (void)http_auth_close_server();
    // Both files are written anew in each row because the row before may have removed either of
    // them, and only the one named by the row may be missing.
    sandbox.write(basic_file, "admin:$6$salt$hash\n");
    sandbox.write(digest_file, "alice:Acme_1:0123456789abcdef0123456789abcdef\n");
    sandbox.write(config_file, c.policy);
    sandbox.remove(c.missing);
    LogCapture log;
    ASSERT_EQ(http_auth_init_server(0), HTTP_AUTH_OK);
    EXPECT_TRUE(server_state.initialized.get());
    // This compares addresses, not text. It works because the table stores the pointer to the same
    // array.
    const bool basic_missing = c.missing == basic_file;
    EXPECT_EQ(basic_file_usable(), !basic_missing);
    EXPECT_EQ(digest_file_usable(), basic_missing);
    // The first read at the start, the second marks the file as failing.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{no_such_file(c.missing), no_such_file(c.missing),
                                                     Sandbox::path(c.missing) + c.missing_line}));
    // Once the file is there, it is read on the next check, after the
    // request's look at the files.
    sandbox.write(basic_file, "admin:$6$salt$hash\n");
    sandbox.write(digest_file, "alice:Acme_1:0123456789abcdef0123456789abcdef\n");
    // The order matters: the look at the files notices the change, and the refresh then reads what
    // was noticed. Both files become usable, including the one whose scheme the policy does not
    // offer.
    look_for_file_changes(false);
    refresh_password_files(false);
    EXPECT_TRUE(basic_file_usable());
    EXPECT_TRUE(digest_file_usable());
    EXPECT_NE(find_basic_user("admin"), nullptr);
    EXPECT_EQ(find_digest_user("alice", "Acme_1"), 0);
  }
}

// The file of an offered scheme still stops the start, naming the file.
TEST_F(Lifecycle, FileOfAnOfferedSchemeIsNeededToStart) {
  struct Case {
    const char *policy;
    const char *missing;
    std::string fatal;
  };
  const Case cases[] = {
      // No policy yet (the first row, while none was ever read): the Basic
      // file's failure is told first, as always.
      {"QOP=yes\n", basic_file, user_list_error},
      {"AUTHENTICATION_POLICY=basic\n", basic_file, user_list_error},
      {"AUTHENTICATION_POLICY=basic_digest\n", basic_file, user_list_error},
      {"AUTHENTICATION_POLICY=digest\n", digest_file, init_closing},
      {"AUTHENTICATION_POLICY=recommended\n", digest_file, init_closing},
      {"AUTHENTICATION_POLICY=basic_digest\n", digest_file, init_closing},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.policy) + " without " + c.missing);
    sandbox.write(basic_file, "admin:$6$salt$hash\n");
    sandbox.write(digest_file, "");
    sandbox.write(config_file, c.policy);
    sandbox.remove(c.missing);
    LogCapture log;
    EXPECT_EQ(http_auth_init_server(0), HTTP_AUTH_FATAL);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{no_such_file(c.missing), c.fatal}));
    expect_running(false);
  }
}

// A reload request does no work itself; it only sets its own flag, and asking twice is the same as
// asking once. It may be made before the server runs, and starting does not use it up.
TEST_F(Lifecycle, ReloadRequestsOnlyRaiseFlags) {
  EXPECT_FALSE(server_state.reload_password_file.get());
  EXPECT_FALSE(server_state.reload_policy.get());
  http_auth_server_read_password_file();
  EXPECT_TRUE(server_state.reload_password_file.get());
  EXPECT_FALSE(server_state.reload_policy.get());
  http_auth_server_read_policy();
  http_auth_server_read_policy();
  EXPECT_TRUE(server_state.reload_policy.get());
  // They survive a start and a stop, for the first request after a start.
  ASSERT_EQ(http_auth_init_server(0), HTTP_AUTH_OK);
  ASSERT_EQ(http_auth_close_server(), HTTP_AUTH_OK);
  ASSERT_EQ(http_auth_init_server(0), HTTP_AUTH_OK);
  EXPECT_TRUE(server_state.reload_password_file.get());
  EXPECT_TRUE(server_state.reload_policy.get());
}

// The rows build on each other, as a reload keeps what the file does not validly set. In the last
// row digst is unknown, so both schemes stay on from the row before, yet QOP=no is still applied:
// the two settings are handled separately.
TEST_F(Lifecycle, PolicyReload) {
  ASSERT_EQ(http_auth_init_server(HTTP_AUTH_QOP_FROM_CONFIG), HTTP_AUTH_OK);
  const struct {
    const char *config;
    bool basic;
    bool digest;
    bool qop;
  } rows[] = {
      {"AUTHENTICATION_POLICY=digest\nQOP=no\n", false, true, false},
      {"QOP=yes\n", false, true, true},  // key removed: the policy stays
      {"AUTHENTICATION_POLICY=basic_digest\n", true, true, true},
      {"AUTHENTICATION_POLICY=digst\nQOP=no\n", true, true, false},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.config);
    sandbox.write(config_file, row.config);
    http_auth_server_read_policy();
    EXPECT_EQ(apply_policy_reload(), HTTP_AUTH_OK);
    EXPECT_FALSE(server_state.reload_policy.get());
    EXPECT_EQ(server_state.basic_enabled.get(), row.basic);
    EXPECT_EQ(server_state.digest_enabled.get(), row.digest);
    EXPECT_EQ(qop_enabled.get(), row.qop);
    EXPECT_TRUE(server_state.initialized.get());
  }
  // Without the flag the qop setting is always on after a reload.
  server_state.qop_from_config.set(false);
  // The file still says QOP=no from the last row and qop is off, so finding it on afterwards
  // proves that the file was not consulted. The call also works with the reload flag down.
  EXPECT_EQ(apply_policy_reload(), HTTP_AUTH_OK);
  EXPECT_TRUE(qop_enabled.get());

  // The safeguard: a server without any scheme is closed.
  server_state.basic_enabled.set(false);
  server_state.digest_enabled.set(false);
  sandbox.write(config_file, "QOP=no\n");
  server_state.qop_from_config.set(true);
  LogCapture log;
  EXPECT_EQ(apply_policy_reload(), HTTP_AUTH_FATAL);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"Fatal error while accessing http_auth lib. Configuration error."});
  EXPECT_FALSE(qop_enabled.get());  // the qop step ran all the same
  expect_running(false);
}

// A line matches only as a whole and exactly; just the line feed is removed, so a carriage return
// or a blank at either end prevents a match. In the last row the first read takes the 999 x
// characters and the next one starts right at the wanted text, which therefore matches.
TEST_F(Lifecycle, ParametersFile) {
  const std::string line = oidc_enabled_line;
  const struct {
    const char *name;
    std::string contents;
    bool found;
  } rows[] = {
      {"the line alone", line + "\n", true},
      {"among others", "Define OTHER yes\n" + line + "\nDefine MORE no\n", true},
      {"last line without a line feed", "Define OTHER yes\n" + line, true},
      {"ended by CR LF", line + "\r\n", false},
      {"trailing blank", line + " \n", false},
      {"leading blank", " " + line + "\n", false},
      {"other value", "Define OIDC_AUTH_ENABLED no\n", false},
      {"empty file", "", false},
      // Reads are 999 characters: the rest of a longer line is read alone.
      {"after 999 characters of one line", std::string(999, 'x') + line + "\n", true},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    sandbox.write(parameters_file, row.contents);
    LogCapture log;
    EXPECT_EQ(parameters_file_has_line(oidc_enabled_line), row.found);
    // A line that is not found is a normal answer and logs nothing; only a file that cannot be
    // opened does.
    EXPECT_TRUE(log.lines().empty());
  }
}

// Every request reads the parameters file: a missing one is logged when it
// goes missing and when it is back, not on every request.
TEST_F(Lifecycle, MissingParametersFileIsLoggedOncePerEpisode) {
  const std::vector<std::string> missing = {no_such_file(parameters_file), "checking oidc_enabled FAILED"};
  const std::string back = "Could open " + Sandbox::path(parameters_file) + " as stream again.";
  // The second round shows that the return of the file resets the memory of the failure, so a
  // later loss is logged again.
  for (int episode = 0; episode < 2; ++episode) {
    SCOPED_TRACE(episode);
    sandbox.remove(parameters_file);
    LogCapture log;
    for (int check = 0; check < 3; ++check) {
      EXPECT_FALSE(parameters_file_has_line(oidc_enabled_line));
    }
    // Three failed checks leave just the two lines of the first one.
    EXPECT_EQ(log.lines(), missing);
    log.clear();
    sandbox.write(parameters_file, std::string(oidc_enabled_line) + "\n");
    for (int check = 0; check < 3; ++check) {
      EXPECT_TRUE(parameters_file_has_line(oidc_enabled_line));
    }
    EXPECT_EQ(log.lines(), std::vector<std::string>{back});
  }
}

// Accepts decimal sizes from 16 to 1048576, both included. A value outside that range, in hex or
// empty gives the default and a warning. One with nine digits does not fit the field, so it is
// treated like a missing key: the default without a warning.
TEST_F(Lifecycle, NonceCacheSizeKey) {
  const struct {
    const char *line;
    uint32_t limit;
    bool warned;
  } rows[] = {
      {"", nonce_cache_default_limit, false},
      {"NONCE_CACHE_SIZE=64\n", 64, false},
      {"NONCE_CACHE_SIZE=16\n", 16, false},
      {"NONCE_CACHE_SIZE=1048576\n", 1048576, false},
      {"NONCE_CACHE_SIZE=15\n", nonce_cache_default_limit, true},
      {"NONCE_CACHE_SIZE=1048577\n", nonce_cache_default_limit, true},
      {"NONCE_CACHE_SIZE=0x100\n", nonce_cache_default_limit, true},
      {"NONCE_CACHE_SIZE=\n", nonce_cache_default_limit, true},
      {"NONCE_CACHE_SIZE=123456789\n", nonce_cache_default_limit, false},  // too long to read: absent
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.line);
    sandbox.write(config_file, std::string("AUTHENTICATION_POLICY=digest\n") + row.line);
    LogCapture log;
    ASSERT_EQ(http_auth_init_server(0), HTTP_AUTH_OK);
    EXPECT_EQ(nonce_inspection::limit(), row.limit);
    EXPECT_EQ(log.has_prefix("Ignoring NONCE_CACHE_SIZE="), row.warned);
    // Closing lets the next row's start read its own file and set up the cache with the new limit.
    EXPECT_EQ(http_auth_close_server(), HTTP_AUTH_OK);
  }
}

}  // namespace
