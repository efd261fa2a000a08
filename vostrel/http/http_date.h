// The Date header's text, "Mon, 02 Jan 2006 15:04:05 GMT" (RFC 9110 section
// 5.6.7), formatted once per second: every answer an I/O thread gives within
// the same second takes the same text.
#pragma once

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>

namespace vostrel::service {

std::string httpDate(std::chrono::system_clock::time_point when);

// Used by one thread.
class HttpDateCache {
 public:
  // The text for when; it stays valid until the next call.
  std::string_view at(std::chrono::system_clock::time_point when);

 private:
  std::time_t second_ = 0;  // of text_
  std::string text_;        // empty: none yet
};

}  // namespace vostrel::service
