// The poll loop's tick rules, observed through the TronGrid requests that
// each pass makes (one watched address, so one request per pass).

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "vostrel/watcher.h"

namespace vostrel {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Records when each pass asked TronGrid, and makes the pass take as long as
// the next duration of its list (the last one repeats).
class TimedHttpClient : public HttpClient {
 public:
  explicit TimedHttpClient(std::vector<milliseconds> durations) : durations_(std::move(durations)) {}

  HttpOutcome get(const std::string&, const std::vector<std::string>&, const HttpLimits&) override {
    milliseconds d;
    {
      std::lock_guard<std::mutex> lock(mu_);
      starts_.push_back(Clock::now());
      d = durations_[std::min(starts_.size() - 1, durations_.size() - 1)];
      ++inPass_;
      if (inPass_ > 1) overlapped_ = true;
    }
    std::this_thread::sleep_for(d);
    std::lock_guard<std::mutex> lock(mu_);
    --inPass_;
    return HttpOutcome{std::nullopt, "no TronGrid here"};
  }
  HttpOutcome post(const std::string&, const std::vector<std::string>&, const std::string&,
                   const HttpLimits&) override {
    return HttpOutcome{std::nullopt, "unused"};
  }

  std::vector<Clock::time_point> starts() {
    std::lock_guard<std::mutex> lock(mu_);
    return starts_;
  }
  bool overlapped() {
    std::lock_guard<std::mutex> lock(mu_);
    return overlapped_;
  }

 private:
  const std::vector<milliseconds> durations_;
  std::mutex mu_;
  std::vector<Clock::time_point> starts_;  // guarded by mu_
  int inPass_ = 0;                         // guarded by mu_
  bool overlapped_ = false;                // guarded by mu_
};

struct LoopRig {
  explicit LoopRig(std::vector<milliseconds> durations)
      : http(std::make_shared<TimedHttpClient>(std::move(durations))) {
    WatcherOptions options;
    options.pollInterval = milliseconds(100);
    options.http = http;
    w = Vostrel::New(nullptr, options);
    w->AddPaymentAddress({"TLoop"});
    w->OnOrderComplete([](const std::string&, OrderInfo) {});
  }
  // Pass start times in milliseconds after `origin`.
  std::vector<long> offsets(Clock::time_point origin) {
    std::vector<long> out;
    for (auto t : http->starts())
      out.push_back(std::chrono::duration_cast<milliseconds>(t - origin).count());
    return out;
  }
  std::shared_ptr<TimedHttpClient> http;
  std::unique_ptr<Vostrel> w;
};

void expectNear(const std::vector<long>& got, const std::vector<long>& want, long slack) {
  ASSERT_GE(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(got[i], want[i], slack);
  }
}

TEST(PollLoop, OverrunningPassIsFollowedByOneMoreAndTheGridHolds) {
  // Ticks at 100, 200, 300, 400, ...: the first pass runs from 100 to 350,
  // so the held tick of 200 starts one more pass at once and the tick of 300
  // is dropped; the short passes after it keep to the grid.
  LoopRig rig({milliseconds(250), milliseconds(10)});
  const auto origin = Clock::now();
  rig.w->Start();
  std::this_thread::sleep_for(milliseconds(560));
  rig.w->Stop();
  const auto got = rig.offsets(origin);
  expectNear(got, {100, 350, 400, 500}, 40);
  EXPECT_LE(got.size(), 5u);
  EXPECT_FALSE(rig.http->overlapped());
}

TEST(PollLoop, PassesLongerThanTheIntervalRunBackToBackWithoutBurst) {
  LoopRig rig({milliseconds(250)});
  const auto origin = Clock::now();
  rig.w->Start();
  std::this_thread::sleep_for(milliseconds(900));
  rig.w->Stop();
  const auto got = rig.offsets(origin);
  expectNear(got, {100, 350, 600, 850}, 40);
  EXPECT_EQ(got.size(), 4u);
  EXPECT_FALSE(rig.http->overlapped());
}

TEST(PollLoop, ConcurrentStartsStartOneLoop) {
  LoopRig rig({milliseconds(1)});
  const auto before = Clock::now();
  std::vector<std::thread> starters;
  for (int i = 0; i < 8; ++i) starters.emplace_back([&] { rig.w->Start(); });
  for (auto& t : starters) t.join();
  const auto after = Clock::now();
  rig.w->Start();
  std::this_thread::sleep_for(milliseconds(550));
  rig.w->Stop();
  // One pass per tick, none before the first interval: the first one
  // interval after whichever Start won, the others 100 ms apart. A second
  // loop would show as passes close together.
  const auto got = rig.offsets(before);
  ASSERT_GE(got.size(), 5u);
  const long startedBy = std::chrono::duration_cast<milliseconds>(after - before).count();
  EXPECT_GE(got[0], 100 - 5);
  EXPECT_LE(got[0], startedBy + 100 + 30);
  for (size_t i = 1; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(got[i] - got[i - 1], 100, 30);
  }
}

TEST(PollLoop, StopEndsTheLoopWithoutWaitingForTheNextTick) {
  auto http = std::make_shared<TimedHttpClient>(std::vector<milliseconds>{milliseconds(1)});
  WatcherOptions options;
  options.pollInterval = std::chrono::hours(1);
  options.http = http;
  auto w = Vostrel::New(nullptr, options);
  w->Start();
  const auto before = Clock::now();
  w.reset();  // raises the stop signal and joins the loop
  EXPECT_LT(Clock::now() - before, milliseconds(500));
  EXPECT_TRUE(http->starts().empty());
}

}  // namespace
}  // namespace vostrel
