// The poll loop's tick rules, on a fake clock, observed through the TronGrid
// requests that each pass makes (one watched address, so one request per
// pass). A pass "takes" its time by moving the fake clock on.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tests/support/fake_clock.h"
#include "vostrel/watch/watcher.h"

namespace vostrel {
namespace {

using testing::FakeClock;
using std::chrono::milliseconds;

// Records when each request came, by the fake clock, and moves the clock on
// by the next duration of its list (the last one repeats). With hold(), the
// next request blocks until release().
class TimedHttpClient : public HttpClient {
 public:
  TimedHttpClient(std::shared_ptr<FakeClock> clock, std::vector<milliseconds> durations)
      : clock_(std::move(clock)), durations_(std::move(durations)) {}

  Result<HttpReply> get(const std::string& url, const std::vector<std::string>&,
                        const HttpLimits&) override {
    milliseconds d;
    {
      std::unique_lock<std::mutex> lock(mu_);
      starts_.push_back(clock_->now());
      urls_.push_back(url);
      d = durations_[std::min(starts_.size() - 1, durations_.size() - 1)];
      if (++inPass_ > 1) overlapped_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !held_; });
    }
    clock_->advance(d);
    std::lock_guard<std::mutex> lock(mu_);
    --inPass_;
    return Status::error("no TronGrid here");
  }
  Result<HttpReply> post(const std::string&, const std::vector<std::string>&, const std::string&,
                         const HttpLimits&) override {
    return Status::error("unused");
  }

  void hold() {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = true;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = false;
    changed_.notify_all();
  }
  void awaitRequests(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(10), [&] { return starts_.size() >= n; }));
  }
  std::vector<Clock::TimePoint> starts() {
    std::lock_guard<std::mutex> lock(mu_);
    return starts_;
  }
  std::vector<std::string> urls() {
    std::lock_guard<std::mutex> lock(mu_);
    return urls_;
  }
  bool overlapped() {
    std::lock_guard<std::mutex> lock(mu_);
    return overlapped_;
  }

 private:
  const std::shared_ptr<FakeClock> clock_;
  const std::vector<milliseconds> durations_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Clock::TimePoint> starts_;  // guarded by mu_
  std::vector<std::string> urls_;         // guarded by mu_
  int inPass_ = 0;                        // guarded by mu_
  bool overlapped_ = false;               // guarded by mu_
  bool held_ = false;                     // guarded by mu_
};

struct LoopRig {
  explicit LoopRig(std::vector<milliseconds> durations, std::vector<std::string> addrs = {"TLoop"})
      : clock(std::make_shared<FakeClock>()),
        http(std::make_shared<TimedHttpClient>(clock, std::move(durations))),
        origin(clock->now()) {
    WatcherOptions options;
    options.pollInterval = milliseconds(100);
    options.http = http;
    options.clock = clock;
    options.scale.trongridRps = 0;  // the budget would wait on the fake clock too
    w = std::make_unique<Watcher>(options);
    w->addAddresses(addrs);
    w->onOrderComplete([](const std::string&, OrderInfo) {});
  }
  // Lets the loop run through `ticks` waits, each time moving the clock to
  // the deadline it waits for.
  void runTicks(int ticks) {
    for (int i = 0; i < ticks; ++i) {
      const auto deadline = clock->awaitWaiters();
      ASSERT_TRUE(deadline.has_value());
      clock->advanceTo(*deadline);
    }
    ASSERT_TRUE(clock->awaitWaiters().has_value());  // the last pass has ended
  }
  // Pass start times in milliseconds after the rig was built.
  std::vector<long> offsets() {
    std::vector<long> out;
    for (auto t : http->starts())
      out.push_back(std::chrono::duration_cast<milliseconds>(t - origin).count());
    return out;
  }
  std::shared_ptr<FakeClock> clock;
  std::shared_ptr<TimedHttpClient> http;
  const Clock::TimePoint origin;
  std::unique_ptr<Watcher> w;
};

