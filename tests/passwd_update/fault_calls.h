// Link-time fault injection for the tests of the password file update. The
// test executables are linked with -Wl,--wrap for each system call that the
// rewrite makes, so the library's own objects call the wrappers below; by
// default every wrapper simply makes the real call. The library itself has
// no switch of any kind.
//
// The group lookup is replaced the same way (the library keeps it alone in
// its own object file): the tests never depend on the groups of the machine.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace fault_calls {

enum class call {
  open,
  flock,
  fdopen,  // any fdopen
  read,    // an fdopen for reading: the stream's reads then fail
  write,   // an fdopen for writing: the stream's writes then fail
  fsync,
  fclose,
  chown,
  rename,
};

const char *name(call kind);

// From now on the nth call (counting from 1) of that kind fails with error.
// One fault at a time; counts start again at each arm.
void arm(call kind, int nth, int error);
// No fault, counts and records cleared, group back to its default.
void reset();

// Runs hook once, inside the next flock(LOCK_EX), before the real call:
// lets a test act as another process that replaces the file meanwhile.
void before_next_exclusive_lock(std::function<void()> hook);
// flock(LOCK_EX) calls since the hook was set.
int exclusive_lock_calls();
// Runs hook once, inside the next fsync, before the real call: lets a test
// stall an update in the middle of its write.
void during_next_fsync(std::function<void()> hook);

struct chown_call {
  std::string path;
  uid_t uid;
  gid_t gid;
};
// Every chown the library asked for. Without root, a change of the owner to
// 0 is refused by the kernel; the wrapper then changes only the group, so
// that the rest of the rewrite runs as it does on the device.
std::vector<chown_call> chown_calls();

// The group id that the lookup gives for "shadow" (any other name is
// missing): a group this process may give its files to.
gid_t shadow_gid();
// The lookup finds no such group (errno 0), or fails with error.
void group_missing();
void group_lookup_fails(int error);

// Open descriptors of this process that name files or folders (the only
// kind the library opens).
int open_descriptors();

}  // namespace fault_calls
