/*
 * Growth is by about half: 0 gives 4, then 7, then 12.
 */
#include "core/internal.h"

namespace http_auth {

unsigned int grow_capacity(unsigned int n) noexcept {
  if (n == 0) {
    return 4;
  }
  return 3 * (n + 1) / 2;
}

}  // namespace http_auth
