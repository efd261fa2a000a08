#include "cmd/vostrel/config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>

namespace vostrel::service {
namespace {

// Each want is what Go's time.ParseDuration returns for the same text: the
// duration in nanoseconds, or its error's text.
TEST(ParseDuration, FollowsGoTimeParseDuration) {
  struct Case {
    std::string text;
    std::variant<int64_t, std::string> want;
  };
  const Case cases[] = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"0s", 0},
      {"1ns", 1},
      {"1us", 1000},
      {"1\xc2\xb5s", 1000},      // U+00B5 micro sign
      {"1\xce\xbcs", 1000},      // U+03BC Greek mu
      {"1ms", 1000000},
      {"10s", 10000000000},
      {"1m", 60000000000},
      {"1h", 3600000000000},
      {"1h1m", 3660000000000},
      {"1h1m1s1ms1us1ns", 3661001001001},
      {"1s1h", 3601000000000},
      {"0.000000001s", 1},
      {"0.0000000001s", 0},
      {"1.000000001s", 1000000001},
      {"1.5h", 5400000000000},
      {"-1.5h", -5400000000000},
      {"+2.25m", 135000000000},
      {".5s", 500000000},
      {"5.s", 5000000000},
      {"1.9ns", 1},
      {"1.5\xc2\xb5s", 1500},
      {"100.00000000000000000000000000000001s", 100000000000},
      {"9223372036854775807ns", INT64_MAX},
      {"-9223372036854775808ns", INT64_MIN},
      {"2562047h47m16.854775807s", INT64_MAX},
      {"2562047h47m", 9223372020000000000},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"2562047h47m16.854775808s", R"(time: invalid duration "2562047h47m16.854775808s")"},
      {"2562047h48m", R"(time: invalid duration "2562047h48m")"},
      {"99999999999999999999ns", R"(time: invalid duration "99999999999999999999ns")"},
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"++1s", R"(time: invalid duration "++1s")"},
      {" 1s", R"(time: invalid duration " 1s")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1s.", R"(time: invalid duration "1s.")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1.5", R"(time: missing unit in duration "1.5")"},
      {"1s2", R"(time: missing unit in duration "1s2")"},
      {"1sec", R"(time: unknown unit "sec" in duration "1sec")"},
      {"1S", R"(time: unknown unit "S" in duration "1S")"},
      {"1 s", R"(time: unknown unit " s" in duration "1 s")"},
      {"1e3s", R"(time: unknown unit "e" in duration "1e3s")"},
      {"1h-1m", R"(time: unknown unit "h-" in duration "1h-1m")"},
      {"1\xc2\xb5", R"(time: unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},
      {"1s\nx", R"(time: unknown unit "s\x0ax" in duration "1s\x0ax")"},
      {"1\"s\\", R"(time: unknown unit "\"s\\" in duration "1\"s\\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error = "unset";
    const auto d = parseDuration(c.text, &error);
    if (const int64_t* ns = std::get_if<int64_t>(&c.want)) {
      ASSERT_TRUE(d) << error;
      EXPECT_EQ(d->count(), *ns);
    } else {
      EXPECT_FALSE(d);
      EXPECT_EQ(error, std::get<std::string>(c.want));
    }
  }
}

TEST(PollIntervalSetting, TakesAboveZeroUpToADayAndNamesTheVariableOtherwise) {
  struct Case {
    std::string text;
    std::variant<int64_t, std::string> want;  // nanoseconds, or the fatal line
  };
  const std::string range = " is out of range: want more than 0 and at most 24h";
  const Case cases[] = {
      {"10s", 10000000000},
      {"1ns", 1},
      {"24h", 86400000000000},
      {"23h59m59.999999999s", 86399999999999},
      {"24h0m0.000000001s", "POLL_INTERVAL: \"24h0m0.000000001s\"" + range},
      {"2562047h47m", "POLL_INTERVAL: \"2562047h47m\"" + range},
      {"0", "POLL_INTERVAL: \"0\"" + range},
      {"0.1ns", "POLL_INTERVAL: \"0.1ns\"" + range},
      {"-1s", "POLL_INTERVAL: \"-1s\"" + range},
      {"10", R"(POLL_INTERVAL: time: missing unit in duration "10")"},
      {"2562047h48m", R"(POLL_INTERVAL: time: invalid duration "2562047h48m")"},
      {"1s\n2026/12/20 09:00:00 x", R"(POLL_INTERVAL: time: unknown unit "s\x0a" in duration "1s\x0a2026/12/20 09:00:00 x")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    const auto d = pollIntervalSetting(c.text, &error);
    if (const int64_t* ns = std::get_if<int64_t>(&c.want)) {
      ASSERT_TRUE(d) << error;
      EXPECT_EQ(d->count(), *ns);
    } else {
      EXPECT_FALSE(d);
      EXPECT_EQ(error, std::get<std::string>(c.want));
    }
  }
}

}  // namespace
}  // namespace vostrel::service
