// ContractEventLog: the events endpoint of the TronGrid stand-in,
// GET /v1/contracts/{contract}/events. It serves the events added to it with
// TronGrid's parameters (event_name, min_block_timestamp / min_timestamp,
// max_block_timestamp / max_timestamp, order_by, limit: default 20, at most
// 200), newest first unless order_by=block_timestamp,asc (ties in the order
// added), and paging by meta.fingerprint and meta.links.next. Addresses are
// written as hex, as real events carry them. An event may be served as raw
// text (malformed ones). Pages may be made to fail or hang. Every member may
// be called from any thread at any time.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "tests/support/stub_http_server.h"

namespace vostrel::testing {

struct StandInEvent {
  std::string txId;
  std::string from, to;  // T-addresses; written as hex
  std::string value = "1000000";
  int64_t blockTs = 0;
  std::string eventName = "Transfer";
  int eventIndex = 0;
  bool longHex = false;              // write "41" + 40 digits instead of "0x" + 40
  std::optional<std::string> rawTo;  // written as given instead of the hex of `to`
  std::string contract = "TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6t";
  // Served as it is instead of the event made from the members above;
  // contract, eventName and blockTs still say in which log and answers, and
  // where, it comes.
  std::optional<std::string> raw = std::nullopt;
};

// The event TronGrid would list for e (raw aside), for a test to alter.
boost::json::object eventEntry(const StandInEvent& e);

class ContractEventLog {
 public:
  void add(StandInEvent e);
  size_t size() const;

  // The page-th page of any query (0: the first, without a fingerprint) gets
  // this answer instead.
  void failPage(int page, int status, std::string body);
  // The page-th page of any query is never answered.
  void hangPage(int page);
  void clearFailures();

  // The answer to one request of the endpoint; nullopt when the path is not
  // the endpoint's. baseUrl goes into meta.links.next.
  std::optional<StubResponse> answer(const StubRequest& request, const std::string& baseUrl) const;

 private:
  // Guarded by mu_.
  mutable std::mutex mu_;
  std::vector<StandInEvent> events_;  // in the order added
  std::map<int, StubResponse> failedPages_;
  std::set<int> hungPages_;
};

// The hex form of a T-address as an event carries it ("0x" + 40 digits, or
// "41" + 40 with longForm); the text itself when it is not a T-address.
std::string eventHex(const std::string& address, bool longForm = false);

}  // namespace vostrel::testing
