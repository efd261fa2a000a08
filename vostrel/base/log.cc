#include "vostrel/base/log.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <utility>

#include "vostrel/base/url.h"

namespace vostrel::service {
namespace {

std::mutex& logMutex() {
  static std::mutex* mu = new std::mutex();  // never freed: loggers may run at exit
  return *mu;
}

std::string formatLine(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp);
  // The places that log a URL mask it themselves; this keeps any other
  // line from carrying a URL's password.
  line.append(maskUrlCredentials(message));
  line += '\n';
  return line;
}

void writeAll(const std::string& line) {
  std::lock_guard<std::mutex> lock(logMutex());
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

void logLine(std::string_view message) { writeAll(formatLine(message)); }

void logFatal(std::string_view message) {
  writeAll(formatLine(message));
  std::_Exit(1);
}

}  // namespace vostrel::service

namespace vostrel::service {

LogLimiter::LogLimiter(std::chrono::steady_clock::duration interval, Sink sink)
    : interval_(interval), sink_(std::move(sink)) {}

bool LogLimiter::allow(std::string_view key, TimePoint now) {
  std::lock_guard<std::mutex> lock(mu_);
  auto [it, inserted] = lastLogged_.try_emplace(std::string(key), now);
  if (inserted) return true;
  if (now - it->second < interval_) return false;
  it->second = now;
  return true;
}

bool LogLimiter::log(std::string_view key, std::string_view line) {
  if (!allow(key, std::chrono::steady_clock::now())) return false;
  sink_(line);
  return true;
}

}  // namespace vostrel::service
