// The tests' clock: the library's uptime_seconds is replaced at link time by
// one that adds an offset the test controls, so that nonce lifetimes pass
// without sleeping. The production library has no such seam.
#pragma once

namespace test_support {

void advance_clock(long seconds);
void reset_clock();
// Pins the clock to an absolute uptime (seconds since boot).
void set_clock(long uptime);
long clock_now();

}  // namespace test_support
