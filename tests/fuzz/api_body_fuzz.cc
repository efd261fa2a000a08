// The API's request body readers on any bytes: no crash, no sanitizer
// report, no leak; every text read out is valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vostrel/api/addresses.h"
#include "tests/fuzz/fuzz_check.h"

using vostrel::fuzz::check;
using vostrel::fuzz::validUtf8;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto addresses = vostrel::service::readAddressRequest(body);
  if (addresses) {
    for (const auto& a : *addresses) check(validUtf8(a), "address is valid UTF-8");
    for (const auto& a : vostrel::service::trimAddrs(*addresses)) check(!a.empty(), "trimmed non-empty");
  }
  const auto url = vostrel::service::readCallbackRequest(body);
  if (url) check(validUtf8(*url), "callback URL is valid UTF-8");
  return 0;
}
