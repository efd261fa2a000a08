// The TronGrid transfer fetch: one page of an address's incoming TRC20
// transfers, decoded into Transfer records. Stateless; writes no log line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vostrel/http/client.h"
#include "vostrel/base/json.h"

namespace vostrel {

inline constexpr char kDefaultTronGridUrl[] = "https://api.trongrid.io";
inline constexpr char kUsdtContract[] = "TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6t";
inline constexpr char kTronGridApiError[] = "trongrid api err";
inline constexpr int kDefaultTokenDecimals = 6;  // USDT's
inline constexpr int kMaxTokenDecimals = 36;

struct TronGridSettings {
  std::string baseUrl = kDefaultTronGridUrl;  // origin, no trailing "/"
  std::string contract = kUsdtContract;
  std::string apiKey;  // sent as TRON-PRO-API-KEY when non-empty; never logged
  int tokenDecimals = kDefaultTokenDecimals;  // of the contract's raw amounts
};

struct Transfer {
  std::string from;
  std::string to;
  std::string value;  // the token's decimals (six for USDT), see formatAmount
  std::string txId;
  int64_t blockTs = 0;
  bool confirmed = false;
};

struct TransferPage {
  std::vector<Transfer> transfers;
  std::string fingerprint;  // meta.fingerprint; empty when absent
};

// Either a page or an error text, never both.
struct FetchResult {
  std::optional<TransferPage> page;
  std::string error;
  long status = 0;  // the answer's HTTP status; 0 when none arrived
  bool ok() const { return page.has_value(); }
};

// The amount text with `decimals` decimals (six by default), cut and filled
// by byte positions; with none, the text itself ("0" when empty).
std::string formatAmount(std::string_view value, int decimals = kDefaultTokenDecimals);

// The request URL. sinceTs <= 0: newest first, no lower bound. sinceTs > 0:
// oldest first from sinceTs. A non-empty fingerprint asks for the next page.
std::string transfersUrl(const TronGridSettings& settings, std::string_view address,
                         int64_t sinceTs, int64_t limit, std::string_view fingerprint = {});

// Decodes one answer body; error "trongrid api err" when it is not exactly
// one JSON value of the expected shape or success is not true.
FetchResult decodeTransferPage(std::string_view body, int decimals = kDefaultTokenDecimals);

// Reads a page's meta record into *fingerprint (its one member of use here);
// null leaves it as it was. Shared by the transfer and the events pages.
bool decodePageMeta(json::Reader& r, std::string* fingerprint);

// GET transfersUrl(...) through http, bounded by 10 s to connect, 30 s in
// all and 8 MiB of body. Transport errors come back with the client's text.
// Each request counts in vostrel_trongrid_requests_total{code}, code being
// the HTTP status or "error" when no answer arrived.
FetchResult fetchIncoming(HttpClient& http, const TronGridSettings& settings,
                          std::string_view address, int64_t sinceTs, int64_t limit,
                          std::string_view fingerprint = {});

// The bounds of one fetch.
inline constexpr HttpLimits kTronGridLimits{std::chrono::seconds(10), std::chrono::seconds(30),
                                            8 << 20, true};

// fetchIncoming under other bounds, so that tests need not wait 30 s.
FetchResult fetchIncoming(HttpClient& http, const TronGridSettings& settings,
                          std::string_view address, int64_t sinceTs, int64_t limit,
                          std::string_view fingerprint, const HttpLimits& limits);

}  // namespace vostrel
