// The TronGrid page decoder on any bytes: no crash, no sanitizer report, no
// leak; a decoded page holds only valid UTF-8 and six-decimal amounts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tests/fuzz/fuzz_check.h"
#include "vostrel/tron/trongrid.h"

using vostrel::fuzz::check;
using vostrel::fuzz::validUtf8;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const vostrel::FetchResult r = vostrel::decodeTransferPage(body);
  check(r.ok() == r.error.empty(), "a page or an error, never both");
  if (!r.ok()) {
    check(r.error == vostrel::kTronGridApiError, "the one decode error");
    return 0;
  }
  check(validUtf8(r.page->fingerprint), "fingerprint is valid UTF-8");
  for (const vostrel::Transfer& t : r.page->transfers) {
    check(validUtf8(t.from) && validUtf8(t.to) && validUtf8(t.txId), "texts are valid UTF-8");
    check(t.value.size() >= 8 && t.value[t.value.size() - 7] == '.', "six decimals");
  }
  return 0;
}
