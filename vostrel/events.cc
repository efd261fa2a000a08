/*
 * Fetches one page of a contract's Transfer events from TronGrid and decodes it. fetchEvents
 * requests the URL that eventsUrl builds and hands the body to decodeEventsPage, which runs each
 * entry through decodeEntry and gathers the transfers; formatRawAmount turns their raw amounts
 * into decimal text. Nothing is kept between calls: the caller passes in the start time and the
 * fingerprint. A failed request or a bad envelope sets error, while a bad entry is only counted.
 */
#include "vostrel/events.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "vostrel/json.h"
#include "vostrel/tron_address.h"

namespace vostrel {
namespace {

// uint256 has at most 78 decimal digits.
constexpr size_t kMaxAmountDigits = 78;

EventsResult apiError() {
  EventsResult result;
  result.error = kTronGridApiError;
  return result;
}

// A string member that must be present and non-empty.
bool readText(const boost::json::object& obj, std::string_view name, std::string* out) {
  const boost::json::value* v = json::findMember(obj, name);
  if (v == nullptr || !v->is_string() || v->get_string().empty()) return false;
  *out = std::string(v->get_string());
  return true;
}

enum class EntryKind { kTransfer, kOther, kMalformed };

// Fills out step by step, so it is complete only for kTransfer. The timestamp is read before the
// event name because decodeEventsPage uses BlockTs for kOther as well; after kMalformed the caller
// discards the half-filled Transfer.
EntryKind decodeEntry(const boost::json::value& item, int decimals, Transfer* out) {
  if (!item.is_object()) return EntryKind::kMalformed;
  const boost::json::object& entry = item.get_object();
  const boost::json::value* ts = json::findMember(entry, "block_timestamp");
  if (ts == nullptr || ts->is_null() || !json::readInt64(ts, &out->BlockTs))
    return EntryKind::kMalformed;
  std::string name;
  if (!readText(entry, "event_name", &name)) return EntryKind::kMalformed;
  if (name != "Transfer") return EntryKind::kOther;

  const boost::json::value* result = json::findMember(entry, "result");
  if (result == nullptr || !result->is_object()) return EntryKind::kMalformed;
  const boost::json::object& fields = result->get_object();
  // The named members repeat the positional ones; either will do.
  const auto field = [&fields](std::string_view name, std::string_view position, std::string* out) {
    // Presence picks the member, not its content: a named member that is empty or not a string
    // makes the entry malformed even if the positional one is good.
    return json::findMember(fields, name) != nullptr ? readText(fields, name, out)
                                                     : readText(fields, position, out);
  };
  std::string from, to, value;
  if (!readText(entry, "transaction_id", &out->TxID) || !field("from", "0", &from) ||
      !field("to", "1", &to) || !field("value", "2", &value)) {
    return EntryKind::kMalformed;
  }
  std::optional<std::string> fromAddr = tronAddressFromHex(from);
  std::optional<std::string> toAddr = tronAddressFromHex(to);
  std::optional<std::string> amount = formatRawAmount(value, decimals);
  if (!fromAddr || !toAddr || !amount) return EntryKind::kMalformed;
  out->From = std::move(*fromAddr);
  out->To = std::move(*toAddr);
  out->Value = std::move(*amount);
  out->Confirmed = true;  // asked with only_confirmed=true; only successful runs emit events
  return EntryKind::kTransfer;
}

}  // namespace

std::string eventsUrl(const TronGridSettings& settings, int64_t sinceTs,
                      std::string_view fingerprint) {
  std::string url = settings.baseUrl;
  url += "/v1/contracts/";
  url += percentEncode(settings.contract);
  url += "/events?event_name=Transfer&only_confirmed=true";
  // Zero or a negative time leaves out the lower bound and the explicit order with it.
  if (sinceTs > 0) {
    url += "&order_by=block_timestamp,asc&min_block_timestamp=";
    url += std::to_string(sinceTs);
  }
  url += "&limit=";
  url += std::to_string(kEventsPageSize);
  if (!fingerprint.empty()) {
    url += "&fingerprint=";
    url += percentEncode(fingerprint);
  }
  return url;
}

// Works on the text itself, since a uint256 does not fit a built-in integer. With 6 decimals,
// "1234567" becomes "1.234567" and "5" becomes "0.000005"; trailing zeros stay, so "1000000" gives
// "1.000000".
std::optional<std::string> formatRawAmount(std::string_view digits, int decimals) {
  // The length is checked before leading zeros are stripped, so padding counts towards the limit.
  if (digits.empty() || digits.size() > kMaxAmountDigits || decimals < 0) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  const size_t d = static_cast<size_t>(decimals);
  if (d == 0) return std::string(digits);
  std::string out;
  out.reserve(digits.size() + d + 2);
  // Exactly d digits take the else branch, which then pads with no zeros: "123456" with 6 decimals
  // gives "0.123456".
  if (digits.size() > d) {
    out.append(digits.substr(0, digits.size() - d));
    out += '.';
    out.append(digits.substr(digits.size() - d));
  } else {
    out = "0.";
    out.append(d - digits.size(), '0');
    out.append(digits);
  }
  return out;
}

EventsResult decodeEventsPage(std::string_view body, int decimals) {
  const std::optional<boost::json::value> doc = json::parseExactlyOne(body);
  if (!doc || !doc->is_object()) return apiError();
  const boost::json::object& top = doc->get_object();

  bool success = false;
  if (!json::readBool(json::findMember(top, "success"), &success) || !success) return apiError();
  const boost::json::value* data = json::findMember(top, "data");
  const boost::json::value* meta = json::findMember(top, "meta");
  // A missing or null data or meta is accepted and leaves its part of the page at the defaults;
  // another wrong type fails the whole page.
  if ((data != nullptr && !data->is_null() && !data->is_array()) ||
      (meta != nullptr && !meta->is_null() && !meta->is_object())) {
    return apiError();
  }
  EventPage page;
  if (meta != nullptr && meta->is_object() &&
      !json::readString(json::findMember(meta->get_object(), "fingerprint"), &page.fingerprint)) {
    return apiError();
  }
  if (data != nullptr && data->is_array()) {
    const boost::json::array& entries = data->get_array();
    // Counts entries of every kind, so it exceeds transfers plus malformed by the number of other
    // events.
    page.entries = entries.size();
    page.transfers.reserve(entries.size());
    for (const boost::json::value& item : entries) {
      Transfer transfer;
      const EntryKind kind = decodeEntry(item, decimals, &transfer);
      if (kind == EntryKind::kMalformed) {
        ++page.malformed;
        continue;
      }
      // Other events advance the newest time too; malformed ones do not, even when their timestamp
      // was readable.
      if (transfer.BlockTs > page.maxBlockTs) page.maxBlockTs = transfer.BlockTs;
      if (kind == EntryKind::kTransfer) page.transfers.push_back(std::move(transfer));
    }
  }
  EventsResult result;
  result.page = std::move(page);
  return result;
}

EventsResult fetchEvents(HttpClient& http, const TronGridSettings& settings, int64_t sinceTs,
                         std::string_view fingerprint, int decimals, const HttpLimits& limits) {
  std::vector<std::string> headers{"Accept: application/json"};
  if (!settings.apiKey.empty()) headers.push_back("TRON-PRO-API-KEY: " + settings.apiKey);
  HttpOutcome outcome = http.get(eventsUrl(settings, sinceTs, fingerprint), headers, limits);
  if (!outcome.ok()) {
    EventsResult result;
    // An empty error text is replaced, so that a failed request does not come back looking like an
    // empty page.
    result.error = outcome.error.empty() ? "request failed" : std::move(outcome.error);
    return result;
  }
  // The HTTP status is not consulted here: the body alone decides.
  return decodeEventsPage(outcome.reply->body, decimals);
}

}  // namespace vostrel
