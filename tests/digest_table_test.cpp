// The Digest credential table: the password file format and its reader, the
// table's growth and lookups, errno, and the loader's lock on a file that a
// rewriter replaced.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/md5.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "alloc_faults/alloc_faults.h"
#include "server/internal.h"
#include "support/dbus_harness.h"
#include "support/log_capture.h"
#include "support/openssl_text.h"
#include "support/sandbox.h"

using namespace http_auth;

namespace {

constexpr char digest_file[] = "/etc/apache2/digest_auth_passwd";
constexpr char device_realm[] = "Acme_0123456789AB";
constexpr char ws_realm[] = "Acme_WS_0123456789AB";
constexpr char h1[] = "0123456789abcdef0123456789abcdef";
constexpr char h2[] = "fedcba9876543210fedcba9876543210";

using test_support::base64;

std::string hex(const unsigned char *bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < n; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

std::string line(const std::string &user, const std::string &realm, const std::string &ha1) {
  return user + ":" + realm + ":" + ha1 + "\n";
}

// A slot as the table holds it: the user name in the form its file line
// holds it.
struct Held {
  std::string user;
  std::string realm;
  std::string ha1;
};

constexpr digest_algorithm md5 = digest_algorithm::md5;

unsigned int slot_count() { return credential_inspection::slots(md5); }

credential_inspection::entry_facts slot(unsigned int k) {
  credential_inspection::entry_facts facts{};
  EXPECT_TRUE(credential_inspection::entry(md5, k, &facts)) << k;
  return facts;
}

std::vector<Held> used_slots() {
  std::vector<Held> held;
  for (unsigned int i = 0; i < slot_count(); ++i) {
    credential_inspection::entry_facts facts = slot(i);
    if (facts.used) {
      held.push_back({facts.user_field, facts.realm, hex(facts.ha1, md5_digest_size)});
    }
  }
  return held;
}

credential_entry make_entry(const std::string &user, const std::string &realm, const char *ha1_text = h1) {
  credential_entry entry{};
  copy_bounded(entry.user, user.c_str(), sizeof entry.user);
  copy_bounded(entry.realm, realm.c_str(), sizeof entry.realm);
  hex_to_md5(ha1_text, entry.ha1);
  return entry;
}

class DigestTable : public ::testing::Test {
 protected:
  void SetUp() override { (void)free_digest_users(); }
  void TearDown() override { (void)free_digest_users(); }
  test_support::Sandbox sandbox;
};

struct FileCase {
  const char *name;
  std::string contents;
  std::vector<Held> expected;  // in slot order
  bool stopped_early;
};

std::vector<FileCase> file_cases() {
  const std::string name88(66, 'u');  // base64 of 66 bytes: 88 characters
  const std::string realm56(56, 'R');
  const std::string realm57(57, 'R');
  // 180 characters are one read: the rest of a longer line is read as the
  // next line.
  std::string long_first = "alice:" + std::string(device_realm) + ":" + h1;
  long_first += std::string(180 - long_first.size(), 'x');
  return {
      {"one line", line("alice", device_realm, h1), {{"alice", device_realm, h1}}, false},
      {"several in file order",
       line("alice", device_realm, h1) + line("bob", device_realm, h2) + line("alice", "Other", h2),
       {{"alice", device_realm, h1}, {"bob", device_realm, h2}, {"alice", "Other", h2}},
       false},
      {"empty file", "", {}, false},
      {"device name of 14", line("abcdefghijklmn", device_realm, h1), {{"abcdefghijklmn", device_realm, h1}}, false},
      {"device name of 15 ends the load",
       line("bob", device_realm, h1) + line("abcdefghijklmno", device_realm, h1) + line("carol", device_realm, h1),
       {{"bob", device_realm, h1}},
       true},
      {"ws field of 88", line(base64(name88), ws_realm, h1), {{base64(name88), ws_realm, h1}}, false},
      {"ws field of 89 ends the load",
       line(base64(name88) + "A", ws_realm, h1) + line("bob", device_realm, h1),
       {},
       true},
      {"realm of 56", line("alice", realm56, h1), {{"alice", realm56, h1}}, false},
      {"realm of 57 ends the load", line("alice", realm57, h1) + line("bob", device_realm, h1), {}, true},
      {"no final line feed",
       line("alice", device_realm, h1) + "bob:" + device_realm + ":" + h2,
       {{"alice", device_realm, h1}},
       true},
      {"33 digits read as 32",
       "alice:" + std::string(device_realm) + ":" + h1 + "f\n",
       {{"alice", device_realm, h1}},
       false},
      {"colon after the digits ends the load",
       "alice:" + std::string(device_realm) + ":" + h1 + ":\n" + line("bob", device_realm, h1),
       {},
       true},
      {"colon among the digits ends the load",
       line("alice", device_realm, std::string(h1).substr(0, 31) + ":") + line("bob", device_realm, h1),
       {},
       true},
      {"line ends among the digits",
       line("bob", device_realm, h1) + "alice:" + device_realm + ":0123\n",
       {{"bob", device_realm, h1}},
       true},
      {"no colon at all", "garbage\n" + line("bob", device_realm, h1), {}, true},
      {"empty user name skipped",
       line("", device_realm, h1) + line("bob", device_realm, h2),
       {{"bob", device_realm, h2}},
       false},
      {"empty realm skipped",
       line("alice", "", h1) + line("bob", device_realm, h2),
       {{"bob", device_realm, h2}},
       false},
      {"duplicate keeps the first",
       line("alice", device_realm, h1) + line("alice", device_realm, h2),
       {{"alice", device_realm, h1}},
       false},
      {"upper-case digits",
       line("alice", device_realm, "0123456789ABCDEF0123456789ABCDEF"),
       {{"alice", device_realm, h1}},
       false},
      {"ws name held as base64", line(base64("ab"), ws_realm, h1), {{"YWI=", ws_realm, h1}}, false},
      {"ws name encoded again with its padding", line("YWI", ws_realm, h1), {{"YWI=", ws_realm, h1}}, false},
      {"ws name with a colon", line(base64("a:b c"), ws_realm, h1), {{base64("a:b c"), ws_realm, h1}}, false},
      {"lower-case _ws_ is a device realm", line("abcdefghijklmnop", "Acme_ws_1", h1), {}, true},
      {"rest of a long line read as the next",
       long_first + line("bob", device_realm, h2),
       {{"alice", device_realm, h1}, {"bob", device_realm, h2}},
       false},
  };
}

TEST_F(DigestTable, FileFormat) {
  REQUIRE_SANDBOX();
  for (const FileCase &c : file_cases()) {
    SCOPED_TRACE(c.name);
    (void)free_digest_users();
    sandbox.write(digest_file, c.contents);
    ASSERT_EQ(load_digest_users(), 0);
    std::vector<Held> held = used_slots();
    ASSERT_EQ(held.size(), c.expected.size());
    for (size_t i = 0; i < held.size(); ++i) {
      EXPECT_EQ(held[i].user, c.expected[i].user) << i;
      EXPECT_EQ(held[i].realm, c.expected[i].realm) << i;
      EXPECT_EQ(held[i].ha1, c.expected[i].ha1) << i;
    }
    EXPECT_EQ(credential_inspection::digest_stopped_early(), c.stopped_early);
  }
}

TEST_F(DigestTable, LookupByPlainName) {
  REQUIRE_SANDBOX();
  sandbox.write(digest_file, line("alice", device_realm, h1) + line(base64("web user:1"), ws_realm, h2) +
                                 line("carol", device_realm, h2));
  ASSERT_EQ(ensure_digest_users_loaded(), HTTP_AUTH_OK);
  EXPECT_EQ(find_digest_user("alice", device_realm), 0);
  EXPECT_EQ(find_digest_user("web user:1", ws_realm), 1);
  EXPECT_EQ(find_digest_user("carol", device_realm), 2);
  // Realms are compared byte for byte, and a device name is never encoded.
  EXPECT_EQ(find_digest_user("alice", "acme_0123456789AB"), -1);
  EXPECT_EQ(find_digest_user("alice", ws_realm), -1);
  EXPECT_EQ(find_digest_user(base64("web user:1").c_str(), ws_realm), -1);

  unsigned char ha1[md5_digest_size];
  ASSERT_EQ(lookup_digest_ha1("web user:1", ws_realm, ha1), 0);
  EXPECT_EQ(hex(ha1, sizeof ha1), h2);
  std::memset(ha1, 0x5a, sizeof ha1);
  EXPECT_EQ(lookup_digest_ha1("nobody", device_realm, ha1), -1);
  for (unsigned char b : ha1) {
    EXPECT_EQ(b, 0x5a);  // left alone
  }
}

TEST_F(DigestTable, FreeSlotsNeverMatch) {
  // A free slot is all zero bytes: an empty user name in an empty realm must
  // not find it, or a request naming neither would be checked against a
  // zero HA1 that anyone can compute with.
  for (const char *user : {"a", "b", "c", "d", "e"}) {
    credential_entry entry = make_entry(user, device_realm);
    ASSERT_EQ(store_digest_user(&entry), HTTP_AUTH_OK);
  }
  ASSERT_EQ(slot_count(), 7u);
  unsigned char ha1[md5_digest_size];
  EXPECT_EQ(find_digest_user("", ""), -1);
  EXPECT_EQ(lookup_digest_ha1("", "", ha1), -1);
}

TEST_F(DigestTable, GrowthAndStoreResults) {
  struct Step {
    const char *user;
    const char *realm;
    int result;
    unsigned int slot_count;
    int slot;  // where the entry lands, or -1
  };
  const Step steps[] = {
      {"u0", device_realm, HTTP_AUTH_OK, 4, 0},
      {"u1", device_realm, HTTP_AUTH_OK, 4, 1},
      {"u2", ws_realm, HTTP_AUTH_OK, 4, 2},
      {"u3", device_realm, HTTP_AUTH_OK, 4, 3},
      {"u4", device_realm, HTTP_AUTH_OK, 7, 4},
      {"u0", device_realm, HTTP_AUTH_DUPLICATE, 7, -1},
      {"u2", ws_realm, HTTP_AUTH_DUPLICATE, 7, -1},
      {"u2", device_realm, HTTP_AUTH_OK, 7, 5},
      {"", device_realm, HTTP_AUTH_BAD_USER_NAME, 7, -1},
      {"u9", "", HTTP_AUTH_BAD_USER_NAME, 7, -1},
      {"u6", device_realm, HTTP_AUTH_OK, 7, 6},
      {"u7", device_realm, HTTP_AUTH_OK, 12, 7},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(std::string(s.user) + "@" + s.realm);
    credential_entry entry = make_entry(s.user, s.realm, h2);
    std::vector<Held> before = used_slots();
    EXPECT_EQ(store_digest_user(&entry), s.result);
    EXPECT_EQ(slot_count(), s.slot_count);
    if (s.slot >= 0) {
      EXPECT_EQ(find_digest_user(s.user, s.realm), s.slot);
      // Every slot after it is free.
      for (unsigned int i = static_cast<unsigned int>(s.slot) + 1; i < slot_count(); ++i) {
        EXPECT_FALSE(slot(i).used) << i;
        EXPECT_EQ(slot(i).realm[0], '\0') << i;
      }
    } else {
      EXPECT_EQ(used_slots().size(), before.size());
    }
  }
  EXPECT_STREQ(slot(2).user_field, "dTI=");  // the web-service name as held
}

TEST_F(DigestTable, WebServiceNameTooLongForItsField) {
  // 67 bytes encode to 92 characters, more than the field holds.
  credential_entry entry = make_entry(std::string(67, 'w'), ws_realm);
  EXPECT_EQ(store_digest_user(&entry), HTTP_AUTH_BAD_USER_NAME);
  EXPECT_EQ(slot_count(), 0u);
  entry = make_entry(std::string(66, 'w'), ws_realm);
  EXPECT_EQ(store_digest_user(&entry), HTTP_AUTH_OK);
  EXPECT_EQ(find_digest_user(std::string(66, 'w').c_str(), ws_realm), 0);
}

TEST_F(DigestTable, ErrnoKeptOnSuccess) {
  REQUIRE_SANDBOX();
  sandbox.write(digest_file, line("alice", device_realm, h1));
  errno = EDOM;
  ASSERT_EQ(ensure_digest_users_loaded(), HTTP_AUTH_OK);
  EXPECT_EQ(errno, EDOM);
  errno = ERANGE;
  ASSERT_EQ(ensure_digest_users_loaded(), HTTP_AUTH_OK);  // already loaded
  EXPECT_EQ(errno, ERANGE);

  for (const char *user : {"b", "c", "d", "e"}) {  // the fourth store grows the table
    credential_entry entry = make_entry(user, device_realm);
    errno = EILSEQ;
    ASSERT_EQ(store_digest_user(&entry), HTTP_AUTH_OK);
    EXPECT_EQ(errno, EILSEQ) << user;
  }
  credential_entry entry = make_entry("alice", device_realm);
  errno = EILSEQ;
  EXPECT_EQ(store_digest_user(&entry), HTTP_AUTH_DUPLICATE);
  EXPECT_EQ(errno, EILSEQ);  // no call failed: the value found stays
}

TEST_F(DigestTable, MissingFile) {
  REQUIRE_SANDBOX();
  test_support::LogCapture log;
  credential_entry entry = make_entry("kept", device_realm);
  ASSERT_EQ(store_digest_user(&entry), HTTP_AUTH_OK);
  errno = EDOM;
  EXPECT_EQ(ensure_digest_users_loaded(), HTTP_AUTH_FATAL);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(credential_inspection::digest_loaded());
  EXPECT_EQ(find_digest_user("kept", device_realm), 0);  // table unchanged
  EXPECT_TRUE(
      log.has("Could not open " + test_support::Sandbox::path(digest_file) + " as stream. No such file or directory"));
  EXPECT_EQ(reload_digest_users(), -1);
}

TEST_F(DigestTable, ReloadRefillsWithoutShrinking) {
  REQUIRE_SANDBOX();
  std::string many;
  for (int i = 0; i < 8; ++i) {
    many += line("user" + std::to_string(i), device_realm, h1);
  }
  sandbox.write(digest_file, many);
  ASSERT_EQ(reload_digest_users(), 0);  // loads via ensure, then again
  EXPECT_TRUE(credential_inspection::digest_loaded());
  EXPECT_EQ(slot_count(), 12u);
  EXPECT_EQ(used_slots().size(), 8u);

  sandbox.write(digest_file, line("alice", device_realm, h2));
  ASSERT_EQ(reload_digest_users(), 0);
  EXPECT_EQ(slot_count(), 12u);
  std::vector<Held> held = used_slots();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].user, "alice");
  EXPECT_EQ(find_digest_user("alice", device_realm), 0);

