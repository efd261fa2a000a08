// Fuzz target: the contract events page decoder. Any input must decode or
// fail cleanly, and every record it gives must hold check addresses and a
// formatted amount.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vostrel/events.h"
#include "vostrel/tron_address.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  // The last byte picks the decimals, so that every setting is reached.
  const int decimals = size == 0 ? 6 : data[size - 1] % (vostrel::kMaxTokenDecimals + 1);
  const vostrel::EventsResult r = vostrel::decodeEventsPage(body, decimals);
  if (r.ok() == !r.error.empty()) std::abort();
  if (!r.ok()) return 0;
  const vostrel::EventPage& page = *r.page;
  if (page.transfers.size() + page.malformed > page.entries) std::abort();
  for (const vostrel::Transfer& t : page.transfers) {
    if (!t.Confirmed || t.TxID.empty() || t.BlockTs > page.maxBlockTs) std::abort();
    if (!vostrel::tronAddressToHex(t.From) || !vostrel::tronAddressToHex(t.To)) std::abort();
    const size_t point = t.Value.find('.');
    if (decimals == 0 ? point != std::string_view::npos
                      : point == std::string_view::npos || t.Value.size() - point - 1 !=
                                                               static_cast<size_t>(decimals)) {
      std::abort();
    }
  }
  return 0;
}
