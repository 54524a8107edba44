/*
 * Defines nanosleep for the test binary and records its calls in file-level atomics, which
 * PauseWatch resets, switches on and reads. All watches share that state, so they must not
 * overlap: a second one clears the counts, and the first to end stops the recording.
 */
#include "support/pause_watch.h"

#include <time.h>

#include <cerrno>
#include <thread>

#include "core/internal.h"
#include "support/library_lock.h"

namespace {

std::atomic<bool> watching{false};
std::atomic<int> pauses{0};
std::atomic<long> seconds{-1};
std::atomic<long> nanoseconds{-1};
std::atomic<bool> lock_held{false};

}  // namespace

extern "C" int nanosleep(const struct timespec *request, struct timespec *remaining) {
  if (watching.load()) {
    ++pauses;
    seconds = request->tv_sec;
    nanoseconds = request->tv_nsec;
    if (!test_support::library_lock_free_elsewhere()) {
      lock_held = true;
    }
  }
  // Calling nanosleep here would recurse. clock_nanosleep returns its error number, which is
  // turned into nanosleep's -1 and errno.
  int error = clock_nanosleep(CLOCK_MONOTONIC, 0, request, remaining);
  if (error != 0) {
    errno = error;
    return -1;
  }
  return 0;
}

namespace test_support {

PauseWatch::PauseWatch() {
  pauses = 0;
  seconds = -1;
  nanoseconds = -1;
  lock_held = false;
  watching = true;
}

PauseWatch::~PauseWatch() { watching = false; }
int PauseWatch::count() const { return pauses.load(); }
long PauseWatch::last_seconds() const { return seconds.load(); }
long PauseWatch::last_nanoseconds() const { return nanoseconds.load(); }
bool PauseWatch::lock_held_in_pause() const { return lock_held.load(); }

}  // namespace test_support
