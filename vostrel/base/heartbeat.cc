/*
 * Runs one thread that sleeps on the clock until the next deadline or the stop signal, then logs
 * how far the totals grew since the last line. The totals are read once before the thread starts,
 * and after that on the thread itself.
 */
#include "vostrel/base/heartbeat.h"

#include <string>
#include <utility>

namespace vostrel::service {

std::string describeInterval(std::chrono::nanoseconds d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // The largest unit that divides evenly wins: 90000 ms leaves 30000 over a minute, so it is
  // written "90s".
  if (ms % 60000 == 0) return std::to_string(ms / 60000) + "m";
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

Heartbeat::Heartbeat(HeartbeatOptions options)
    : options_(std::move(options)), clock_(options_.clock ? options_.clock : systemClock()) {}

Heartbeat::~Heartbeat() { stop(); }

void Heartbeat::start() {
  std::lock_guard<std::mutex> lock(mu_);
  if (thread_.joinable()) return;
  if (options_.totals) last_ = options_.totals();
  thread_ = std::thread([this] { run(); });
}

void Heartbeat::stop() {
  // The signal is never lowered, so a thread started after this ends at its first wait.
  stop_->raise();
  // The thread is moved out under the lock and joined outside it, so a second stop finds nothing
  // to join.
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(mu_);
    thread = std::move(thread_);
  }
  if (thread.joinable()) thread.join();
}

void Heartbeat::run() {
  const auto interval = std::chrono::duration_cast<Clock::TimePoint::duration>(options_.interval);
  Clock::TimePoint next = clock_->now() + interval;
  for (;;) {
    if (clock_->waitUntil(stop_, next)) return;
    beat();
    // A late wake-up (a suspended machine) gives one line, not a burst.
    const Clock::TimePoint now = clock_->now();
    while (next <= now) next += interval;
  }
}

void Heartbeat::beat() {
  const HeartbeatCounts now = options_.totals ? options_.totals() : HeartbeatCounts{};
  // A total that went down counts as 0 instead of wrapping round.
  const auto since = [](uint64_t a, uint64_t b) { return a >= b ? a - b : 0; };
  options_.log.info("[vostrel] heartbeat", {{"passes", since(now.passes, last_.passes)},
                                            {"payments", since(now.payments, last_.payments)},
                                            {"deliveries", since(now.deliveries, last_.deliveries)},
                                            {"failures", since(now.failures, last_.failures)},
                                            {"interval", describeInterval(options_.interval)}});
  last_ = now;
}

}  // namespace vostrel::service
