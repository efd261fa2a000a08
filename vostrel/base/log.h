// The process-wide logger: one line per call on standard error, prefixed by
// the local date and time ("YYYY/MM/DD HH:MM:SS "), with the credentials of
// any URL in it masked (maskUrlCredentials). Lines never interleave.
// Any thread may call it.
//
// LogLimiter: for a failure that may repeat on every request (a route that
// answers "redis error"), lets its line through at most once per interval
// per key, so the reason is logged without flooding the log.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vostrel::service {

void logLine(std::string_view message);
// Logs the line, then ends the process with exit status 1.
[[noreturn]] void logFatal(std::string_view message);

class LogLimiter {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Sink = std::function<void(std::string_view)>;

  explicit LogLimiter(std::chrono::steady_clock::duration interval = std::chrono::minutes(1),
                      Sink sink = logLine);

  // Whether a line for key may go out at now: true for a key's first line
  // and once interval has passed since the last one let through.
  bool allow(std::string_view key, TimePoint now);
  // Writes line to the sink when allow(key, steady_clock::now()); answers
  // whether it did.
  bool log(std::string_view key, std::string_view line);

 private:
  // Constant after construction.
  const std::chrono::steady_clock::duration interval_;
  const Sink sink_;

  std::mutex mu_;
  std::unordered_map<std::string, TimePoint> lastLogged_;  // guarded by mu_
};

}  // namespace vostrel::service
