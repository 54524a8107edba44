// The Basic credential list, read from the Basic password file through the
// platform's entry reader, and the check of one Basic password against it.
#include <crypt.h>
#include <sys/file.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "core/glib_owners.h"
#include "core/owners.h"
#include "http_auth_paths.h"
#include "korvo_entry/korvo_entry.h"
#include "server/internal.h"
#include "tamblor/tamblor.h"

namespace http_auth {

constinit basic_user *basic_user_list = nullptr;

namespace {

static_assert(G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID == 32);

// Accounts whose password the account service keeps: their stored hash is
// one of these one-character placeholders.
bool is_placeholder(const char *hash) noexcept {
  return (hash[0] == 'x' || hash[0] == '!') && hash[1] == '\0';
}

void free_user(basic_user *user) noexcept {
  std::free(user->hash);
  std::free(user->name);
  std::free(user);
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
  (void)retry_flock(fileno(stream.get()), LOCK_UN);
  if (stream.close() != 0) {
    syslog(LOG_ERR, "failed to close %s. %m", paths::basic_passwd_file);
    result = -1;
  }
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

int check_basic_password(const char *name, const char *password) noexcept {
  // The node may be freed by a reload in another thread as soon as the lock
  // is released, so its hash is copied while the lock is held. Its name is
  // byte for byte the caller's, which the caller keeps for the whole call.
  char hash[CRYPT_OUTPUT_SIZE];
  {
    library_lock lock;
    const basic_user *user = find_basic_user(name);
    if (user == nullptr) {
      return HTTP_AUTH_BAD_USER_NAME;
    }
    // crypt never yields this much, so such a hash matches no password.
    if (std::strlen(user->hash) >= sizeof hash) {
      return HTTP_AUTH_BAD_USER_NAME;
    }
    copy_bounded(hash, user->hash, sizeof hash);
  }

  // Root reads the shadow passwords itself; other processes leave the
  // placeholder accounts to the account service. The service may block, so
  // it is asked without the lock.
  if (getuid() != 0 && is_placeholder(hash)) {
    unique_gerror error;
    gboolean accepted = tamblor_korvo_auth_user_basic(name, password, gerror_out(error));
    if (accepted) {
      return HTTP_AUTH_OK;
    }
    if (error && error->domain == G_DBUS_ERROR && error->code == G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID) {
      return HTTP_AUTH_NOT_ALLOWED;
    }
    return HTTP_AUTH_BAD_USER_NAME;
  }

  // The reentrant crypt with a work area of this call alone: no lock, so the
  // checks of different threads hash in parallel. The area is 32 KiB, too
  // much for the stack of every host thread.
  unique_malloc<crypt_data> work(static_cast<crypt_data *>(std::calloc(1, sizeof(crypt_data))));
  if (!work) {
    return HTTP_AUTH_BAD_USER_NAME;
  }
  const char *computed = crypt_rn(password, hash, work.get(), sizeof(crypt_data));
  if (computed == nullptr || std::strcmp(computed, hash) != 0) {
    return HTTP_AUTH_BAD_USER_NAME;
  }
  return HTTP_AUTH_OK;
}

}  // namespace http_auth
