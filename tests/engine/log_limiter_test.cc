#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "vostrel/base/log.h"

namespace vostrel::service {
namespace {

using std::chrono::seconds;

TEST(LogLimiterTest, OneLinePerKeyAndInterval) {
  LogLimiter limiter(seconds(60), [](std::string_view) {});
  const auto t0 = std::chrono::steady_clock::time_point() + seconds(1000);
  EXPECT_TRUE(limiter.allow("GET /payments", t0));
  EXPECT_FALSE(limiter.allow("GET /payments", t0));
  EXPECT_FALSE(limiter.allow("GET /payments", t0 + seconds(59)));
  // Another key has its own window.
  EXPECT_TRUE(limiter.allow("GET /deliveries", t0 + seconds(59)));
  EXPECT_TRUE(limiter.allow("GET /payments", t0 + seconds(60)));
  // The window starts again from the line let through, not the first one.
  EXPECT_FALSE(limiter.allow("GET /payments", t0 + seconds(119)));
  EXPECT_TRUE(limiter.allow("GET /payments", t0 + seconds(120)));
}

TEST(LogLimiterTest, LogWritesOnlyTheLinesLetThrough) {
  std::vector<std::string> lines;
  LogLimiter limiter(std::chrono::hours(1), [&](std::string_view line) { lines.emplace_back(line); });
  EXPECT_TRUE(limiter.log("a", "first a"));
  EXPECT_FALSE(limiter.log("a", "second a"));
  EXPECT_TRUE(limiter.log("b", "first b"));
  EXPECT_EQ(lines, (std::vector<std::string>{"first a", "first b"}));
}

}  // namespace
}  // namespace vostrel::service