  EXPECT_EQ(free_digest_users(), 0);
  EXPECT_EQ(slot_count(), 0u);
  EXPECT_EQ(credential_inspection::storage(md5), nullptr);
  EXPECT_FALSE(credential_inspection::digest_loaded());
}

// Storing and removing by realm type: the realms come from the substitute
// device service on a private bus.
class DigestTableRealms : public DigestTable {
 protected:
  void SetUp() override {
    DigestTable::SetUp();
    ASSERT_TRUE(bus_.start_device_service("Acme", "0123456789AB"));
  }
  test_support::PrivateBus bus_;
};

TEST_F(DigestTableRealms, StorePasswordInBothRealms) {
  ASSERT_STREQ(server_realm(0), device_realm);
  ASSERT_STREQ(server_realm(REALM_TYPE_WS), ws_realm);
  EXPECT_EQ(store_digest_password("alice", "secret", 0), HTTP_AUTH_OK);
  EXPECT_EQ(store_digest_password("web user:1", "p:w", REALM_TYPE_WS), HTTP_AUTH_OK);
  EXPECT_EQ(store_digest_password("alice", "other", 2), HTTP_AUTH_DUPLICATE);  // 2 is the device realm too
  EXPECT_EQ(store_digest_password("", "secret", 0), HTTP_AUTH_BAD_USER_NAME);
  std::vector<Held> held = used_slots();
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[0].user, "alice");
  EXPECT_EQ(held[0].realm, device_realm);
  EXPECT_EQ(held[0].ha1, test_support::md5_hex(std::string("alice:") + device_realm + ":secret"));
  // The web-service name is held in base64; the HA1 is over the plain name.
  EXPECT_EQ(held[1].user, base64("web user:1"));
  EXPECT_EQ(held[1].realm, ws_realm);
  EXPECT_EQ(held[1].ha1, test_support::md5_hex(std::string("web user:1:") + ws_realm + ":p:w"));
  unsigned char ha1[md5_digest_size];
  ASSERT_EQ(lookup_digest_ha1("web user:1", ws_realm, ha1), 0);
  EXPECT_EQ(hex(ha1, sizeof ha1), held[1].ha1);
}

