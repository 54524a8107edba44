// Many request threads against one server while the host keeps asking for
// the password files and the policy to be read again. Every verdict must be
// the one a quiet server gives.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server_requests_fixture.h"

namespace {

using namespace server_requests_test;
namespace model = server_client_model;

// Each client thread walks a cycle of eight steps whose right answers are known in advance: take a
// challenge, use its nonce, replay a request, try good and bad Basic values, and send a malformed
// one. Mismatches go into counters shared by the threads, and the test body reads them only after
// joining everyone. The Basic file is written before the server starts, and the reloading thread
// is stopped last, so that reloads overlap the clients' whole run.
constexpr int request_threads = 8;
constexpr int iterations_per_thread = 4000;
// Checked before each step. A full run has 125 wrong Digest passwords per client (i = 6, 38, 70
// and so on up to 3974), whose 20 ms pauses alone add up to 2.5 s, so this bound can end a client
// before its 4000 iterations.
constexpr auto time_bound = std::chrono::milliseconds(2000);

class ServerStressConcurrency : public ServerTest {
 protected:
  // Called from client threads. It records and returns, so the client goes on with its cycle; only
  // the first message is kept, because later ones may just follow from it.
  void fail(const std::string &what) {
    ++failures_;
    std::lock_guard<std::mutex> hold(failure_mutex_);
    if (first_failure_.empty()) {
      first_failure_ = what;
    }
  }

  void expect(bool ok, const std::string &what) {
    if (!ok) {
      fail(what);
    }
  }

  // One client's session: it keeps a nonce and counts its requests with it.
  void run_client(int id, const std::chrono::steady_clock::time_point deadline) {
    // Ids 0 and 4 are alice, 2 and 6 are bob, and the odd ones are the web-service user, so each
    // Digest account is used by several threads at once.
    const int realm_type = id % 2 == 0 ? 0 : REALM_TYPE_WS;
    const account who = realm_type == 0 ? (id % 4 == 0 ? digest_alice : digest_bob) : ws_user;
    const std::string realm = realm_type == 0 ? device_realm : ws_realm;
    const std::string good_basic = model::basic_value("alice", "alice-basic");
    const std::string bad_basic = model::basic_value("carol", "wrong");
    std::string nonce;
    unsigned int nc = 0;
    std::string last_request;
    for (int i = 0; i < iterations_per_thread && std::chrono::steady_clock::now() < deadline; ++i) {
      char text[1024];
      // Eight hex digits and the terminating zero, the width of nc in a Digest header: 1 becomes
      // 00000001.
      char count[9];
      int step = i % 8;
      // Without a nonce the Digest steps cannot run, so a failed challenge is asked for again at
      // the next iteration, whatever step was due.
      if (nonce.empty()) {
        step = 0;
      }
      switch (step) {
        case 0: {
          int status = http_auth_server_www_auth(text, sizeof text, realm_type, HTTP_AUTH_BAD_CREDENTIALS);
          std::string challenge = text;
          nonce = model::quoted_param(challenge, "nonce");
          // Counting starts over with each nonce; the first request then sends 00000001.
          nc = 0;
          std::string head = "WWW-Authenticate: Digest realm=\"" + realm + "\", nonce=\"";
          // rfind with position 0 matches only at the start, so this is a prefix test.
          expect(status == HTTP_AUTH_OK && nonce.size() == 47 && challenge.rfind(head, 0) == 0,
                 "challenge: " + std::to_string(status) + " " + challenge);
          break;
        }
        case 1:
        case 5: {
          // In an undisturbed cycle, step 1 sends count 1, step 5 count 2 and step 6 count 3, all
          // on the nonce from step 0. The count must rise before each new request, or the request
          // would look like the replay of step 2.
          std::snprintf(count, sizeof count, "%08x", ++nc);
          auto f = digest_request(who, realm, nonce, count);
          last_request = model::digest_value(f);
          int status = http_auth_server_auth_user(last_request.c_str(), "GET", realm_type, text, sizeof text);
          // The expected rspauth is computed by the model from the user's password, so the whole
          // header text can be compared. The cnonce is the default one of digest_request.
          std::string expected_info =
              "Authentication-Info: qop=auth, rspauth=\"" + rspauth(who, f) + "\", cnonce=\"0a4f113b\", nc=" + count;
          expect(status == HTTP_AUTH_OK && text == expected_info,
                 "valid digest: " + std::to_string(status) + " " + text);
          break;
        }
        case 2: {
          // The request of the step before, once more: its count is used.
          if (last_request.empty()) {
            // Happens when the very first challenge failed: i = 1 was then spent on a new
            // challenge and no Digest request has been sent yet.
            break;
          }
          int status = http_auth_server_auth_user(last_request.c_str(), "GET", realm_type, text, sizeof text);
          expect(status == HTTP_AUTH_BAD_NONCE && text[0] == '\0', "replay: " + std::to_string(status));
          break;
        }
        case 3: {
          int status = http_auth_server_auth_user(good_basic.c_str(), "GET", 0, text, sizeof text);
          expect(status == HTTP_AUTH_OK && text[0] == '\0', "valid basic: " + std::to_string(status));
          break;
        }
        case 4: {
          int status = http_auth_server_auth_user(bad_basic.c_str(), "GET", 0, text, sizeof text);
          // carol is in the file with another password, yet the status expected for Basic is the
          // one for a bad user name, not the bad credentials of step 6.
          expect(status == HTTP_AUTH_BAD_USER_NAME, "wrong basic: " + std::to_string(status));
          break;
        }
        case 6: {
          // A wrong password now and then: each one costs a 20 ms pause.
          std::snprintf(count, sizeof count, "%08x", ++nc);
          // True for one in four visits to this step: i = 6 is wrong, while 14, 22 and 30 are
          // right.
          bool wrong = i % 32 == 6;
          auto f = digest_request({who.user, wrong ? "not-the-password" : who.password}, realm, nonce, count);
          std::string request = model::digest_value(f);
          int status = http_auth_server_auth_user(request.c_str(), "GET", realm_type, text, sizeof text);
          int expected = wrong ? HTTP_AUTH_BAD_CREDENTIALS : HTTP_AUTH_OK;
          expect(status == expected,
                 "digest " + std::string(wrong ? "wrong" : "right") + " password: " + std::to_string(status));
          break;
        }
        case 7: {
          // Neither Basic nor Digest.
          std::string request = "Basic" + model::base64("alice:alice-basic");
          // The value has no space between the scheme name and the Base64 text, so good
          // credentials must still be refused.
          int status = http_auth_server_auth_user(request.c_str(), "GET", 0, text, sizeof text);
          expect(status == HTTP_AUTH_BAD_CREDENTIALS, "malformed: " + std::to_string(status));
          break;
        }
      }
      ++requests_;
    }
  }

