/*
 * Starts a binary with a chosen environment, collects its standard error in a temporary file and
 * follows the child to its end. A child can be reaped only once, so running() and kill() keep the
 * result in status_, and once that is set pid_ is no longer used. The waiting methods and signal()
 * all learn of the end through running().
 */
#include "tests/support/service_process.h"

#include "tests/support/eventually.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace vostrel::testing {

ServiceProcess::ServiceProcess(std::map<std::string, std::string> env, std::string binary) {
  char tmpl[] = "/tmp/vostrel-service-XXXXXX";
  const int logFd = ::mkstemp(tmpl);
  if (logFd < 0) throw std::runtime_error("mkstemp failed");
  logPath_ = tmpl;
  for (const char* keep : {"PATH", "HOME", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TZ"}) {
    // A value given by the test wins; ours only fills in a name it left out.
    if (const char* v = std::getenv(keep); v && !env.count(keep)) env[keep] = v;
  }
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Goes with the test process even when that one dies without cleaning up.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(logFd, STDERR_FILENO);
    const int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, STDIN_FILENO);
    ::dup2(devnull, STDOUT_FILENO);
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    // execve does not search PATH, so binary has to be a file path. A failed start shows up as
    // exit status 127.
    char* argv[] = {binary.data(), nullptr};
    ::execve(binary.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::close(logFd);
  pid_ = pid;
}

ServiceProcess::~ServiceProcess() {
  kill();
  ::unlink(logPath_.c_str());
}

std::string ServiceProcess::stderrText() const {
  std::ifstream in(logPath_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool ServiceProcess::waitFor(const std::string& needle, std::chrono::milliseconds timeout) {
  const auto logged = [&] { return stderrText().find(needle) != std::string::npos; };
  // Once the process has ended its log is complete: no point waiting on.
  eventually([&] { return logged() || !running(); }, timeout, std::chrono::milliseconds(20));
  // Asked again because the process may have written the needle and ended between the last look at
  // the log and the check that it runs.
  return logged();
}

bool ServiceProcess::running() {
  if (status_) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    // An exit with code 3 is kept as 3, an end by SIGKILL as -9.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return false;
  }
  return true;
}

std::optional<int> ServiceProcess::waitExit(std::chrono::milliseconds timeout) {
  if (!eventually([&] { return !running(); }, timeout)) return std::nullopt;
  return status_;
}

void ServiceProcess::signal(int sig) {
  // After the child is reaped its number may belong to another process, so running() is asked
  // first.
  if (running()) ::kill(pid_, sig);
}

void ServiceProcess::kill() {
  if (!running()) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  status_ = -SIGKILL;
}

}  // namespace vostrel::testing