TEST_F(DigestTableRealms, GrowthAndSlotReuse) {
  struct Step {
    const char *action;  // "add" or "remove"
    const char *user;
    int realm_type;
    unsigned int slot_count;
    int slot;  // where the user is afterwards, or -1
  };
  const Step steps[] = {
      {"add", "u0", 0, 4, 0},      {"add", "u1", 1, 4, 1},     {"add", "u2", 0, 4, 2}, {"add", "u3", 0, 4, 3},
      {"add", "u4", 0, 7, 4},      {"remove", "u1", 1, 7, -1}, {"add", "u5", 0, 7, 1}, {"remove", "nobody", 0, 7, -1},
      {"remove", "u2", 1, 7, -1},  {"add", "u6", 1, 7, 5},     {"add", "u7", 0, 7, 6}, {"add", "u8", 0, 12, 7},
      {"remove", "u0", 0, 12, -1}, {"add", "u9", 1, 12, 0},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(std::string(s.action) + " " + s.user);
    if (std::strcmp(s.action, "add") == 0) {
      EXPECT_EQ(store_digest_password(s.user, "pw", s.realm_type), HTTP_AUTH_OK);
    } else {
      EXPECT_EQ(remove_digest_user(s.user, s.realm_type), 0);
    }
    EXPECT_EQ(slot_count(), s.slot_count);
    EXPECT_EQ(find_digest_user(s.user, server_realm(s.realm_type)), s.slot);
  }
  // Removing u2 in the other realm left it where it was.
  EXPECT_EQ(find_digest_user("u2", device_realm), 2);
  // A freed slot is all zero bytes until reused.
  ASSERT_EQ(remove_digest_user("u8", 0), 0);
  EXPECT_TRUE(slot(7).clear);
}

