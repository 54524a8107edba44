// The state of the two password files as the serving process sees them, and
// their reload. A file that cannot be read fails only the requests of its
// own scheme: the other store, and the challenges, go on serving, and the
// server stays up. The condition is logged when it starts and when it ends,
// and the file is read again on the first request after it changed, so a
// repaired file is picked up without a restart and a broken one is not read
// on every request.
#include <syslog.h>

#include "http_auth_paths.h"
#include "server/internal.h"

namespace http_auth {

namespace {

struct file_health {
  const char *path;
  watched_file watch;
  // Requests of this file's scheme fail while it is set. Tested by every
  // request without the lock; changed with the lock held.
  relaxed_flag failed;
  // The last read caught the file in the middle of a rewrite: read it again
  // on the next request.
  relaxed_flag read_again;
  // The change watch's count of the file's changes at the failed read.
  uint32_t changes_at_failure GUARDED_BY(http_auth_mutex);
  log_episode episode;
};

constinit file_health basic_file{
    paths::basic_passwd_file, watched_file::basic_passwd, relaxed_flag{}, relaxed_flag{}, 0, {}};
constinit file_health digest_file{
    paths::digest_passwd_file, watched_file::digest_passwd, relaxed_flag{}, relaxed_flag{}, 0, {}};

void mark_failed(file_health &file, const char *scheme) noexcept REQUIRES(http_auth_mutex) {
  file.changes_at_failure = file_change_count(file.watch);
  file.failed.set(true);
  file.read_again.set(false);
  if (file.episode.begin()) {
    syslog(LOG_ERR, "%s cannot be read; %s requests fail until it can", file.path, scheme);
  }
}

void mark_usable(file_health &file, const char *scheme) noexcept REQUIRES(http_auth_mutex) {
  file.failed.set(false);
  file.read_again.set(false);
  if (file.episode.end()) {
    syslog(LOG_ERR, "%s read again; %s requests are served", file.path, scheme);
  }
}

// A failed file is worth reading again once it differs from what failed.
bool due(const file_health &file) noexcept REQUIRES(http_auth_mutex) {
  if (file.read_again.get()) {
    return true;
  }
  return file.failed.get() && file_change_count(file.watch) != file.changes_at_failure;
}

// Frees a list other than the one in service.
void free_list(basic_user *list) noexcept REQUIRES(http_auth_mutex) {
  basic_user *serving = basic_user_list;
  basic_user_list = list;
  free_basic_users();
  basic_user_list = serving;
}

// Replaces the Basic list from the file, under the caller's hold of the
// lock, so that a request in another thread sees the old list or the new
// one, never an empty or half-read one.
void reload_basic_file() noexcept REQUIRES(http_auth_mutex) {
  basic_user *previous = basic_user_list;
  basic_user_list = nullptr;
  int loaded = load_basic_users();
  if (loaded == 0) {
    free_list(previous);
    mark_usable(basic_file, "Basic");
    return;
  }
  free_basic_users();
  if (loaded == basic_load_unsettled) {
    // Keep serving the users of the last complete read.
    basic_user_list = previous;
    basic_file.read_again.set(true);
    return;
  }
  // The users of a file that has gone are not kept: a deleted file may be
  // how an administrator withdrew them.
  free_list(previous);
  mark_failed(basic_file, "Basic");
}

void reload_digest_file() noexcept REQUIRES(http_auth_mutex) {
  if (reload_digest_users() < 0) {
    mark_failed(digest_file, "Digest");
    return;
  }
  mark_usable(digest_file, "Digest");
}

}  // namespace

void password_files_started(int basic_loaded) noexcept {
  library_lock lock;
  mark_usable(basic_file, "Basic");
  mark_usable(digest_file, "Digest");
  basic_file.read_again.set(basic_loaded == basic_load_unsettled);
}

void refresh_password_files(bool requested) noexcept {
  if (!requested && !basic_file.read_again.get() && !basic_file.failed.get() && !digest_file.read_again.get() &&
      !digest_file.failed.get()) {
    return;
  }
  library_lock lock;
  if (requested || due(basic_file)) {
    reload_basic_file();
  }
  if (requested || due(digest_file)) {
    reload_digest_file();
  }
}

bool basic_file_usable() noexcept { return !basic_file.failed.get(); }

bool digest_file_usable() noexcept { return !digest_file.failed.get(); }

}  // namespace http_auth
