// The duration parser on any text: no crash, no sanitizer report (signed
// overflow included), no leak; an error always has its text; the poll
// interval setting stays within its bounds and names the variable.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/vostrel/config.h"
#include "tests/fuzz/fuzz_check.h"

using vostrel::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto d = vostrel::service::parseDuration(text);
  check(d.ok() || !d.reason().empty(), "an error has its text");
  if (!d) check(d.reason().rfind("time: ", 0) == 0, "Go's error text");

  const auto interval = vostrel::service::pollIntervalSetting(text);
  const std::string& fatal = interval.reason();
  if (interval) {
    check(interval->count() > 0 && *interval <= vostrel::service::kMaxPollInterval, "in bounds");
    check(d && *d == *interval, "the parsed duration");
  } else {
    check(fatal.rfind("POLL_INTERVAL: ", 0) == 0, "names the variable");
    for (const char c : fatal) check(static_cast<unsigned char>(c) >= 0x20, "no control byte");
  }
  return 0;
}
