/*
 * Fetches one page of an address's incoming token transfers from TronGrid and turns it into
 * Transfer records. fetchIncoming builds the URL, sends it through getFromTronGrid, has the body
 * decoded and then screens the result by contract and recipient. Decoding is one pass over a
 * reader: decodePage walks the outer object and hands data to decodeData, which runs decodeEntry
 * on the elements. An entry with wrong content goes to the skipped list with a reason, while
 * broken JSON fails the whole page. A value that is not wanted must still be consumed, or the next
 * member cannot be read.
 */
#include "vostrel/tron/trongrid.h"

#include "vostrel/base/json.h"
#include "vostrel/base/metrics.h"
#include "vostrel/base/quote.h"
#include "vostrel/base/text.h"
#include "vostrel/tron/amount.h"

namespace vostrel {
namespace {

constexpr std::string_view kSuccessRet = "SUCCESS";
constexpr std::string_view kTransferType = "Transfer";
using Kind = json::Reader::Kind;

// Reads a member that may be null or left out: false for another kind.
bool readOptionalText(json::Reader& r, std::optional<std::string>* out) {
  if (r.peek() == Kind::kNull) {
    out->reset();
    return r.readNull();
  }
  if (r.peek() != Kind::kString) {
    // The value is consumed even though it is refused, so the reader stands at the next member and
    // the rest of the entry can still be read.
    r.skipValue();
    return false;
  }
  std::string text;
  r.readString(&text);
  *out = std::move(text);
  return true;
}

// token_info: {"address":"T..."} names the token; {} or null names none.
bool readTokenInfo(json::Reader& r, std::string* contract) {
  // Null leaves *contract as it was, which is empty for a fresh Transfer; screenTransfers lets an
  // entry without a contract through.
  if (r.peek() == Kind::kNull) return r.readNull();
  if (r.peek() != Kind::kObject) {
    r.skipValue();
    return false;
  }
  bool ok = true;
  r.enterObject();
  std::string name;
  while (r.nextMember(&name)) {
    if (json::nameMatches(name, "address")) {
      std::optional<std::string> address;
      if (!readOptionalText(r, &address)) ok = false;
      *contract = address.value_or("");
    } else {
      r.skipValue();
    }
  }
  return ok;
}

// One entry of an address's list: a transfer, or a skip with its reason.
// False only when the reader failed (the page is not JSON).
bool decodeEntry(json::Reader& r, int decimals, TransferPage* page) {
  SkippedEntry skip;
  if (r.peek() != Kind::kObject) {
    r.skipValue();
    if (!r.ok()) return false;
    ++page->entries;
    page->skipped.push_back(std::move(skip));
    return true;
  }
  Transfer t;
  std::optional<std::string> contractRet, type;
  std::string rawValue;
  // hasTx and hasTs start false because an entry without them is unreadable. The others start
  // true, so a left-out member is no fault by itself: missing addresses are caught below as empty
  // text, and a missing value reaches formatAmount as empty text.
  bool hasTx = false, hasTs = false, readable = true, addresses = true, amount = true,
       typed = true;
  r.enterObject();
  std::string name;
  while (r.nextMember(&name)) {
    if (json::nameMatches(name, "transaction_id")) {
      hasTx = entry::readText(r, &t.txId);
      // readText leaves the text alone on a wrong type, so with a repeated transaction_id the
      // earlier id would stay in the record unless cleared here.
      if (!hasTx) t.txId.clear();
    } else if (json::nameMatches(name, "block_timestamp")) {
      hasTs = entry::readBlockTime(r, &t.blockTs);
      if (!hasTs) t.blockTs = 0;
    } else if (json::nameMatches(name, "from")) {
      // The && makes a fault stick: once a from or to was bad, a later good one does not redeem
      // the entry. The id, time and amount flags follow the last occurrence instead.
      addresses = entry::readText(r, &t.from) && addresses;
    } else if (json::nameMatches(name, "to")) {
      addresses = entry::readText(r, &t.to) && addresses;
    } else if (json::nameMatches(name, "value")) {
      amount = entry::readAmount(r, &rawValue);
    } else if (json::nameMatches(name, "contract_ret")) {
      typed = readOptionalText(r, &contractRet) && typed;
    } else if (json::nameMatches(name, "type")) {
      typed = readOptionalText(r, &type) && typed;
    } else if (json::nameMatches(name, "token_info")) {
      readable = readTokenInfo(r, &t.contract) && readable;
    } else {
      r.skipValue();
    }
  }
  if (!r.ok()) return false;
  ++page->entries;
  // Raised before the entry is judged, so an Approval or a failed run also moves the page's
  // largest block time.
  if (hasTs && t.blockTs > page->maxBlockTs) page->maxBlockTs = t.blockTs;
  skip.txId = t.txId;
  skip.blockTs = t.blockTs;
  skip.to = t.to;
  std::optional<std::string> formatted;
  // The first test that matches names the reason, so their order matters: an entry of type
  // "Approval" with the value "-5" is reported as kType with the detail "Approval", and its value
  // is not formatted at all.
  if (!hasTx || !hasTs || !readable || !typed) {
    skip.reason = SkipReason::kUnreadable;
  } else if (type && *type != kTransferType) {
    // An allowance (type "Approval") is no payment.
    skip.reason = SkipReason::kType;
    skip.detail = *type;
  } else if (contractRet && *contractRet != kSuccessRet) {
    // TronGrid leaves contract_ret out of its trc20 list; when it is there,
    // it must say SUCCESS.
    skip.reason = SkipReason::kFailed;
    skip.detail = *contractRet;
  } else if (!addresses || t.from.empty() || t.to.empty()) {
    skip.reason = SkipReason::kAddress;
  } else if (!amount || !(formatted = formatAmount(rawValue, decimals))) {
    skip.reason = SkipReason::kAmount;
    skip.detail = rawValue;
  } else {
    t.value = std::move(*formatted);
    t.confirmed = true;
    page->transfers.push_back(std::move(t));
    return true;
  }
  page->skipped.push_back(std::move(skip));
  return true;
}

// data: null empties the lists; a later occurrence replaces an earlier one.
bool decodeData(json::Reader& r, int decimals, TransferPage* page) {
  page->transfers.clear();
  page->skipped.clear();
  page->entries = 0;
  page->maxBlockTs = 0;
  if (r.peek() == Kind::kNull) return r.readNull();
  if (!r.enterArray()) return false;
  while (r.nextElement()) {
    if (!decodeEntry(r, decimals, page)) return false;
  }
  return r.ok();
}

// meta is a record: null leaves it as it was, and a second one is read into
// the first.
bool decodeMeta(json::Reader& r, std::string* fingerprint) {
  if (r.peek() == json::Reader::Kind::kNull) return r.readNull();
  if (!r.enterObject()) return false;
  std::string name;
  while (r.nextMember(&name)) {
    if (json::nameMatches(name, "fingerprint")) {
      json::readString(r, fingerprint);
    } else {
      r.skipValue();
    }
  }
  return r.ok();
}

}  // namespace

namespace entry {

bool readText(json::Reader& r, std::string* out) {
  if (r.peek() != Kind::kString) {
    r.skipValue();
    return false;
  }
  out->clear();
  return r.readString(out) && !out->empty();
}

bool readBlockTime(json::Reader& r, int64_t* out) {
  std::optional<int64_t> v;
  if (r.peek() == Kind::kNumber) {
    std::string_view literal;
    if (r.readNumber(&literal)) v = parseInteger<int64_t>(literal);
  } else if (r.peek() == Kind::kString) {
    std::string text;
    // Decimal digits only: no sign, no spaces.
    if (r.readString(&text) && !text.empty() && text[0] >= '0' && text[0] <= '9')
      v = parseInteger<int64_t>(text);
  } else {
    r.skipValue();
  }
  // Zero and negative times count as unreadable. *out keeps its old value then, which is why
  // decodeEntry sets blockTs back to 0.
  if (!v || *v <= 0) return false;
  *out = *v;
  return true;
}

// A number is passed on as the page wrote it, so 1e6 arrives as "1e6" and not as 1000000. Clearing
// raw first leaves it empty for a refused kind.
bool readAmount(json::Reader& r, std::string* raw) {
  raw->clear();
  if (r.peek() == Kind::kString) return r.readString(raw);
  if (r.peek() == Kind::kNumber) {
    std::string_view literal;
    if (!r.readNumber(&literal)) return false;
    raw->assign(literal);
    return true;
  }
  r.skipValue();
  return false;
}

}  // namespace entry

// There is no default case, so a compiler that checks enum switches can point out a reason added
// without a name. The return after the switch covers a value outside the enum.
std::string_view skipReasonName(SkipReason reason) {
  switch (reason) {
    case SkipReason::kUnreadable: return "unreadable";
    case SkipReason::kAmount: return "amount";
    case SkipReason::kAddress: return "address";
    case SkipReason::kRecipient: return "recipient";
    case SkipReason::kContract: return "contract";
    case SkipReason::kType: return "type";
    case SkipReason::kFailed: return "failed";
  }
  return "unreadable";
}

std::string skipText(const SkippedEntry& skip) {
  switch (skip.reason) {
    case SkipReason::kUnreadable:
      return "the entry cannot be read (no transaction id or block time of the expected type)";
    case SkipReason::kAmount:
      return "its value " + goQuote(skip.detail) + " is not a decimal integer";
    case SkipReason::kAddress: return "its from or to is not an address";
    case SkipReason::kRecipient: return "its to " + goQuote(skip.to) + " is not the watched address";
    case SkipReason::kContract:
      return "its contract " + goQuote(skip.detail) + " is not the watched token";
    case SkipReason::kType: return "its type " + goQuote(skip.detail) + " is not Transfer";
    case SkipReason::kFailed:
      return "its contract_ret " + goQuote(skip.detail) + " is not SUCCESS";
  }
  return {};
}

// Splits the list in one pass: kept transfers move to a new vector that replaces the old one at
// the end, so their order holds. The contract is tested first, so a transfer wrong on both counts
// is reported as kContract.
void screenTransfers(std::vector<Transfer>& transfers, std::vector<SkippedEntry>& skipped,
                     std::string_view to, std::string_view contract) {
  std::vector<Transfer> kept;
  kept.reserve(transfers.size());
  for (Transfer& t : transfers) {
    SkippedEntry skip;
    if (!t.contract.empty() && t.contract != contract) {
      skip.reason = SkipReason::kContract;
      skip.detail = t.contract;
    } else if (!to.empty() && t.to != to) {
      skip.reason = SkipReason::kRecipient;
    } else {
      kept.push_back(std::move(t));
      // t has been moved from, so the copies below must not run for it.
      continue;
    }
    skip.txId = t.txId;
    skip.blockTs = t.blockTs;
    skip.to = t.to;
    skipped.push_back(std::move(skip));
  }
  transfers = std::move(kept);
}

std::string transfersUrl(const TronGridSettings& settings, std::string_view address,
                         int64_t sinceTs, int64_t limit, std::string_view fingerprint) {
  std::string url = settings.baseUrl;
  url += "/v1/accounts/";
  url += percentEncode(address);
  url += "/transactions/trc20?only_confirmed=true&only_to=true&contract_address=";
  url += percentEncode(settings.contract);
  url += "&limit=";
  url += std::to_string(limit);
  if (sinceTs > 0) {
    url += "&order_by=block_timestamp,asc&min_timestamp=";
    url += std::to_string(sinceTs);
  }
  if (!fingerprint.empty()) {
    url += "&fingerprint=";
    url += percentEncode(fingerprint);
  }
  return url;
}

bool decodePage(std::string_view body, const std::function<void(json::Reader&)>& readData,
                std::string* fingerprint) {
  json::Reader r(body);
  bool success = false;
  if (r.enterObject()) {
    std::string name;
    while (r.nextMember(&name)) {
      if (json::nameMatches(name, "success")) {
        json::readBool(r, &success);
      } else if (json::nameMatches(name, "data")) {
        // data may come before success, so it is decoded without knowing the verdict. The caller
        // must drop what was read when decodePage answers false, as decodeTransferPage does.
        readData(r);
      } else if (json::nameMatches(name, "meta")) {
        decodeMeta(r, fingerprint);
      } else {
        r.skipValue();
      }
    }
  }
  // ok() covers the syntax, atEnd() refuses text after the object, and success is TronGrid's own
  // verdict. {"success":true} alone passes and gives an empty page.
  return r.ok() && r.atEnd() && success;
}

Result<TransferPage> decodeTransferPage(std::string_view body, int decimals) {
  TransferPage page;
  // The answer of decodeData is dropped here; a failed reader is noticed by r.ok() at the end of
  // decodePage.
  const auto readData = [&](json::Reader& r) { decodeData(r, decimals, &page); };
  if (!decodePage(body, readData, &page.fingerprint)) return Status::error(kTronGridApiError);
  return page;
}

std::string tronGridMessage(std::string_view body) {
  constexpr size_t kMost = 200;
  std::string said;
  json::Reader r(body);
  if (r.enterObject()) {
    std::string name;
    while (r.nextMember(&name)) {
      if (said.empty() && (json::nameMatches(name, "error") || json::nameMatches(name, "message"))) {
        std::string text;
        if (json::readString(r, &text)) said = std::move(text);
      } else {
        r.skipValue();
      }
    }
  }
  // The reader's state is not checked: a body that is not JSON, such as an HTML error page, leaves
  // said empty and is shown itself, and a text read before the JSON breaks off is still used.
  std::string_view text = said.empty() ? body : std::string_view(said);
  text = trimWhiteSpace(text);
  // Cut after trimming, so leading blanks do not use up the 200 bytes. text only views said or
  // body, hence the copy on return.
  if (text.size() > kMost) text = text.substr(0, kMost);
  return std::string(text);
}

Result<HttpReply> getFromTronGrid(HttpClient& http, const TronGridSettings& settings,
                                  const std::string& url, const HttpLimits& limits) {
  std::vector<std::string> headers{"Accept: application/json"};
  if (!settings.apiKey.empty()) headers.push_back("TRON-PRO-API-KEY: " + settings.apiKey);
  Result<HttpReply> reply = http.get(url, headers, limits);
  metrics::count("vostrel_trongrid_requests_total",
                 {{"code", reply ? std::to_string(reply->status) : std::string("error")}});
  return reply;
}

Result<TransferPage> fetchIncoming(HttpClient& http, const TronGridSettings& settings,
                                   std::string_view address, int64_t sinceTs, int64_t limit,
                                   std::string_view fingerprint, const HttpLimits& limits) {
  Result<TransferPage> page = fetchTronGridPage<TransferPage>(
      http, settings, transfersUrl(settings, address, sinceTs, limit, fingerprint), limits,
      decodeTransferPage);
  // The URL already asks for this contract and for incoming transfers; comparing again here keeps
  // out entries that name another contract or recipient if the answer does not follow the query. A
  // failed page has no lists to screen and is returned as it is.
  if (page) screenTransfers(page->transfers, page->skipped, address, settings.contract);
  return page;
}

}  // namespace vostrel
