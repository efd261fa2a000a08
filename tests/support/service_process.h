// The built service run as a child process for black-box tests: its
// environment given exactly, standard error captured to a file, killed on
// destruction.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "tests/support/free_port.h"

namespace vostrel::testing {

class ServiceProcess {
 public:
  // env replaces the whole environment (PATH and HOME are kept from ours).
  explicit ServiceProcess(std::map<std::string, std::string> env,
                          std::string binary = VOSTREL_BINARY);
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // Everything written to standard error so far.
  std::string stderrText() const;
  // Waits until standard error holds `needle`; false on time-out or exit.
  bool waitFor(const std::string& needle, std::chrono::milliseconds timeout);
  // The exit status once the process has ended within timeout (-signal when
  // a signal ended it).
  std::optional<int> waitExit(std::chrono::milliseconds timeout);
  bool running();
  void kill();
  // Sends sig to the process (while it runs).
  void signal(int sig);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string logPath_;
};

}  // namespace vostrel::testing
