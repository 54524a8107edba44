// Digest answers: challenge parsing, nonce and count tracking, the header
// line piece by piece, and every refusal. Expected responses are computed
// with OpenSSL (client_expect.h); the cnonce is made predictable by linking
// a fixed sequence in place of the library's random one.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "client/internal.h"
#include "client_expect.h"
#include "http_auth.h"
#include "support/log_capture.h"

using client_expect::DigestLine;

namespace {

constexpr long first_random = 7000;
std::atomic<long> random_calls{0};
// Set: the kernel gives no random bytes.
std::atomic<bool> random_fails{false};

}  // namespace

namespace http_auth {

// Takes the place of the library's cnonce maker at link time: this
// process's cnonces are c7000, c7001, ... in call order.
bool make_cnonce(char dst[cnonce_text_capacity]) noexcept {
  if (random_fails) {
    return false;
  }
  copy_bounded(dst, ("c" + std::to_string(first_random + random_calls++)).c_str(), cnonce_text_capacity);
  return true;
}

}  // namespace http_auth

namespace {

const char *const user = "Mufasa";
const char *const password = "Circle Of Life";
const char *const proxy_user = "Rafiki";
const char *const proxy_password = "Baboon";

enum target { origin, proxy };

struct Reply {
  int status;
  std::string text;
};

Reply ask(const char *challenge, const char *auth_info, unsigned int size = 4096, target to = origin,
          const char *uri = "/dir/index.html", const char *method = "GET") {
  std::vector<char> out(size + 1, 'Z');
  int status = to == proxy ? http_auth_client_proxy_auth_req(challenge, auth_info, uri, method, out.data(), size)
                           : http_auth_client_auth_req(challenge, auth_info, uri, method, out.data(), size);
  EXPECT_EQ(out[size], 'Z') << "written past the capacity";
  out[size] = '\0';
  return {status, out.data()};
}

// The cnonce that the next qop request will carry.
std::string next_cnonce() { return "c" + std::to_string(first_random + random_calls.load()); }

std::string repeat(char c, size_t n) { return std::string(n, c); }

DigestLine expected(const std::string &realm, const std::string &nonce, target to = origin) {
  DigestLine l;
  l.header_name = to == proxy ? "Proxy-Authorization: " : "Authorization: ";
  l.user = to == proxy ? proxy_user : user;
  l.password = to == proxy ? proxy_password : password;
  l.realm = realm;
  l.nonce = nonce;
  return l;
}

class DigestClient : public ::testing::Test {
 protected:
  void SetUp() override { register_both(); }

