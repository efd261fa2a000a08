// TronGridStandIn: a TronGrid stand-in on loopback for tests and benchmarks.
// It serves GET /v1/accounts/{address}/transactions/trc20 from the transfers
// added to it, with TronGrid's filters (only_to, only_from, min_timestamp,
// max_timestamp), order (order_by=block_timestamp,asc; newest first by
// default, ties in the order added), limit (default 20, at most 200) and
// paging (meta.fingerprint and meta.links.next while more entries remain;
// the token holds characters that must be percent-encoded). Answers have the
// shape of real ones (token_info, meta.at, page_size; no contract_ret unless
// set); an entry may be served as raw text (malformed ones). Other paths get
// 404 with {"success":false,"error":...}. Every member may be called from any
// thread at any time.
//
// The contract events endpoint, GET /v1/contracts/{contract}/events, is
// served from events() (see contract_events.h) on the same origin.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "tests/support/contract_events.h"
#include "tests/support/stub_http_server.h"

namespace vostrel::testing {

// One entry of an address's list. Entries of one transaction are added in
// their log order.
struct StandInTransfer {
  std::string txId, from, to, value = "1000000", type = "Transfer";
  int64_t blockTs = 0;
  std::optional<std::string> contractRet;  // absent: member left out (as real TronGrid does)
  std::string contract = "TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6t";  // token_info.address
  // Served as it is instead of the entry made from the members above; `to`
  // and blockTs still say in whose list and where it comes.
  std::optional<std::string> raw = std::nullopt;
};

// The entry TronGrid would list for t (raw aside), for a test to alter.
boost::json::object transferEntry(const StandInTransfer& t);

class TronGridStandIn {
 public:
  TronGridStandIn();

  std::string baseUrl() const;
  void addTransfer(StandInTransfer t);
  // Requests for that address get this answer instead of pages.
  void failAddress(const std::string& address, int status, std::string body);
  // Ends failAddress and hangAddress for that address.
  void clearFailure(const std::string& address);
  // Requests for that address are never answered (until the stand-in goes).
  void hangAddress(const std::string& address);
  // Every answer (pages and failures, of either endpoint) waits this long
  // before it goes out.
  void delayAnswers(std::chrono::milliseconds delay);

  // The contract's event log, served at /v1/contracts/{contract}/events.
  ContractEventLog& events() { return events_; }

  std::vector<StubRequest> requests() const;
  size_t requestCount() const;
  void clearRequests();

 private:
  StubResponse respond(const StubRequest& request);  // either endpoint, delayed
  StubResponse answer(const StubRequest& request);

  // Guarded by mu_.
  mutable std::mutex mu_;
  std::vector<StandInTransfer> transfers_;        // in the order added
  std::map<std::string, StubResponse> failures_;  // by address
  std::set<std::string> hung_;
  std::chrono::milliseconds delay_{0};

  ContractEventLog events_;  // locked on its own

  // Last, so that it stops (and its threads are joined) before the state above goes.
  StubHttpServer server_;
};

}  // namespace vostrel::testing
