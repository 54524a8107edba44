// A password file that goes missing, cannot be read, holds a bad line or is
// being rewritten in place while a running server reads it: what each kind
// of request gets, what is logged, and how the server recovers without
// being closed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "server_requests_fixture.h"
#include "support/log_capture.h"

namespace {

using namespace server_requests_test;
using test_support::LogCapture;
using test_support::Sandbox;

// What the three kinds of request get: Basic and Digest credentials of
// known users, and a request without credentials, which the host answers
// with the challenge.
struct outcome {
  int basic;
  int digest;
};

class PasswordFiles : public ServerTest {
 public:
  Sandbox &files() const { return *sandbox_; }

  outcome requests() {
    outcome got{};
    got.basic = authenticate(model::basic_value(basic_alice.user, basic_alice.password)).status;
    got.digest =
        authenticate(model::digest_value(digest_request(digest_alice, device_realm, fresh_nonce(), "00000001"))).status;
    EXPECT_EQ(authenticate("").status, HTTP_AUTH_BAD_INPUT);
    char text[1024];
    EXPECT_EQ(http_auth_server_www_auth(text, sizeof text, 0, HTTP_AUTH_BAD_INPUT), HTTP_AUTH_OK)
        << "a request without credentials still gets its challenge";
    EXPECT_NE(std::string(text).find("Basic realm="), std::string::npos) << text;
    EXPECT_NE(std::string(text).find("Digest realm="), std::string::npos) << text;
    return got;
  }

  // Replaces the file by a folder of the same name, which opens but cannot
  // be read, for root as for anyone else.
  void folder_in_place_of(const char *path) const {
    sandbox_->remove(path);
    ASSERT_EQ(mkdir(Sandbox::path(path).c_str(), 0755), 0);
  }
  void file_in_place_of_folder(const char *path) const { ASSERT_EQ(rmdir(Sandbox::path(path).c_str()), 0); }

  // Truncates the file and writes the first part of its new text: what a
  // reader sees while a program that rewrites in place is half done.
  void half_rewritten(const char *path, const std::string &text, size_t part) const {
    sandbox_->write(path, text.substr(0, part));
  }

