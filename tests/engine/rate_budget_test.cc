/*
 * Checks how a rate budget spaces out request starts, turns rate-limit answers into one shared
 * pause, and reports a refused key. The cycle under test is acquire(), which yields a start time
 * before a request, then note(), which takes the status, Retry-After and body of the answer and
 * may move pausedUntil(), which later acquire() calls wait out. Tests built on fakeOptions()
 * measure time on an AutoClock, while the stop test and the HTTP test run on real time. The HTTP
 * test goes through BudgetedHttpClient, which makes both calls itself around a get().
 */
#include "vostrel/tron/rate_budget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_clock.h"
#include "tests/support/stub_http_server.h"

namespace {

using namespace std::chrono_literals;
using vostrel::BudgetedHttpClient;
using vostrel::HttpLimits;
using vostrel::RateBudget;
using vostrel::testing::AutoClock;
using vostrel::testing::StubHttpServer;
using vostrel::testing::StubRequest;
using vostrel::testing::StubResponse;
using TimePoint = RateBudget::TimePoint;

// Paired with status 403 and also with 200, so that the text alone has to be enough for the
// rate-limit verdict.
constexpr char kRateLimitedBody[] =
    R"({"Success":false,"Error":"The key exceeds the frequency limit(15), and the query server is suspended for 30s","StatusCode":403})";

// The mutex is there because the log callback may run on whichever worker thread is inside the
// budget; get() hands out a copy, so callers compare it without holding the lock.
struct LogLines {
  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<std::string> get() {
    std::lock_guard<std::mutex> lock(mu);
    return lines;
  }
};

// The callback keeps a reference to log, so the LogLines must outlive the budget; the tests
// declare it first for that reason.
RateBudget::Options fakeOptions(const std::shared_ptr<AutoClock>& clock, LogLines& log, int rps) {
  RateBudget::Options o;
  o.requestsPerSecond = rps;
  o.clock = clock;
  o.log = [&log](std::string_view line) {
    std::lock_guard<std::mutex> lock(log.mu);
    log.lines.emplace_back(line);
  };
  return o;
}

// Start times of n requests made by `threads` threads at once, sorted.
std::vector<TimePoint> startTimes(RateBudget& budget, int n, int threads) {
  std::mutex mu;
  std::vector<TimePoint> times;
  std::vector<std::thread> workers;
  for (int w = 0; w < threads; ++w) {
    workers.emplace_back([&, w] {
      // Worker w takes requests w, w + threads and so on, so the shares add up to exactly n: for
      // 50 requests on 8 threads, two workers make 7 and six make 6.
      for (int i = w; i < n; i += threads) {
        const auto t = budget.acquire();
        // A failure here returns from this worker's lambda only; the caller notices it as a short
        // result.
        ASSERT_TRUE(t.has_value());
        std::lock_guard<std::mutex> lock(mu);
        times.push_back(*t);
      }
    });
  }
  // Joining first lets times be read without the lock; the sort is needed because workers append
  // in whatever order they get the mutex.
  for (auto& t : workers) t.join();
  std::sort(times.begin(), times.end());
  return times;
}

TEST(RateBudget, NeverMoreStartsInOneSecondThanTheRate) {
  // 15 does not divide a second into whole nanoseconds: 1s / 15 truncates to 66666666 ns, and 15
  // such gaps fall 10 ns short of a second. The spacing has to round up, so the upper bound below
  // allows one extra nanosecond for each of the 49 gaps.
  for (const int rps : {5, 15, 20}) {
    SCOPED_TRACE(rps);
    auto clock = std::make_shared<AutoClock>();
    LogLines log;
    RateBudget budget(fakeOptions(clock, log, rps));
    const std::vector<TimePoint> times = startTimes(budget, 50, 8);
    ASSERT_EQ(times.size(), 50u);
    for (size_t i = 0; i + rps < times.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_GE(times[i + rps] - times[i], 1s);  // a window of 1 s holds at most rps starts
    }
    // No slower than the rate: evenly spaced, no gaps.
    EXPECT_LE(times.back() - times.front(), 49 * (std::chrono::nanoseconds(1s) / rps) + 49ns);
    EXPECT_TRUE(log.get().empty());
  }
}

TEST(RateBudget, ZeroMeansNoLimit) {
  auto clock = std::make_shared<AutoClock>();
  LogLines log;
  RateBudget budget(fakeOptions(clock, log, 0));
  const std::vector<TimePoint> times = startTimes(budget, 100, 4);
  EXPECT_EQ(times.front(), times.back());  // nobody waited
}

TEST(RateBudget, RateLimitAnswerPausesEveryRequestWithOneLine) {
  const struct {
    const char* what;
    long status;
    long retryAfter;
    std::string body;
    std::chrono::nanoseconds pause;
    std::string line;
  } cases[] = {
      {"503", 503, 0, "", 30s, "TronGrid rate limit (status 503): all TronGrid requests paused for 30s"},
      {"429", 429, 0, "", 30s, "TronGrid rate limit (status 429): all TronGrid requests paused for 30s"},
      {"403 without a key", 403, 0, kRateLimitedBody, 30s,
       "TronGrid rate limit (status 403): all TronGrid requests paused for 30s"},
      {"body names the limit", 200, 0, kRateLimitedBody, 30s,
       "TronGrid rate limit (status 200): all TronGrid requests paused for 30s"},
      {"Retry-After", 503, 7, "", 7s, "TronGrid rate limit (status 503): all TronGrid requests paused for 7s"},
      {"Retry-After beyond the cap", 429, 86400, "", 1h,
       "TronGrid rate limit (status 429): all TronGrid requests paused for 3600s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto clock = std::make_shared<AutoClock>();
    LogLines log;
    RateBudget budget(fakeOptions(clock, log, 10));
    const auto first = budget.acquire();
    ASSERT_TRUE(first);
    // Separates the request's start from its answer, so the check below proves that the pause
    // counts from the answer.
    clock->advance(50ms);  // the answer comes back a little later
    const TimePoint answered = clock->now();
    EXPECT_EQ(budget.note(c.status, c.retryAfter, c.body), RateBudget::Verdict::kRateLimited);
    EXPECT_EQ(budget.pausedUntil(), answered + c.pause);
    // Answers to requests already under way add no line and no pause.
    clock->advance(1s);
    EXPECT_EQ(budget.note(503, 0, ""), RateBudget::Verdict::kRateLimited);
    // A later answer can push the end back but not bring it forward. With the clock 1 s on, the 30
    // s and 7 s rows now end at answered + 31 s, while the one-hour row keeps its own end.
    EXPECT_EQ(budget.pausedUntil(), std::max(answered + c.pause, clock->now() + 30s));

    const std::vector<TimePoint> times = startTimes(budget, 8, 8);
    EXPECT_GE(times.front(), answered + c.pause);
    EXPECT_EQ(log.get(), std::vector<std::string>{c.line});
  }
}

TEST(RateBudget, OtherAnswersNeitherPauseNorLog) {
  auto clock = std::make_shared<AutoClock>();
  LogLines log;
  RateBudget budget(fakeOptions(clock, log, 10));
  const struct {
    long status;
    const char* body;
  } cases[] = {{200, R"({"data":[],"success":true})"}, {500, "{}"}, {404, "Not Found"}, {400, "bad address"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // A Retry-After of 30 is passed on purpose: with these statuses and bodies it must have no
    // effect.
    EXPECT_EQ(budget.note(c.status, 30, c.body), RateBudget::Verdict::kOk);
    EXPECT_LT(budget.pausedUntil(), clock->now());
  }
  EXPECT_TRUE(log.get().empty());
}

TEST(RateBudget, RefusedKeyLogsOncePerPass) {
  auto clock = std::make_shared<AutoClock>();
  LogLines log;
  RateBudget budget(fakeOptions(clock, log, 10));
  EXPECT_EQ(budget.note(401, 0, R"({"Error":"ApiKey not exists"})"), RateBudget::Verdict::kRefusedKey);
  EXPECT_EQ(budget.note(401, 0, ""), RateBudget::Verdict::kRefusedKey);
  EXPECT_EQ(log.get().size(), 1u);
  // A new pass re-arms the message, so the next 401 logs a second line.
  budget.startPass();
  budget.note(401, 0, "");
  EXPECT_EQ(log.get(), (std::vector<std::string>{"TronGrid refused the API key",
                                                 "TronGrid refused the API key"}));
  EXPECT_LT(budget.pausedUntil(), clock->now());  // a bad key is no reason to pause
}

TEST(RateBudget, StopEndsAWait) {
  RateBudget::Options o;
  o.requestsPerSecond = 1;
  RateBudget budget(o);
  ASSERT_TRUE(budget.acquire());
  budget.note(503, 3600, "");
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);  // acquire() is waiting by now; a stop before it ends it too
    budget.stop();
  });
  // EXPECT rather than ASSERT, since returning early would destroy a thread not yet joined, which
  // ends the process.
  EXPECT_FALSE(budget.acquire());  // would otherwise wait an hour
  stopper.join();
}

