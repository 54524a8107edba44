// The library's one watch of the files it reads, as a host that leaves the
// whole decision to the library meets it: every change of a password file,
// of an extra algorithm's file or of the configuration file made before a
// request began is seen by that request, however it was made, without any
// reload request of the host's; also where the change queue cannot vouch for
// a file (a folder or a file that is a symbolic link).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <latch>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "server_requests_fixture.h"
#include "support/openssl_text.h"

// The test binary is linked with --wrap=read and --wrap for ioctl: every read
// of an inotify queue and every count of what it holds is counted, so that
// a test can tell how often a request looks at one.
constinit std::atomic<int> queue_calls{0};

void count_if_queue(int fd) {
  char link[64];
  char target[64] = "";
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t length = readlink(link, target, sizeof target - 1);
  if (length > 0 && std::string(target, static_cast<size_t>(length)) == "anon_inode:inotify") {
    queue_calls.fetch_add(1);
  }
}

extern "C" ssize_t __real_read(int fd, void *buffer, size_t count);
extern "C" ssize_t __wrap_read(int fd, void *buffer, size_t count) {
  count_if_queue(fd);
  return __real_read(fd, buffer, count);
}

// Where time is 64 bits wide on a 32-bit target, the C library's header
// names ioctl __ioctl_time64.
#ifdef __USE_TIME_BITS64
extern "C" int __real___ioctl_time64(int fd, unsigned long request, void *argument);
extern "C" int __wrap___ioctl_time64(int fd, unsigned long request, void *argument) {
  count_if_queue(fd);
  return __real___ioctl_time64(fd, request, argument);
}
#else
extern "C" int __real_ioctl(int fd, unsigned long request, void *argument);
extern "C" int __wrap_ioctl(int fd, unsigned long request, void *argument) {
  count_if_queue(fd);
  return __real_ioctl(fd, request, argument);
}
#endif

namespace {

namespace fs = std::filesystem;
using namespace server_requests_test;
namespace model = server_client_model;
using test_support::Sandbox;

constexpr char target[] = "/index.html";

std::string sha256_hex(const std::string &text) { return test_support::hex_digest("SHA256", text); }
constexpr char sha256_path[] = "/etc/apache2/digest_auth_passwd.sha256";

// Both timestamps set to one fixed second: what a coarse file-system clock
// gives two writes within one tick.
void same_tick(const std::string &system_path) {
  const timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, Sandbox::path(system_path).c_str(), times, 0), 0) << system_path;
}

int decide_status(const std::string &authorization) {
  char headers[HTTP_AUTH_DECISION_HEADERS_CAPACITY];
  int http_status = 0;
  static_cast<void>(http_auth_server_decide("GET", target, authorization.c_str(), 0, nullptr, &http_status, nullptr,
                                            nullptr, 0, headers, sizeof headers));
  return http_status;
}

int decide_status_begun(const std::string &authorization, unsigned long long began) {
  char headers[HTTP_AUTH_DECISION_HEADERS_CAPACITY];
  int http_status = 0;
  static_cast<void>(http_auth_server_decide_begun("GET", target, authorization.c_str(), 0, nullptr, &http_status,
                                                  nullptr, nullptr, 0, headers, sizeof headers, began));
  return http_status;
}

unsigned long long monotonic_now() {
  struct timespec now {};
  EXPECT_EQ(clock_gettime(CLOCK_MONOTONIC, &now), 0);
  return static_cast<unsigned long long>(now.tv_sec) * 1'000'000'000ull + static_cast<unsigned long long>(now.tv_nsec);
}

std::string nonce_now() {
  char text[HTTP_AUTH_WWW_AUTH_MAX_CAPACITY] = "";
  EXPECT_EQ(http_auth_server_www_auth(text, sizeof text, 0, HTTP_AUTH_BAD_CREDENTIALS), HTTP_AUTH_OK);
  return model::quoted_param(text, "nonce");
}

