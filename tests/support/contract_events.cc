#include "tests/support/contract_events.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "vostrel/base/text.h"
#include "vostrel/tron/trongrid.h"
#include "vostrel/tron/address.h"

namespace vostrel::testing {
namespace {

constexpr std::string_view kPrefix = "/v1/contracts/";
constexpr std::string_view kSuffix = "/events";
constexpr int64_t kDefaultLimit = 20;
constexpr int64_t kMaxLimit = 200;

// Opaque to clients, with characters that must be percent-encoded.
std::string fingerprintFor(size_t offset) { return "eV/" + std::to_string(offset) + "+=="; }

std::optional<size_t> offsetOf(std::string_view f) {
  if (f.size() < 7 || f.substr(0, 3) != "eV/" || f.substr(f.size() - 3) != "+==") return std::nullopt;
  const std::string_view digits = f.substr(3, f.size() - 6);
  size_t offset = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), offset);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return offset;
}

std::optional<int64_t> parseInt(std::string_view s) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

StubResponse jsonAnswer(int status, std::string body) {
  StubResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json; charset=utf-8"}};
  r.body = std::move(body);
  return r;
}

StubResponse errorAnswer(int status, std::string_view message) {
  boost::json::object body{{"success", false}, {"error", message}, {"statusCode", status}};
  return jsonAnswer(status, boost::json::serialize(body));
}

boost::json::object eventJson(const StandInEvent& e) {
  const std::string from = eventHex(e.from, e.longHex);
  const std::string to = e.rawTo ? *e.rawTo : eventHex(e.to, e.longHex);
  boost::json::object o;
  o["block_number"] = e.blockTs / 3000;
  o["block_timestamp"] = e.blockTs;
  o["caller_contract_address"] = e.contract;
  o["contract_address"] = e.contract;
  o["event_index"] = e.eventIndex;
  o["event_name"] = e.eventName;
  o["result"] = boost::json::object{{"0", from}, {"1", to}, {"2", e.value},
                                    {"from", from}, {"to", to}, {"value", e.value}};
  o["result_type"] = boost::json::object{{"0", "address"}, {"1", "address"}, {"2", "uint256"},
                                         {"from", "address"}, {"to", "address"}, {"value", "uint256"}};
  o["event"] = e.eventName + "(address indexed from, address indexed to, uint256 value)";
  o["transaction_id"] = e.txId;
  return o;
}

}  // namespace

std::string eventHex(const std::string& address, bool longForm) {
  const std::optional<std::string> hex = tronAddressToHex(address);  // "41" + 40
  if (!hex) return address;
  return (longForm ? "41" : "0x") + hex->substr(2);
}

void ContractEventLog::add(StandInEvent e) {
  std::lock_guard<std::mutex> lock(mu_);
  events_.push_back(std::move(e));
}

size_t ContractEventLog::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return events_.size();
}

void ContractEventLog::failPage(int page, int status, std::string body) {
  std::lock_guard<std::mutex> lock(mu_);
  failedPages_[page] = jsonAnswer(status, std::move(body));
}

void ContractEventLog::hangPage(int page) {
  std::lock_guard<std::mutex> lock(mu_);
  hungPages_.insert(page);
}

void ContractEventLog::clearFailures() {
  std::lock_guard<std::mutex> lock(mu_);
  failedPages_.clear();
  hungPages_.clear();
}

