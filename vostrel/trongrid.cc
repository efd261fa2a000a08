/*
 * Asks TronGrid for one page of an address's incoming transfers and decodes it from a fully parsed
 * JSON document. fetchIncoming builds the URL, sends the GET, counts the outcome and passes the
 * body to decodeTransferPage, which runs decodeEntry on the elements of data. Failures come back
 * as text in FetchResult.error. One entry with a member of the wrong type fails the whole page,
 * whereas an Approval or a failed run stays in the list with Confirmed false, so whoever reads the
 * list must test that flag.
 */
#include "vostrel/trongrid.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "vostrel/json.h"
#include "vostrel/metrics.h"

namespace vostrel {
namespace {

constexpr std::string_view kSuccessRet = "SUCCESS";
constexpr std::string_view kTransferType = "Transfer";

FetchResult apiError() {
  FetchResult result;
  result.error = kTronGridApiError;
  return result;
}

// One member of an entry that must be an object when present; "null" and a
// missing member both give nullptr. False when the member has another type.
bool readObject(const boost::json::value* v, const boost::json::object** out) {
  *out = nullptr;
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_object()) return false;
  *out = &v->get_object();
  return true;
}

// As with readObject, the pointer given out reaches into the parsed document and may be used only
// while that document lives.
bool readArray(const boost::json::value* v, const boost::json::array** out) {
  *out = nullptr;
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_array()) return false;
  *out = &v->get_array();
  return true;
}

// A text member that may be left out: nullopt when missing or null.
bool readOptionalString(const boost::json::value* v, std::optional<std::string>* out) {
  out->reset();
  if (v == nullptr || v->is_null()) return true;
  std::string text;
  if (!json::readString(v, &text)) return false;
  *out = std::move(text);
  return true;
}

bool decodeEntry(const boost::json::value& item, Transfer* out) {
  // A null entry describes no transfer; it must not pass for a confirmed
  // one with every member empty.
  if (item.is_null()) {
    out->Value = formatAmount("");
    out->Confirmed = false;
    return true;
  }
  if (!item.is_object()) return false;
  const boost::json::object& entry = item.get_object();
  std::string value;
  // The optional keeps a member that was left out apart from an empty one: without contract_ret
  // the entry can be confirmed, with contract_ret "" it cannot.
  std::optional<std::string> contractRet;
  std::optional<std::string> type;
  if (!json::readString(json::findMember(entry, "transaction_id"), &out->TxID) ||
      !json::readInt64(json::findMember(entry, "block_timestamp"), &out->BlockTs) ||
      !json::readString(json::findMember(entry, "from"), &out->From) ||
      !json::readString(json::findMember(entry, "to"), &out->To) ||
      !json::readString(json::findMember(entry, "value"), &value) ||
      !readOptionalString(json::findMember(entry, "contract_ret"), &contractRet) ||
      !readOptionalString(json::findMember(entry, "type"), &type)) {
    return false;
  }
  out->Value = formatAmount(value);
  // TronGrid leaves contract_ret out of its trc20 list; when it is there, it
  // must say SUCCESS. An allowance (type "Approval") is no payment.
  out->Confirmed =
      (!contractRet || *contractRet == kSuccessRet) && (!type || *type == kTransferType);
  return true;
}

}  // namespace

// Places the decimal point by cutting the text, with no conversion to a number, so long amounts
// neither overflow nor lose digits: "1234567" becomes "1.234567".
std::string formatAmount(std::string_view value) {
  constexpr size_t kDecimals = 6;
  std::string out;
  if (value.size() > kDecimals) {
    out.reserve(value.size() + 1);
    out.append(value.substr(0, value.size() - kDecimals));
    out += '.';
    out.append(value.substr(value.size() - kDecimals));
  } else {
    out.reserve(2 + kDecimals);
    out = "0.";
    // At most six characters get here, so the subtraction cannot go below zero: "1500" gets two
    // zeros and becomes "0.001500", and six characters get none.
    out.append(kDecimals - value.size(), '0');
    out.append(value);
  }
  return out;
}

std::string percentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // A plain char may be signed; a byte such as 0xE2 would then be negative, and b >> 4 would
    // index outside kHex. As an unsigned value it gives "%E2".
    const auto b = static_cast<unsigned char>(c);
    const bool unreserved = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') ||
                            (b >= '0' && b <= '9') || b == '-' || b == '.' || b == '_' || b == '~';
    if (unreserved) {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    }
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
  // The lower bound and the ascending order go together, so that further pages move forward in
  // time from sinceTs.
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

FetchResult decodeTransferPage(std::string_view body) {
  const std::optional<boost::json::value> doc = json::parseExactlyOne(body);
  if (!doc || !doc->is_object()) return apiError();
  const boost::json::object& top = doc->get_object();

  bool success = false;
  const boost::json::array* data = nullptr;
  const boost::json::object* meta = nullptr;
  std::string fingerprint;
  // The order of these tests matters: meta is set before its fingerprint is looked up, and a
  // missing or null meta leaves fingerprint empty.
  if (!json::readBool(json::findMember(top, "success"), &success) ||
      !readArray(json::findMember(top, "data"), &data) ||
      !readObject(json::findMember(top, "meta"), &meta) ||
      (meta != nullptr &&
       !json::readString(json::findMember(*meta, "fingerprint"), &fingerprint))) {
    return apiError();
  }
  if (!success) return apiError();

  TransferPage page;
  page.fingerprint = std::move(fingerprint);
  // Missing or null data gives an empty page, not an error.
  if (data != nullptr) {
    page.transfers.reserve(data->size());
    for (const boost::json::value& item : *data) {
      Transfer transfer;
      // Entries decoded before the bad one are dropped with the page, so a caller gets either one
      // Transfer per element or an error.
      if (!decodeEntry(item, &transfer)) return apiError();
      page.transfers.push_back(std::move(transfer));
    }
  }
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
    // An outcome without a text of its own gets one, so a failed request does not come back with
    // an empty error.
    result.error = outcome.error.empty() ? "request failed" : std::move(outcome.error);
    return result;
  }
  metrics::count("vostrel_trongrid_requests_total",
                 {{"code", std::to_string(outcome.reply->status)}});
  // Any status: the body alone decides.
  FetchResult result = decodeTransferPage(outcome.reply->body);
  // Set after decoding because decodeTransferPage builds a fresh result and sets no status. It is
  // set on failure too, so an undecodable body sent with a 429 shows both the error and the 429.
  result.status = outcome.reply->status;
  return result;
}

}  // namespace vostrel
