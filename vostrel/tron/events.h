// The contract event scan's TronGrid side: the URL of one page of a token
// contract's confirmed Transfer events, and the decoder of such a page into
// Transfer records with T-addresses and formatted amounts. Stateless.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vostrel/tron/trongrid.h"

namespace vostrel {

// Events per page; TronGrid's most.
inline constexpr int64_t kEventsPageSize = 200;

// sinceTs > 0: the events from that block time on (inclusive), oldest first.
// sinceTs <= 0: the newest page, newest first. A non-empty fingerprint asks
// for the page after the one that gave it.
std::string eventsUrl(const TronGridSettings& settings, int64_t sinceTs,
                      std::string_view fingerprint = {});

struct EventPage {
  // The page's well-formed Transfer events, in page order, all Confirmed.
  std::vector<Transfer> transfers;
  size_t entries = 0;    // entries on the page, whatever their kind
  size_t malformed = 0;  // entries skipped because they could not be read
  // The largest block time among the entries that were read (Transfer or
  // not); 0 when none.
  int64_t maxBlockTs = 0;
  std::string fingerprint;  // meta.fingerprint; empty when absent
};

// Decodes one answer body. The page fails (kTronGridApiError) when it is
// not exactly one JSON object with success true and, when present, an array
// `data` and an object `meta`. Within it, an entry fails alone (counted in
// `malformed`, skipped) when it is not an object, lacks a transaction id or
// an integer block time, or its result's `from` or `to` is not an address
// tronAddressFromHex reads or its `value` not an amount formatAmount reads
// (for a missing name, the positional "0", "1", "2" stand in). An entry
// whose event_name is not "Transfer" is skipped.
Result<EventPage> decodeEventsPage(std::string_view body, int decimals = kDefaultTokenDecimals);

// One page of eventsUrl(...) through fetchTronGridPage, amounts with
// settings.tokenDecimals.
Result<EventPage> fetchEvents(HttpClient& http, const TronGridSettings& settings, int64_t sinceTs,
                              std::string_view fingerprint = {},
                              const HttpLimits& limits = kTronGridLimits);

}  // namespace vostrel
