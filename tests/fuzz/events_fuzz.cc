// The contract events page decoder on any bytes: no crash, no sanitizer
// report, no leak; every record it gives holds check addresses, a valid
// UTF-8 transaction id and an amount with the asked decimals.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tests/fuzz/fuzz_check.h"
#include "vostrel/tron/events.h"
#include "vostrel/tron/address.h"

using vostrel::fuzz::check;
using vostrel::fuzz::validUtf8;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  // The last byte picks the decimals, so that every setting is reached.
  const int decimals = size == 0 ? 6 : data[size - 1] % (vostrel::kMaxTokenDecimals + 1);
  const vostrel::Result<vostrel::EventPage> r = vostrel::decodeEventsPage(body, decimals);
  if (!r.ok()) {
    check(r.reason() == vostrel::kTronGridApiError, "the one decode error");
    return 0;
  }
  const vostrel::EventPage& page = *r;
  check(validUtf8(page.fingerprint), "fingerprint is valid UTF-8");
  check(page.transfers.size() + page.skipped.size() == page.entries, "entries counted");
  for (const vostrel::Transfer& t : page.transfers) {
    check(t.confirmed && !t.txId.empty() && validUtf8(t.txId), "a confirmed transfer with an id");
    check(t.blockTs <= page.maxBlockTs, "block times within the page's newest");
    check(vostrel::tronAddressToHex(t.from) && vostrel::tronAddressToHex(t.to), "check addresses");
    const size_t point = t.value.find('.');
    if (decimals == 0) {
      check(point == std::string_view::npos, "no point without decimals");
    } else {
      check(point != std::string_view::npos &&
                t.value.size() - point - 1 == static_cast<size_t>(decimals),
            "the asked decimals");
    }
  }
  return 0;
}