std::optional<StubResponse> ContractEventLog::answer(const StubRequest& request,
                                                     const std::string& baseUrl) const {
  const std::string_view target = request.target;
  const size_t mark = target.find('?');
  const std::string_view path = target.substr(0, mark);
  const std::string_view query =
      mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
  if (!path.starts_with(kPrefix) || !path.ends_with(kSuffix) ||
      path.size() <= kPrefix.size() + kSuffix.size()) {
    return std::nullopt;
  }
  const std::string contract(path.substr(kPrefix.size(), path.size() - kPrefix.size() - kSuffix.size()));
  if (request.method != "GET") return errorAnswer(405, "Method Not Allowed");

  std::map<std::string, std::string> params;
  std::string linkQuery;  // every pair but the fingerprint, as sent
  for (std::string_view rest = query; !rest.empty();) {
    const size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    auto name = percentDecode(pair.substr(0, eq), true);
    auto value = percentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!name || !value) return errorAnswer(400, "malformed query");
    if (*name != "fingerprint") linkQuery += (linkQuery.empty() ? "" : "&") + std::string(pair);
    params[*name] = *value;
  }
  auto param = [&params](std::initializer_list<const char*> names) -> std::optional<std::string> {
    for (const char* n : names)
      if (auto it = params.find(n); it != params.end()) return it->second;
    return std::nullopt;
  };

  int64_t limit = kDefaultLimit;
  if (auto text = param({"limit"})) {
    auto n = parseInt(*text);
    if (!n || *n < 1) return errorAnswer(400, "limit must be a positive integer");
    limit = std::min(*n, kMaxLimit);
  }
  std::optional<int64_t> minTs, maxTs;
  if (auto text = param({"min_block_timestamp", "min_timestamp"})) {
    if (!(minTs = parseInt(*text))) return errorAnswer(400, "invalid min_block_timestamp");
  }
  if (auto text = param({"max_block_timestamp", "max_timestamp"})) {
    if (!(maxTs = parseInt(*text))) return errorAnswer(400, "invalid max_block_timestamp");
  }
  const std::string orderBy = param({"order_by"}).value_or("block_timestamp,desc");
  if (orderBy != "block_timestamp,asc" && orderBy != "block_timestamp,desc")
    return errorAnswer(400, "invalid order_by");
  size_t offset = 0;
  if (auto text = param({"fingerprint"})) {
    auto at = offsetOf(*text);
    if (!at) return errorAnswer(400, "invalid fingerprint");
    offset = *at;
  }
  const std::optional<std::string> eventName = param({"event_name"});

  std::vector<const StandInEvent*> matching;
  std::lock_guard<std::mutex> lock(mu_);
  const int page = static_cast<int>(offset / static_cast<size_t>(limit));
  if (hungPages_.count(page) != 0) {
    StubResponse hang;
    hang.hang = true;
    return hang;
  }
  if (auto it = failedPages_.find(page); it != failedPages_.end()) return it->second;
  for (const StandInEvent& e : events_) {
    if (e.contract != contract || (eventName && e.eventName != *eventName)) continue;
    if ((minTs && e.blockTs < *minTs) || (maxTs && e.blockTs > *maxTs)) continue;
    matching.push_back(&e);
  }
  if (orderBy == "block_timestamp,asc") {
    std::stable_sort(matching.begin(), matching.end(),
                     [](auto* a, auto* b) { return a->blockTs < b->blockTs; });
  } else {
    std::stable_sort(matching.begin(), matching.end(),
                     [](auto* a, auto* b) { return a->blockTs > b->blockTs; });
  }
  const size_t begin = std::min(offset, matching.size());
  const size_t end = std::min(matching.size(), begin + static_cast<size_t>(limit));
  boost::json::array data;
  data.reserve(end - begin);
  for (size_t i = begin; i < end; ++i) data.push_back(eventJson(*matching[i]));

  boost::json::object meta;
  meta["at"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  if (end < matching.size()) {
    const std::string fingerprint = fingerprintFor(end);
    meta["fingerprint"] = fingerprint;
    std::string next = baseUrl + std::string(path) + "?" + linkQuery;
    if (!linkQuery.empty()) next += '&';
    next += "fingerprint=" + percentEncode(fingerprint);
    meta["links"] = boost::json::object{{"next", next}};
  }
  meta["page_size"] = end - begin;
  boost::json::object body{{"data", std::move(data)}, {"success", true}, {"meta", std::move(meta)}};
  return jsonAnswer(200, boost::json::serialize(body));
}

}  // namespace vostrel::testing
