// The contract event scan's TronGrid side: the URL of one page of a token
// contract's confirmed Transfer events, and the decoder of such a page into
// Transfer records with T-addresses and formatted amounts. Stateless.
#pragma once

#include <cstdint>
#include <optional>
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

// The raw integer amount (decimal digits, any length) as decimal text with
// `decimals` digits after the point, leading zeros dropped: "25000000" with 6
// is "25.000000", with 0 "25000000". nullopt when the text is empty or holds
// anything but digits.
std::optional<std::string> formatRawAmount(std::string_view digits, int decimals);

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

// Either a page or an error text, never both.
struct EventsResult {
  std::optional<EventPage> page;
  std::string error;
  bool ok() const { return page.has_value(); }
};

// Decodes one answer body. The page fails ("trongrid api err") when it is
// not exactly one JSON object with success true and, when present, an array
// `data` and an object `meta`. Within it, an entry fails alone (counted in
// `malformed`, skipped) when it is not an object, lacks a transaction id or
// an integer block time, or its result's `from`, `to` or `value` (or, when
// a name is missing, the positional "0", "1", "2") is not of the forms above. An entry whose event_name is not "Transfer" is skipped.
EventsResult decodeEventsPage(std::string_view body, int decimals = kDefaultTokenDecimals);

// GET eventsUrl(...) through http under the fetch's bounds; transport errors
// come back with the client's text.
EventsResult fetchEvents(HttpClient& http, const TronGridSettings& settings, int64_t sinceTs,
                         std::string_view fingerprint, int decimals,
                         const HttpLimits& limits = kTronGridLimits);

}  // namespace vostrel