// True once /proc/locks shows a process waiting for a lock on this inode.
bool someone_waits_for(ino_t inode) {
  std::ifstream locks("/proc/locks");
  std::string text;
  std::string suffix = ":" + std::to_string(inode) + " ";
  while (std::getline(locks, text)) {
    if (text.find("->") != std::string::npos && text.find(suffix) != std::string::npos) {
      return true;
    }
  }
  return false;
}

TEST_F(DigestTable, LoaderLocksTheFileThatReplacedTheOneItWaitedFor) {
  REQUIRE_SANDBOX();
  const std::string path = test_support::Sandbox::path(digest_file);
  sandbox.write(digest_file, line("old", device_realm, h1));
  // Another "process" (its own open file description) holds the lock.
  int holder = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  struct stat old_file {};
  ASSERT_EQ(fstat(holder, &old_file), 0);

  int result = -2;
  std::thread loader([&] { result = load_digest_users(); });
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!someone_waits_for(old_file.st_ino) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::yield();
  }
  ASSERT_TRUE(someone_waits_for(old_file.st_ino)) << "the loader never waited for the lock";
  // The holder replaces the file, as a rewrite does, then lets go.
  sandbox.write("/etc/apache2/.digest_auth_passwd", line("new", device_realm, h2));
  ASSERT_EQ(rename(test_support::Sandbox::path("/etc/apache2/.digest_auth_passwd").c_str(), path.c_str()), 0);
  close(holder);
  loader.join();

  EXPECT_EQ(result, 0);
  std::vector<Held> held = used_slots();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].user, "new");
  EXPECT_EQ(held[0].ha1, h2);
}

