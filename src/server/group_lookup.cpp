// Alone in its object file: tests link their own lookup in its place, so
// that they never depend on the groups of the machine they run on.
#include <grp.h>

#include <cerrno>
#include <cstdlib>

#include "core/owners.h"
#include "server/internal.h"

namespace http_auth {

namespace {

// Group entries are small; the buffer only grows for a group with a very
// long member list.
constexpr size_t group_buffer_start = 1024;
constexpr size_t group_buffer_limit = size_t{1} << 20;

}  // namespace

bool lookup_group_id(const char *name, gid_t *gid) noexcept {
  // The reentrant form: the host's other threads may look groups up at the
  // same time, and getgrnam's static record would be shared with them.
  size_t size = group_buffer_start;
  for (;;) {
    unique_malloc<char> buffer(static_cast<char *>(std::malloc(size)));
    if (!buffer) {
      errno = ENOMEM;
      return false;
    }
    struct group record {};
    struct group *found = nullptr;
    int error = getgrnam_r(name, &record, buffer.get(), size, &found);
    if (error == ERANGE && size < group_buffer_limit) {
      size *= 2;
      continue;
    }
    if (found == nullptr) {
      // 0 when the group does not exist: the lookup itself did not fail.
      errno = error;
      return false;
    }
    *gid = found->gr_gid;
    return true;
  }
}

}  // namespace http_auth
