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
  // The page's readable Transfer events, in page order, all confirmed.
  std::vector<Transfer> transfers;
  // The entries left out, each with its reason (an event of another name:
  // kType).
  std::vector<SkippedEntry> skipped;
  size_t entries = 0;  // entries on the page, whatever their kind
  // The largest block time among the entries whose block time could be read
  // (transfers and skips); 0 when none.
  int64_t maxBlockTs = 0;
  std::string fingerprint;  // meta.fingerprint; empty when absent
};

// Decodes one answer body. The page fails (kTronGridApiError) when it is
// not exactly one JSON object with success true and, when present, an array
// `data` and an object `meta`. Within it, an entry is skipped alone, with
// its reason: kUnreadable when it is not an object or lacks a transaction
// id, a block time (integer or decimal text), an event name or a result;
// kType when its event_name is not "Transfer"; kAddress when the result's
// `from` or `to` is not an address tronAddressFromHex reads; kAmount when
// its `value` (text or integer) is not an amount formatAmount reads. For a
// missing name, the positional "0", "1", "2" stand in. event_index goes to
// Transfer::eventIndex, contract_address to Transfer::contract.
Result<EventPage> decodeEventsPage(std::string_view body, int decimals = kDefaultTokenDecimals);

// One page of eventsUrl(...) through fetchTronGridPage, amounts with
// settings.tokenDecimals, screened (screenTransfers) for events of
// settings.contract.
Result<EventPage> fetchEvents(HttpClient& http, const TronGridSettings& settings, int64_t sinceTs,
                              std::string_view fingerprint = {},
                              const HttpLimits& limits = kTronGridLimits);

}  // namespace vostrel