TEST(DigestLock, ReportsAReplacedFile) {
  REQUIRE_SANDBOX();
  test_support::Sandbox sandbox;
  const std::string path = test_support::Sandbox::path(digest_file);
  sandbox.write(digest_file, "a");
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(lock_current_file(fd, path.c_str()), file_lock_result::locked);
  EXPECT_EQ(flock(fd, LOCK_UN), 0);
  sandbox.write("/etc/apache2/other", "b");
  ASSERT_EQ(rename(test_support::Sandbox::path("/etc/apache2/other").c_str(), path.c_str()), 0);
  EXPECT_EQ(lock_current_file(fd, path.c_str()), file_lock_result::replaced);
  // Released: a new descriptor of the old file can take it at once.
  int again = open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(again, 0);
  EXPECT_EQ(flock(again, LOCK_EX | LOCK_NB), 0);
  close(again);
  EXPECT_EQ(lock_current_file(-1, path.c_str()), file_lock_result::failed);
  EXPECT_EQ(errno, EBADF);
  close(fd);
}

// The growth of a full table fails: nothing is stored, the table keeps its
// slots, and errno tells why.
TEST_F(DigestTable, TableThatCannotGrow) {
  for (const char *name : {"u0", "u1", "u2", "u3"}) {
    credential_entry entry = make_entry(name, device_realm);
    ASSERT_EQ(store_digest_user(&entry), HTTP_AUTH_OK);
  }
  const void *array = credential_inspection::storage(md5);
  unsigned int slots = slot_count();
  ASSERT_EQ(slots, 4u) << "full: the next store must grow the table";
  credential_entry entry = make_entry("one more", device_realm);
  errno = EDOM;
  alloc_faults::arm(alloc_faults::call::calloc);
  int result = store_digest_user(&entry);
  alloc_faults::reset();
  EXPECT_EQ(result, HTTP_AUTH_OTHER_ERROR);
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_EQ(slot_count(), slots);
  EXPECT_EQ(credential_inspection::storage(md5), array);
  EXPECT_EQ(find_digest_user("one more", device_realm), -1);
  EXPECT_EQ(find_digest_user("u0", device_realm), 0);
  // The next growth succeeds.
  EXPECT_EQ(store_digest_user(&entry), HTTP_AUTH_OK);
  EXPECT_GE(find_digest_user("one more", device_realm), 0);
}

