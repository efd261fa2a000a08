/*
 * Formats a time as HTTP date text in GMT and keeps the last result, so that repeated calls within
 * one second skip the formatting.
 */
#include "vostrel/http/http_date.h"

#include <cstdio>
#include <ctime>

namespace vostrel::service {

std::string httpDate(std::chrono::system_clock::time_point when) {
  // Own tables, because strftime's names would follow the process locale.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday], utc.tm_mday,
                kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text;
}

std::string_view HttpDateCache::at(std::chrono::system_clock::time_point when) {
  const std::time_t second = std::chrono::system_clock::to_time_t(when);
  // second_ starts at 0, which is itself a real time, so only an empty text_ tells that nothing is
  // cached yet.
  if (second != second_ || text_.empty()) {
    text_ = httpDate(when);
    second_ = second;
  }
  return text_;
}

}  // namespace vostrel::service
