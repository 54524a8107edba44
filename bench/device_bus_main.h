// The main of a benchmark executable whose library calls ask the device
// service for the serial number: a private bus with the substitute service
// stands in for the device's.
#pragma once

#include <benchmark/benchmark.h>

#include "support/dbus_harness.h"

namespace bench_support {

// What the substitute service answers for the device.
inline constexpr char device_brand[] = "Example";
inline constexpr char device_serial[] = "0123456789AB";

// Reads the benchmark options off the command line; false on one it does
// not know. Before anything is started: --help ends the process at once.
inline bool initialize(int &argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  return !benchmark::ReportUnrecognizedArguments(argc, argv);
}

inline void run_benchmarks() {
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}

// Runs the benchmarks named on the command line while the bus lives. Call it
// from main, so that the bus is started from the main thread before any
// benchmark thread runs. 1 when the bus, the service or the arguments fail.
inline int run_with_device_bus(int argc, char **argv) {
  if (!initialize(argc, argv)) {
    return 1;
  }
  test_support::PrivateBus bus;
  if (!bus.start_device_service(device_brand, device_serial)) {
    return 1;
  }
  run_benchmarks();
  return 0;
}

}  // namespace bench_support
