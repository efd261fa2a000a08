/*
 * Checks how loadConfig turns text variables into ScaleOptions, with a map standing in for the
 * environment so that no test depends on the process's real variables. A shared helper runs the
 * load and reduces it to one string: empty on success, the failure reason otherwise. The tests
 * then cover unset variables, accepted values and rejected ones, comparing error text in full, so
 * a change to a limit or to the wording has to be made here too.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "cmd/vostrel/config.h"

namespace {

using vostrel::ScaleOptions;
using vostrel::ScanMode;
using vostrel::service::loadConfig;

// The scale settings loadConfig reads from vars; "" when every value is
// good, else the fatal line.
std::string read(const std::map<std::string, std::string>& vars, ScaleOptions* out) {
  // A name missing from the map reads as an empty string, so the lookup itself does not tell unset
  // from set-but-empty. Capturing vars by reference is enough because config is local and ends
  // before the caller's map does.
  const auto config = loadConfig([&vars](const char* name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  });
  // On failure the return comes before the copy, so *out keeps whatever it held.
  if (!config) return config.reason();
  *out = config->scale;
  return "";
}

TEST(ScaleSettings, DefaultsWhenUnset) {
  ScaleOptions o;
  EXPECT_EQ(read({}, &o), "");
  EXPECT_EQ(o.fetchConcurrency, 8);
  EXPECT_EQ(o.trongridRps, 10);
  EXPECT_EQ(o.scanMode, ScanMode::kAddress);
  EXPECT_EQ(o.scanPages, 50);
  EXPECT_EQ(o.tokenDecimals, 6);
  EXPECT_EQ(o.trongridDailyQuota, 100000);
}

// Several values sit on the edge of their range: 0 for TRONGRID_RPS, 1 for SCAN_PAGES, 36 for
// TOKEN_DECIMALS.
TEST(ScaleSettings, GoodValuesAreTaken) {
  ScaleOptions o;
  EXPECT_EQ(read({{"FETCH_CONCURRENCY", "32"}, {"TRONGRID_RPS", "0"}, {"SCAN_MODE", "contract"},
                  {"SCAN_PAGES", "1"}, {"TOKEN_DECIMALS", "36"}},
                 &o),
            "");
  EXPECT_EQ(o.fetchConcurrency, 32);
  EXPECT_EQ(o.trongridRps, 0);
  EXPECT_EQ(o.scanMode, ScanMode::kContract);
  EXPECT_EQ(o.scanPages, 1);
  EXPECT_EQ(o.tokenDecimals, 36);
  // A successful read replaces the whole struct, so the kContract left in o by the first read must
  // give way to kAddress.
  EXPECT_EQ(read({{"SCAN_MODE", "address"}}, &o), "");
  EXPECT_EQ(o.scanMode, ScanMode::kAddress);
  EXPECT_EQ(read({{"SCAN_MODE", "auto"}, {"TRONGRID_DAILY_QUOTA", "0"}}, &o), "");
  EXPECT_EQ(o.scanMode, ScanMode::kAuto);
  EXPECT_EQ(o.trongridDailyQuota, 0);
  EXPECT_EQ(read({{"TRONGRID_DAILY_QUOTA", "2000000000"}}, &o), "");
  EXPECT_EQ(o.trongridDailyQuota, 2000000000);
}

// Pairs such as 0 and 257 for the range 1 to 256 fall just outside each end.
TEST(ScaleSettings, BadValueNamesTheVariable) {
  const struct {
    const char* name;
    const char* value;
    const char* want;
  } cases[] = {
      {"FETCH_CONCURRENCY", "0", "invalid FETCH_CONCURRENCY \"0\": want a whole number from 1 to 256"},
      {"FETCH_CONCURRENCY", "257", "invalid FETCH_CONCURRENCY \"257\": want a whole number from 1 to 256"},
      {"FETCH_CONCURRENCY", " 8", "invalid FETCH_CONCURRENCY \" 8\": want a whole number from 1 to 256"},
      {"FETCH_CONCURRENCY", "+8", "invalid FETCH_CONCURRENCY \"+8\": want a whole number from 1 to 256"},
      // A line feed in the value cannot fake a log line of its own.
      {"FETCH_CONCURRENCY", "8\n2026/12/20 09:00:00 paid",
       "invalid FETCH_CONCURRENCY \"8\\n2026/12/20 09:00:00 paid\": want a whole number from 1 to 256"},
      {"TRONGRID_RPS", "-1", "invalid TRONGRID_RPS \"-1\": want a whole number from 0 to 1000"},
      {"TRONGRID_RPS", "-0", "invalid TRONGRID_RPS \"-0\": want a whole number from 0 to 1000"},
      {"TRONGRID_RPS", "1.5", "invalid TRONGRID_RPS \"1.5\": want a whole number from 0 to 1000"},
      {"TRONGRID_RPS", "99999999999", "invalid TRONGRID_RPS \"99999999999\": want a whole number from 0 to 1000"},
      {"SCAN_PAGES", "0", "invalid SCAN_PAGES \"0\": want a whole number from 1 to 10000"},
      {"TRONGRID_DAILY_QUOTA", "-1",
       "invalid TRONGRID_DAILY_QUOTA \"-1\": want a whole number from 0 to 2000000000"},
      {"TRONGRID_DAILY_QUOTA", "1e5",
       "invalid TRONGRID_DAILY_QUOTA \"1e5\": want a whole number from 0 to 2000000000"},
      {"TRONGRID_DAILY_QUOTA", "2000000001",
       "invalid TRONGRID_DAILY_QUOTA \"2000000001\": want a whole number from 0 to 2000000000"},
      {"TOKEN_DECIMALS", "37", "invalid TOKEN_DECIMALS \"37\": want a whole number from 0 to 36"},
      {"TOKEN_DECIMALS", "six", "invalid TOKEN_DECIMALS \"six\": want a whole number from 0 to 36"},
      {"SCAN_MODE", "Contract", "invalid SCAN_MODE \"Contract\": want \"address\", \"contract\" or \"auto\""},
      {"SCAN_MODE", "events", "invalid SCAN_MODE \"events\": want \"address\", \"contract\" or \"auto\""},
      {"SCAN_MODE", "a\"b\\", "invalid SCAN_MODE \"a\\\"b\\\\\": want \"address\", \"contract\" or \"auto\""},
  };
  for (const auto& c : cases) {
    // Names the failing row, for example SCAN_PAGES=0, since the expectation below is shared by
    // the whole table.
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    ScaleOptions o;
    EXPECT_EQ(read({{c.name, c.value}}, &o), c.want);
  }
}

}  // namespace
