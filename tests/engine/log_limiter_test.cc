#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <regex>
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

// A key per bad entry, one pass a minute, for days: the keys whose window has
// passed are forgotten, those in their window are kept, and the lines are the
// same as with every key kept.
TEST(LogLimiterTest, IdleKeysAreForgottenNotTheOnesInTheirWindow) {
  LogLimiter limiter(seconds(60), [](std::string_view) {});
  auto t = std::chrono::steady_clock::time_point() + seconds(1000);
  EXPECT_TRUE(limiter.allow("held", t));
  EXPECT_FALSE(limiter.allow("held", t));  // a line held back: never forgotten while held
  for (int pass = 0; pass < 100; ++pass) {
    t += seconds(61);
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(limiter.allow("tx-" + std::to_string(pass * 100 + i), t));
  }
  EXPECT_LE(limiter.keys(), 1024u + 100u + 1u);
  // A key still in its window is remembered after the pruning.
  EXPECT_FALSE(limiter.allow("tx-9999", t + seconds(59)));
  // And one forgotten long ago goes out as a first line, as it would have.
  EXPECT_TRUE(limiter.allow("tx-0", t));
}

TEST(LogLimiterTest, LogWritesOnlyTheLinesLetThrough) {
  std::vector<std::string> lines;
  LogLimiter limiter(std::chrono::hours(1),
                     [&](std::string_view line) { lines.emplace_back(line); });
  EXPECT_TRUE(limiter.log("a", "first a"));
  EXPECT_FALSE(limiter.log("a", "second a"));
  EXPECT_TRUE(limiter.log("b", "first b"));
  EXPECT_EQ(lines, (std::vector<std::string>{"first a", "first b"}));
}

}  // namespace
}  // namespace vostrel::service

namespace vostrel::service {
namespace {

using std::chrono::seconds;

// An error that comes every 10 s for 3 minutes: its line at once, then one
// summary a minute at most, each with its count.
TEST(LogLimiterTest, ErrorRepeatedForThreeMinutesGivesOneLineAndAtMostThreeSummaries) {
  std::vector<std::string> lines;
  LogLimiter limiter(std::chrono::minutes(1), [&](const LogRecord& r) { lines.push_back(r.text()); });
  const auto t0 = std::chrono::steady_clock::time_point() + std::chrono::hours(1000);
  const LogRecord error{LogLevel::kError, "[vostrel] poll: cannot read the address set: \"timeout\"", {}};
  for (auto t = t0; t <= t0 + std::chrono::minutes(3); t += seconds(10)) {
    limiter.log(error.message, error, t);
    limiter.flush(t);
  }
  ASSERT_GE(lines.size(), 2u);
  ASSERT_LE(lines.size(), 4u);
  EXPECT_EQ(lines[0], error.message);
  for (size_t i = 1; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lines[i], error.message + " (repeated 6 times in the last minute)");
  }
}

// A failure that stops repeating still gets its count, once its minute is
// over; one that comes back after a quiet minute is a plain line again.
TEST(LogLimiterTest, FlushSummarisesWhatWasHeldBack) {
  std::vector<LogRecord> lines;
  LogLimiter limiter(std::chrono::minutes(1), [&](const LogRecord& r) { lines.push_back(r); });
  const auto t0 = std::chrono::steady_clock::time_point() + std::chrono::hours(1000);
  const LogRecord line{LogLevel::kWarn, "redis down", {{"route", "/payments"}}};
  limiter.log("k", line, t0);
  limiter.log("k", line, t0 + seconds(5));
  limiter.log("k", line, t0 + seconds(6));
  limiter.flush(t0 + seconds(59));
  EXPECT_EQ(lines.size(), 1u);
  limiter.flush(t0 + seconds(60));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].text(), "redis down (repeated 2 times in the last minute) route=/payments");
  EXPECT_EQ(lines[1].level, LogLevel::kWarn);
  limiter.flush(t0 + seconds(600));
  limiter.log("k", line, t0 + seconds(600));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2].text(), "redis down route=/payments");
}

TEST(LogRecordTest, TextIsTheMessageThenTheFields) {
  const struct {
    LogRecord record;
    std::string want;
  } cases[] = {
      {{LogLevel::kInfo, "[vostrel] callback -> 204", {}}, "[vostrel] callback -> 204"},
      {{LogLevel::kInfo, "[vostrel] callback -> 204", {{"tx", "ab12"}, {"attempt", 2}, {"ok", true}}},
       "[vostrel] callback -> 204 tx=ab12 attempt=2 ok=true"},
      {{LogLevel::kWarn, "m", {{"said", "ApiKey not exists"}, {"empty", ""}, {"q", "a=\"b\""}}},
       R"(m said="ApiKey not exists" empty="" q="a=\"b\"")"},
      {{LogLevel::kWarn, "m", {{"line", "x\n2026/01/01 00:00:00 forged"}}},
       R"(m line="x\n2026/01/01 00:00:00 forged")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.record.text(), c.want);
  }
}

TEST(LogRecordTest, FormatsOfALine) {
  // 2026-05-01T10:00:00.123Z
  const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1777629600123));
  const LogRecord record{LogLevel::kWarn,
                         "[vostrel] callback err: Post \"http://u:pw@h/x\": refused",
                         {{"tx", "t\"1"}, {"attempt", 3}, {"url", "http://u:pw@h/x"}}};
  EXPECT_EQ(formatLogLine(record, LogFormat::kJson, at),
            R"({"time":"2026-05-01T10:00:00.123Z","level":"warn","msg":"callback err: Post \"http://u:***@h/x\": refused",)"
            R"("tx":"t\"1","attempt":3,"url":"http://u:***@h/x"})"
            "\n");
  const std::string text = formatLogLine(record, LogFormat::kText, at);
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[vostrel\] callback err: .*\n)")))
      << text;
  EXPECT_EQ(text.find("pw"), std::string::npos) << text;
  EXPECT_NE(text.find(" tx=\"t\\\"1\" attempt=3 url=http://u:***@h/x\n"), std::string::npos) << text;
  // Only what JSON needs is escaped: "->" reads as in the text format.
  EXPECT_EQ(formatLogLine({LogLevel::kInfo, "callback -> 204 <&>", {{"bad", "\xff\x01é"}}}, LogFormat::kJson, at),
            R"({"time":"2026-05-01T10:00:00.123Z","level":"info","msg":"callback -> 204 <&>","bad":"\ufffd\u0001é"})"
            "\n");
  EXPECT_EQ(formatUtcMillis(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(parseLogFormat("json"), LogFormat::kJson);
  EXPECT_EQ(parseLogFormat("text"), LogFormat::kText);
  EXPECT_EQ(parseLogFormat("JSON"), std::nullopt);
}

// A sink of text gets each line's message, as before lines had fields.
TEST(LoggerTest, TextSinkGetsTheMessage) {
  std::vector<std::string> got;
  Logger log([&](std::string_view line) { got.emplace_back(line); });
  log.warn("[vostrel] callback -> 500", {{"tx", "a"}});
  log("plain");
  EXPECT_EQ(got, (std::vector<std::string>{"[vostrel] callback -> 500", "plain"}));
  EXPECT_FALSE(Logger(std::function<void(std::string_view)>()));
  EXPECT_FALSE(Logger());
  Logger().error("nowhere");  // an empty logger drops lines
}

}  // namespace
}  // namespace vostrel::service
