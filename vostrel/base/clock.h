// Clock: where the poll loop gets its time and waits for its next tick, so
// that tests can drive the loop with a fake clock instead of sleeping.
// StopSignal: the event that ends the loop, on which a clock's wait also
// ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace vostrel {

class StopSignal {
 public:
  void raise();
  bool raised();
  bool raisedLocked() const { return raised_; }  // caller holds mu

  // For clocks: waits on the signal's condition are made under mu, and
  // anything that may end such a wait (the signal, a fake clock moving on)
  // notifies cv after touching its state.
  std::mutex mu;
  std::condition_variable cv;

 private:
  bool raised_ = false;  // guarded by mu
};

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint now() = 0;
  // Blocks until the signal is raised or now() has reached deadline.
  // Answers whether the signal is raised.
  virtual bool waitUntil(const std::shared_ptr<StopSignal>& stop, TimePoint deadline) = 0;
};

// The steady clock of the process.
std::shared_ptr<Clock> systemClock();

}  // namespace vostrel
