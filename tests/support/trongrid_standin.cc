/*
 * Answers account-transfer requests from an in-memory list, and contract-event requests through
 * events_. Each request arrives on a server thread in respond(), which offers it to events_ first,
 * falls back to answer(), and then sets the delay. answer() checks path, method and query, copies
 * the matching transfers under mu_, and sorts and renders them after releasing it. Tests change
 * the transfers, failures, hangs and delay under the same mutex, so changes apply to requests
 * answered afterwards.
 */
#include "tests/support/trongrid_standin.h"

#include <string_view>
#include <utility>
#include <variant>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "tests/support/standin_pages.h"
#include "vostrel/base/text.h"
#include "vostrel/tron/trongrid.h"

namespace vostrel::testing {
namespace {

constexpr std::string_view kPathPrefix = "/v1/accounts/";
constexpr std::string_view kPathSuffix = "/transactions/trc20";
// With '+' and '=': a client that does not percent-encode it loses its place.
constexpr Fingerprint kFingerprint{"vP+", "=="};

}  // namespace

// value stays a JSON string, while block_timestamp and decimals are numbers.
boost::json::object transferEntry(const StandInTransfer& t) {
  boost::json::object entry;
  entry["transaction_id"] = t.txId;
  entry["token_info"] = boost::json::object{
      {"symbol", "USDT"}, {"address", t.contract}, {"decimals", 6}, {"name", "Tether USD"}};
  entry["block_timestamp"] = t.blockTs;
  entry["from"] = t.from;
  entry["to"] = t.to;
  entry["type"] = t.type;
  entry["value"] = t.value;
  if (t.contractRet) entry["contract_ret"] = *t.contractRet;
  return entry;
}

// The server accepts requests as soon as it is constructed. server_ is declared last, so the
// members that respond() uses already exist by then.
TronGridStandIn::TronGridStandIn()
    : server_([this](const StubRequest& request) { return respond(request); }) {}

StubResponse TronGridStandIn::respond(const StubRequest& request) {
  std::optional<StubResponse> event = events_.answer(request, server_.baseUrl());
  StubResponse response = event ? std::move(*event) : answer(request);
  // Locked only now, because answer() takes the same non-recursive mutex.
  std::lock_guard<std::mutex> lock(mu_);
  response.delay = delay_;
  return response;
}

std::string TronGridStandIn::baseUrl() const { return server_.baseUrl(); }

void TronGridStandIn::addTransfer(StandInTransfer t) {
  std::lock_guard<std::mutex> lock(mu_);
  transfers_.push_back(std::move(t));
}

// A second call for the same address replaces the first answer.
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

  // At least one character must lie between prefix and suffix, 32 characters together.
  // "/v1/accounts/transactions/trc20" has 31 and passes both other tests by sharing a slash;
  // without the length test the subtraction below would wrap around.
  if (path.size() <= kPathPrefix.size() + kPathSuffix.size() || !path.starts_with(kPathPrefix) ||
      !path.ends_with(kPathSuffix)) {
    return errorAnswer(404, "Not Found: " + std::string(path));
  }
  const std::string_view segment =
      path.substr(kPathPrefix.size(), path.size() - kPathPrefix.size() - kPathSuffix.size());
  std::optional<std::string> address = percentDecode(segment, false);
  // The slash is looked for in the segment as sent, so extra path parts get 404.
  if (segment.find('/') != std::string_view::npos || !address) {
    return errorAnswer(404, "Not Found: " + std::string(path));
  }
  if (request.method != "GET") return errorAnswer(405, "Method Not Allowed");

  // A malformed query gets its 400 even for an address set to fail or hang.
  auto read = readPageQuery(query, kFingerprint, {"min_timestamp"}, {"max_timestamp"});
  if (auto* error = std::get_if<StubResponse>(&read)) return std::move(*error);
  const PageQuery& q = std::get<PageQuery>(read);
  // Only the exact text "true" switches the filter on; an absent parameter compares unequal.
  const bool onlyTo = q.param({"only_to"}) == "true";
  const bool onlyFrom = q.param({"only_from"}) == "true";

  // Holds copies, so that sorting and rendering need no lock.
  std::vector<StandInTransfer> matching;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Tested before failures_, so an address that is in both hangs.
    if (hung_.count(*address) != 0) {
      StubResponse hang;
      hang.hang = true;
      return hang;
    }
    if (auto it = failures_.find(*address); it != failures_.end()) return it->second;
    for (const StandInTransfer& t : transfers_) {
      const bool toIt = t.to == *address, fromIt = t.from == *address;
      // only_to wins when both filters are set. With neither, a transfer from the address to
      // itself is listed once.
      if (onlyTo ? !toIt : onlyFrom ? !fromIt : !(toIt || fromIt)) continue;
      // Both bounds are inclusive: 100 to 200 keeps entries at 100 and at 200.
      if ((q.minTs && t.blockTs < *q.minTs) || (q.maxTs && t.blockTs > *q.maxTs)) continue;
      matching.push_back(t);
    }
  }
  orderByBlockTime(matching, q, [](const StandInTransfer& t) { return t.blockTs; });
  // The total is the count of all matches, not of the page, so that pageAnswer can tell whether
  // more remain.
  return pageAnswer(
      matching.size(), [&](size_t i) {
        return matching[i].raw ? *matching[i].raw : boost::json::serialize(transferEntry(matching[i]));
      }, q,
      kFingerprint, server_.baseUrl() + std::string(path));
}

}  // namespace vostrel::testing