  std::string basic_text_with_dave() const {
    return std::string(basic_alice.user) + ":" + model::crypt_hash(basic_alice.password) + "\n" +
           "dave:" + model::crypt_hash("dave-basic") + "\n";
  }
  std::string digest_text_with_erin() const {
    return model::digest_file_line(digest_alice.user, device_realm, digest_alice.password) +
           model::digest_file_line("erin", device_realm, "erin-digest");
  }
};

std::string path_of(const char *system_path) { return Sandbox::path(system_path); }

struct file_case {
  const char *what;
  std::function<void(PasswordFiles &)> spoil;
  outcome while_spoilt;
  std::function<std::vector<std::string>()> log;
};

void PrintTo(const file_case &c, std::ostream *os) { *os << c.what; }

std::string basic_fails() { return path_of(basic_path) + " cannot be read; Basic requests fail until it can"; }
std::string digest_fails() { return path_of(digest_path) + " cannot be read; Digest requests fail until it can"; }

std::vector<file_case> file_cases() {
  return {
      {"basic_missing",
       [](PasswordFiles &t) { t.files().remove(basic_path); },
       {HTTP_AUTH_OTHER_ERROR, HTTP_AUTH_OK},
       [] {
         return std::vector<std::string>{
             "Could not open " + path_of(basic_path) + " as stream. No such file or directory", basic_fails()};
       }},
      {"basic_unreadable",
       [](PasswordFiles &t) { t.folder_in_place_of(basic_path); },
       {HTTP_AUTH_OTHER_ERROR, HTTP_AUTH_OK},
       [] {
         return std::vector<std::string>{"Failed to read " + path_of(basic_path) + ". Is a directory", basic_fails()};
       }},
      // Lines the entry reader cannot take are skipped; the others count.
      {"basic_line_without_colon",
       [](PasswordFiles &t) { t.files().write(basic_path, "no colon on this line\n" + t.basic_text_with_dave()); },
       {HTTP_AUTH_OK, HTTP_AUTH_OK},
       [] { return std::vector<std::string>{}; }},
      // Cut inside the first hash: the users of the last complete read
      // stay in service.
      {"basic_rewritten_in_place",
       [](PasswordFiles &t) { t.half_rewritten(basic_path, t.basic_text_with_dave(), 20); },
       {HTTP_AUTH_OK, HTTP_AUTH_OK},
       [] { return std::vector<std::string>{}; }},
      // Truncated, nothing written yet.
      {"basic_emptied_for_rewrite",
       [](PasswordFiles &t) { t.half_rewritten(basic_path, t.basic_text_with_dave(), 0); },
       {HTTP_AUTH_OK, HTTP_AUTH_OK},
       [] { return std::vector<std::string>{}; }},
      {"digest_missing",
       [](PasswordFiles &t) { t.files().remove(digest_path); },
       {HTTP_AUTH_OK, HTTP_AUTH_OTHER_ERROR},
       [] {
         return std::vector<std::string>{
             "Could not open " + path_of(digest_path) + " as stream. No such file or directory", digest_fails()};
       }},
      {"digest_unreadable",
       [](PasswordFiles &t) { t.folder_in_place_of(digest_path); },
       {HTTP_AUTH_OK, HTTP_AUTH_OTHER_ERROR},
       [] {
         return std::vector<std::string>{"Failed to read " + path_of(digest_path) + ". Is a directory", digest_fails()};
       }},
      // The lines before a bad one are used; the bad one is reported once.
      {"digest_malformed_line",
       [](PasswordFiles &t) {
         t.files().write(digest_path, model::digest_file_line(digest_alice.user, device_realm, digest_alice.password) +
                                          "erin:" + device_realm + ":not-32-digits\n" +
                                          model::digest_file_line("erin", device_realm, "erin-digest"));
       },
       {HTTP_AUTH_OK, HTTP_AUTH_OK},
       [] {
         return std::vector<std::string>{path_of(digest_path) +
                                         ": line 2 cannot be read; it and the lines after it are not used"};
       }},
      // Cut inside the second line, which is then a bad last line.
      {"digest_rewritten_in_place",
       [](PasswordFiles &t) { t.half_rewritten(digest_path, t.digest_text_with_erin(), 80); },
       {HTTP_AUTH_OK, HTTP_AUTH_OK},
       [] {
         return std::vector<std::string>{path_of(digest_path) +
                                         ": line 2 cannot be read; it and the lines after it are not used"};
       }},
  };
}

class PasswordFileCases : public PasswordFiles, public ::testing::WithParamInterface<file_case> {};

TEST_P(PasswordFileCases, OnlyTheSchemeOfTheFileFails) {
  const file_case &c = GetParam();
  start();
  outcome before = requests();
  ASSERT_EQ(before.basic, HTTP_AUTH_OK);
  ASSERT_EQ(before.digest, HTTP_AUTH_OK);

  LogCapture log;
  c.spoil(*this);
  http_auth_server_read_password_file();
  outcome spoilt = requests();
  EXPECT_EQ(spoilt.basic, c.while_spoilt.basic);
  EXPECT_EQ(spoilt.digest, c.while_spoilt.digest);
  EXPECT_TRUE(http_auth::server_state.initialized.get()) << "the server is not closed for a file";
  // Request after request finds the same file: nothing more is logged, and
  // the outcome stays.
  for (int i = 0; i < 5; ++i) {
    outcome again = requests();
    EXPECT_EQ(again.basic, c.while_spoilt.basic);
    EXPECT_EQ(again.digest, c.while_spoilt.digest);
  }
  EXPECT_EQ(log.lines(), c.log());
}

INSTANTIATE_TEST_SUITE_P(, PasswordFileCases, ::testing::ValuesIn(file_cases()),
                         [](const auto &info) { return std::string(info.param.what); });

// A file that failed is read again on the first request after it changed,
// without a reload request, and the end of the condition is logged once.
TEST_F(PasswordFiles, RepairedFileIsReadOnTheNextRequest) {
  start();
  LogCapture log;
  sandbox_->remove(basic_path);
  folder_in_place_of(digest_path);
  http_auth_server_read_password_file();
  outcome spoilt = requests();
  EXPECT_EQ(spoilt.basic, HTTP_AUTH_OTHER_ERROR);
  EXPECT_EQ(spoilt.digest, HTTP_AUTH_OTHER_ERROR);
  EXPECT_EQ(authenticate("Bearer abc").status, HTTP_AUTH_BAD_CREDENTIALS) << "no Digest credentials: refused as before";

  sandbox_->write(basic_path, basic_text_with_dave());
  outcome half = requests();
  EXPECT_EQ(half.basic, HTTP_AUTH_OK);
  EXPECT_EQ(half.digest, HTTP_AUTH_OTHER_ERROR);
  EXPECT_EQ(authenticate(model::basic_value("dave", "dave-basic")).status, HTTP_AUTH_OK);

  file_in_place_of_folder(digest_path);
  sandbox_->write(digest_path, digest_text_with_erin());
  outcome repaired = requests();
  EXPECT_EQ(repaired.basic, HTTP_AUTH_OK);
  EXPECT_EQ(repaired.digest, HTTP_AUTH_OK);
  auto erin = digest_request({"erin", "erin-digest"}, device_realm, fresh_nonce(), "00000001");
  EXPECT_EQ(authenticate(model::digest_value(erin)).status, HTTP_AUTH_OK);
  requests();

  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"Could not open " + path_of(basic_path) + " as stream. No such file or directory",
                                      basic_fails(), "Failed to read " + path_of(digest_path) + ". Is a directory",
                                      digest_fails(), path_of(basic_path) + " read again; Basic requests are served",
                                      path_of(digest_path) + " read again; Digest requests are served"}));
}

