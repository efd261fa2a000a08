// The address-mode pass with many addresses in work at once, under the
// TronGrid rate budget.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "tests/support/fake_clock.h"
#include "tests/support/redis_server.h"
#include "tests/support/trongrid_standin.h"
#include "tests/support/watcher_peer.h"

namespace vostrel {
namespace {

using namespace std::chrono_literals;
using testing::RedisServer;
using testing::StandInTransfer;
using testing::TronGridStandIn;
using SteadyTime = Clock::TimePoint;

StandInTransfer transfer(std::string tx, std::string to, int64_t ts) {
  StandInTransfer t;
  t.txId = std::move(tx);
  t.from = "TSender";
  t.to = std::move(to);
  t.blockTs = ts;
  return t;
}

// Passes every request on, noting when each started and ended (by the given
// clock) and how many were in flight at once.
class RecordingHttpClient : public HttpClient {
 public:
  explicit RecordingHttpClient(std::shared_ptr<Clock> clock = systemClock())
      : clock_(std::move(clock)) {}

  Result<HttpReply> get(const std::string& url, const std::vector<std::string>& headers,
                        const HttpLimits& limits) override {
    const SteadyTime start = clock_->now();
    {
      std::lock_guard<std::mutex> lock(mu_);
      starts_.push_back(start);
      maxInFlight_ = std::max(maxInFlight_, ++inFlight_);
    }
    Result<HttpReply> out = inner_->get(url, headers, limits);
    std::lock_guard<std::mutex> lock(mu_);
    --inFlight_;
    answers_.push_back({url, clock_->now()});
    return out;
  }
  Result<HttpReply> post(const std::string& url, const std::vector<std::string>& headers,
                         const std::string& body, const HttpLimits& limits) override {
    return inner_->post(url, headers, body, limits);
  }

  std::vector<SteadyTime> starts() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<SteadyTime> s = starts_;
    std::sort(s.begin(), s.end());
    return s;
  }
  std::vector<std::pair<std::string, SteadyTime>> answers() {
    std::lock_guard<std::mutex> lock(mu_);
    return answers_;
  }
  int maxInFlight() {
    std::lock_guard<std::mutex> lock(mu_);
    return maxInFlight_;
  }

 private:
  const std::shared_ptr<Clock> clock_;
  const std::shared_ptr<HttpClient> inner_ = defaultHttpClient();
  std::mutex mu_;
  std::vector<SteadyTime> starts_;                           // guarded by mu_
  std::vector<std::pair<std::string, SteadyTime>> answers_;  // guarded by mu_
  int inFlight_ = 0, maxInFlight_ = 0;                       // guarded by mu_
};

// What the hook saw, and whether two of its calls ever overlapped.
struct HookLog {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::vector<std::string>> byAddress;  // guarded by mu
  size_t total = 0;                                           // guarded by mu
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};

  OrderHook hook() {
    return [this](const std::string& addr, OrderInfo order) {
      if (inside.fetch_add(1) != 0) overlapped = true;
      std::this_thread::sleep_for(50us);  // gives an overlap its chance
      {
        std::lock_guard<std::mutex> lock(mu);
        byAddress[addr].push_back(order.txId);
        ++total;
      }
      inside.fetch_sub(1);
      cv.notify_all();
    };
  }
  bool waitFor(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, timeout, [&] { return total >= n; });
  }
};

struct LogLines {
  std::mutex mu;
  std::vector<std::string> lines;
  std::function<void(std::string_view)> sink() {
    return [this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu);
      lines.emplace_back(line);
    };
  }
  size_t count(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mu);
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  }
};

WatcherOptions optionsFor(const TronGridStandIn& standIn, int concurrency, int rps) {
  WatcherOptions o;
  o.trongrid.baseUrl = standIn.baseUrl();
  o.scale.fetchConcurrency = concurrency;
  o.scale.trongridRps = rps;
  return o;
}

TEST(ConcurrentPass, HangingAddressHoldsUpNoOther) {
  RedisServer redis;
  auto standIn = std::make_unique<TronGridStandIn>();
  std::vector<std::string> addrs;
  for (int i = 0; i < 20; ++i) {
    addrs.push_back("THang" + std::to_string(i));
    standIn->addTransfer(transfer("tx-h" + std::to_string(i), addrs.back(), 100 + i));
  }
  standIn->hangAddress(addrs[7]);
  HookLog seen;
  WatcherOptions options = optionsFor(*standIn, 8, 0);
  options.store = newRedisStore(redis.client());
  auto w = std::make_unique<Watcher>(options);
  w->onOrderComplete(seen.hook());
  w->setNotifyStream("orders");
  ASSERT_TRUE(w->addAddresses(addrs));

  std::thread pass([&] { w->pollOnce(); });
  // The hanging request is bounded only by 30 s; the others do not wait for it.
  EXPECT_TRUE(seen.waitFor(19, std::chrono::duration_cast<std::chrono::milliseconds>(pollDefault)));
  {
    std::lock_guard<std::mutex> lock(seen.mu);
    EXPECT_EQ(seen.total, 19u);
    EXPECT_EQ(seen.byAddress.count(addrs[7]), 0u);
  }
  standIn.reset();  // lets the hanging request go
  pass.join();
}

