// Heartbeat: one log line every interval (10 minutes in the service) that
// says the process is alive and what it did since the line before: poll
// passes, payments announced, webhooks delivered, failures (TronGrid
// requests and webhook attempts that failed).
//
//   [vostrel] heartbeat passes=60 payments=3 deliveries=3 failures=0 interval=10m
//
// It runs on a thread of its own, paced by a Clock, so that a test drives it
// with a fake clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "vostrel/base/clock.h"
#include "vostrel/base/log.h"

namespace vostrel::service {

struct HeartbeatCounts {
  uint64_t passes = 0;
  uint64_t payments = 0;
  uint64_t deliveries = 0;
  uint64_t failures = 0;
};

struct HeartbeatOptions {
  std::chrono::nanoseconds interval = std::chrono::minutes(10);
  std::shared_ptr<Clock> clock;  // systemClock() when null
  // The counts since the process started; each line shows their growth
  // since the line before.
  std::function<HeartbeatCounts()> totals;
  Logger log;
};

class Heartbeat {
 public:
  explicit Heartbeat(HeartbeatOptions options);
  ~Heartbeat();  // stop()
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;

  // Starts the thread once: the first line comes one interval later.
  void start();
  void stop();

 private:
  void run();
  void beat();

  // Constant after construction.
  const HeartbeatOptions options_;
  const std::shared_ptr<Clock> clock_;
  const std::shared_ptr<StopSignal> stop_ = std::make_shared<StopSignal>();

  HeartbeatCounts last_;  // touched by the thread only, after start()
  std::mutex mu_;
  std::thread thread_;  // guarded by mu_
};

// An interval as the heartbeat line writes it: "10m", "90s", "250ms".
std::string describeInterval(std::chrono::nanoseconds d);

}  // namespace vostrel::service
