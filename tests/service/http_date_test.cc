#include "vostrel/http/http_date.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace vostrel::service {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

system_clock::time_point unixTime(std::chrono::milliseconds since) { return system_clock::time_point(since); }

// One cache, asked in turn: within a second it keeps its text, a new second
// (later or, after a clock step, earlier) gets the text of that second.
TEST(HttpDateTest, EachSecondHasItsOwnText) {
  struct Case {
    std::chrono::milliseconds at;
    std::string text;
  };
  const std::vector<Case> cases = {
      {1136214245000ms, "Mon, 02 Jan 2006 15:04:05 GMT"},
      {1136214245999ms, "Mon, 02 Jan 2006 15:04:05 GMT"},
      {1136214246000ms, "Mon, 02 Jan 2006 15:04:06 GMT"},
      {1136214240500ms, "Mon, 02 Jan 2006 15:04:00 GMT"},
      {1709251199999ms, "Thu, 29 Feb 2024 23:59:59 GMT"},
      {1709251200000ms, "Fri, 01 Mar 2024 00:00:00 GMT"},
      {0ms, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {4102444800000ms, "Fri, 01 Jan 2100 00:00:00 GMT"},
  };
  HttpDateCache cache;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at.count());
    EXPECT_EQ(cache.at(unixTime(c.at)), c.text);
    EXPECT_EQ(httpDate(unixTime(c.at)), c.text);
  }
}

}  // namespace
}  // namespace vostrel::service
