#include "vostrel/tron/trongrid.h"

#include "vostrel/base/json.h"
#include "vostrel/base/metrics.h"
#include "vostrel/base/text.h"

namespace vostrel {
namespace {

constexpr std::string_view kSuccessRet = "SUCCESS";
constexpr std::string_view kTransferType = "Transfer";

FetchResult apiError() {
  FetchResult result;
  result.error = kTronGridApiError;
  return result;
}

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

bool decodeEntry(json::Reader& r, int decimals, Transfer* out) {
  // A null entry describes no transfer; it must not pass for a confirmed
  // one with every member empty.
  if (r.peek() == json::Reader::Kind::kNull) {
    out->value = formatAmount("", decimals);
    out->confirmed = false;
    return r.readNull();
  }
  if (!r.enterObject()) return false;
  std::string value;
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
      json::readString(r, &value);
    } else if (json::nameMatches(name, "contract_ret")) {
      readOptionalString(r, &contractRet);
    } else if (json::nameMatches(name, "type")) {
      readOptionalString(r, &type);
    } else {
      r.skipValue();
    }
  }
  if (!r.ok()) return false;
  out->value = formatAmount(value, decimals);
  // TronGrid leaves contract_ret out of its trc20 list; when it is there, it
  // must say SUCCESS. An allowance (type "Approval") is no payment.
  out->confirmed =
      (!contractRet || *contractRet == kSuccessRet) && (!type || *type == kTransferType);
  return true;
}

// data: null empties the list; a later occurrence replaces an earlier one.
bool decodeData(json::Reader& r, int decimals, std::vector<Transfer>* out) {
  if (r.peek() == json::Reader::Kind::kNull) {
    out->clear();
    return r.readNull();
  }
  if (!r.enterArray()) return false;
  std::vector<Transfer> transfers;
  while (r.nextElement()) {
    if (!decodeEntry(r, decimals, &transfers.emplace_back())) return false;
  }
  if (!r.ok()) return false;
  *out = std::move(transfers);
  return true;
}

}  // namespace

// meta is a record: null leaves it as it was, and a second one is read into
// the first.
bool decodePageMeta(json::Reader& r, std::string* fingerprint) {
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

std::string formatAmount(std::string_view value, int decimals) {
  if (decimals <= 0) return value.empty() ? std::string("0") : std::string(value);
  const size_t kDecimals = static_cast<size_t>(decimals);
  std::string out;
  if (value.size() > kDecimals) {
    out.reserve(value.size() + 1);
    out.append(value.substr(0, value.size() - kDecimals));
    out += '.';
    out.append(value.substr(value.size() - kDecimals));
  } else {
    out.reserve(2 + kDecimals);
    out = "0.";
    out.append(kDecimals - value.size(), '0');
    out.append(value);
  }
  return out;
}

std::string transfersUrl(const TronGridSettings& settings, std::string_view address,
                         int64_t sinceTs, int64_t limit, std::string_view fingerprint) {
  std::string url = settings.baseUrl;
  url += "/v1/accounts/";
  url += percentEncode(address);
  url += "/transactions/trc20?only_confirmed=true&only_to=true&contract_address=";
  url += settings.contract;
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

FetchResult decodeTransferPage(std::string_view body, int decimals) {
  json::Reader r(body);
  bool success = false;
  TransferPage page;
  if (r.peek() == json::Reader::Kind::kNull) {
    r.readNull();
  } else if (r.enterObject()) {
    std::string name;
    while (r.nextMember(&name)) {
      if (json::nameMatches(name, "success")) {
        json::readBool(r, &success);
      } else if (json::nameMatches(name, "data")) {
        decodeData(r, decimals, &page.transfers);
      } else if (json::nameMatches(name, "meta")) {
        decodePageMeta(r, &page.fingerprint);
      } else {
        r.skipValue();
      }
    }
  }
  if (!r.ok() || !r.atEnd() || !success) return apiError();
  FetchResult result;
  result.page = std::move(page);
  return result;
}

FetchResult fetchIncoming(HttpClient& http, const TronGridSettings& settings,
                          std::string_view address, int64_t sinceTs, int64_t limit,
                          std::string_view fingerprint) {
  return fetchIncoming(http, settings, address, sinceTs, limit, fingerprint, kTronGridLimits);
}

FetchResult fetchIncoming(HttpClient& http, const TronGridSettings& settings,
                          std::string_view address, int64_t sinceTs, int64_t limit,
                          std::string_view fingerprint, const HttpLimits& limits) {
  std::vector<std::string> headers{"Accept: application/json"};
  if (!settings.apiKey.empty()) headers.push_back("TRON-PRO-API-KEY: " + settings.apiKey);

  HttpOutcome outcome =
      http.get(transfersUrl(settings, address, sinceTs, limit, fingerprint), headers, limits);
  if (!outcome.ok()) {
    metrics::count("vostrel_trongrid_requests_total", {{"code", "error"}});
    FetchResult result;
    result.error = outcome.error.empty() ? "request failed" : std::move(outcome.error);
    return result;
  }
  metrics::count("vostrel_trongrid_requests_total",
                 {{"code", std::to_string(outcome.reply->status)}});
  // Any status: the body alone decides.
  FetchResult result = decodeTransferPage(outcome.reply->body, settings.tokenDecimals);
  result.status = outcome.reply->status;
  return result;
}

}  // namespace vostrel
