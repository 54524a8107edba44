// The Basic credential list, read from the Basic password file through the
// platform's entry reader, and the check of one Basic password against it.
#include <crypt.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "core/owners.h"
#include "http_auth_paths.h"
#include "korvo_entry/korvo_entry.h"
#include "server/internal.h"

namespace http_auth {

constinit basic_user *basic_user_list GUARDED_BY(http_auth_mutex) = nullptr;

namespace {

// Accounts whose password the account service keeps: their stored hash is
// one of these one-character placeholders.
bool is_placeholder(const char *hash) noexcept { return (hash[0] == 'x' || hash[0] == '!') && hash[1] == '\0'; }

// Memory for crypt's work area is short: logged when it starts and when it
// ends, not on every request.
constinit log_episode crypt_memory_short;

void free_user(basic_user *user) noexcept {
  std::free(user->hash);
  std::free(user->name);
  std::free(user);
}

// The hash an unknown user's password is checked against, so that the check
// costs what a known user's wrong password costs and nothing in the time
// tells the two apart. Made from the first stored hash that crypt takes as a
// setting: the same method, cost and salt size. Guarded by http_auth_mutex.
// It outlives the list: a reload frees the old list after the new one is in
// service, and an unknown user must cost the same before, during and after.
constinit char dummy_hash[CRYPT_OUTPUT_SIZE] GUARDED_BY(http_auth_mutex) = {};
// The method and cost the dummy was made for (see cost_of); empty when the
// dummy is no crypt result. A load makes the dummy anew only when the first
// usable hash of the list asks for another method or cost: one crypt per
// reload would be spent for nothing.
constinit char dummy_cost[CRYPT_OUTPUT_SIZE] GUARDED_BY(http_auth_mutex) = {};

// Any text serves: an unknown user is refused whatever crypt gives.
constexpr char dummy_secret[] = "no such user";

// The part of a crypt hash that decides what a check costs: the method and
// its parameters, without salt and digest. "$y$j9T$salt$digest" gives
// "$y$j9T$", "$6$rounds=5000$salt$digest" "$6$rounds=5000$", "$1$salt$digest"
// "$1$"; bcrypt's salt and digest are one field ("$2b$05$..." gives "$2b$05$");
// BSDi's "_" form keeps its count in the four characters after it; the
// traditional form has no parameter at all.
void cost_of(const char *hash, char *out, size_t capacity) noexcept {
  size_t keep = 0;
  const size_t length = std::strlen(hash);
  if (hash[0] == '$' && hash[1] == '2' && length > 7 && hash[3] == '$' && hash[6] == '$') {
    keep = 7;
  } else if (hash[0] == '$') {
    const char *digest_at = std::strrchr(hash, '$');
    const char *salt_at = digest_at;
    while (salt_at > hash && *--salt_at != '$') {
    }
    keep = static_cast<size_t>(salt_at - hash) + 1;
  } else if (hash[0] == '_') {
    keep = length < 5 ? length : 5;
  }
  if (keep >= capacity) {
    keep = capacity - 1;
  }
  std::memcpy(out, hash, keep);
  out[keep] = '\0';
}

void make_dummy_hash() noexcept REQUIRES(http_auth_mutex) {
  unique_malloc<crypt_data> work;
  for (const basic_user *user = basic_user_list; user != nullptr; user = user->next) {
    if (is_placeholder(user->hash) || std::strlen(user->hash) >= sizeof dummy_hash) {
      continue;
    }
    char cost[sizeof dummy_cost];
    cost_of(user->hash, cost, sizeof cost);
    if (dummy_cost[0] != '\0' && std::strcmp(cost, dummy_cost) == 0) {
      return;
    }
    if (!work) {
      work.reset(static_cast<crypt_data *>(std::calloc(1, sizeof(crypt_data))));
    }
    const char *made = work ? crypt_rn(dummy_secret, user->hash, work.get(), sizeof(crypt_data)) : nullptr;
    if (made != nullptr && made[0] != '*') {
      copy_bounded(dummy_hash, made, sizeof dummy_hash);
      copy_bounded(dummy_cost, cost, sizeof dummy_cost);
      return;
    }
  }
  explicit_bzero(dummy_hash, sizeof dummy_hash);
  dummy_cost[0] = '\0';
  // No stored hash crypt can use: the first entry's own text fails in crypt
  // just as fast for an unknown user as for the users holding it.
  if (basic_user_list != nullptr && std::strlen(basic_user_list->hash) < sizeof dummy_hash) {
    copy_bounded(dummy_hash, basic_user_list->hash, sizeof dummy_hash);
  }
}

// The computed hash against the stored one. Their lengths follow from the
// method alone; the bytes are compared in constant time.
bool hash_matches(const char *computed, const char *stored) noexcept {
  size_t length = std::strlen(stored);
  if (strnlen(computed, length + 1) != length) {
    return false;
  }
  return constant_time_equal(computed, stored, length);
}

bool same_time(const timespec &a, const timespec &b) noexcept { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Whether what was read is the file as it stands, not a file that another
// program rewrites in place (truncate, then write) while we read it: its
// size and modification time are the same before and after the read, and
// unless it was last written a while ago, it ends with a complete line and
// is not empty. An old file that lacks its final line end is taken as it is:
// nobody is writing it, and waiting would never load it.
bool read_settled(int fd, const struct stat &before) noexcept {
  struct stat after {};
  if (fstat(fd, &after) != 0) {
    return false;
  }
  if (after.st_size != before.st_size || !same_time(after.st_mtim, before.st_mtim)) {
    return false;
  }
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_sec - after.st_mtim.tv_sec > basic_settle_seconds) {
    return true;
  }
  char last = '\0';
  return after.st_size > 0 && pread(fd, &last, 1, after.st_size - 1) == 1 && last == '\n';
}

}  // namespace

int load_basic_users() noexcept {
  // Held for the whole file: a lookup never sees a half-read list.
  library_lock lock;
  unique_file stream(retry_fopen(paths::basic_passwd_file, "re"));
  if (!stream) {
    syslog(LOG_ERR, "Could not open %s as stream. %m", paths::basic_passwd_file);
    return -1;
  }
  // A writer holding the file's lock makes the load wait, so the list is
  // never taken from a half-written file.
  if (retry_flock(fileno(stream.get()), LOCK_EX) != 0) {
    syslog(LOG_ERR, "Failed flock(). %m\n");
    return -1;
  }
  int fd = fileno(stream.get());
  struct stat before {};
  bool stamped = fstat(fd, &before) == 0;
  basic_user **tail = &basic_user_list;
  while (*tail != nullptr) {
    tail = &(*tail)->next;
  }
  int result = 0;
  for (;;) {
    korvo_entry *entry = korvo_entry_get(stream.get());
    if (entry == nullptr) {
      break;
    }
    unique_malloc<basic_user> node(static_cast<basic_user *>(std::malloc(sizeof(basic_user))));
    unique_malloc<char> name(node ? strdup(entry->name) : nullptr);
    unique_malloc<char> hash(name ? strdup(entry->hash) : nullptr);
    korvo_entry_free(entry);
    if (!hash) {
      syslog(LOG_ERR, "Out of memory.");
      result = -1;
      break;
    }
    node->name = name.release();
    node->hash = hash.release();
    node->next = nullptr;
    *tail = node.release();
    tail = &(*tail)->next;
  }
  // The reader stops at a read error as at the end: only the stream tells
  // the two apart (a folder in the file's place reads as an error).
  if (result == 0 && std::ferror(stream.get()) != 0) {
    syslog(LOG_ERR, "Failed to read %s. %m", paths::basic_passwd_file);
    result = -1;
  }
  if (result == 0 && (!stamped || !read_settled(fd, before))) {
    result = basic_load_unsettled;
  }
  (void)retry_flock(fd, LOCK_UN);
  if (stream.close() != 0) {
    syslog(LOG_ERR, "failed to close %s. %m", paths::basic_passwd_file);
    result = -1;
  }
  // After the file lock is gone: the one crypt it costs keeps no writer waiting.
  make_dummy_hash();
  return result;
}

void free_basic_users() noexcept {
  library_lock lock;
  basic_user *user = basic_user_list;
  while (user != nullptr) {
    basic_user *next = user->next;
    free_user(user);
    user = next;
  }
  basic_user_list = nullptr;
}

basic_user *find_basic_user(const char *name) noexcept {
  library_lock lock;
  for (basic_user *user = basic_user_list; user != nullptr; user = user->next) {
    if (std::strcmp(user->name, name) == 0) {
      return user;
    }
  }
  return nullptr;
}

namespace {

// crypt of password with the setting hash, on a work area of this call
// alone: no lock, so the checks of different threads hash in parallel. The
// area is 32 KiB, too much for the stack of every host thread. False when
// they differ, crypt gives nothing, or memory is short.
bool crypt_matches(const char *password, const char *hash) noexcept {
  unique_malloc<crypt_data> work(static_cast<crypt_data *>(std::calloc(1, sizeof(crypt_data))));
  if (!work) {
    if (crypt_memory_short.begin()) {
      syslog(LOG_ERR, "Out of memory checking a Basic password.");
    }
    // Refused like a wrong password: a status of its own would tell a known
    // user from an unknown one.
    return false;
  }
  if (crypt_memory_short.end()) {
    syslog(LOG_ERR, "Memory for checking Basic passwords is available again.");
  }
  const char *computed = crypt_rn(password, hash, work.get(), sizeof(crypt_data));
  return computed != nullptr && hash_matches(computed, hash);
}

// The service's time cannot be made the same as crypt's, so an account of
// the service pays for the dummy crypt as well, while the service works on
// its answer: its refusal then takes at least what an unknown user's takes,
// and only a service slower than crypt shows in the time.
// *service_fault: refused because the service was late or had no room.
int ask_service_with_dummy(const char *name, const char *password, const char *dummy, bool *service_fault) noexcept {
  account_answer answer = account_answer::unavailable;
  account_call *call = start_account_call(name, password, &answer);
  (void)crypt_matches(password, dummy);
  if (call != nullptr) {
    answer = finish_account_call(call);
  }
  *service_fault = answer == account_answer::unavailable;
  switch (answer) {
    case account_answer::accepted:
      return HTTP_AUTH_OK;
    case account_answer::not_allowed:
      return HTTP_AUTH_NOT_ALLOWED;
    default:
      // A service that is late or busy refuses like a wrong password:
      // the status must not tell its users from unknown ones.
      return HTTP_AUTH_BAD_USER_NAME;
  }
}

}  // namespace

int check_basic_password(const char *name, const char *password) noexcept {
  // The node may be freed by a reload in another thread as soon as the lock
  // is released, so its hash is copied while the lock is held. Its name is
  // byte for byte the caller's, which the caller keeps for the whole call.
  char hash[CRYPT_OUTPUT_SIZE];
  bool user_known;
  // Root reads the shadow passwords itself; other processes leave the
  // placeholder accounts to the account service.
  bool ask_service = false;
  {
    library_lock lock;
    const basic_user *user = find_basic_user(name);
    user_known = user != nullptr;
    const char *stored = user_known ? user->hash : dummy_hash;
    if (user_known && is_placeholder(stored)) {
      // As root no password opens a placeholder: it is checked like an
      // unknown user's, at the same cost.
      ask_service = getuid() != 0;
      user_known = ask_service;
      stored = dummy_hash;
    }
    // crypt never yields this much, so such a hash matches no password.
    if (std::strlen(stored) >= sizeof hash) {
      return HTTP_AUTH_BAD_USER_NAME;
    }
    copy_bounded(hash, stored, sizeof hash);
  }
  // An account under guessing takes no new answers; a name nobody holds
  // is held back alike, so this tells nothing of who exists.
  if (!admit_account_answer(name, user_known || ask_service, nullptr)) {
    return HTTP_AUTH_BAD_USER_NAME;
  }
  // The service may block, so it is asked without the lock.
  if (ask_service) {
    bool service_fault = false;
    int status = ask_service_with_dummy(name, password, hash, &service_fault);
    // Only the service's verdict on the password is the user's failure.
    settle_account_answer(name, status == HTTP_AUTH_BAD_USER_NAME && !service_fault);
    return status;
  }
  const bool matched = crypt_matches(password, hash) && user_known;
  settle_account_answer(name, !matched);
  return matched ? HTTP_AUTH_OK : HTTP_AUTH_BAD_USER_NAME;
}

}  // namespace http_auth