class ConcurrentBurstTest : public ::testing::TestWithParam<bool> {};

TEST_P(ConcurrentBurstTest, BurstsOnManyAddressesAnnouncedOnceInOrder) {
  const bool redisMode = GetParam();
  std::unique_ptr<RedisServer> redis = redisMode ? std::make_unique<RedisServer>() : nullptr;
  TronGridStandIn standIn;
  standIn.delayAnswers(5ms);  // keeps several requests in flight
  auto http = std::make_shared<RecordingHttpClient>();
  WatcherOptions options = optionsFor(standIn, 8, 0);
  options.http = http;
  if (redisMode) options.store = newRedisStore(redis->client());
  auto w = std::make_unique<Watcher>(options);
  HookLog seen;
  w->onOrderComplete(seen.hook());
  w->setNotifyStream("orders");

  static std::atomic<int> run{0};
  const std::string tag = "TBurst" + std::to_string(run++) + (redisMode ? "r" : "m");
  std::map<std::string, std::vector<std::string>> want;
  for (int a = 0; a < 24; ++a) {
    const std::string addr = tag + "-" + std::to_string(a);
    ASSERT_TRUE(w->addAddresses({addr}));
    ASSERT_TRUE(WatcherTestPeer(*w).store().setCursor(addr, 100));
    for (int i = 1; i <= 120; ++i) {  // three pages of 50
      want[addr].push_back(addr + "-tx" + std::to_string(i));
      standIn.addTransfer(transfer(want[addr].back(), addr, 100 + i));
    }
  }
  w->pollOnce();
  w->pollOnce();  // finds them all seen
  EXPECT_EQ(seen.byAddress, want);  // per address: every one once, oldest first
  EXPECT_FALSE(seen.overlapped);
  EXPECT_GT(http->maxInFlight(), 1);
  EXPECT_LE(http->maxInFlight(), 8);
  if (redisMode) {
    EXPECT_EQ(redis->client()->command({"xlen", "orders"})->integer, 24 * 120);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, ConcurrentBurstTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Redis" : "Memory"; });

TEST(ConcurrentPass, TwoInstancesAtConcurrencyEightAnnounceOnce) {
  RedisServer redis;
  TronGridStandIn standIn;
  HookLog seen;
  std::vector<std::unique_ptr<Watcher>> instances;
  for (int i = 0; i < 2; ++i) {
    WatcherOptions options = optionsFor(standIn, 8, 0);
    options.store = newRedisStore(redis.client());
    instances.push_back(std::make_unique<Watcher>(options));
    instances.back()->onOrderComplete(seen.hook());  // one log: overlaps across instances are fine
    instances.back()->setNotifyStream("orders");
  }
  std::set<std::string> want;
  for (int a = 0; a < 16; ++a) {
    const std::string addr = "TTwo" + std::to_string(a);
    ASSERT_TRUE(instances[0]->addAddresses({addr}));
    ASSERT_TRUE(WatcherTestPeer(*instances[0]).store().setCursor(addr, 100));  // reads every page
    for (int i = 1; i <= 60; ++i) {
      want.insert(addr + "-tx" + std::to_string(i));
      standIn.addTransfer(transfer(addr + "-tx" + std::to_string(i), addr, 100 + i));
    }
  }
  for (int round = 0; round < 3; ++round) {
    std::thread other([&] { instances[1]->pollOnce(); });
    instances[0]->pollOnce();
    other.join();
  }
  std::multiset<std::string> got;
  for (const auto& [addr, ids] : seen.byAddress) got.insert(ids.begin(), ids.end());
  EXPECT_EQ(got, std::multiset<std::string>(want.begin(), want.end()));
  EXPECT_EQ(redis.client()->command({"xlen", "orders"})->integer, static_cast<long long>(want.size()));
}

// The budget paces itself by the watcher's clock: on an AutoClock the pass
// runs at full speed, and the starts show the times the budget gave them.
TEST(RateBudgetPass, FiftyAddressesAtFivePerSecond) {
  TronGridStandIn standIn;
  auto clock = std::make_shared<testing::AutoClock>();
  auto http = std::make_shared<RecordingHttpClient>(clock);
  WatcherOptions options = optionsFor(standIn, 8, 5);
  options.http = http;
  options.clock = clock;
  auto w = std::make_unique<Watcher>(options);
  HookLog seen;
  w->onOrderComplete(seen.hook());
  std::vector<std::string> addrs;
  for (int i = 0; i < 50; ++i) {
    addrs.push_back("TRate" + std::to_string(i));
    standIn.addTransfer(transfer("tx-rate" + std::to_string(i), addrs.back(), 10));
  }
  ASSERT_TRUE(w->addAddresses(addrs));
  const SteadyTime begin = clock->now();
  w->pollOnce();
  EXPECT_EQ(seen.total, 50u);
  // The budget let one request go every 200 ms, and only its waits moved
  // the clock: the last start was 49 gaps after the first.
  EXPECT_EQ(clock->now() - begin, 49 * 200ms);
  // A request notes its start a little after the budget let it go (another
  // thread's wait may move the clock in between), never before: the k-th
  // start is no earlier than k gaps in.
  const std::vector<SteadyTime> starts = http->starts();
  ASSERT_EQ(starts.size(), 50u);
  for (size_t i = 0; i < starts.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(starts[i], begin + static_cast<int>(i) * 200ms);
  }
}

// One address after another (memory mode lists them sorted), so the order
// of the requests is known.
TEST(RateBudgetPass, RateLimitAnswerPausesEveryLaterRequestWithOneLine) {
  TronGridStandIn standIn;
  auto clock = std::make_shared<testing::AutoClock>();
  auto http = std::make_shared<RecordingHttpClient>(clock);
  WatcherOptions options = optionsFor(standIn, 1, 0);
  options.http = http;
  options.clock = clock;
  options.rateLimitPause = 400ms;
  LogLines log;
  options.log = log.sink();
  auto w = std::make_unique<Watcher>(options);
  HookLog seen;
  w->onOrderComplete(seen.hook());
  std::vector<std::string> addrs{"TLimit0-first"};
  for (int i = 1; i <= 5; ++i) addrs.push_back("TLimit" + std::to_string(i));
  for (const auto& a : addrs) standIn.addTransfer(transfer("tx-" + a, a, 10));
  standIn.failAddress(addrs[0], 503,
                      R"({"Success":false,"Error":"The key exceeds the frequency limit(15), and the query server is suspended for 30s","StatusCode":403})");
  ASSERT_TRUE(w->addAddresses(addrs));
  w->pollOnce();

  const auto answers = http->answers();
  ASSERT_EQ(answers.size(), 6u);
  ASSERT_NE(answers[0].first.find(addrs[0]), std::string::npos);
  const std::vector<SteadyTime> starts = http->starts();
  for (size_t i = 1; i < starts.size(); ++i) EXPECT_GE(starts[i], answers[0].second + 400ms);
  EXPECT_EQ(seen.total, 5u);  // the limited address waits for the next pass
  EXPECT_EQ(log.count("TronGrid rate limit"), 1u);
  EXPECT_EQ(log.count("TronGrid rate limit (status 503): all TronGrid requests paused for 400ms"), 1u);
}

TEST(RateBudgetPass, RefusedKeyLogsOneLinePerPass) {
  TronGridStandIn standIn;
  LogLines log;
  WatcherOptions options = optionsFor(standIn, 8, 0);
  options.log = log.sink();
  options.trongrid.apiKey = "wrong";
  auto w = std::make_unique<Watcher>(options);
  w->onOrderComplete([](const std::string&, OrderInfo) {});
  std::vector<std::string> addrs;
  for (int i = 0; i < 6; ++i) {
    addrs.push_back("TKey" + std::to_string(i));
    standIn.failAddress(addrs.back(), 401, R"({"Error":"ApiKey not exists"})");
  }
  ASSERT_TRUE(w->addAddresses(addrs));
  w->pollOnce();
  EXPECT_EQ(log.count("TronGrid refused the API key"), 1u);
  w->pollOnce();
  EXPECT_EQ(log.count("TronGrid refused the API key"), 2u);
}

TEST(ConcurrentPass, OverrunLogsOneLineAtMostOnceAMinute) {
  TronGridStandIn standIn;
  LogLines log;
  auto clock = std::make_shared<testing::FakeClock>();
  WatcherOptions options = optionsFor(standIn, 8, 0);
  options.log = log.sink();
  options.clock = clock;
  auto w = std::make_unique<Watcher>(options);
  Clock::TimePoint::duration passTime{};
  // Time moves only inside the hook: the pass lasts as long as the test says.
  w->onOrderComplete([&](const std::string&, OrderInfo) { clock->advance(passTime); });
  ASSERT_TRUE(w->addAddresses({"TSlow-a", "TSlow-b"}));
  int n = 0;
  const auto passLasting = [&](Clock::TimePoint::duration d) {
    passTime = d / 2;  // one new transfer per address and pass
    for (const char* a : {"TSlow-a", "TSlow-b"}) {
      ++n;
      standIn.addTransfer(transfer("tx-slow" + std::to_string(n), a, 10 + n));
    }
    w->pollOnce();
  };
  const std::string line =
      "[vostrel] poll: a pass over 2 addresses took 12.0s, longer than the 10.0s poll interval";
  passLasting(12s);
  EXPECT_EQ(log.count(line), 1u);
  passLasting(12s);  // within the minute: no line
  passLasting(8s);   // no overrun
  EXPECT_EQ(log.count("[vostrel] poll: a pass"), 1u);
  clock->advance(40s);
  passLasting(12s);
  EXPECT_EQ(log.count(line), 2u);
}

}  // namespace
}  // namespace vostrel
