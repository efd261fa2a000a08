#include "vostrel/tron/trongrid.h"

#include "vostrel/base/json.h"
#include "vostrel/base/metrics.h"
#include "vostrel/base/text.h"
#include "vostrel/tron/amount.h"

namespace vostrel {
namespace {

constexpr std::string_view kSuccessRet = "SUCCESS";
constexpr std::string_view kTransferType = "Transfer";

// A text member that may be left out: nullopt when missing or null.
bool readOptionalString(json::Reader& r, std::optional<std::string>* out) {
  if (r.peek() == json::Reader::Kind::kNull) {
    out->reset();
    return r.readNull();
  }
  std::string text;
  if (!json::readString(r, &text)) return false;
  *out = std::move(text);
  return true;
}

// *rawValue: the entry's value as given, empty when absent or null.
bool decodeEntry(json::Reader& r, Transfer* out, std::string* rawValue) {
  // A null entry describes no transfer; it must not pass for a confirmed
  // one with every member empty.
  if (r.peek() == json::Reader::Kind::kNull) {
    out->confirmed = false;
    return r.readNull();
  }
  if (!r.enterObject()) return false;
  std::optional<std::string> contractRet;
  std::optional<std::string> type;
  std::string name;
  while (r.nextMember(&name)) {
    if (json::nameMatches(name, "transaction_id")) {
      json::readString(r, &out->txId);
    } else if (json::nameMatches(name, "block_timestamp")) {
      json::readInt64(r, &out->blockTs);
    } else if (json::nameMatches(name, "from")) {
      json::readString(r, &out->from);
    } else if (json::nameMatches(name, "to")) {
      json::readString(r, &out->to);
    } else if (json::nameMatches(name, "value")) {
      json::readString(r, rawValue);
    } else if (json::nameMatches(name, "contract_ret")) {
      readOptionalString(r, &contractRet);
    } else if (json::nameMatches(name, "type")) {
      readOptionalString(r, &type);
    } else {
      r.skipValue();
    }
  }
  if (!r.ok()) return false;
  // TronGrid leaves contract_ret out of its trc20 list; when it is there, it
  // must say SUCCESS. An allowance (type "Approval") is no payment.
  out->confirmed =
      (!contractRet || *contractRet == kSuccessRet) && (!type || *type == kTransferType);
  return true;
}

// data: null empties the lists; a later occurrence replaces an earlier one.
bool decodeData(json::Reader& r, int decimals, TransferPage* page) {
  if (r.peek() == json::Reader::Kind::kNull) {
    page->transfers.clear();
    page->unreadable.clear();
    return r.readNull();
  }
  if (!r.enterArray()) return false;
  std::vector<Transfer> transfers;
  std::vector<UnreadableTransfer> unreadable;
  while (r.nextElement()) {
    Transfer t;
    std::string rawValue;
    if (!decodeEntry(r, &t, &rawValue)) return false;
    std::optional<std::string> amount = formatAmount(rawValue, decimals);
    if (amount) {
      t.value = std::move(*amount);
    } else if (t.confirmed) {
      unreadable.push_back({std::move(t.txId), std::move(rawValue)});
      continue;
    }
    transfers.push_back(std::move(t));
  }
  if (!r.ok()) return false;
  page->transfers = std::move(transfers);
  page->unreadable = std::move(unreadable);
  return true;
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
        readData(r);
      } else if (json::nameMatches(name, "meta")) {
        decodeMeta(r, fingerprint);
      } else {
        r.skipValue();
      }
    }
  }
  return r.ok() && r.atEnd() && success;
}

Result<TransferPage> decodeTransferPage(std::string_view body, int decimals) {
  TransferPage page;
  const auto readData = [&](json::Reader& r) { decodeData(r, decimals, &page); };
  if (!decodePage(body, readData, &page.fingerprint)) return Status::error(kTronGridApiError);
  return page;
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
  return fetchTronGridPage<TransferPage>(http, settings,
                                         transfersUrl(settings, address, sinceTs, limit, fingerprint),
                                         limits, decodeTransferPage);
}

}  // namespace vostrel
