/*
 * Two test clocks that keep their time as a plain value under a mutex. With FakeClock, a waiting
 * thread registers its stop signal and deadline, then sleeps on the signal's own condition
 * variable, where advanceTo can reach it after changing the time. awaitWaiters lets a test see
 * that a thread has begun to wait before it moves the time. AutoClock does not block for time: a
 * wait moves its time to the deadline.
 */
#include "tests/support/fake_clock.h"

#include <vector>

namespace vostrel::testing {

Clock::TimePoint FakeClock::now() {
  std::lock_guard<std::mutex> lock(mu_);
  return now_;
}

// Lock order: the signal's mu, then mu_. advanceTo never holds both.
bool FakeClock::waitUntil(const std::shared_ptr<StopSignal>& stop, TimePoint deadline) {
  std::unique_lock<std::mutex> lock(stop->mu);
  if (stop->raisedLocked()) return true;
  int id;
  {
    std::lock_guard<std::mutex> g(mu_);
    id = nextId_++;
    waiters_[id] = {stop, deadline};
  }
  // Wakes awaitWaiters, whose count may just have grown.
  changed_.notify_all();
  while (!stop->raisedLocked() && now() < deadline) stop->cv.wait(lock);
  {
    std::lock_guard<std::mutex> g(mu_);
    waiters_.erase(id);
  }
  changed_.notify_all();
  return stop->raisedLocked();
}

void FakeClock::advance(std::chrono::steady_clock::duration d) { advanceTo(now() + d); }

void FakeClock::advanceTo(TimePoint t) {
  std::vector<std::shared_ptr<StopSignal>> wake;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (t > now_) now_ = t;
    for (const auto& [id, w] : waiters_)
      if (auto s = w.stop.lock()) wake.push_back(std::move(s));
  }
  changed_.notify_all();
  for (const auto& s : wake) {
    { std::lock_guard<std::mutex> g(s->mu); }  // a waiter between its test and its wait has to reach the wait
    s->cv.notify_all();
  }
}

std::optional<Clock::TimePoint> FakeClock::awaitWaiters(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  std::optional<TimePoint> earliest;
  const bool ok = changed_.wait_for(lock, timeout, [&] {
    size_t ahead = 0;
    earliest.reset();
    for (const auto& [id, w] : waiters_) {
      // A waiter whose deadline has come stays registered until its own thread erases it, so it is
      // skipped here: at 1000 h, of the deadlines 1000 h and 1001 h only the second is ahead.
      if (w.deadline <= now_) continue;
      ++ahead;
      if (!earliest || w.deadline < *earliest) earliest = w.deadline;
    }
    return ahead >= n;
  });
  return ok ? earliest : std::nullopt;
}

Clock::TimePoint AutoClock::now() {
  std::lock_guard<std::mutex> lock(mu_);
  return now_;
}

bool AutoClock::waitUntil(const std::shared_ptr<StopSignal>& stop, TimePoint deadline) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (deadline > now_) now_ = deadline;
  }
  return stop->raised();
}

void AutoClock::advance(std::chrono::steady_clock::duration d) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ += d;
}

}  // namespace vostrel::testing