// Threads of one process: the ThreadSanitizer run repeats this suite.
class DigestTableConcurrency : public DigestTable {};

// Checking an answer looks its user up while other threads hold the library
// lock (issuing nonces, reading settings, swapping in a changed file): the
// lookup must not wait for them.
TEST_F(DigestTableConcurrency, LookupsDoNotWaitForTheLibraryLock) {
  REQUIRE_SANDBOX();
  sandbox.write(digest_file, line("alice", device_realm, h1) + line(base64("web user:1"), ws_realm, h2));
  ASSERT_EQ(ensure_digest_users_loaded(), HTTP_AUTH_OK);
  using clock = std::chrono::steady_clock;
  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
  std::thread holder([&] {
    library_lock lock;
    held = true;
    const auto give_up = clock::now() + std::chrono::seconds(20);
    while (!release && clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  while (!held) {
    std::this_thread::yield();
  }
  // In a thread of its own, so that a lookup that waits fails the test
  // instead of hanging it.
  std::atomic<bool> done{false};
  int found = -2;
  int known = -2;
  int unknown = -2;
  unsigned char ha1[md5_digest_size]{};
  std::thread looker([&] {
    found = find_digest_user("alice", device_realm);
    known = lookup_algorithm_ha1(digest_algorithm::md5, "web user:1", ws_realm, ha1);
    unknown = lookup_digest_ha1("nobody", device_realm, ha1);
    done = true;
  });
  for (auto deadline = clock::now() + std::chrono::seconds(10); !done && clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const bool went_on = done.load();
  release = true;
  looker.join();
  holder.join();
  EXPECT_TRUE(went_on) << "the lookup waited for the library lock";
  EXPECT_EQ(found, 0);
  EXPECT_EQ(known, 0);
  EXPECT_EQ(hex(ha1, sizeof ha1), h2);
  EXPECT_EQ(unknown, -1);
}

// Lookups while the table is read again and stored to: a
// user that every version holds is always found with its HA1, never a table
// filled only in part.
TEST_F(DigestTableConcurrency, LookupsDuringChangesFindAUserOfEveryVersion) {
  REQUIRE_SANDBOX();
  const std::string versions[] = {
      line("alice", device_realm, h1),
      line("bob", device_realm, h2) + line("carol", device_realm, h2) + line("alice", device_realm, h1),
  };
  sandbox.write(digest_file, versions[0]);
  ASSERT_EQ(ensure_digest_users_loaded(), HTTP_AUTH_OK);
  std::atomic<bool> stop{false};
  std::atomic<int> misses{0};
  std::atomic<int> lookups{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      unsigned char ha1[md5_digest_size];
      while (!stop) {
        if (lookup_digest_ha1("alice", device_realm, ha1) != 0 || hex(ha1, sizeof ha1) != h1 ||
            find_digest_user("alice", device_realm) < 0) {
          ++misses;
        }
        ++lookups;
      }
    });
  }
  for (int round = 0; round < 200; ++round) {
    sandbox.write(digest_file, versions[round % 2]);
    ASSERT_EQ(reload_digest_users(), 0);
    // The next reading drops it again.
    credential_entry entry = make_entry("dave" + std::to_string(round), device_realm, h2);
    EXPECT_EQ(store_digest_user(&entry), HTTP_AUTH_OK);
  }
  stop = true;
  for (std::thread &reader : readers) {
    reader.join();
  }
  EXPECT_EQ(misses.load(), 0);
  EXPECT_GT(lookups.load(), 0);
}

// The tables' lock itself, with more threads than it has slots: no lookup
// holds it while a change does, and a change waits for the lookups in
// progress, else a lookup reads the table below half changed.
TEST_F(DigestTableConcurrency, TheTablesLockKeepsLookupsAndChangesApart) {
  credential_rwlock lock;
  std::atomic<int> looking{0};
  std::atomic<int> changing{0};
  std::atomic<int> overlaps{0};
  std::atomic<bool> done{false};
  // Written only by a change, whole; a lookup must never see its halves differ.
  uint64_t halves[2] = {0, 0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 24; ++t) {
    threads.emplace_back([&] {
      while (!done.load()) {
        lock.lock_shared();
        looking.fetch_add(1);
        if (changing.load() != 0 || halves[0] != halves[1]) {
          overlaps.fetch_add(1);
        }
        looking.fetch_sub(1);
        lock.unlock_shared();
      }
    });
  }
  std::thread changer([&] {
    for (uint64_t version = 1; version <= 2000; ++version) {
      lock.lock();
      changing.fetch_add(1);
      if (looking.load() != 0) {
        overlaps.fetch_add(1);
      }
      halves[0] = version;
      std::this_thread::yield();
      halves[1] = version;
      changing.fetch_sub(1);
      lock.unlock();
    }
    done.store(true);
  });
  changer.join();
  for (std::thread &thread : threads) {
    thread.join();
  }
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(halves[0], 2000u);
}

}  // namespace
