#include "alloc_faults/alloc_faults.h"

#include <atomic>
#include <cerrno>
#include <cstddef>

extern "C" {
void *__real_malloc(size_t size);
void *__real_calloc(size_t count, size_t size);
void *__real_realloc(void *p, size_t size);
}

namespace alloc_faults {
namespace {

// The wrappers run before main and in every thread; a test arms a fault
// from one thread, so only the switch itself is read by the others.
constinit std::atomic<bool> armed{false};
call armed_kind = call::malloc;
int armed_nth = 0;
int seen = 0;

bool should_fail(call kind) {
  if (!armed || kind != armed_kind) {
    return false;
  }
  if (++seen != armed_nth) {
    return false;
  }
  armed = false;
  errno = ENOMEM;
  return true;
}

}  // namespace

void arm(call kind, int nth) {
  armed_kind = kind;
  armed_nth = nth;
  seen = 0;
  armed = true;
}

void reset() {
  armed = false;
  seen = 0;
}

}  // namespace alloc_faults

extern "C" {
void *__wrap_malloc(size_t size) {
  return alloc_faults::should_fail(alloc_faults::call::malloc) ? nullptr : __real_malloc(size);
}
void *__wrap_calloc(size_t count, size_t size) {
  return alloc_faults::should_fail(alloc_faults::call::calloc) ? nullptr : __real_calloc(count, size);
}
void *__wrap_realloc(void *p, size_t size) {
  return alloc_faults::should_fail(alloc_faults::call::realloc) ? nullptr : __real_realloc(p, size);
}
}