std::string digest_answer(const std::string &password, const std::string &algorithm = "") {
  model::digest_fields f;
  f.user = "alice";
  f.realm = device_realm;
  f.nonce = nonce_now();
  f.uri = target;
  f.qop = "auth";
  f.nc = "00000001";
  f.cnonce = "0a4f113b";
  f.algorithm = algorithm;
  std::string ha1 = algorithm.empty() ? model::ha1("alice", device_realm, password)
                                      : sha256_hex("alice:" + std::string(device_realm) + ":" + password);
  f.response = algorithm.empty() ? model::request_digest(ha1, f.nonce, f.nc, f.cnonce, f.qop, "GET", f.uri)
                                 : sha256_hex(ha1 + ":" + f.nonce + ":" + f.nc + ":" + f.cnonce + ":" + f.qop + ":" +
                                              sha256_hex(std::string("GET:") + target));
  return model::digest_value(f);
}

// How a file is changed: in place within one tick, keeping its size; by a
// rename over it; through the target of a link that stands in its place;
// inside a folder that is a link.
enum class how { in_place, rename, link_target, linked_folder };

struct watch_case {
  const char *name;
  how change;
};

void PrintTo(const watch_case &c, std::ostream *os) { *os << c.name; }

class ChangeWatch : public ServerTest, public ::testing::WithParamInterface<watch_case> {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    if (GetParam().change == how::linked_folder) {
      // The password files' folder is a link to one elsewhere.
      fs::rename(Sandbox::path("/etc/apache2"), Sandbox::path("/etc/apache2.real"));
      fs::create_directory_symlink(fs::absolute(Sandbox::path("/etc/apache2.real")), Sandbox::path("/etc/apache2"));
    }
    write_config("basic_digest", "");
  }

  // Writes text as the file's contents the way the row says.
  void change(const std::string &system_path, const std::string &text) const {
    switch (GetParam().change) {
      case how::in_place: {
        sandbox_->write(system_path, text);
        same_tick(system_path);
        break;
      }
      case how::rename:
      case how::linked_folder: {
        sandbox_->write(system_path + ".new", text);
        same_tick(system_path + ".new");
        fs::rename(Sandbox::path(system_path + ".new"), Sandbox::path(system_path));
        break;
      }
      case how::link_target: {
        const std::string linked = "/var" + system_path;
        if (!fs::is_symlink(Sandbox::path(system_path))) {
          fs::create_directories(fs::path(Sandbox::path(linked)).parent_path());
          sandbox_->remove(system_path);
          fs::create_symlink(fs::absolute(Sandbox::path(linked)), Sandbox::path(system_path));
        }
        // A new inode each time: a link's target changed in place within one
        // tick can be told only by reading it.
        sandbox_->write(linked + ".new", text);
        fs::rename(Sandbox::path(linked + ".new"), Sandbox::path(linked));
        break;
      }
    }
  }

  std::string basic_text(const std::string &password) const {
    return std::string(basic_alice.user) + ":" + model::crypt_hash(password) + "\n";
  }
};

TEST_P(ChangeWatch, BasicPasswordChangeIsSeenByTheNextRequest) {
  start();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // The same length: a hash of a password of the same length.
    change(basic_path, basic_text("basic-one"));
    EXPECT_EQ(decide_status(model::basic_value("alice", "basic-one")), 200);
    EXPECT_EQ(decide_status(model::basic_value("alice", "basic-two")), 401);
    change(basic_path, basic_text("basic-two"));
    EXPECT_EQ(decide_status(model::basic_value("alice", "basic-two")), 200);
    EXPECT_EQ(decide_status(model::basic_value("alice", "basic-one")), 401);
  }
}