  static void register_both() { ASSERT_EQ(http_auth_init_client(user, password, proxy_user, proxy_password), 0); }
};

// The worked example of RFC 2617, section 3.5, with this process's cnonces;
// client_rfc2617_test.cpp links the example's own cnonce in and checks the
// printed response. Here the response is checked against the cnonce that
// the header carries.
TEST_F(DigestClient, Rfc2617Example) {
  const char *challenge =
      "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
      "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"";
  std::string cnonce = next_cnonce();
  Reply r = ask(challenge, nullptr);
  ASSERT_EQ(r.status, HTTP_AUTH_OK);
  const std::string head =
      "Authorization: Digest realm=\"testrealm@host.com\", username=\"Mufasa\", "
      "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", "
      "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\", qop=\"auth\", nc=00000001, cnonce=\"";
  ASSERT_EQ(r.text.compare(0, head.size(), head), 0) << r.text;
  size_t cnonce_end = r.text.find('"', head.size());
  ASSERT_NE(cnonce_end, std::string::npos);
  std::string carried = r.text.substr(head.size(), cnonce_end - head.size());
  EXPECT_EQ(carried, cnonce);

  DigestLine l = expected("testrealm@host.com", "dcd98b7102dd2f0e8b11d0f600bfb0c093");
  l.opaque = "5ccc069c403ebaf9f0171e9517f40e41";
  l.qop = "auth";
  l.nc = "00000001";
  l.cnonce = carried;
  EXPECT_EQ(r.text, head + carried + "\", response=\"" + client_expect::response(l) + "\"");
}

// One request of an exchange and what it must give.
struct Step {
  const char *challenge;
  const char *auth_info;
  int status;
  const char *nonce;    // nonce in the header (status 0)
  const char *nc;       // nonce count in the header (status 0, with qop)
  const char *message;  // the one syslog line of a refusal, or null
};

struct Exchange {
  const char *name;
  const char *realm;
  const char *qop;        // as sent
  const char *algorithm;  // as sent
  const char *opaque;
  std::vector<Step> steps;
};

void run_exchange(const Exchange &e, target to = origin) {
  SCOPED_TRACE(e.name);
  ASSERT_EQ(http_auth_init_client(user, password, proxy_user, proxy_password), 0);
  std::string algorithm = e.algorithm;
  for (char &c : algorithm) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  bool session = algorithm.size() > 5 && algorithm.compare(algorithm.size() - 5, 5, "-sess") == 0;
  // Under a -sess nonce every request carries the cnonce of its first.
  std::map<std::string, std::string> session_cnonces;
  int index = 0;
  for (const Step &step : e.steps) {
    SCOPED_TRACE("step " + std::to_string(++index));
    std::string cnonce = next_cnonce();
    long randoms_before = random_calls.load();
    test_support::LogCapture log;
    Reply r = ask(step.challenge, step.auth_info, 4096, to);
    ASSERT_EQ(r.status, step.status) << r.text;
    std::vector<std::string> expected_log;
    if (step.message != nullptr) {
      expected_log.push_back(step.message);
    }
    EXPECT_EQ(log.lines(), expected_log);
    if (step.status != HTTP_AUTH_OK) {
      EXPECT_EQ(r.text, "");
      continue;
    }
    DigestLine l = expected(e.realm, step.nonce, to);
    l.qop = e.qop;
    l.algorithm = e.algorithm;
    l.opaque = e.opaque;
    if (!l.qop.empty()) {
      l.nc = step.nc;
      l.cnonce = cnonce;
      if (session) {
        if (l.nc == "00000001") {
          session_cnonces[step.nonce] = cnonce;
        }
        l.cnonce = session_cnonces[step.nonce];
      }
      l.session_cnonce = l.cnonce;
    } else {
      // Without qop no cnonce is made at all.
      EXPECT_EQ(random_calls.load(), randoms_before);
    }
    EXPECT_EQ(r.text, client_expect::line(l));
    EXPECT_EQ(r.text.find_first_of("\r\n"), std::string::npos);
  }
}

const char *const c_n1 = "Digest realm=\"r\", nonce=\"n1\", qop=\"auth\"";

TEST_F(DigestClient, NonceCountSequences) {
  const std::string long_nextnonce = "nextnonce=\"" + repeat('x', 1100) + "\"";
  const Exchange exchanges[] = {
      {"the same nonce counts up",
       "r",
       "auth",
       "",
       "",
       {{c_n1, nullptr, 0, "n1", "00000001", nullptr},
        {c_n1, nullptr, 0, "n1", "00000002", nullptr},
        {c_n1, nullptr, 0, "n1", "00000003", nullptr}}},
      {"a nextnonce starts over, Authentication-Info without one goes on",
       "r",
       "auth",
       "",
       "",
       {{c_n1, nullptr, 0, "n1", "00000001", nullptr},
        {c_n1, "rspauth=\"00\", nextnonce=\"n2\"", 0, "n2", "00000001", nullptr},
        {c_n1, "rspauth=\"01\"", 0, "n2", "00000002", nullptr},
        {c_n1, "qop=auth, rspauth=\"02\", cnonce=\"x\", nc=00000002", 0, "n2", "00000003", nullptr},
        // The challenge still shows the nonce that the nextnonce replaced.
        {c_n1, nullptr, 0, "n2", "00000004", nullptr}}},
      {"a nextnonce equal to the current nonce goes on counting",
       "r",
       "auth",
       "",
       "",
       {{c_n1, nullptr, 0, "n1", "00000001", nullptr},
        {c_n1, nullptr, 0, "n1", "00000002", nullptr},
        {c_n1, "nextnonce=\"n1\"", 0, "n1", "00000003", nullptr}}},
      {"a changed nonce restarts the count, also a prefix of the old one",
       "r",
       "auth",
       "",
       "",
       {{"Digest realm=\"r\", nonce=\"abcdef\", qop=\"auth\"", nullptr, 0, "abcdef", "00000001", nullptr},
        {"Digest realm=\"r\", nonce=\"abcdef\", qop=\"auth\"", nullptr, 0, "abcdef", "00000002", nullptr},
        {"Digest realm=\"r\", nonce=\"abc\", qop=\"auth\"", nullptr, 0, "abc", "00000001", nullptr},
        {"Digest realm=\"r\", nonce=\"abc\", qop=\"auth\"", nullptr, 0, "abc", "00000002", nullptr},
        // The old nonce again: its next count, not its first once more.
        {"Digest realm=\"r\", nonce=\"abcdef\", qop=\"auth\"", nullptr, 0, "abcdef", "00000003", nullptr}}},
      {"an empty Authentication-Info counts as none",
       "r",
       "auth",
       "",
       "",
       {{c_n1, nullptr, 0, "n1", "00000001", nullptr}, {c_n1, "", 0, "n1", "00000002", nullptr}}},
      {"an unquoted nextnonce is no nextnonce",
       "r",
       "auth",
       "",
       "",
       {{c_n1, nullptr, 0, "n1", "00000001", nullptr}, {c_n1, "nextnonce=n9", 0, "n1", "00000002", nullptr}}},
      {"the first complete challenge holds; later ones give only their nonce",
       "r",
       "auth",
       "",
       "o1",
       {{"Digest realm=\"r\", nonce=\"n1\", qop=\"auth\", opaque=\"o1\"", nullptr, 0, "n1", "00000001", nullptr},
        {"Digest realm=\"other\", nonce=\"n2\", opaque=\"o2\", algorithm=SHA-256", nullptr, 0, "n2", "00000001",
         nullptr}}},
      {"a refused challenge is read again",
       "r2",
       "",
       "",
       "",
       {{"Digest realm=\"r1\", algorithm=SHA-384, nonce=\"n1\"", nullptr, HTTP_AUTH_OTHER_ERROR, nullptr, nullptr,
         "Can't handle 'algorithm'-token: SHA-384"},
        {"Digest realm=\"r1\", qop=\"auth-int\", nonce=\"n1\"", nullptr, HTTP_AUTH_OTHER_ERROR, nullptr, nullptr,
         "qop \"auth-int\" not supported"},
        {"Digest realm=\"r2\", nonce=\"n1\"", nullptr, 0, "n1", nullptr, nullptr}}},
      {"a nonce that cannot be read changes nothing",
       "r",
       "auth",
       "",
       "",
       {{c_n1, nullptr, 0, "n1", "00000001", nullptr},
        {"Digest realm=\"r\", nonce=n2", nullptr, HTTP_AUTH_OTHER_ERROR, nullptr, nullptr,
         "Can't read nonce value. Search string not found."},
        {c_n1, long_nextnonce.c_str(), HTTP_AUTH_OTHER_ERROR, nullptr, nullptr,
         "Can't read nextnonce value. Target buffer too small. Needs 1101 bytes"},
        {c_n1, nullptr, 0, "n1", "00000002", nullptr}}},
      {"MD5-sess: one session key and cnonce per nonce, the algorithm echoed as spelled",
       "r",
       "auth",
       "md5-SESS",
       "",
       {{"Digest realm=\"r\", nonce=\"n1\", algorithm=md5-SESS, qop=\"auth\"", nullptr, 0, "n1", "00000001", nullptr},
        {"Digest realm=\"r\", nonce=\"n1\", algorithm=md5-SESS, qop=\"auth\"", nullptr, 0, "n1", "00000002", nullptr},
        {"Digest realm=\"r\", nonce=\"n1\", algorithm=md5-SESS, qop=\"auth\"", "nextnonce=\"n2\"", 0, "n2", "00000001",
         nullptr},
        {"Digest realm=\"r\", nonce=\"n1\", algorithm=md5-SESS, qop=\"auth\"", "rspauth=\"0\"", 0, "n2", "00000002",
         nullptr},
        {"Digest realm=\"r\", nonce=\"n1\", algorithm=md5-SESS, qop=\"auth\"", nullptr, 0, "n2", "00000003", nullptr},
        // A new nonce: a new cnonce and session key.
        {"Digest realm=\"r\", nonce=\"n3\", algorithm=md5-SESS, qop=\"auth\", stale=true", nullptr, 0, "n3", "00000001",
         nullptr},
        {"Digest realm=\"r\", nonce=\"n3\", algorithm=md5-SESS, qop=\"auth\"", nullptr, 0, "n3", "00000002", nullptr},
        // Back under n1 (a stale challenge names it): its cnonce and key
        // come back with its next count.
        {"Digest realm=\"r\", nonce=\"n1\", algorithm=md5-SESS, qop=\"auth\", stale=true", nullptr, 0, "n1", "00000003",
         nullptr}}},
  };
  for (const auto &e : exchanges) {
    run_exchange(e);
  }
}

// Line breaks in server values would end the host's header line and start
// lines of the server's choosing: such values are refused, nothing is
// written, and the exchange goes on as before the refusal.
TEST_F(DigestClient, LineBreaksInServerValuesAreRefused) {
  const Exchange exchanges[] = {
      {"CR LF in the realm",
       "good",
       "auth",
       "",
       "",
       {{"Digest nonce=\"n1\", qop=\"auth\", realm=\"a\r\nX-Injected: 1\"", nullptr, HTTP_AUTH_OTHER_ERROR, nullptr,
         nullptr, "Can't use realm value. It holds a line break."},
        {"Digest realm=\"good\", nonce=\"n1\", qop=\"auth\"", nullptr, 0, "n1", "00000001", nullptr}}},
      {"a bare LF in the realm",
       "good",
       "",
       "",
       "",
       {{"Digest realm=\"a\nb\", nonce=\"n1\"", nullptr, HTTP_AUTH_OTHER_ERROR, nullptr, nullptr,
         "Can't use realm value. It holds a line break."},
        {"Digest realm=\"good\", nonce=\"n1\"", nullptr, 0, "n1", nullptr, nullptr}}},
      {"CR LF in the nonce of the first challenge",
       "r",
       "auth",
       "",
       "",
       {{"Digest realm=\"r\", qop=\"auth\", nonce=\"n1\r\nX-Injected: 1\"", nullptr, HTTP_AUTH_OTHER_ERROR, nullptr,
         nullptr, "Can't use nonce value. It holds a line break."},
        {c_n1, nullptr, 0, "n1", "00000001", nullptr}}},
      {"a folded line break and a bare CR in later nonces",
       "r",
       "auth",
       "",
       "",
       {{c_n1, nullptr, 0, "n1", "00000001", nullptr},
        {"Digest realm=\"r\", nonce=\"n1\r\n X\", qop=\"auth\"", nullptr, HTTP_AUTH_OTHER_ERROR, nullptr, nullptr,
         "Can't use nonce value. It holds a line break."},
        {"Digest realm=\"r\", nonce=\"n1\rX\", qop=\"auth\"", nullptr, HTTP_AUTH_OTHER_ERROR, nullptr, nullptr,
         "Can't use nonce value. It holds a line break."},
        {c_n1, nullptr, 0, "n1", "00000002", nullptr}}},
      {"CR LF in a nextnonce",
       "r",
       "auth",
       "",
       "",
       {{c_n1, nullptr, 0, "n1", "00000001", nullptr},
        {c_n1, "rspauth=\"0\", nextnonce=\"n2\r\nX-Injected: 1\"", HTTP_AUTH_OTHER_ERROR, nullptr, nullptr,
         "Can't use nextnonce value. It holds a line break."},
        {c_n1, "nextnonce=\"n2\nX\"", HTTP_AUTH_OTHER_ERROR, nullptr, nullptr,
         "Can't use nextnonce value. It holds a line break."},
        {c_n1, nullptr, 0, "n1", "00000002", nullptr}}},
      // A quoted opaque is read whole, so one holding a line break is
      // refused; a bare one is a token run, which ends at the CR.
      {"CR LF in the opaque",
       "r",
       "auth",
       "",
       "",
       {{"Digest realm=\"r\", nonce=\"n1\", qop=\"auth\", opaque=\"a\r\nX-Injected: 1\"", nullptr,
         HTTP_AUTH_OTHER_ERROR, nullptr, nullptr, "Can't use opaque value. It holds a line break."},
        {"Digest realm=\"r\", nonce=\"n1\", qop=\"auth\"", nullptr, 0, "n1", "00000001", nullptr}}},
      {"CR LF after a bare opaque",
       "r",
       "auth",
       "",
       "a",
       {{"Digest realm=\"r\", nonce=\"n1\", qop=\"auth\", opaque=a\r\nX-Injected: 1", nullptr, 0, "n1", "00000001",
         nullptr}}},
  };
  for (const auto &e : exchanges) {
    run_exchange(e);
  }
}

struct FormRow {
  const char *name;
  std::string challenge;
  std::string realm;
  std::string nonce;
  const char *qop;  // as sent
  const char *algorithm;
  std::string opaque;
};

TEST_F(DigestClient, ChallengeForms) {
  const std::string realm56 = repeat('R', 56);
  const std::string opaque1023 = repeat('o', 1023);
  const std::string nonce1023 = repeat('N', 1023);
  // A qop list of 98 characters is read; one of 99 is not (and the
  // exchange goes on without qop).
  const std::string list98 = "auth," + repeat('x', 93);
  const std::string list99 = "auth," + repeat('x', 94);
  const FormRow rows[] = {
      {"whole header line", "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", qop=\"auth\"", "r", "n", "auth", "",
       ""},
      {"Digest and Basic offered together",
       "Digest realm=\"r\", nonce=\"n\", stale=FALSE, qop=\"auth\"\r\nWWW-Authenticate: Basic realm=\"r\"", "r", "n",
       "auth", "", ""},
      {"stale=TRUE is not read", "Digest realm=\"r\", nonce=\"n\", stale=TRUE, qop=\"auth\"", "r", "n", "auth", "", ""},
      {"no qop", "Digest realm=\"r\", nonce=\"n\"", "r", "n", "", "", ""},
      {"qop list auth-int then auth", "Digest realm=\"r\", nonce=\"n\", qop=\"auth-int, auth\"", "r", "n", "auth", "",
       ""},
      {"qop in capitals", "Digest realm=\"r\", nonce=\"n\", qop=\"AUTH\"", "r", "n", "auth", "", ""},
      {"unquoted qop is not read", "Digest realm=\"r\", nonce=\"n\", qop=auth", "r", "n", "", "", ""},
      {"qop list of 98 characters", "Digest realm=\"r\", nonce=\"n\", qop=\"" + list98 + "\"", "r", "n", "auth", "",
       ""},
      {"qop list of 99 characters", "Digest realm=\"r\", nonce=\"n\", qop=\"" + list99 + "\"", "r", "n", "", "", ""},
      {"algorithm MD5", "Digest realm=\"r\", nonce=\"n\", algorithm=MD5, qop=\"auth\"", "r", "n", "auth", "MD5", ""},
      {"quoted algorithm goes back bare", "Digest realm=\"r\", nonce=\"n\", algorithm=\"md5\"", "r", "n", "", "md5",
       ""},
      {"MD5-sess", "Digest realm=\"r\", nonce=\"n\", algorithm=MD5-sess, qop=\"auth\"", "r", "n", "auth", "MD5-sess",
       ""},
      {"opaque", "Digest realm=\"r\", nonce=\"n\", opaque=\"5ccc069c\", qop=\"auth\"", "r", "n", "auth", "",
       "5ccc069c"},
      {"opaque of 1023 characters", "Digest realm=\"r\", nonce=\"n\", opaque=\"" + opaque1023 + "\"", "r", "n", "", "",
       opaque1023},
      {"realm of 56 characters", "Digest realm=\"" + realm56 + "\", nonce=\"n\"", realm56, "n", "", "", ""},
      {"nonce of 1023 characters", "Digest realm=\"r\", nonce=\"" + nonce1023 + "\", qop=\"auth\"", "r", nonce1023,
       "auth", "", ""},
      {"parameter names in other case", "DIGEST REALM=\"r\", NONCE=\"n\", QOP=\"auth\", ALGORITHM=MD5", "r", "n",
       "auth", "MD5", ""},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    register_both();
    std::string cnonce = next_cnonce();
    test_support::LogCapture log;
    Reply r = ask(row.challenge.c_str(), nullptr);
    ASSERT_EQ(r.status, HTTP_AUTH_OK);
    DigestLine l = expected(row.realm, row.nonce);
    l.qop = row.qop;
    l.algorithm = row.algorithm;
    l.opaque = row.opaque;
    if (!l.qop.empty()) {
      l.nc = "00000001";
      l.cnonce = cnonce;
      l.session_cnonce = cnonce;
    }
    EXPECT_EQ(r.text, client_expect::line(l));
    EXPECT_TRUE(log.lines().empty());
  }
}

struct RefusalRow {
  const char *name;
  std::string challenge;
  target to;
  int status;
  std::string message;
};

TEST_F(DigestClient, RefusedChallenges) {
  const RefusalRow rows[] = {
      {"no realm", "Digest nonce=\"n\"", origin, HTTP_AUTH_OTHER_ERROR, "No realm"},
      {"unquoted realm", "Digest realm=r, nonce=\"n\"", origin, HTTP_AUTH_OTHER_ERROR, "No realm"},
      {"realm of 57 characters", "Digest realm=\"" + repeat('R', 57) + "\", nonce=\"n\"", origin, HTTP_AUTH_OTHER_ERROR,
       "No realm"},
      {"algorithm without a value", "Digest realm=\"r\", algorithm, nonce=\"n\"", origin, HTTP_AUTH_OTHER_ERROR,
       "Can't read 'algorithm'-token"},
      {"algorithm of 17 characters", "Digest realm=\"r\", algorithm=SHA-512-256-sessX, nonce=\"n\"", origin,
       HTTP_AUTH_OTHER_ERROR, "Can't read 'algorithm'-token"},
      {"unknown algorithm of 16 characters", "Digest realm=\"r\", algorithm=SHA-512-224-sess, nonce=\"n\"", origin,
       HTTP_AUTH_OTHER_ERROR, "Can't handle 'algorithm'-token: SHA-512-224-sess"},
      {"qop auth-int alone", "Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\"", origin, HTTP_AUTH_OTHER_ERROR,
       "qop \"auth-int\" not supported"},
      {"qop list without the word auth", "Digest realm=\"r\", nonce=\"n\", qop=\"auth-conf,xauth\"", proxy,
       HTTP_AUTH_OTHER_ERROR, "qop \"auth-conf,xauth\" not supported"},
      {"opaque without a value", "Digest realm=\"r\", nonce=\"n\", opaque", origin, HTTP_AUTH_OTHER_ERROR,
       "Can't read 'opaque' value"},
      {"opaque of 1024 characters", "Digest realm=\"r\", nonce=\"n\", opaque=\"" + repeat('o', 1024) + "\"", origin,
       HTTP_AUTH_OTHER_ERROR, "Can't read 'opaque' value"},
      {"no nonce", "Digest realm=\"r\", qop=\"auth\"", origin, HTTP_AUTH_OTHER_ERROR,
       "Can't read nonce value. Search string not found."},
      {"nonce of 1024 characters", "Digest realm=\"r\", nonce=\"" + repeat('N', 1024) + "\"", origin,
       HTTP_AUTH_OTHER_ERROR, "Can't read nonce value. Target buffer too small. Needs 1025 bytes"},
      {"nonce of 1100 characters", "Digest realm=\"r\", nonce=\"" + repeat('N', 1100) + "\"", proxy,
       HTTP_AUTH_OTHER_ERROR, "Can't read nonce value. Target buffer too small. Needs 1101 bytes"},
      {"neither Digest nor Basic", "Negotiate abc", origin, HTTP_AUTH_UNKNOWN_SCHEME,
       "No authentication scheme in the WWW-Authenticate header"},
      {"neither Digest nor Basic, proxy", "NTLM", proxy, HTTP_AUTH_UNKNOWN_SCHEME,
       "No authentication scheme in the Proxy-Authenticate header"},
      {"scheme words only inside quotes", "Bearer realm=\"Digest Basic\"", origin, HTTP_AUTH_UNKNOWN_SCHEME,
       "No authentication scheme in the WWW-Authenticate header"},
      {"scheme words only inside longer words", "DigestX realm=\"r\", XBasic", origin, HTTP_AUTH_UNKNOWN_SCHEME,
       "No authentication scheme in the WWW-Authenticate header"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    register_both();
    test_support::LogCapture log;
    Reply r = ask(row.challenge.c_str(), nullptr, 4096, row.to);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.text, "");
    EXPECT_EQ(log.lines(), std::vector<std::string>{row.message});
  }
}

TEST_F(DigestClient, CountIsWrittenAsEightHexDigits) {
  ASSERT_EQ(ask(c_n1, nullptr).status, 0);
  http_auth::origin_slot.nonce_count = 0x2e;
  std::string cnonce = next_cnonce();
  Reply r = ask(c_n1, nullptr);
  DigestLine l = expected("r", "n1");
  l.qop = "auth";
  l.nc = "0000002f";
  l.cnonce = cnonce;
  EXPECT_EQ(r.text, client_expect::line(l));
}

// The response is appended with the capacity of its text, 33, so a buffer
// needs two bytes more than the line; with one more the line stops before
// the response value. The count has moved on all the same.
TEST_F(DigestClient, CapacityBoundaries) {
  const char *challenge = "Digest realm=\"r\", nonce=\"n1\", opaque=\"o\", algorithm=MD5, qop=\"auth\"";
  DigestLine l = expected("r", "n1");
  l.opaque = "o";
  l.algorithm = "MD5";
  l.qop = "auth";
  l.nc = "00000001";
  l.cnonce = next_cnonce();
  const std::string full = client_expect::line(l);
  const auto length = static_cast<unsigned int>(full.size());

  Reply fits = ask(challenge, nullptr, length + 2);
  EXPECT_EQ(fits.status, HTTP_AUTH_OK);
  EXPECT_EQ(fits.text, full);

  register_both();
  l.cnonce = next_cnonce();
  Reply short_by_one = ask(challenge, nullptr, length + 1);
  EXPECT_EQ(short_by_one.status, HTTP_AUTH_TARGET_TOO_SMALL);
  const std::string line = client_expect::line(l);
  EXPECT_EQ(short_by_one.text, line.substr(0, line.size() - 34));

  l.nc = "00000002";
  l.cnonce = next_cnonce();
  EXPECT_EQ(ask(challenge, nullptr, 20).text, "Authorization: ");
  l.nc = "00000003";
  l.cnonce = next_cnonce();
  EXPECT_EQ(ask(challenge, nullptr).text, client_expect::line(l));
}

TEST_F(DigestClient, MissingArguments) {
  std::vector<char> out(16, 'Z');
  EXPECT_EQ(http_auth_client_auth_req(nullptr, nullptr, "/", "GET", out.data(), 16), HTTP_AUTH_BAD_INPUT);
  EXPECT_EQ(http_auth_client_proxy_auth_req(c_n1, nullptr, "/", "GET", nullptr, 16), HTTP_AUTH_BAD_INPUT);
  EXPECT_EQ(http_auth_client_auth_req(c_n1, nullptr, "/", "GET", out.data(), 0), HTTP_AUTH_BAD_INPUT);
  EXPECT_EQ(std::string(out.data(), out.size()), std::string(16, 'Z'));
  EXPECT_EQ(http_auth::origin_slot.challenge_parsed, 0u);

  // Without method or uri there is no answer, but the nonce bookkeeping is
  // done: the next request carries the next count.
  Reply no_method = ask(c_n1, nullptr, 4096, origin, "/dir/index.html", nullptr);
  EXPECT_EQ(no_method.status, HTTP_AUTH_BAD_INPUT);
  EXPECT_EQ(no_method.text, "");
  Reply no_uri = ask(c_n1, nullptr, 4096, origin, nullptr, "GET");
  EXPECT_EQ(no_uri.status, HTTP_AUTH_BAD_INPUT);
  EXPECT_EQ(no_uri.text, "");
  DigestLine l = expected("r", "n1");
  l.qop = "auth";
  l.nc = "00000003";
  l.cnonce = next_cnonce();
  EXPECT_EQ(ask(c_n1, nullptr).text, client_expect::line(l));
}

TEST_F(DigestClient, MethodAndUriEnterTheResponse) {
  const char *challenge = "Digest realm=\"r\", nonce=\"n1\"";
  DigestLine l = expected("r", "n1");
  l.method = "POST";
  l.uri = "/cgi-bin/a?b=c&d=%22";
  Reply r = ask(challenge, nullptr, 4096, origin, l.uri.c_str(), l.method.c_str());
  EXPECT_EQ(r.text, client_expect::line(l));
  l.method = "";
  l.uri = "*";
  r = ask(challenge, nullptr, 4096, origin, "*", "");
  EXPECT_EQ(r.text, client_expect::line(l));
}

TEST_F(DigestClient, TargetsKeepTheirOwnExchange) {
  const char *proxy_challenge = "Digest realm=\"proxy\", nonce=\"p1\", qop=\"auth\"";
  for (const char *nc : {"00000001", "00000002"}) {
    DigestLine p = expected("proxy", "p1", proxy);
    p.qop = "auth";
    p.nc = nc;
    p.cnonce = next_cnonce();
    EXPECT_EQ(ask(proxy_challenge, nullptr, 4096, proxy).text, client_expect::line(p));
    DigestLine o = expected("r", "n1");
    o.qop = "auth";
    o.nc = nc;
    o.cnonce = next_cnonce();
    EXPECT_EQ(ask(c_n1, nullptr).text, client_expect::line(o));
  }
  // A registration of one target leaves the other's exchange alone.
  ASSERT_EQ(http_auth_init_client(nullptr, nullptr, proxy_user, proxy_password), 0);
  DigestLine o = expected("r", "n1");
  o.qop = "auth";
  o.nc = "00000003";
  o.cnonce = next_cnonce();
  EXPECT_EQ(ask(c_n1, nullptr).text, client_expect::line(o));
}

// A nonce count counts the requests sent with its nonce: whichever way a
// nonce comes back (a challenge, a stale challenge, a nextnonce), the next
// request under it carries a count it was never sent with. A challenge that
// still shows a nonce a nextnonce replaced leaves the client on the
// nextnonce.
TEST_F(DigestClient, NonceMetAgainGoesOnFromItsCount) {
  const char *c_n1_stale = "Digest realm=\"r\", nonce=\"n1\", qop=\"auth\", stale=true";
  const char *c_n2 = "Digest realm=\"r\", nonce=\"n2\", qop=\"auth\"";
  const char *c_n3 = "Digest realm=\"r\", nonce=\"n3\", qop=\"auth\"";
  const Exchange exchanges[] = {
      {"after a nextnonce, a refusal's retry and a response without Authentication-Info",
       "r",
       "auth",
       "",
       "",
       {{c_n1, nullptr, 0, "n1", "00000001", nullptr},
        {c_n1, "rspauth=\"00\", nextnonce=\"n2\"", 0, "n2", "00000001", nullptr},
        {c_n1, nullptr, 0, "n2", "00000002", nullptr},
        {c_n1, nullptr, 0, "n2", "00000003", nullptr},
        // The server itself names n1 again.
        {c_n1_stale, nullptr, 0, "n1", "00000002", nullptr},
        {c_n3, nullptr, 0, "n3", "00000001", nullptr},
        // n2 was left for a challenge, not replaced: it comes back.
        {c_n2, nullptr, 0, "n2", "00000004", nullptr},
        {c_n2, "nextnonce=\"n3\"", 0, "n3", "00000002", nullptr},
        {c_n2, "nextnonce=\"n3\"", 0, "n3", "00000003", nullptr},
        {c_n2, "nextnonce=\"n1\"", 0, "n1", "00000003", nullptr}}},
      {"the same for the proxy",
       "r",
       "auth",
       "",
       "",
       {{c_n1, nullptr, 0, "n1", "00000001", nullptr},
        {c_n1, "nextnonce=\"n2\"", 0, "n2", "00000001", nullptr},
        {c_n1, nullptr, 0, "n2", "00000002", nullptr}}},
  };
  run_exchange(exchanges[0]);
  run_exchange(exchanges[1], proxy);
}

// The nonces left behind are remembered up to a bound; the oldest is
// forgotten first, and a forgotten one starts again at 1.
TEST_F(DigestClient, NonceMemoryIsBounded) {
  auto challenge = [](int i) { return "Digest realm=\"r\", nonce=\"m" + std::to_string(i) + "\""; };
  auto count_after = [](const std::string &c) {
    EXPECT_EQ(ask(c.c_str(), nullptr).status, 0);
    return http_auth::origin_slot.nonce_count;
  };
  // m0 twice, then as many others as the memory holds, each once.
  ASSERT_EQ(count_after(challenge(0)), 1u);
  ASSERT_EQ(count_after(challenge(0)), 2u);
  for (unsigned int i = 1; i <= http_auth::client_nonce_memory; ++i) {
    ASSERT_EQ(count_after(challenge(static_cast<int>(i))), 1u);
  }
  // The memory is full, m0 its oldest: going back to m2 leaves the current
  // nonce, whose entry takes m0's place.
  EXPECT_EQ(count_after(challenge(2)), 2u);
  EXPECT_EQ(count_after(challenge(0)), 1u);
  // Registering the credentials again forgets every nonce.
  register_both();
  EXPECT_EQ(count_after(challenge(2)), 1u);
}

// Without random bytes there is no cnonce, so no answer: the call fails
// before the exchange moves on, and the next one carries the count the
// failed one would have.
TEST_F(DigestClient, NoRandomBytesNoAnswer) {
  ASSERT_EQ(ask(c_n1, nullptr).status, 0);
  random_fails = true;
  Reply failed = ask(c_n1, "nextnonce=\"n2\"");
  random_fails = false;
  EXPECT_EQ(failed.status, HTTP_AUTH_OTHER_ERROR);
  EXPECT_EQ(failed.text, "");
  DigestLine l = expected("r", "n1");
  l.qop = "auth";
  l.nc = "00000002";
  l.cnonce = next_cnonce();
  EXPECT_EQ(ask(c_n1, nullptr).text, client_expect::line(l));
  // Without qop no cnonce is needed, and none is asked for.
  register_both();
  random_fails = true;
  EXPECT_EQ(ask("Digest realm=\"r\", nonce=\"n1\"", nullptr).status, 0);
  random_fails = false;
}

// Every call runs under the library lock: counts from many threads are
// neither lost nor repeated. Without qop, so that no bus is needed (the
// ThreadSanitizer run takes this test alone).
TEST(ClientConcurrency, RequestsAreSerialised) {
  ASSERT_EQ(http_auth_init_client(user, password, proxy_user, proxy_password), 0);
  constexpr int threads = 4, calls = 200;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([t] {
      target to = t % 2 == 0 ? origin : proxy;
      for (int i = 0; i < calls; ++i) {
        EXPECT_EQ(ask("Digest realm=\"r\", nonce=\"n1\"", nullptr, 4096, to).status, 0);
      }
    });
  }
  for (auto &thread : pool) {
    thread.join();
  }
  EXPECT_EQ(http_auth::origin_slot.nonce_count, static_cast<uint32_t>(threads / 2 * calls));
  EXPECT_EQ(http_auth::proxy_slot.nonce_count, static_cast<uint32_t>(threads / 2 * calls));
}

}  // namespace
