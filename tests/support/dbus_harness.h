// A private D-Bus bus for one test process: its own dbus-daemon, with its own
// configuration and a socket in a fresh temporary folder, and the substitute
// device/account service on it. DBUS_SYSTEM_BUS_ADDRESS points at the bus
// while the object lives, so that the library's g_bus_get_sync(SYSTEM) and
// the tamblor stand-in reach it and nothing else.
//
// Both children die with the test process (SIGTERM on the death of the thread
// that started them), so construct the bus from the main thread. Create it
// before the process makes its first system-bus connection: GIO keeps one
// shared connection per process.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace test_support {

class PrivateBus {
 public:
  // Starts the daemon and waits until it listens; ok() tells whether it did.
  PrivateBus();
  // Stops the service, then the daemon, and removes the folder.
  ~PrivateBus();
  PrivateBus(const PrivateBus &) = delete;
  PrivateBus &operator=(const PrivateBus &) = delete;

  bool ok() const { return daemon_pid_ > 0; }
  const std::string &address() const { return address_; }
  // The bus's folder, readable by every uid (processes with a dropped uid
  // connect too).
  const std::string &dir() const { return dir_; }

  // Starts the substitute service with these arguments (see
  // `device-service --help`) and waits until it owns its bus names. False,
  // with a gtest failure added, when it did not get there.
  bool start_service(const std::vector<std::string> &args);
  // Stops the service, if one runs, and waits for it.
  void stop_service();
  // On a bus that started, the substitute service answering brand and serial
  // number (device_args); false when the bus or the service did not start.
  bool start_device_service(const std::string &brand, const std::string &serial);

  // Arguments for a device service answering brand and serial number.
  static std::vector<std::string> device_args(const std::string &brand, const std::string &serial);
  // The substitute service executable.
  static std::string service_path();

 private:
  std::string dir_;
  std::string address_;
  std::string previous_address_;
  bool had_previous_address_ = false;
  pid_t daemon_pid_ = -1;
  pid_t service_pid_ = -1;
};

}  // namespace test_support
