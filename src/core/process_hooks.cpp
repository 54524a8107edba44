#include <cstdlib>

#include "core/internal.h"

namespace http_auth {
namespace {

pthread_once_t once_control = PTHREAD_ONCE_INIT;

void nothing_to_do() {}

}  // namespace

void run_once_init() noexcept { pthread_once(&once_control, nothing_to_do); }

int register_at_exit(void (*handler)()) noexcept {
  // In a shared library glibc's atexit is bound to this image (through
  // __dso_handle), so the handler also runs when the library is unloaded.
  return std::atexit(handler);
}

}  // namespace http_auth
