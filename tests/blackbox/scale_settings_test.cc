// The scale settings are checked at start-up, before Redis is asked.

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/service_process.h"

namespace vostrel::testing {
namespace {

TEST(ScaleSettingsStartup, BadValueEndsStartupBeforeRedis) {
  const std::pair<const char*, const char*> cases[] = {
      {"FETCH_CONCURRENCY", "0"}, {"TRONGRID_RPS", "fast"}, {"SCAN_MODE", "both"},
      {"SCAN_PAGES", "-3"},       {"TOKEN_DECIMALS", "40"},
  };
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name);
    // A Redis address that answers nothing: a Redis line would mean it was asked first.
    ServiceProcess p({{"REDIS_ADDR", "127.0.0.1:" + std::to_string(freePort())}, {name, value}});
    EXPECT_EQ(p.waitExit(std::chrono::seconds(10)), 1);
    const std::string log = p.stderrText();
    const std::string want = std::string("invalid ") + name + " \"" + value + "\": want ";
    EXPECT_NE(log.find(want), std::string::npos) << log;
    EXPECT_EQ(log.find("Redis"), std::string::npos) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  }
}

}  // namespace
}  // namespace vostrel::testing