// A rewrite in place caught half done keeps the previous users; the next
// request reads the file again, and once it is complete its users count.
TEST_F(PasswordFiles, HalfRewrittenBasicFileIsReadAgainUntilComplete) {
  start();
  const std::string text = basic_text_with_dave();
  half_rewritten(basic_path, text, 80);
  http_auth_server_read_password_file();
  EXPECT_EQ(authenticate(model::basic_value(basic_carol.user, basic_carol.password)).status, HTTP_AUTH_OK)
      << "the previous list stays in service";
  EXPECT_EQ(authenticate(model::basic_value("dave", "dave-basic")).status, HTTP_AUTH_BAD_USER_NAME);
  sandbox_->write(basic_path, text);
  // No reload request: the unsettled read asked for one by itself.
  EXPECT_EQ(authenticate(model::basic_value("dave", "dave-basic")).status, HTTP_AUTH_OK);
  EXPECT_EQ(authenticate(model::basic_value(basic_carol.user, basic_carol.password)).status, HTTP_AUTH_BAD_USER_NAME);
}

}  // namespace

namespace {

using namespace server_requests_test;

class PasswordFilesConcurrency : public PasswordFiles {};

// A writer that truncates the Basic file and writes it again slowly, in
// place, as htpasswd does, while requests keep asking for reloads: a user
// who is in every version of the file is never refused.
TEST_F(PasswordFilesConcurrency, SlowInPlaceRewritesNeverRefuseAUserOfBothVersions) {
  start();
  const std::string texts[] = {
      std::string(basic_alice.user) + ":" + model::crypt_hash(basic_alice.password) + "\n" + basic_carol.user + ":" +
          model::crypt_hash(basic_carol.password) + "\n",
      basic_text_with_dave(),
  };
  const std::string path = test_support::Sandbox::path(basic_path);
  std::atomic<bool> writing{true};
  std::atomic<int> refused{0};
  std::atomic<int> checks{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      const std::string alice = model::basic_value(basic_alice.user, basic_alice.password);
      while (writing.load()) {
        http_auth_server_read_password_file();
        if (authenticate(alice).status != HTTP_AUTH_OK) {
          refused.fetch_add(1);
        }
        checks.fetch_add(1);
      }
    });
  }
  for (int round = 0; round < 40; ++round) {
    const std::string &text = texts[round % 2];
    int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    size_t cut = 10 + static_cast<size_t>(round) * 7 % (text.size() - 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(write(fd, text.data(), cut), static_cast<ssize_t>(cut));
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    ASSERT_EQ(write(fd, text.data() + cut, text.size() - cut), static_cast<ssize_t>(text.size() - cut));
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  writing.store(false);
  for (auto &reader : readers) {
    reader.join();
  }
  EXPECT_GT(checks.load(), 40);
  EXPECT_EQ(refused.load(), 0) << "of " << checks.load() << " checks";
}

}  // namespace