  // Atomic because all clients add to them; the mutex below guards only the message text.
  std::atomic<int> failures_{0};
  std::atomic<int> requests_{0};
  std::mutex failure_mutex_;
  std::string first_failure_;
};

TEST_F(ServerStressConcurrency, RequestsChallengesAndReloads) {
  // The real clock: nonces age as they would on a device.
  test_support::reset_clock();
  // More Basic users than alice and carol, so that a reload takes a while.
  std::string basic = model::crypt_hash("never");
  std::string text;
  for (int i = 0; i < 100; ++i) {
    text += "filler" + std::to_string(i) + ":" + basic + "\n";
  }
  // Replaces the fixture's file, so alice and carol must keep the passwords that run_client sends.
  sandbox_->write(basic_path, text + "alice:" + model::crypt_hash("alice-basic") +
                                  "\ncarol:" + model::crypt_hash("pa:ss:word") + "\n");
  start();
  const auto deadline = std::chrono::steady_clock::now() + time_bound;
  std::atomic<bool> done{false};
  std::atomic<int> reloads{0};
  std::thread host([&] {
    while (!done.load()) {
      http_auth_server_read_password_file();
      http_auth_server_read_policy();
      ++reloads;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<std::thread> clients;
  for (int id = 0; id < request_threads; ++id) {
    // The id is captured by value, since the loop changes it while the thread is already running.
    clients.emplace_back([this, id, deadline] { run_client(id, deadline); });
  }
  for (auto &client : clients) {
    client.join();
  }
  // Set only after the last client has ended; the reloading thread uses locals of this body by
  // reference and must be joined before they go.
  done = true;
  host.join();

  EXPECT_EQ(failures_.load(), 0) << "first: " << first_failure_;
  // 64 requests are one full cycle per client on average; fewer would mean that the time ran out
  // before the steps were really exercised.
  EXPECT_GT(requests_.load(), request_threads * 8);
  EXPECT_GT(reloads.load(), 0);
  // The server is still up and consistent after the storm.
  char info[256];
  EXPECT_EQ(http_auth_server_auth_user(model::basic_value("alice", "alice-basic").c_str(), "GET", 0, info, sizeof info),
            HTTP_AUTH_OK);
}

}  // namespace
