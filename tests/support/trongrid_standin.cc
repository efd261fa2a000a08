#include "tests/support/trongrid_standin.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <string_view>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "vostrel/base/text.h"
#include "vostrel/tron/trongrid.h"

namespace vostrel::testing {
namespace {

constexpr std::string_view kPathPrefix = "/v1/accounts/";
constexpr std::string_view kPathSuffix = "/transactions/trc20";
constexpr int64_t kDefaultLimit = 20;
constexpr int64_t kMaxLimit = 200;

// The paging token: opaque to clients, with '+' and '=' so that a client
// that does not percent-encode it loses its place.
std::string fingerprintFor(size_t offset) { return "vP+" + std::to_string(offset) + "=="; }

std::optional<size_t> offsetOf(std::string_view fingerprint) {
  if (fingerprint.size() < 6 || fingerprint.substr(0, 3) != "vP+" ||
      fingerprint.substr(fingerprint.size() - 2) != "==") {
    return std::nullopt;
  }
  std::string_view digits = fingerprint.substr(3, fingerprint.size() - 5);
  size_t offset = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), offset);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return offset;
}

std::optional<int64_t> parseInt(std::string_view s) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return n;
}

StubResponse jsonAnswer(int status, std::string body) {
  StubResponse response;
  response.status = status;
  response.headers = {{"Content-Type", "application/json; charset=utf-8"}};
  response.body = std::move(body);
  return response;
}

StubResponse errorAnswer(int status, std::string_view message) {
  boost::json::object body;
  body["success"] = false;
  body["error"] = message;
  body["statusCode"] = status;
  return jsonAnswer(status, boost::json::serialize(body));
}

boost::json::object entryJson(const StandInTransfer& t) {
  boost::json::object entry;
  entry["transaction_id"] = t.txId;
  entry["token_info"] = boost::json::object{
      {"symbol", "USDT"}, {"address", kUsdtContract}, {"decimals", 6}, {"name", "Tether USD"}};
  entry["block_timestamp"] = t.blockTs;
  entry["from"] = t.from;
  entry["to"] = t.to;
  entry["type"] = t.type;
  entry["value"] = t.value;
  if (t.contractRet) entry["contract_ret"] = *t.contractRet;
  return entry;
}

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

TronGridStandIn::TronGridStandIn()
    : server_([this](const StubRequest& request) { return respond(request); }) {}

StubResponse TronGridStandIn::respond(const StubRequest& request) {
  std::optional<StubResponse> event = events_.answer(request, server_.baseUrl());
  StubResponse response = event ? std::move(*event) : answer(request);
  std::lock_guard<std::mutex> lock(mu_);
  response.delay = delay_;
  return response;
}

std::string TronGridStandIn::baseUrl() const { return server_.baseUrl(); }

void TronGridStandIn::addTransfer(StandInTransfer t) {
  std::lock_guard<std::mutex> lock(mu_);
  transfers_.push_back(std::move(t));
}

void TronGridStandIn::failAddress(const std::string& address, int status, std::string body) {
  std::lock_guard<std::mutex> lock(mu_);
  failures_[address] = jsonAnswer(status, std::move(body));
}

void TronGridStandIn::clearFailure(const std::string& address) {
  std::lock_guard<std::mutex> lock(mu_);
  failures_.erase(address);
  hung_.erase(address);
}

void TronGridStandIn::hangAddress(const std::string& address) {
  std::lock_guard<std::mutex> lock(mu_);
  hung_.insert(address);
}

void TronGridStandIn::delayAnswers(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mu_);
  delay_ = delay;
}

std::vector<StubRequest> TronGridStandIn::requests() const { return server_.requests(); }

size_t TronGridStandIn::requestCount() const { return server_.requestCount(); }

void TronGridStandIn::clearRequests() { server_.clearRequests(); }

