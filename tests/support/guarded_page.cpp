/*
 * Maps one anonymous region with an inaccessible page at each end and hands out pointers into the
 * usable middle. All placements write into that same region, so a later call may overwrite what an
 * earlier one returned. A request that does not fit aborts the process.
 */
#include "support/guarded_page.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace test_support {

size_t GuardedPage::page_size() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

GuardedPage::GuardedPage() {
  // One page that may not be touched, room for texts of a few pages, and
  // another such page.
  size_t page = page_size();
  usable_ = 16 * page;
  void *map = mmap(nullptr, usable_ + 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) {
    std::abort();
  }
  map_ = static_cast<char *>(map);
  base_ = map_ + page;
  if (mprotect(map_, page, PROT_NONE) != 0 || mprotect(base_ + usable_, page, PROT_NONE) != 0) {
    std::abort();
  }
}

GuardedPage::~GuardedPage() { munmap(map_, usable_ + 2 * page_size()); }

const char *GuardedPage::text(std::string_view text) {
  if (text.size() + 1 > usable_) {
    std::abort();
  }
  // With 4096-byte pages usable_ is 65536, so "abc" starts at offset 65532 and its terminator
  // takes 65535, the last byte before the trailing guard.
  char *start = base_ + usable_ - text.size() - 1;
  std::memcpy(start, text.data(), text.size());
  start[text.size()] = '\0';
  return start;
}

const char *GuardedPage::text_after_guard(std::string_view text) {
  if (text.size() + 1 > usable_) {
    std::abort();
  }
  std::memcpy(base_, text.data(), text.size());
  base_[text.size()] = '\0';
  return base_;
}

char *GuardedPage::buffer(size_t count, char fill) {
  if (count > usable_) {
    std::abort();
  }
  char *start = base_ + usable_ - count;
  std::memset(start, fill, count);
  return start;
}

}  // namespace test_support
