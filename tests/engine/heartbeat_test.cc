/*
 * Runs a Heartbeat on a fake clock and checks the lines it logs, so ten-minute intervals pass at
 * once. The totals and log callbacks may run on another thread, so one mutex guards the data they
 * share with the test.
 */
#include "vostrel/base/heartbeat.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/eventually.h"
#include "tests/support/fake_clock.h"

namespace vostrel::service {
namespace {

using std::chrono::minutes;

// One line per interval, with what happened since the line before.
TEST(HeartbeatTest, OneLinePerIntervalWithTheCountsSinceTheLast) {
  auto clock = std::make_shared<testing::FakeClock>();
  std::mutex mu;
  std::vector<std::string> lines;
  // Starting above zero shows that the first line reports differences: 65 - 5 = 60 passes, 4 - 1 =
  // 3 payments.
  HeartbeatCounts totals{.passes = 5, .payments = 1, .deliveries = 1, .failures = 0};
  HeartbeatOptions options;
  options.clock = clock;
  options.totals = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return totals;
  };
  options.log = [&](const LogRecord& r) {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(r.level, LogLevel::kInfo);
    lines.push_back(r.text());
  };
  Heartbeat heartbeat(options);
  heartbeat.start();
  const auto count = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return lines.size();
  };
  // Advancing before the heartbeat waits on the clock could make its interval start late and miss
  // the line.
  ASSERT_TRUE(clock->awaitWaiters());
  clock->advance(minutes(9));
  ASSERT_TRUE(clock->awaitWaiters());
  EXPECT_EQ(count(), 0u);
  {
    std::lock_guard<std::mutex> lock(mu);
    totals = {.passes = 65, .payments = 4, .deliveries = 3, .failures = 2};
  }
  clock->advance(minutes(1));
  ASSERT_TRUE(testing::eventually([&] { return count() == 1; }));
  ASSERT_TRUE(clock->awaitWaiters());
  clock->advance(minutes(10));  // nothing happened in this one
  ASSERT_TRUE(testing::eventually([&] { return count() == 2; }));
  // Stopped before the lock is taken, since a callback still running would need the same mutex.
  heartbeat.stop();
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[vostrel] heartbeat passes=60 payments=3 deliveries=2 failures=2 interval=10m",
                       "[vostrel] heartbeat passes=0 payments=0 deliveries=0 failures=0 interval=10m"}));
}

TEST(HeartbeatTest, IntervalAsWritten) {
  EXPECT_EQ(describeInterval(minutes(10)), "10m");
  // Ninety seconds are no whole number of minutes, so the smaller unit is used.
  EXPECT_EQ(describeInterval(std::chrono::seconds(90)), "90s");
  EXPECT_EQ(describeInterval(std::chrono::milliseconds(250)), "250ms");
}

}  // namespace
}  // namespace vostrel::service
