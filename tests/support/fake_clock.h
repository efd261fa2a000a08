// FakeClock: a Clock whose time moves only when a test moves it. Threads
// waiting in waitUntil wake when the time reaches their deadline or their
// stop signal is raised. Any thread may call any member.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "vostrel/base/clock.h"

namespace vostrel::testing {

class FakeClock : public Clock {
 public:
  TimePoint now() override;
  bool waitUntil(const std::shared_ptr<StopSignal>& stop, TimePoint deadline) override;

  void advance(std::chrono::steady_clock::duration d);
  void advanceTo(TimePoint t);  // never moves back

  // Waits (in real time, up to timeout) until at least n threads wait for a
  // deadline still ahead; answers the earliest such deadline, or nullopt.
  std::optional<TimePoint> awaitWaiters(size_t n = 1,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  struct Waiter {
    std::weak_ptr<StopSignal> stop;
    TimePoint deadline;
  };

  std::mutex mu_;
  std::condition_variable changed_;            // waiters_ or now_ changed
  TimePoint now_ = TimePoint(std::chrono::hours(1000));  // guarded by mu_
  std::map<int, Waiter> waiters_;              // guarded by mu_
  int nextId_ = 0;                             // guarded by mu_
};

// AutoClock: time that stands still until someone waits for a later moment;
// the wait moves it there at once. For code that only paces itself by the
// clock (a rate budget): it runs at full speed, its waits show in the times.
class AutoClock : public Clock {
 public:
  TimePoint now() override;
  bool waitUntil(const std::shared_ptr<StopSignal>& stop, TimePoint deadline) override;
  void advance(std::chrono::steady_clock::duration d);

 private:
  std::mutex mu_;
  TimePoint now_ = TimePoint(std::chrono::hours(1000));  // guarded by mu_
};

}  // namespace vostrel::testing
