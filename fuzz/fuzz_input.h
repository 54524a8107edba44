// Taking a fuzz input apart into the arguments of a call. Texts are copied
// into heap blocks of exactly their size plus the terminator, and buffers
// are allocated to exactly their capacity, so that ASan sees a single byte
// read or written beyond them.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace fuzz {

struct free_deleter {
  void operator()(void *p) const { std::free(p); }
};
using heap_text = std::unique_ptr<char, free_deleter>;

class input {
 public:
  input(const uint8_t *data, size_t size) : data_(data), size_(size) {}

  uint8_t byte() {
    if (size_ == 0) {
      return 0;
    }
    --size_;
    return *data_++;
  }
  uint16_t u16() {
    uint16_t high = byte();
    return static_cast<uint16_t>(high << 8 | byte());
  }
  // The next count bytes (fewer when the input ends) as a terminated text;
  // a NUL among them ends the text early, as it would for the library.
  heap_text text(size_t count) {
    count = count < size_ ? count : size_;
    heap_text out(static_cast<char *>(std::malloc(count + 1)));
    if (out == nullptr) {
      std::abort();
    }
    std::memcpy(out.get(), data_, count);
    out.get()[count] = '\0';
    data_ += count;
    size_ -= count;
    return out;
  }
  heap_text rest() { return text(size_); }

 private:
  const uint8_t *data_;
  size_t size_;
};

// A caller buffer of exactly capacity bytes (at least one byte is allocated
// so that capacity 0 still has an address ASan guards), filled with fill.
inline heap_text buffer(size_t capacity, char fill) {
  heap_text out(static_cast<char *>(std::malloc(capacity == 0 ? 1 : capacity)));
  if (out == nullptr) {
    std::abort();
  }
  std::memset(out.get(), fill, capacity == 0 ? 1 : capacity);
  return out;
}

}  // namespace fuzz