TEST(PollLoop, OverrunningPassIsFollowedByOneMoreAndTheGridHolds) {
  // Ticks at 100, 200, 300, 400, ...: the first pass runs from 100 to 350,
  // so the held tick of 200 starts one more pass at once and the tick of 300
  // is dropped; the short passes after it keep to the grid.
  LoopRig rig({milliseconds(250), milliseconds(10)});
  rig.w->start();
  rig.runTicks(3);
  EXPECT_EQ(rig.offsets(), (std::vector<long>{100, 350, 400, 500}));
  EXPECT_FALSE(rig.http->overlapped());
}

TEST(PollLoop, PassesLongerThanTheIntervalRunBackToBackWithoutBurst) {
  // Three passes of 250 ms, then short ones: each long one is followed at
  // once by exactly one more, and the loop is back on the grid after them.
  LoopRig rig({milliseconds(250), milliseconds(250), milliseconds(250), milliseconds(10)});
  rig.w->start();
  rig.runTicks(1);
  EXPECT_EQ(rig.offsets(), (std::vector<long>{100, 350, 600, 850}));
  EXPECT_FALSE(rig.http->overlapped());
}

TEST(PollLoop, ConcurrentStartsStartOneLoop) {
  LoopRig rig({milliseconds(1)});
  std::vector<std::thread> starters;
  for (int i = 0; i < 8; ++i) starters.emplace_back([&] { rig.w->start(); });
  for (auto& t : starters) t.join();
  rig.w->start();
  // One loop waits for the first tick, one interval on; a second loop would
  // show as a second waiter and as two passes per tick.
  ASSERT_TRUE(rig.clock->awaitWaiters().has_value());
  EXPECT_FALSE(rig.clock->awaitWaiters(2, milliseconds(200)).has_value());
  rig.runTicks(4);
  EXPECT_EQ(rig.offsets(), (std::vector<long>{100, 200, 300, 400}));
}

TEST(PollLoop, StopEndsTheLoopWithoutWaitingForTheNextTick) {
  auto clock = std::make_shared<FakeClock>();
  auto http = std::make_shared<TimedHttpClient>(clock, std::vector<milliseconds>{milliseconds(1)});
  WatcherOptions options;
  options.pollInterval = std::chrono::hours(1);
  options.http = http;
  options.clock = clock;
  options.scale.trongridRps = 0;
  auto w = std::make_unique<Watcher>(options);
  w->addAddresses({"TLoop"});
  w->onOrderComplete([](const std::string&, OrderInfo) {});
  w->start();
  ASSERT_TRUE(clock->awaitWaiters().has_value());
  w.reset();  // raises the stop signal and joins the loop; the clock never moved
  EXPECT_TRUE(http->starts().empty());
}

TEST(PollLoop, ShutdownWaitsForThePassUnderWayWithinItsBound) {
  LoopRig rig({milliseconds(10)}, {"TA", "TB"});
  EXPECT_TRUE(rig.w->shutdown(milliseconds(0))) << "no pass runs yet";

  LoopRig busy({milliseconds(10)}, {"TA", "TB"});
  busy.w->start();
  busy.http->hold();
  const auto deadline = busy.clock->awaitWaiters();
  ASSERT_TRUE(deadline.has_value());
  busy.clock->advanceTo(*deadline);
  busy.http->awaitRequests(1);  // the pass is in its first address
  EXPECT_FALSE(busy.w->shutdown(milliseconds(50)));
  busy.http->release();
  EXPECT_TRUE(busy.w->shutdown(std::chrono::seconds(10)));
  // The pass under way was finished, every address of it, and the loop has
  // ended.
  ASSERT_EQ(busy.http->urls().size(), 2u);
  EXPECT_FALSE(busy.clock->awaitWaiters(1, milliseconds(100)).has_value());
}

}  // namespace
}  // namespace vostrel