TEST_P(ChangeWatch, DigestPasswordChangeIsSeenByTheNextRequest) {
  start();
  for (const char *password : {"digest-one", "digest-two", "digest-one"}) {
    SCOPED_TRACE(password);
    change(digest_path, model::digest_file_line("alice", device_realm, password));
    EXPECT_EQ(decide_status(digest_answer(password)), 200);
  }
}

TEST_P(ChangeWatch, ExtraAlgorithmFileChangeIsSeenByTheNextRequest) {
  sandbox_->write(config_path, "AUTHENTICATION_POLICY=digest\nDIGEST_ALGORITHMS=SHA-256,MD5\n");
  start();
  for (const char *password : {"sha-one", "sha-two"}) {
    SCOPED_TRACE(password);
    change(sha256_path, "alice:" + std::string(device_realm) + ":" +
                            sha256_hex("alice:" + std::string(device_realm) + ":" + password) + "\n");
    EXPECT_EQ(decide_status(digest_answer(password, "SHA-256")), 200);
  }
}

// The request that finds the change judges its answer under the new offer,
// though its uri and realm were read before the reload.
TEST_P(ChangeWatch, OfferChangeIsSeenByTheRequestThatFindsIt) {
  sandbox_->write(sha256_path, "alice:" + std::string(device_realm) + ":" +
                                   sha256_hex("alice:" + std::string(device_realm) + ":sha-pass") + "\n");
  start();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    change(config_path, "AUTHENTICATION_POLICY=digest\nDIGEST_ALGORITHMS=SHA-256,MD5\n");
    EXPECT_EQ(decide_status(digest_answer("sha-pass", "SHA-256")), 200);
    // As long as the line above, for a change in place within one tick.
    change(config_path, "AUTHENTICATION_POLICY=digest\nDIGEST_ALGORITHMS=MD5        \n");
    EXPECT_EQ(decide_status(digest_answer("sha-pass", "SHA-256")), 401);
  }
}

TEST_P(ChangeWatch, PolicyChangeIsSeenByTheNextRequest) {
  start();
  const std::string basic = model::basic_value(basic_alice.user, basic_alice.password);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // "digest      " has the length of "basic_digest".
    change(config_path, "AUTHENTICATION_POLICY=digest      \n");
    EXPECT_EQ(decide_status(basic), 401);
    change(config_path, "AUTHENTICATION_POLICY=basic_digest\n");
    EXPECT_EQ(decide_status(basic), 200);
  }
}

// A host of the decision never asks for reloads, and a change before the
// server started needs none.
TEST_P(ChangeWatch, ChangesBeforeTheStartAreReadByTheStart) {
  change(basic_path, basic_text("basic-one"));
  start();
  EXPECT_EQ(decide_status(model::basic_value("alice", "basic-one")), 200);
}

const watch_case watch_cases[] = {
    {"in_place_within_one_tick", how::in_place},
    {"replaced_by_rename", how::rename},
    {"link_target_replaced", how::link_target},
    {"folder_is_a_link", how::linked_folder},
};