// Through the libcurl client and a real server: the Retry-After header and
// the refused key reach the budget.
TEST(BudgetedHttpClient, RateLimitAndRefusedKeyAnswersReachTheBudget) {
  StubHttpServer server([](const StubRequest& r) {
    StubResponse response;
    response.headers = {{"Content-Type", "application/json"}};
    if (r.target == "/limited") {
      response.status = 429;
      response.headers.emplace_back("Retry-After", "2");
      response.body = kRateLimitedBody;
    } else if (r.target == "/key") {
      response.status = 401;
      response.body = R"({"Error":"ApiKey not exists"})";
    } else {
      response.body = R"({"data":[],"success":true})";
    }
    return response;
  });
  LogLines log;
  RateBudget::Options o;
  o.requestsPerSecond = 0;
  // Much shorter than the 2 s Retry-After below, so the two sources of a pause can be told apart.
  o.defaultPause = 200ms;
  o.log = [&log](std::string_view line) { log.lines.emplace_back(line); };
  auto budget = std::make_shared<RateBudget>(o);
  BudgetedHttpClient http(vostrel::defaultHttpClient(), budget);

  auto ok = http.get(server.baseUrl() + "/fine", {}, HttpLimits{});
  ASSERT_TRUE(ok.ok()) << ok.reason();
  EXPECT_EQ(ok->body, R"({"data":[],"success":true})");

  auto key = http.get(server.baseUrl() + "/key", {}, HttpLimits{});
  // An error status still counts as a successful get(); the caller reads it from status.
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->status, 401);
  EXPECT_LT(budget->pausedUntil(), std::chrono::steady_clock::now());

  // Taken before the request, so it is a lower bound for when the answer arrived. This request
  // comes last because its pause would hold up the ones after it.
  const TimePoint before = std::chrono::steady_clock::now();
  auto limited = http.get(server.baseUrl() + "/limited", {}, HttpLimits{});
  ASSERT_TRUE(limited.ok());
  EXPECT_EQ(limited->retryAfter, 2);
  EXPECT_GE(budget->pausedUntil(), before + 2s);  // Retry-After, not the 200 ms default
  EXPECT_EQ(log.lines, (std::vector<std::string>{
                           "TronGrid refused the API key",
                           "TronGrid rate limit (status 429): all TronGrid requests paused for 2s"}));

  // A stopped budget lets no request out.
  budget->stop();
  auto stopped = http.get(server.baseUrl() + "/fine", {}, HttpLimits{});
  EXPECT_FALSE(stopped.ok());
  // The three are /fine, /key and /limited; the get() after stop() never reached the server.
  EXPECT_EQ(server.requestCount(), 3u);
}

}  // namespace
