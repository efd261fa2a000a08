/*
 * Simulates the contract events endpoint from a list held in memory. A request is matched by path
 * and method, its query is parsed by the shared page helpers, and then a planned hang or failure
 * for that page comes before the real answer. Otherwise the matching events are filtered, ordered
 * and rendered as JSON, one page at a time. One mutex guards the events and the planned failures,
 * since tests change them while the server answers.
 */
#include "tests/support/contract_events.h"

#include <utility>
#include <variant>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "tests/support/standin_pages.h"
#include "vostrel/tron/address.h"

namespace vostrel::testing {
namespace {

constexpr std::string_view kPrefix = "/v1/contracts/";
constexpr std::string_view kSuffix = "/events";
// Both the query reader and the page writer get this value; they must share it for a fingerprint
// from one page to be understood in the next request.
constexpr Fingerprint kFingerprint{"eV/", "+=="};

}  // namespace

boost::json::object eventEntry(const StandInEvent& e) {
  const std::string from = eventHex(e.from, e.longHex);
  const std::string to = e.rawTo ? *e.rawTo : eventHex(e.to, e.longHex);
  boost::json::object o;
  // Derived from the time at 3000 ms a block, so events close together share a number: 5999 gives
  // 1 and 6000 gives 2.
  o["block_number"] = e.blockTs / 3000;
  o["block_timestamp"] = e.blockTs;
  o["caller_contract_address"] = e.contract;
  o["contract_address"] = e.contract;
  o["event_index"] = e.eventIndex;
  o["event_name"] = e.eventName;
  // Each argument appears twice, by position and by name, with the same text; the amount stays a
  // string.
  o["result"] = boost::json::object{{"0", from}, {"1", to}, {"2", e.value},
                                    {"from", from}, {"to", to}, {"value", e.value}};
  o["result_type"] = boost::json::object{{"0", "address"}, {"1", "address"}, {"2", "uint256"},
                                         {"from", "address"}, {"to", "address"}, {"value", "uint256"}};
  o["event"] = e.eventName + "(address indexed from, address indexed to, uint256 value)";
  o["transaction_id"] = e.txId;
  return o;
}

// The converted hex starts with "41", which is cut off before the wanted prefix goes on. Text that
// is no address passes through unchanged, so a test can plant a malformed one.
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

// Applies to that page number whatever the contract or filter, until clearFailures; a second call
// for the page replaces the first. A hang set for the same page wins.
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
  // The length check demands a contract of at least one character. "/v1/contracts/events" passes
  // both other checks because they share a slash, and the length computed below would then wrap
  // around.
  if (!path.starts_with(kPrefix) || !path.ends_with(kSuffix) ||
      path.size() <= kPrefix.size() + kSuffix.size()) {
    return std::nullopt;
  }
  const std::string contract(path.substr(kPrefix.size(), path.size() - kPrefix.size() - kSuffix.size()));
  // Checked after the path, so a wrong method gets 405 here while a foreign path is left to the
  // caller.
  if (request.method != "GET") return errorAnswer(405, "Method Not Allowed");

  auto read = readPageQuery(query, kFingerprint, {"min_block_timestamp", "min_timestamp"},
                            {"max_block_timestamp", "max_timestamp"});
  if (auto* error = std::get_if<StubResponse>(&read)) return std::move(*error);
  const PageQuery& q = std::get<PageQuery>(read);
  const std::optional<std::string> eventName = q.param({"event_name"});

  std::vector<const StandInEvent*> matching;
  // Held until the answer is built: matching points into events_, and an add in the meantime could
  // move its elements.
  std::lock_guard<std::mutex> lock(mu_);
  const int page = q.page();
  if (hungPages_.count(page) != 0) {
    StubResponse hang;
    hang.hang = true;
    return hang;
  }
  if (auto it = failedPages_.find(page); it != failedPages_.end()) return it->second;
  for (const StandInEvent& e : events_) {
    if (e.contract != contract || (eventName && e.eventName != *eventName)) continue;
    // Both bounds are inclusive: with a minimum of 1000, an event at 1000 is listed and one at 999
    // is not.
    if ((q.minTs && e.blockTs < *q.minTs) || (q.maxTs && e.blockTs > *q.maxTs)) continue;
    matching.push_back(&e);
  }
  orderByBlockTime(matching, q, [](const StandInEvent* e) { return e->blockTs; });
  // Takes the total and a function that renders the event at a given position; raw text, when set,
  // replaces the generated JSON.
  return pageAnswer(
      matching.size(),
      [&](size_t i) { return matching[i]->raw ? *matching[i]->raw : boost::json::serialize(eventEntry(*matching[i])); },
      q,
      kFingerprint, baseUrl + std::string(path));
}

}  // namespace vostrel::testing
