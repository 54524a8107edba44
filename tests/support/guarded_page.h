// Memory placed against inaccessible pages, so that a read or write one byte
// outside faults at once instead of going unnoticed. Used for texts that end
// exactly at their terminator, texts that start right after a guard (nothing
// before the first byte may be read), and caller buffers whose capacity must
// be respected to the byte.
#pragma once

#include <cstddef>
#include <string_view>

namespace test_support {

class GuardedPage {
 public:
  GuardedPage();
  ~GuardedPage();
  GuardedPage(const GuardedPage &) = delete;
  GuardedPage &operator=(const GuardedPage &) = delete;

  // Copies text and its terminator so that the terminator is the last
  // accessible byte; the result stays valid until the next call.
  const char *text(std::string_view text);
  // Copies text and its terminator so that the first byte follows the
  // leading guard.
  const char *text_after_guard(std::string_view text);
  // count writable bytes ending at the guard, filled with fill; count 0
  // gives a pointer at the guard itself.
  char *buffer(size_t count, char fill = '\x7f');
  static size_t page_size();

 private:
  char *map_ = nullptr;
  char *base_ = nullptr;
  size_t usable_ = 0;
};

}  // namespace test_support
