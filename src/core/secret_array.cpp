// Growable tables whose entries hold secrets (HA1 values): they are wiped
// before their memory goes back to the allocator, which realloc would not do
// for the block it leaves behind.
#include <cstdlib>
#include <cstring>

#include "core/array_bytes.h"
#include "core/internal.h"

namespace http_auth {

bool grow_secret_array(void **array, size_t count, size_t grown, size_t entry_size) noexcept {
  size_t bytes = 0;
  if (grown <= count || !array_bytes(grown, entry_size, &bytes)) {
    errno = ENOMEM;
    return false;
  }
  void *fresh = std::calloc(grown, entry_size);
  if (fresh == nullptr) {
    return false;
  }
  if (*array != nullptr) {
    std::memcpy(fresh, *array, count * entry_size);
  }
  free_secret_array(*array, count, entry_size);
  *array = fresh;
  return true;
}

void free_secret_array(void *array, size_t count, size_t entry_size) noexcept {
  if (array == nullptr) {
    return;
  }
  explicit_bzero(array, count * entry_size);
  std::free(array);
}

}  // namespace http_auth
