/*
 * Runs a dbus-daemon and the substitute service as child processes, each with a log in the bus's
 * temporary folder and a pipe on descriptor 3 through which it reports that it is ready. The
 * constructor makes the folder, starts the daemon, reads its address from the pipe and only then
 * changes the environment; start_service needs that address. Problems become gtest failures, not
 * exceptions, and a child that never reports is stopped and its pid reset to -1. The destructor
 * undoes the steps: service, daemon, environment, folder.
 */
#include "support/dbus_harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#ifndef DEVICE_SERVICE_PATH
#error "DEVICE_SERVICE_PATH must name the substitute service executable"
#endif

namespace fs = std::filesystem;

namespace test_support {
namespace {

constexpr int ready_timeout_ms = 10000;
// How long a child may take to end after SIGTERM before stop_child sends SIGKILL.
constexpr auto stop_timeout = std::chrono::seconds(5);

std::string bus_config(const std::string &socket) {
  // Everything allowed, for every uid: the bus is private to one test, and
  // helper processes of the test run under other uids.
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <listen>unix:path=" +
         socket +
         "</listen>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n"
         "    <allow user=\"*\"/>\n"
         "    <allow own=\"*\"/>\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
}

// The program's path as execvp would find it; looked up before fork, since
// the child of a threaded process may only make async-signal-safe calls.
std::string find_program(const std::string &name) {
  // A name with a slash is a path already and is not searched for.
  if (name.find('/') != std::string::npos) {
    return name;
  }
  const char *path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  // The bound includes the end of the string so that an empty last entry counts: for "/bin:" the
  // second round starts at 5, the size, and yields an empty entry, which stands for the current
  // directory.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) {
      end = dirs.size();
    }
    std::string candidate = dirs.substr(start, end - start);
    candidate = (candidate.empty() ? std::string(".") : candidate) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  // Nothing found: execv does no search of its own, so unless the working directory holds such a
  // file the child exits with 127 and the reader of the pipe sees its end.
  return name;
}

// Forks and execs argv with the write end of a pipe as descriptor 3 and
// standard error appended to log. The read end is returned in *ready_fd.
pid_t spawn_with_pipe(const std::vector<std::string> &args, const std::string &log, int *ready_fd) {
  int fds[2];
  // Close-on-exec keeps both ends out of the new program; only the copy on descriptor 3 gets
  // through.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return -1;
  }
  // Appending keeps the output of earlier services when one bus starts several in turn.
  int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const std::string program = find_program(args[0]);
  // The pointers refer to the strings in args, which must stay unchanged until the fork.
  std::vector<char *> argv;
  for (const auto &a : args) {
    argv.push_back(const_cast<char *>(a.c_str()));
  }
  argv.push_back(nullptr);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no death signal will come; a changed parent pid
    // reveals that.
    if (getppid() != parent) {
      _exit(127);
    }
    dup2(fds[1], 3);  // dup2 clears close-on-exec on the copy
    // Standard output goes to the log as well. If the log could not be opened, the child keeps the
    // parent's streams.
    if (log_fd >= 0) {
      dup2(log_fd, STDERR_FILENO);
      dup2(log_fd, STDOUT_FILENO);
    }
    execv(program.c_str(), argv.data());
    // _exit skips the exit handlers and stdio buffers copied from the parent.
    _exit(127);
  }
  if (log_fd >= 0) {
    close(log_fd);
  }
  // The parent must drop its write end, or a child that dies early would never cause an end of
  // file and read_line would wait out its timeout.
  close(fds[1]);
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    close(fds[0]);
    return -1;
  }
  *ready_fd = fds[0];
  return pid;
}

// Reads from fd until a line end, EOF or the timeout.
std::string read_line(int fd, int timeout_ms) {
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (text.find('\n') == std::string::npos) {
    // Recomputed on each pass, so that short reads and signals cannot stretch the total wait. Less
    // than a millisecond rounds to 0 and ends the loop; a negative value would make poll wait
    // forever.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      break;
    }
    pollfd p{fd, POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    char buffer[256];
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    // Zero means the write end is closed, as when the child exited. What was read so far is
    // returned, and callers tell failure by the missing line end.
    if (got <= 0) {
      break;
    }
    text.append(buffer, static_cast<size_t>(got));
  }
  return text;
}

