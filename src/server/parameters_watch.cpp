// The web server's parameters file decides every request: its verdict for a
// line is read again only when a look has counted a change of the file, or
// on every call while the change queue cannot vouch for it.
#include <atomic>
#include <cstdint>

#include "server/internal.h"
#include "server/watch_queues.h"

namespace http_auth {

namespace {

// The parameters file's last reading, valid while its change count is the
// one before that reading and the queue vouched for the file then: its
// change count, whether the line was found, and a mark that it is valid, in
// one word that the request path reads without the lock, and the line it was
// read for. A new reading clears the word before it changes the line, so a
// reader that sees the same word before and after reading the line has a
// line, count and verdict that belonged together.
constinit std::atomic<uint64_t> reading_word{0};
constinit std::atomic<const char *> reading_line{nullptr};
constexpr uint64_t reading_valid = 1;
constexpr uint64_t reading_found = 2;

uint64_t word_of(uint32_t changes, bool found) noexcept {
  return (static_cast<uint64_t>(changes) << 32) | (found ? reading_found : 0) | reading_valid;
}

// The verdict of the last reading when it holds for line at this change
// count.
bool last_reading(const char *line, uint32_t changes, bool *found) noexcept {
  const uint64_t word = reading_word.load(std::memory_order_acquire);
  if ((word & reading_valid) == 0 || static_cast<uint32_t>(word >> 32) != changes ||
      reading_line.load(std::memory_order_acquire) != line || reading_word.load(std::memory_order_acquire) != word) {
    return false;
  }
  *found = (word & reading_found) != 0;
  return true;
}

}  // namespace

bool parameters_file_has_line_since_look(const char *line) noexcept {
  errno_scope keep_errno;
  // The file has not changed since a reading for this line: its verdict,
  // without the lock that a reading holds.
  bool found = false;
  if (last_reading(line, file_change_count(watched_file::parameters), &found)) {
    return found;
  }
  plain_hold hold(watch_mutex);
  uint32_t changes = file_change_count(watched_file::parameters);
  if (last_reading(line, changes, &found)) {
    return found;
  }
  // Looked at before the read: a change after this look is counted by a
  // later one.
  bool vouched = queue_vouches_for(watched_file::parameters);
  found = parameters_file_has_line(line);
  reading_word.store(0, std::memory_order_release);
  reading_line.store(line, std::memory_order_release);
  if (vouched) {
    reading_word.store(word_of(changes, found), std::memory_order_release);
  }
  return found;
}

bool watched_parameters_file_has_line(const char *line) noexcept {
  look_for_file_changes(false);
  return parameters_file_has_line_since_look(line);
}

}  // namespace http_auth
