/*
 * Gives the process its steady clock and a stop event that can cut a wait on that clock short,
 * both meeting on the signal's mutex and condition.
 */
#include "vostrel/base/clock.h"

namespace vostrel {

void StopSignal::raise() {
  {
    std::lock_guard<std::mutex> lock(mu);
    raised_ = true;
  }
  cv.notify_all();
}

bool StopSignal::raised() {
  std::lock_guard<std::mutex> lock(mu);
  return raised_;
}

class SystemClock : public Clock {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  bool waitUntil(const std::shared_ptr<StopSignal>& stop, TimePoint deadline) override {
    std::unique_lock<std::mutex> lock(stop->mu);
    // The predicate catches a signal raised before the wait began.
    stop->cv.wait_until(lock, deadline, [&] { return stop->raisedLocked(); });
    return stop->raisedLocked();
  }
};

std::shared_ptr<Clock> systemClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace vostrel
