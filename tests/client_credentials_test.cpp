// Registration of the two targets' credentials and the Basic answer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "client/internal.h"
#include "http_auth.h"
#include "support/log_capture.h"
#include "support/openssl_text.h"

using namespace http_auth;

namespace {

// The longest user name or password a slot takes has 99 characters; one of 100 is refused. Both
// limits are tested from each side with these two strings.
const std::string long99(99, 'u');
const std::string long100(100, 'u');

using test_support::base64;

// What one request gave: the library's return code and the text it left in the buffer, up to the
// first NUL.
struct Reply {
  int status;
  std::string text;
};

// The buffer has one byte more than the library is told of. That byte is a 'Z' which must survive
// the call, and it then becomes the terminator. As the whole buffer starts as 'Z', an empty text
// in the reply means that the library itself wrote a NUL at the front, not that it left the buffer
// alone.
Reply answer(const char *challenge, unsigned int size = 1024, bool proxy = false) {
  std::vector<char> out(size + 1, 'Z');
  int status = proxy ? http_auth_client_proxy_auth_req(challenge, nullptr, "/", "GET", out.data(), size)
                     : http_auth_client_auth_req(challenge, nullptr, "/", "GET", out.data(), size);
  EXPECT_EQ(out[size], 'Z') << "written past the capacity";
  out[size] = '\0';
  return {status, out.data()};
}

// Looks at the whole object byte by byte, so a field added to client_slot later is covered without
// a change here.
bool all_zero(const client_slot &slot) {
  const auto *bytes = reinterpret_cast<const unsigned char *>(&slot);
  for (size_t i = 0; i < sizeof slot; ++i) {
    if (bytes[i] != 0) {
      return false;
    }
  }
  return true;
}

// Runs in a process of its own (one process per test), so nothing has
// registered yet.
TEST(ClientSlots, StartZeroAndAnswerBasicWithAnEmptyPair) {
  EXPECT_TRUE(all_zero(origin_slot));
  EXPECT_TRUE(all_zero(proxy_slot));
  // With nothing registered, user and password are both empty strings, so the encoded pair is the
  // lone colon, "Og==".
  Reply r = answer("Basic realm=\"r\"");
  EXPECT_EQ(r.status, HTTP_AUTH_OK);
  EXPECT_EQ(r.text, "Authorization: Basic " + base64(":"));
}

// One call of http_auth_init_client and the state it must leave. A null pointer means the argument
// is not given, while "" is a real, empty value that gets stored.
struct InitRow {
  const char *name;
  const char *user;
  const char *password;
  const char *proxy_user;
  const char *proxy_password;
  int status;
  const char *origin_after;  // user name in the origin slot afterwards
  const char *proxy_after;
  const char *message;  // the one syslog line, or null for none
};

// The rows fix the order of the checks. A missing password for either target is found before
// anything is stored, so "proxy user without password" leaves the origin at "old". Length is
// checked slot by slot, origin first: a too long proxy user still leaves "alice" in the origin
// slot, but a too long origin user keeps "bob" out of the proxy slot.
TEST(InitClient, StoresOrRefusesEachTarget) {
  const std::string u99 = long99, u100 = long100;
  const InitRow rows[] = {
      {"all absent", nullptr, nullptr, nullptr, nullptr, 0, "old", "pold", nullptr},
      {"both targets", "alice", "pw", "bob", "ppw", 0, "alice", "bob", nullptr},
      {"origin only", "alice", "pw", nullptr, nullptr, 0, "alice", "pold", nullptr},
      {"proxy only", nullptr, nullptr, "bob", "ppw", 0, "old", "bob", nullptr},
      {"password without user is ignored", nullptr, "pw", nullptr, nullptr, 0, "old", "pold", nullptr},
      {"proxy password without proxy user is ignored", "alice", "pw", nullptr, "ppw", 0, "alice", "pold", nullptr},
      {"user without password", "alice", nullptr, "bob", "ppw", HTTP_AUTH_BAD_INPUT, "old", "pold", nullptr},
      {"proxy user without password", "alice", "pw", "bob", nullptr, HTTP_AUTH_BAD_INPUT, "old", "pold", nullptr},
      {"empty user and password", "", "", nullptr, nullptr, 0, "", "pold", nullptr},
      {"user of 99 characters", u99.c_str(), "pw", nullptr, nullptr, 0, u99.c_str(), "pold", nullptr},
      {"password of 99 characters", "alice", u99.c_str(), nullptr, nullptr, 0, "alice", "pold", nullptr},
      {"user of 100 characters", u100.c_str(), "pw", "bob", "ppw", HTTP_AUTH_OTHER_ERROR, "old", "pold",
       "Attempt to initialize client with too long username."},
      {"password of 100 characters", "alice", u100.c_str(), "bob", "ppw", HTTP_AUTH_OTHER_ERROR, "old", "pold",
       "Attempt to initialize client with too long password."},
      {"proxy user of 100 characters", "alice", "pw", u100.c_str(), "ppw", HTTP_AUTH_OTHER_ERROR, "alice", "pold",
       "Attempt to initialize client with too long username."},
      {"proxy password of 100 characters", "alice", "pw", "bob", u100.c_str(), HTTP_AUTH_OTHER_ERROR, "alice", "pold",
       "Attempt to initialize client with too long password."},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from the same known pair, so an untouched slot can be told from a stored
    // one. The log capture begins after this call and sees only the row's own messages.
    ASSERT_EQ(http_auth_init_client("old", "oldpw", "pold", "poldpw"), 0);
    test_support::LogCapture log;
    EXPECT_EQ(http_auth_init_client(row.user, row.password, row.proxy_user, row.proxy_password), row.status);
    EXPECT_STREQ(origin_slot.user, row.origin_after);
    EXPECT_STREQ(proxy_slot.user, row.proxy_after);
    // No row registers the name "old", so finding it means the slot was left alone and must still
    // hold its old password. This also keeps a null row.password out of the comparison.
    if (std::strcmp(origin_slot.user, "old") == 0) {
      EXPECT_STREQ(origin_slot.password, "oldpw");
    } else {
      EXPECT_STREQ(origin_slot.password, row.password);
    }
    if (std::strcmp(proxy_slot.user, "pold") == 0) {
      EXPECT_STREQ(proxy_slot.password, "poldpw");
    } else {
      EXPECT_STREQ(proxy_slot.password, row.proxy_password);
    }
    // The whole list is compared, so an extra message fails the row just as a missing one does.
    std::vector<std::string> expected_log;
    if (row.message != nullptr) {
      expected_log.push_back(row.message);
    }
    EXPECT_EQ(log.lines(), expected_log);
  }
}

// A new registration starts the Digest exchange over; HA1 and the session
// key are recomputed by the next Digest answer, not here.
TEST(InitClient, ResetsTheExchangeButNotTheDigests) {
  // The former password has 26 characters and the next one 2, so 24 old characters would remain if
  // only the new text were copied over them.
  ASSERT_EQ(http_auth_init_client("old", "a-much-longer-old-password", nullptr, nullptr), 0);
  client_slot &s = origin_slot;
  // Every field gets a value that a fresh registration would not leave, so that a reset, or its
  // absence, shows in the checks below.
  s.nonce_count = 7;
  s.challenge_parsed = 1;
  std::memset(s.ha1, 0xab, sizeof s.ha1);
  copy_bounded(s.session_key, "0123456789abcdef0123456789abcdef", sizeof s.session_key);
  for (char *field : {s.basic_credentials, s.cnonce, s.nonce, s.opaque}) {
    // The last argument is the capacity including the terminator: 4 characters and a NUL make 5.
    copy_bounded(field, "junk", 5);
  }
  copy_bounded(s.realm, "junk", 5);
  copy_bounded(s.qop, "auth", 5);
  copy_bounded(s.algorithm, "MD5", 4);

  ASSERT_EQ(http_auth_init_client("new", "pw", nullptr, nullptr), 0);
  // The count starts over at 1, not at 0.
  EXPECT_EQ(s.nonce_count, 1u);
  EXPECT_EQ(s.challenge_parsed, 0u);
  EXPECT_STREQ(s.user, "new");
  EXPECT_STREQ(s.password, "pw");
  // No byte of the longer former password is left behind.
  for (size_t i = 2; i < sizeof s.password; ++i) {
    EXPECT_EQ(s.password[i], '\0') << i;
  }
  for (const char *field : {s.basic_credentials, s.cnonce, s.nonce, s.opaque, s.realm, s.qop, s.algorithm}) {
    EXPECT_STREQ(field, "");
  }
  // The loop variable is unsigned because 0xab in a signed char would be negative and never equal
  // 0xab.
  for (unsigned char byte : s.ha1) {
    EXPECT_EQ(byte, 0xab);
  }
  EXPECT_STREQ(s.session_key, "0123456789abcdef0123456789abcdef");
}

// The user name is of a permitted length and only the password is too long, so a slot that stored
// the name before checking the password would be caught. The count of 5 and the nonce "kept" would
// likewise betray an early reset.
TEST(InitClient, RefusedSlotIsUnchanged) {
  ASSERT_EQ(http_auth_init_client("old", "oldpw", "pold", "poldpw"), 0);
  origin_slot.nonce_count = 5;
  copy_bounded(origin_slot.nonce, "kept", sizeof origin_slot.nonce);
  client_slot before = origin_slot;
  test_support::LogCapture log;
  EXPECT_EQ(init_client_slot(&origin_slot, long99.c_str(), long100.c_str()), false);
  EXPECT_EQ(std::memcmp(&before, &origin_slot, sizeof before), 0);
  EXPECT_TRUE(log.has("Attempt to initialize client with too long password."));
}

// Closing is no logout: the credentials stay in memory, and Basic requests go on being answered
// without a new registration.
TEST(CloseClient, KeepsTheSlots) {
  ASSERT_EQ(http_auth_init_client("alice", "pw", "bob", "ppw"), 0);
  ASSERT_EQ(answer("Basic realm=\"r\"").status, 0);
  client_slot origin = origin_slot, proxy = proxy_slot;
  EXPECT_EQ(http_auth_close_client(), 0);
  EXPECT_EQ(std::memcmp(&origin, &origin_slot, sizeof origin), 0);
  EXPECT_EQ(std::memcmp(&proxy, &proxy_slot, sizeof proxy), 0);
  EXPECT_EQ(answer("Basic realm=\"r\"").text, "Authorization: Basic " + base64("alice:pw"));
}

struct BasicRow {
  const char *name;
  std::string user;
  std::string password;
  bool proxy;
  const char *challenge;
};

// The header name follows from the function called, not from the challenge text. A colon in the
// user name is not escaped: "a:b" simply gives "a:b:" and the password. The longest pair is 99 + 1
// + 99 = 199 bytes, which become 268 characters of base64.
TEST(BasicAnswer, HeaderPerTarget) {
  const BasicRow rows[] = {
      {"origin", "Aladdin", "open sesame", false, "Basic realm=\"WallyWorld\""},
      {"proxy", "Aladdin", "open sesame", true, "Basic realm=\"WallyWorld\""},
      {"whole header line", "alice", "pw", false, "WWW-Authenticate: Basic realm=\"r\""},
      {"scheme words inside quotes are not offers", "alice", "pw", false, "Basic realm=\"Digest\""},
      {"lower-case scheme", "alice", "pw", true, "basic realm=\"r\""},
      {"empty user and password", "", "", false, "Basic realm=\"r\""},
      {"colon and non-ASCII bytes", "a:b", "p\xc3\xa4ss", false, "Basic"},
      {"longest user and password", long99, long99, true, "Basic realm=\"r\""},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    // Only the target under test is registered; the null pair leaves the other slot as it was.
    ASSERT_EQ(row.proxy ? http_auth_init_client(nullptr, nullptr, row.user.c_str(), row.password.c_str())
                        : http_auth_init_client(row.user.c_str(), row.password.c_str(), nullptr, nullptr),
              0);
    test_support::LogCapture log;
    Reply r = answer(row.challenge, 1024, row.proxy);
    EXPECT_EQ(r.status, HTTP_AUTH_OK);
    std::string name = row.proxy ? "Proxy-Authorization: Basic " : "Authorization: Basic ";
    EXPECT_EQ(r.text, name + base64(row.user + ":" + row.password));
    EXPECT_TRUE(log.lines().empty());
  }
}

// Registration empties basic_credentials, as ResetsTheExchangeButNotTheDigests checks, and so
// makes the next answer encode the new pair. Code that changes a slot's password directly gets the
// old header.
TEST(BasicAnswer, EncodedOncePerRegistration) {
  ASSERT_EQ(http_auth_init_client("alice", "first", nullptr, nullptr), 0);
  EXPECT_EQ(answer("Basic").text, "Authorization: Basic " + base64("alice:first"));
  // The encoded text is kept: a change behind the library's back is not seen...
  copy_bounded(origin_slot.password, "sneaky", sizeof origin_slot.password);
  EXPECT_EQ(answer("Basic").text, "Authorization: Basic " + base64("alice:first"));
  // ...but a new registration is.
  ASSERT_EQ(http_auth_init_client("alice", "second", nullptr, nullptr), 0);
  EXPECT_EQ(answer("Basic").text, "Authorization: Basic " + base64("alice:second"));
}

// The line is 21 characters of name and scheme plus 28 of base64 for the 19 bytes of the pair, 49
// in all, so 50 bytes are needed with the terminator.
TEST(BasicAnswer, CapacityBoundary) {
  ASSERT_EQ(http_auth_init_client("Aladdin", "open sesame", nullptr, nullptr), 0);
  const std::string full = "Authorization: Basic " + base64("Aladdin:open sesame");
  const auto size = static_cast<unsigned int>(full.size());

  Reply fits = answer("Basic", size + 1);
  EXPECT_EQ(fits.status, HTTP_AUTH_OK);
  EXPECT_EQ(fits.text, full);

  Reply short_by_one = answer("Basic", size);
  EXPECT_EQ(short_by_one.status, HTTP_AUTH_TARGET_TOO_SMALL);
  // The encoded pair is left out whole rather than cut, but the name before it stays in the
  // buffer. Only the status tells a caller that the line is incomplete.
  EXPECT_EQ(short_by_one.text, "Authorization: Basic ");

  // The name and scheme alone take 21 characters, so a capacity of 21 has no place for the
  // terminator and that piece is dropped whole too.
  Reply no_room_for_name = answer("Basic", 21);
  EXPECT_EQ(no_room_for_name.status, HTTP_AUTH_TARGET_TOO_SMALL);
  EXPECT_EQ(no_room_for_name.text, "");
}

}  // namespace