void stop_child(pid_t *pid) {
  // Also keeps kill from getting 0 or -1, which would signal the whole process group or every
  // process it may reach. The pid is reset at the end, so a second call does nothing.
  if (*pid <= 0) {
    return;
  }
  kill(*pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + stop_timeout;
  for (;;) {
    int status;
    // waitpid has no timeout, so the child is polled every 5 ms; 0 means that it still runs.
    pid_t r = waitpid(*pid, &status, WNOHANG);
    // An error other than EINTR, such as no such child, leaves nothing to wait for.
    if (r == *pid || (r < 0 && errno != EINTR)) {
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(*pid, SIGKILL);
      waitpid(*pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  *pid = -1;
}

// A file that cannot be opened gives an empty string, good enough for a failure message.
std::string file_text(const std::string &path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::string PrivateBus::service_path() { return DEVICE_SERVICE_PATH; }

std::vector<std::string> PrivateBus::device_args(const std::string &brand, const std::string &serial) {
  return {"--brand", brand, "--serial", serial};
}

PrivateBus::PrivateBus() {
  const char *tmp = std::getenv("TMPDIR");
  // A relative TMPDIR is passed over, because the path becomes part of the bus address and must
  // hold from any working directory.
  std::string templ = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/http_auth_bus.XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return;
  }
  // Set only once the folder exists, since the destructor removes whatever this names.
  dir_ = templ;
  // mkdtemp creates the folder with mode 0700, which would keep other uids from the socket.
  chmod(dir_.c_str(), 0755);
  const std::string socket = dir_ + "/bus";
  const std::string config = dir_ + "/bus.conf";
  {
    // The inner block closes the stream, so the text is on file before the daemon reads it.
    std::ofstream out(config);
    out << bus_config(socket);
  }
  int ready = -1;
  // With --nofork the pid returned is the daemon's own, the one to signal later.
  pid_t pid = spawn_with_pipe(
      {"dbus-daemon", "--config-file=" + config, "--nofork", "--nosyslog", "--nopidfile", "--print-address=3"},
      dir_ + "/dbus-daemon.log", &ready);
  if (pid < 0) {
    return;
  }
  daemon_pid_ = pid;
  std::string line = read_line(ready, ready_timeout_ms);
  close(ready);
  size_t end = line.find('\n');
  if (end == std::string::npos) {
    ADD_FAILURE() << "dbus-daemon did not start: " << file_text(dir_ + "/dbus-daemon.log");
    stop_child(&daemon_pid_);
    return;
  }
  address_ = line.substr(0, end);
  // Copied before setenv, which may invalidate the pointer. The flag tells a variable that was set
  // but empty from one that was not set.
  const char *previous = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  had_previous_address_ = previous != nullptr;
  if (previous != nullptr) {
    previous_address_ = previous;
  }
  setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
}

PrivateBus::~PrivateBus() {
  stop_service();
  stop_child(&daemon_pid_);
  // If the constructor gave up before changing the variable, the flag is false and the address
  // empty, and neither branch touches it.
  if (had_previous_address_) {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", previous_address_.c_str(), 1);
  } else if (!address_.empty()) {
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
  if (!dir_.empty() && std::getenv("HTTP_AUTH_KEEP_SANDBOX") == nullptr) {
    std::error_code ec;
    // The overload with an error code does not throw, which a destructor must not do.
    fs::remove_all(dir_, ec);
  }
}

bool PrivateBus::start_service(const std::vector<std::string> &args) {
  if (!ok()) {
    ADD_FAILURE() << "no private bus to start the service on";
    return false;
  }
  // The previous service has to be gone before the new one asks for its bus names.
  stop_service();
  std::vector<std::string> argv = {service_path(), "--address", address_, "--ready-fd", "3"};
  argv.insert(argv.end(), args.begin(), args.end());
  int ready = -1;
  const std::string log = dir_ + "/device-service.log";
  pid_t pid = spawn_with_pipe(argv, log, &ready);
  if (pid < 0) {
    return false;
  }
  service_pid_ = pid;
  std::string line = read_line(ready, ready_timeout_ms);
  close(ready);
  // Compared in full: a timeout, an early exit or any extra text counts as a failed start.
  if (line != "ready\n") {
    ADD_FAILURE() << "the substitute service did not get its names: " << file_text(log);
    stop_service();
    return false;
  }
  return true;
}

void PrivateBus::stop_service() { stop_child(&service_pid_); }

bool PrivateBus::start_device_service(const std::string &brand, const std::string &serial) {
  // Testing ok() first avoids a second failure message for a bus whose constructor already
  // reported one.
  return ok() && start_service(device_args(brand, serial));
}

}  // namespace test_support