INSTANTIATE_TEST_SUITE_P(Changes, ChangeWatch, ::testing::ValuesIn(watch_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The VERS_1.0 entries read the password files again only when asked (or
// after a failed read), as they always did.
TEST_F(ServerTest, RequestEntryReloadsOnlyWhenAsked) {
  start();
  sandbox_->write(basic_path, std::string("alice:") + model::crypt_hash("basic-new") + "\n");
  EXPECT_EQ(authenticate(model::basic_value("alice", "basic-new")).status, HTTP_AUTH_BAD_USER_NAME);
  http_auth_server_read_password_file();
  EXPECT_EQ(authenticate(model::basic_value("alice", "basic-new")).status, HTTP_AUTH_OK);
}

// One system call on the thread's change queue per request while nothing
// changed; a request that finds events reads them, and then the process's
// queue, which counts them for every thread.
TEST_F(ServerTest, OneQueueCallPerRequest) {
  start();
  const std::string good = model::basic_value(basic_alice.user, basic_alice.password);
  EXPECT_EQ(decide_status(good), 200);
  queue_calls.store(0);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(decide_status(good), 200);
  }
  EXPECT_EQ(queue_calls.load(), 5) << "nothing changed";
  sandbox_->write(basic_path, std::string("alice:") + model::crypt_hash("changed") + "\n");
  sandbox_->write(config_path, "AUTHENTICATION_POLICY=basic_digest\n");
  queue_calls.store(0);
  EXPECT_EQ(decide_status(model::basic_value("alice", "changed")), 200);
  EXPECT_EQ(queue_calls.load(), 3)
      << "the events of two files: counted and read in the thread's queue, read in the process's";
  queue_calls.store(0);
  EXPECT_EQ(authenticate(model::basic_value("alice", "changed")).status, HTTP_AUTH_OK);
  EXPECT_EQ(queue_calls.load(), 1) << "the request entry of the first interface too";
}

// A look that began after a request began, in whatever thread, has seen
// every change made before the request: the request makes no call of its
// own, but still requests the reloads such a look left due. A request that
// began after the last look looks itself.
TEST_F(ServerTest, ALookBegunAfterTheRequestServesIt) {
  start();
  const std::string good = model::basic_value(basic_alice.user, basic_alice.password);
  const unsigned long long began = monotonic_now();
  EXPECT_EQ(decide_status(good), 200);
  queue_calls.store(0);
  EXPECT_EQ(decide_status_begun(good, began), 200);
  EXPECT_EQ(queue_calls.load(), 0) << "the look that began after the request";

  sandbox_->write(basic_path, std::string("alice:") + model::crypt_hash("changed") + "\n");
  queue_calls.store(0);
  EXPECT_EQ(decide_status_begun(model::basic_value("alice", "changed"), monotonic_now()), 200)
      << "a change made after the last look";
  EXPECT_GE(queue_calls.load(), 1);

  // The first interface's look counts the change but reloads nothing.
  sandbox_->write(basic_path, std::string("alice:") + model::crypt_hash("again") + "\n");
  const unsigned long long after_change = monotonic_now();
  EXPECT_EQ(authenticate(model::basic_value("alice", "again")).status, HTTP_AUTH_BAD_USER_NAME);
  queue_calls.store(0);
  EXPECT_EQ(decide_status_begun(model::basic_value("alice", "again"), after_change), 200);
  EXPECT_EQ(queue_calls.load(), 0);
}

// A process forked from a serving one watches with a queue of its own: what
// the parent's look took is still counted in the child.
TEST_F(ServerTest, ForkedChildSeesChangesTheParentsLookTook) {
  start();
  EXPECT_EQ(decide_status(model::basic_value(basic_alice.user, basic_alice.password)), 200);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    sandbox_->write(basic_path, std::string("alice:") + model::crypt_hash("basic-child") + "\n");
    bool first = decide_status(model::basic_value("alice", "basic-child")) == 200;
    _exit(first ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(decide_status(model::basic_value("alice", "basic-child")), 200) << "the parent's queue has it too";
}

// Requests in several threads while the Basic file is replaced again and
// again: each change is read by some request, and a user who is in every
// version of the file is never refused meanwhile.
class ChangeWatchConcurrency : public ServerTest {};

TEST_F(ChangeWatchConcurrency, RequestsDuringReplacementsKeepAUserOfEveryVersion) {
  start();
  const std::string steady = std::string("alice:") + model::crypt_hash("alice-basic") + "\n";
  std::atomic<bool> writing{true};
  std::atomic<int> refused{0};
  std::atomic<int> newest_seen{0};
  std::atomic<int> written{0};
  std::thread writer([&] {
    for (int version = 1; version <= 20; ++version) {
      sandbox_->write(std::string(basic_path) + ".new",
                      steady + "v" + std::to_string(version) + ":" + model::crypt_hash("pw") + "\n");
      fs::rename(Sandbox::path(std::string(basic_path) + ".new"), Sandbox::path(basic_path));
      written.store(version);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    writing.store(false);
  });
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (writing.load()) {
        if (decide_status(model::basic_value("alice", "alice-basic")) != 200) {
          refused.fetch_add(1);
        }
        int version = written.load();
        if (version > 0 && decide_status(model::basic_value("v" + std::to_string(version), "pw")) == 200) {
          int seen = newest_seen.load();
          while (version > seen && !newest_seen.compare_exchange_weak(seen, version)) {
          }
        }
      }
    });
  }
  writer.join();
  for (std::thread &reader : readers) {
    reader.join();
  }
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(decide_status(model::basic_value("v20", "pw")), 200) << "the last version is read";
  EXPECT_GT(newest_seen.load(), 0) << "versions were read while the writer ran";
}

// Each thread changes a file and then looks, while the others do the same:
// another thread's read may take the event of this thread's change, but
// this thread's look returns only once that read has counted it.
void each_thread_changes_and_looks(int threads) {
  const std::string file = Sandbox::path(basic_path);
  const std::string line = std::string("alice:") + model::crypt_hash("alice-basic") + "\n";
  const int rounds = 3200 / threads;
  std::atomic<int> missed{0};
  std::vector<std::thread> lookers;
  for (int t = 0; t < threads; ++t) {
    lookers.emplace_back([&] {
      for (int round = 0; round < rounds; ++round) {
        const uint32_t before = http_auth::file_change_count(http_auth::watched_file::basic_passwd);
        int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
          missed.fetch_add(1000000);
        }
        ::close(fd);
        http_auth::look_for_file_changes(false);
        if (http_auth::file_change_count(http_auth::watched_file::basic_passwd) == before) {
          missed.fetch_add(1);
        }
      }
    });
  }
  for (std::thread &looker : lookers) {
    looker.join();
  }
  EXPECT_EQ(missed.load(), 0);
}

