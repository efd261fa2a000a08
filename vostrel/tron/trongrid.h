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
  // Every transfer a page decoder gives out is confirmed: what is not (an
  // allowance, a failed run) is skipped with its reason instead.
  bool confirmed = false;
  // The event's index in its transaction's log (contract events); -1 when
  // the page gives none (an address's transfer list).
  int64_t eventIndex = -1;
  // The place among the transaction's transfers to `to`, as OrderInfo::place.
  int place = 0;
  // The token contract the entry names (token_info.address of an address's
  // list, contract_address of an event); empty when it names none.
  std::string contract;
};

// Why an entry of a page is not a transfer the watcher handles.
enum class SkipReason {
  kUnreadable,  // not an object, or no readable transaction id or block time
  kAmount,      // the value is not a plain decimal integer
  kAddress,     // from or to cannot be read
  kRecipient,   // to is not the watched address (address mode)
  kContract,    // the entry names another token contract
  kType,        // not a Transfer (an Approval is no payment)
  kFailed,      // contract_ret says the run did not succeed
};

// The reason's name, as vostrel_entries_skipped_total{reason} carries it:
// "unreadable", "amount", "address", "recipient", "contract", "type",
// "failed".
std::string_view skipReasonName(SkipReason reason);

struct SkippedEntry {
  SkipReason reason = SkipReason::kUnreadable;
  std::string txId;     // empty when it could not be read
  int64_t blockTs = 0;  // 0 when it could not be read
  std::string to;       // the recipient as read (T-address for events); empty when unreadable
  std::string detail;   // the text at fault as the page gave it (the value, the type, ...)
};

// The reason of a skip for a log line: `its value "-5" is not a decimal
// integer`, with the page's text quoted (goQuote).
std::string skipText(const SkippedEntry& skip);

struct TransferPage {
  // The page's incoming confirmed transfers, in page order.
  std::vector<Transfer> transfers;
  // The entries left out, in page order, each with its reason.
  std::vector<SkippedEntry> skipped;
  size_t entries = 0;       // entries on the page, whatever became of them
  int64_t maxBlockTs = 0;   // the largest block time read, skipped entries too; 0: none
  std::string fingerprint;  // meta.fingerprint; empty when absent
};

// Moves to `skipped` each transfer that is not of `contract` (when it names
// one: kContract) or, with `to` non-empty, not to `to` (kRecipient). The
// same check for an address's list and for the contract's events.
void screenTransfers(std::vector<Transfer>& transfers, std::vector<SkippedEntry>& skipped,
                     std::string_view to, std::string_view contract);

// The readers of an entry's members, the same for both kinds of page. A
// member of an unexpected type is consumed and answers false, so that the
// entry is skipped and the rest of the page is still read.
namespace entry {
// A non-empty JSON string.
bool readText(json::Reader& r, std::string* out);
// A block time: a JSON integer or decimal text, above 0 and within 64 bits.
bool readBlockTime(json::Reader& r, int64_t* out);
// An amount as given: decimal text, or the literal of a JSON number. False
// (with *raw the text or literal seen, "" for null) for anything else; the
// text itself is checked by formatAmount.
bool readAmount(json::Reader& r, std::string* raw);
}  // namespace entry

// What TronGrid says in a body it sends with a failure: the text of its
// "Error" (or "error", "message") member, else the body itself; white space
// trimmed at both ends, cut to 200 bytes. Outside text: quote it to show it.
std::string tronGridMessage(std::string_view body);

// Every TronGrid request: GET url with Accept and, when set, the API key,
// under limits, counted in vostrel_trongrid_requests_total{code} (the HTTP
// status, or "error" when no answer arrived). Then decode(body, decimals),
// whatever the status: the body alone decides. A body that does not decode
// fails with the decoder's reason, the answer's status as code() and
// tronGridMessage(body) as detail(); a
// transport failure with the client's text.
Result<HttpReply> getFromTronGrid(HttpClient& http, const TronGridSettings& settings,
                                  const std::string& url, const HttpLimits& limits);

// decode(body, decimals) -> Result<Page>.
template <class Page, class Decode>
Result<Page> fetchTronGridPage(HttpClient& http, const TronGridSettings& settings,
                               const std::string& url, const HttpLimits& limits,
                               const Decode& decode) {
  Result<HttpReply> reply = getFromTronGrid(http, settings, url, limits);
  if (!reply) return reply.status();
  Result<Page> page = decode(reply->body, settings.tokenDecimals);
  if (!page) return Status::error(page.reason(), reply->status).withDetail(tronGridMessage(reply->body));
  return page;
}

// The request URL. sinceTs <= 0: newest first, no lower bound. sinceTs > 0:
// oldest first from sinceTs. A non-empty fingerprint asks for the next page.
std::string transfersUrl(const TronGridSettings& settings, std::string_view address,
                         int64_t sinceTs, int64_t limit, std::string_view fingerprint = {});

// Decodes one answer body; fails with kTronGridApiError when it is not
// exactly one JSON object with success true and, when present, an array
// `data` and an object `meta`. Within it, an entry is skipped alone (with
// its reason) when it cannot be read (not an object, no transaction id, no
// block time), its type is not Transfer, its contract_ret is not SUCCESS,
// from or to is not a non-empty text, or its value is not an amount
// formatAmount reads. Nothing is screened by recipient or contract here
// (fetchIncoming does).
Result<TransferPage> decodeTransferPage(std::string_view body,
                                        int decimals = kDefaultTokenDecimals);

// The record every TronGrid page is, for the transfer and the events pages:
// exactly one JSON object whose `success` is true; its `data` goes to
// readData (which leaves the reader failed when it cannot read it), and its
// `meta` record's fingerprint to *fingerprint (a null meta leaves it as it
// was). False for any other body.
bool decodePage(std::string_view body, const std::function<void(json::Reader&)>& readData,
                std::string* fingerprint);

// One page of transfersUrl(...) through fetchTronGridPage, screened
// (screenTransfers) for transfers of settings.contract to address.
Result<TransferPage> fetchIncoming(HttpClient& http, const TronGridSettings& settings,
                                   std::string_view address, int64_t sinceTs, int64_t limit,
                                   std::string_view fingerprint = {},
                                   const HttpLimits& limits = kTronGridLimits);

}  // namespace vostrel
