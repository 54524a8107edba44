// The byte size of a table of count entries, checked: on 32-bit targets
// size_t is as narrow as the tables' 32-bit entry counts, and a product that
// wraps would make realloc hand back a block far smaller than the table.
#pragma once

#include <cstddef>

namespace http_auth {

// True with *bytes = count * entry_size, or false (and *bytes untouched)
// when the product does not fit in size_t.
[[nodiscard]] inline bool array_bytes(size_t count, size_t entry_size, size_t *bytes) noexcept {
  size_t product = 0;
  if (__builtin_mul_overflow(count, entry_size, &product)) {
    return false;
  }
  *bytes = product;
  return true;
}

}  // namespace http_auth