TEST_F(ChangeWatchConcurrency, ALookReturnsOnlyOnceEarlierReadsCountedTheirEvents) {
  start();
  each_thread_changes_and_looks(8);
}

// More threads than there are queues of their own: some threads share one,
// and a thread's first look meets queues that others are making.
TEST_F(ChangeWatchConcurrency, ALookOfThreadsSharingAQueueWaitsForTheirReads) {
  start();
  each_thread_changes_and_looks(40);
}

// A thread's first look makes its queue while others that share it look
// too: none of them trusts the new queue, which lacks what changed before it
// was made, until that has been counted. The folder moved away and back
// ends the watches, and with them every thread's queue.
TEST_F(ChangeWatchConcurrency, AQueueBeingMadeIsNotTrustedBeforeEarlierChangesAreCounted) {
  start();
  const fs::path file = Sandbox::path(basic_path);
  const fs::path folder = file.parent_path();
  const std::string line = std::string("alice:") + model::crypt_hash("alice-basic") + "\n";
  for (int round = 0; round < 100; ++round) {
    fs::rename(folder, folder.string() + ".away");
    fs::rename(folder.string() + ".away", folder);
    http_auth::look_for_file_changes(false);
    const uint32_t before = http_auth::file_change_count(http_auth::watched_file::basic_passwd);
    int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ::close(fd);
    std::latch all_started(40);
    std::atomic<int> missed{0};
    std::vector<std::thread> lookers;
    for (int t = 0; t < 40; ++t) {
      lookers.emplace_back([&] {
        all_started.arrive_and_wait();
        http_auth::look_for_file_changes(false);
        if (http_auth::file_change_count(http_auth::watched_file::basic_passwd) == before) {
          missed.fetch_add(1);
        }
      });
    }
    for (std::thread &looker : lookers) {
      looker.join();
    }
    ASSERT_EQ(missed.load(), 0) << "round " << round;
  }
}

}  // namespace