StubResponse TronGridStandIn::answer(const StubRequest& request) {
  const std::string_view target = request.target;
  const size_t mark = target.find('?');
  const std::string_view path = target.substr(0, mark);
  const std::string_view query =
      mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);

  if (path.size() <= kPathPrefix.size() + kPathSuffix.size() || !path.starts_with(kPathPrefix) ||
      !path.ends_with(kPathSuffix)) {
    return errorAnswer(404, "Not Found: " + std::string(path));
  }
  const std::string_view segment =
      path.substr(kPathPrefix.size(), path.size() - kPathPrefix.size() - kPathSuffix.size());
  std::optional<std::string> address = percentDecode(segment, false);
  if (segment.find('/') != std::string_view::npos || !address) {
    return errorAnswer(404, "Not Found: " + std::string(path));
  }
  if (request.method != "GET") return errorAnswer(405, "Method Not Allowed");

  // The parameters, by name (the last of a name counts), and the raw pairs
  // except the fingerprint, for the next-page link.
  std::map<std::string, std::string> params;
  std::string linkQuery;
  for (std::string_view rest = query; !rest.empty();) {
    const size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::optional<std::string> name = percentDecode(pair.substr(0, eq), true);
    std::optional<std::string> value = percentDecode(
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!name || !value) return errorAnswer(400, "malformed query");
    if (*name != "fingerprint") {
      if (!linkQuery.empty()) linkQuery += '&';
      linkQuery += pair;
    }
    params[*name] = *value;
  }
  auto param = [&params](const std::string& name) -> std::optional<std::string> {
    auto it = params.find(name);
    return it == params.end() ? std::nullopt : std::optional<std::string>(it->second);
  };

  int64_t limit = kDefaultLimit;
  if (auto text = param("limit")) {
    std::optional<int64_t> n = parseInt(*text);
    if (!n || *n < 1) return errorAnswer(400, "limit must be a positive integer");
    limit = std::min(*n, kMaxLimit);
  }
  std::optional<int64_t> minTs, maxTs;
  if (auto text = param("min_timestamp")) {
    if (!(minTs = parseInt(*text))) return errorAnswer(400, "invalid min_timestamp");
  }
  if (auto text = param("max_timestamp")) {
    if (!(maxTs = parseInt(*text))) return errorAnswer(400, "invalid max_timestamp");
  }
  const std::string orderBy = param("order_by").value_or("block_timestamp,desc");
  if (orderBy != "block_timestamp,asc" && orderBy != "block_timestamp,desc") {
    return errorAnswer(400, "invalid order_by");
  }
  size_t offset = 0;
  if (auto text = param("fingerprint")) {
    std::optional<size_t> at = offsetOf(*text);
    if (!at) return errorAnswer(400, "invalid fingerprint");
    offset = *at;
  }
  const bool onlyTo = param("only_to") == "true";
  const bool onlyFrom = param("only_from") == "true";

  std::vector<StandInTransfer> matching;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (hung_.count(*address) != 0) {
      StubResponse hang;
      hang.hang = true;
      return hang;
    }
    if (auto it = failures_.find(*address); it != failures_.end()) return it->second;
    for (const StandInTransfer& t : transfers_) {
      const bool toIt = t.to == *address, fromIt = t.from == *address;
      if (onlyTo ? !toIt : onlyFrom ? !fromIt : !(toIt || fromIt)) continue;
      if ((minTs && t.blockTs < *minTs) || (maxTs && t.blockTs > *maxTs)) continue;
      matching.push_back(t);
    }
  }
  if (orderBy == "block_timestamp,asc") {
    std::stable_sort(matching.begin(), matching.end(),
                     [](const auto& a, const auto& b) { return a.blockTs < b.blockTs; });
  } else {
    std::stable_sort(matching.begin(), matching.end(),
                     [](const auto& a, const auto& b) { return a.blockTs > b.blockTs; });
  }

  const size_t begin = std::min(offset, matching.size());
  const size_t end = std::min(matching.size(), begin + static_cast<size_t>(limit));
  boost::json::array data;
  for (size_t i = begin; i < end; ++i) data.push_back(entryJson(matching[i]));

  boost::json::object meta;
  meta["at"] = nowMillis();
  if (end < matching.size()) {
    const std::string fingerprint = fingerprintFor(end);
    meta["fingerprint"] = fingerprint;
    std::string next = server_.baseUrl() + std::string(path) + "?" + linkQuery;
    if (!linkQuery.empty()) next += '&';
    next += "fingerprint=" + percentEncode(fingerprint);
    meta["links"] = boost::json::object{{"next", next}};
  }
  meta["page_size"] = end - begin;

  boost::json::object body;
  body["data"] = std::move(data);
  body["success"] = true;
  body["meta"] = std::move(meta);
  return jsonAnswer(200, boost::json::serialize(body));
}

}  // namespace vostrel::testing
