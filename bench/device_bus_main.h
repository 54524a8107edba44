// The main of a benchmark executable whose library calls ask the device
// service for the serial number: a private bus with the substitute service
// stands in for the device's.
#pragma once

#include <benchmark/benchmark.h>

#include "support/dbus_harness.h"

namespace bench_support {

// Runs the benchmarks named on the command line while the bus lives. Call it
// from main, so that the bus is started from the main thread before any
// benchmark thread runs. 1 when the bus, the service or the arguments fail.
inline int run_with_device_bus(int argc, char **argv) {
  test_support::PrivateBus bus;
  if (!bus.start_device_service("Example", "0123456789AB")) {
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench_support
