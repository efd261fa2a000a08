// The TronGrid side of the watch: the one GET every TronGrid request goes
// through, the record every answer page is, and the per-address transfer
// listing (its URL and the decoder of one page into Transfer records).
// Stateless; writes no log line.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vostrel/base/json.h"
#include "vostrel/base/status.h"
#include "vostrel/http/client.h"

namespace vostrel {

inline constexpr char kDefaultTronGridUrl[] = "https://api.trongrid.io";
inline constexpr char kUsdtContract[] = "TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6t";
inline constexpr char kTronGridApiError[] = "trongrid api err";
inline constexpr int kDefaultTokenDecimals = 6;  // USDT's
inline constexpr int kMaxTokenDecimals = 36;

// The bounds of one TronGrid request: 10 s to connect, 30 s in all, 8 MiB of
// body.
inline constexpr HttpLimits kTronGridLimits{std::chrono::seconds(10), std::chrono::seconds(30),
                                            8 << 20, true};

struct TronGridSettings {
  std::string baseUrl = kDefaultTronGridUrl;  // origin, no trailing "/"
  std::string contract = kUsdtContract;
  std::string apiKey;  // sent as TRON-PRO-API-KEY when non-empty; never logged
  int tokenDecimals = kDefaultTokenDecimals;  // of the contract's raw amounts
};

struct Transfer {
  std::string from;
  std::string to;
  std::string value;  // formatAmount of the raw amount (amount.h)
  std::string txId;
  int64_t blockTs = 0;
  bool confirmed = false;
  // The event's index in its transaction's log (contract events); -1 when
  // the page gives none (an address's transfer list).
  int64_t eventIndex = -1;
  // The place among the transaction's transfers to `to`, as OrderInfo::place.
  int place = 0;
};

// A confirmed entry of a transfer page left out because its amount is not a
// plain decimal integer.
struct UnreadableTransfer {
  std::string txId;
  std::string value;  // as TronGrid gave it; empty when absent or null
};

struct TransferPage {
  std::vector<Transfer> transfers;
  std::vector<UnreadableTransfer> unreadable;
  std::string fingerprint;  // meta.fingerprint; empty when absent
};

// Every TronGrid request: GET url with Accept and, when set, the API key,
// under limits, counted in vostrel_trongrid_requests_total{code} (the HTTP
// status, or "error" when no answer arrived). Then decode(body, decimals),
// whatever the status: the body alone decides. A body that does not decode
// fails with the decoder's reason and the answer's status as code(); a
// transport failure with the client's text.
Result<HttpReply> getFromTronGrid(HttpClient& http, const TronGridSettings& settings,
                                  const std::string& url, const HttpLimits& limits);

template <class Page>
using PageDecoder = Result<Page> (*)(std::string_view body, int decimals);

template <class Page>
Result<Page> fetchTronGridPage(HttpClient& http, const TronGridSettings& settings,
                               const std::string& url, const HttpLimits& limits,
                               PageDecoder<Page> decode) {
  Result<HttpReply> reply = getFromTronGrid(http, settings, url, limits);
  if (!reply) return reply.status();
  Result<Page> page = decode(reply->body, settings.tokenDecimals);
  if (!page) return Status::error(page.reason(), reply->status);
  return page;
}

// The request URL. sinceTs <= 0: newest first, no lower bound. sinceTs > 0:
// oldest first from sinceTs. A non-empty fingerprint asks for the next page.
std::string transfersUrl(const TronGridSettings& settings, std::string_view address,
                         int64_t sinceTs, int64_t limit, std::string_view fingerprint = {});

// Decodes one answer body; fails with kTronGridApiError when it is not
// exactly one JSON value of the expected shape or success is not true. A
// confirmed entry whose value is not a plain decimal integer (formatAmount)
// goes to `unreadable` instead of `transfers`; an unconfirmed one keeps an
// empty value.
Result<TransferPage> decodeTransferPage(std::string_view body,
                                        int decimals = kDefaultTokenDecimals);

// The record every TronGrid page is, for the transfer and the events pages:
// exactly one JSON object whose `success` is true; its `data` goes to
// readData (which leaves the reader failed when it cannot read it), and its
// `meta` record's fingerprint to *fingerprint (a null meta leaves it as it
// was). False for any other body.
bool decodePage(std::string_view body, const std::function<void(json::Reader&)>& readData,
                std::string* fingerprint);

// One page of transfersUrl(...) through fetchTronGridPage.
Result<TransferPage> fetchIncoming(HttpClient& http, const TronGridSettings& settings,
                                   std::string_view address, int64_t sinceTs, int64_t limit,
                                   std::string_view fingerprint = {},
                                   const HttpLimits& limits = kTronGridLimits);

}  // namespace vostrel
