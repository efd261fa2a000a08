/*
 * Asks one node for its head, confirmed block, logs and block times, and keeps a snapshot of how
 * the passes go. tip, logs and blockTime build their params, fetch the body through call and leave
 * the reading to the noderpc decoders. The code of a failed Status tells the layers apart: an HTTP
 * status is positive, a JSON-RPC error code is normally negative, and 0 is a lost or unreadable
 * answer. noteTip and noteHandled feed the snapshot from which notePassEnd computes the lag
 * gauges. mu_ is not held across a request.
 */
#include "vostrel/tron/node_source.h"

#include <algorithm>

#include "vostrel/base/metrics.h"

namespace vostrel {
namespace {

std::shared_ptr<RateBudget> makeBudget(const NodeSource::Options& o) {
  RateBudget::Options b;
  b.requestsPerSecond = o.requestsPerSecond;
  b.clock = o.clock;
  return std::make_shared<RateBudget>(std::move(b));
}

// Counts a request that brought no usable answer.
template <class T>
Result<T> counted(Result<T> r) {
  if (!r) metrics::count("vostrel_node_failures_total");
  return r;
}

}  // namespace

// Members are initialised in the order of their declaration, so contractHex_ can read contract_,
// the parameter's own text being moved out by then. makeBudget reads only the rate and the clock,
// which are not moved. A contract that is no T-address leaves contractHex_ empty instead of
// failing here.
NodeSource::NodeSource(Options options)
    : settings_(std::move(options.settings)),
      contract_(std::move(options.contract)),
      contractHex_(noderpc::contractParam(contract_).value_or("")),
      tokenDecimals_(options.tokenDecimals),
      http_(options.http ? std::move(options.http) : defaultHttpClient()),
      limits_(options.limits),
      budget_(makeBudget(options)) {}

Result<std::string> NodeSource::call(std::string_view method, std::string_view paramsJson) {
  int64_t id = 0;
  {
    // The lock covers the number alone, so a wait for the budget or a slow node does not hold up
    // view.
    std::lock_guard<std::mutex> lock(mu_);
    id = nextId_++;
  }
  if (!budget_->acquire()) return Status::error("stopped");
  Result<HttpReply> reply = http_->post(
      settings_.url, {"Content-Type: application/json", "Accept: application/json"},
      noderpc::request(id, method, paramsJson), limits_);
  metrics::count("vostrel_node_requests_total",
                 {{"code", reply ? std::to_string(reply->status) : std::string("error")}});
  if (!reply) return Status::error(std::string(method) + ": " + reply.reason());
  // A body that starts with a brace may carry a JSON-RPC error, so it goes on to the decoder even
  // under a 4xx or 5xx.
  if (reply->status != 200 && (reply->body.empty() || reply->body.front() != '{'))
    return Status::error(std::string(method) + ": HTTP " + std::to_string(reply->status) + " answer",
                         reply->status);
  return std::move(reply->body);
}

Result<NodeSource::Tip> NodeSource::tip() {
  const auto block = [this](std::string_view tag) -> Result<noderpc::Block> {
    std::string params = "[";
    json::appendString(params, tag);
    params += ",false]";
    Result<std::string> body = call("eth_getBlockByNumber", params);
    if (!body) return counted<noderpc::Block>(body.status());
    Result<noderpc::Block> b = noderpc::decodeBlock(*body);
    // The code is carried over, since tip tells a refusal from a lost answer by it.
    if (!b) return Status::error("eth_getBlockByNumber " + std::string(tag) + ": " + b.reason(), b.status().code());
    return b;
  };
  Result<noderpc::Block> head = block("latest");
  if (!head) return counted<Tip>(head.status());
  Tip t;
  t.head = *head;
  bool refused = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    refused = finalizedRefused_;
  }
  if (!refused) {
    Result<noderpc::Block> finalized = block("finalized");
    if (finalized) {
      // The blocks come from separate requests; the minimum keeps confirmed at or below head even
      // if the second answer is newer.
      t.confirmed = std::min(finalized->number, t.head.number);
      t.finalizedTag = true;
      return t;
    }
    // An error answer (an older java-tron, a node without the tag) turns
    // the tag off for good; a lost answer only fails this pass.
    if (finalized.status().code() == 0 || finalized.status().code() > 0)
      return counted<Tip>(finalized.status());
    // Reached only with a negative code, such as -32602. A null block (code 0) or an HTTP 502 has
    // returned above and leaves the tag in use.
    std::lock_guard<std::mutex> lock(mu_);
    finalizedRefused_ = true;
  }
  // Head 1000 with 19 confirmations gives 981; a head below the confirmations gives 0.
  t.confirmed = std::max<int64_t>(0, t.head.number - settings_.confirmations);
  return t;
}

Result<noderpc::Logs> NodeSource::logs(int64_t from, int64_t to) {
  Result<std::string> body = call("eth_getLogs", noderpc::logsParams(contractHex_, from, to));
  if (!body) return counted<noderpc::Logs>(body.status());
  Result<noderpc::Logs> logs = noderpc::decodeLogs(*body, contractHex_, tokenDecimals_);
  if (!logs) {
    return counted<noderpc::Logs>(Status::error("eth_getLogs of blocks " + std::to_string(from) + "-" +
                                                    std::to_string(to) + ": " + logs.reason(),
                                                logs.status().code()));
  }
  return logs;
}

Result<int64_t> NodeSource::blockTime(int64_t n) {
  Result<std::string> body = call("eth_getBlockByNumber", "[\"" + noderpc::quantity(n) + "\",false]");
  if (!body) return counted<int64_t>(body.status());
  Result<noderpc::Block> b = noderpc::decodeBlock(*body);
  if (!b) {
    return counted<int64_t>(
        Status::error("eth_getBlockByNumber " + std::to_string(n) + ": " + b.reason(), b.status().code()));
  }
  // An answer for another block must not lend its time to block n.
  if (b->number != n)
    return counted<int64_t>(Status::error("eth_getBlockByNumber " + std::to_string(n) + ": answered block " +
                                          std::to_string(b->number)));
  return b->timestampMs;
}

void NodeSource::noteTip(const Tip& tip) {
  std::lock_guard<std::mutex> lock(mu_);
  view_.known = true;
  view_.head = tip.head.number;
  view_.headTimeMs = tip.head.timestampMs;
  view_.confirmed = tip.confirmed;
  view_.finalizedTag = tip.finalizedTag;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // Judged once, when the tip is noted; view does not refresh it. A head 61 s old is behind, one
  // exactly 60 s old is not.
  view_.behind = std::chrono::milliseconds(tip.head.timestampMs) + kNodeSyncLag < now;
  metrics::gauge("vostrel_node_head_block", static_cast<double>(tip.head.number));
}

void NodeSource::noteHandled(int64_t block) {
  std::lock_guard<std::mutex> lock(mu_);
  // Stored as given, so a lower block moves the mark back.
  view_.handled = block;
}

void NodeSource::notePassEnd(const std::string& failure) {
  std::lock_guard<std::mutex> lock(mu_);
  if (failure.empty()) {
    view_.failingPasses = 0;
  } else {
    ++view_.failingPasses;
  }
  view_.lastFailure = failure;
  if (view_.known) {
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // Head 1000 with 981 handled is a lag of 19. While nothing has been handled, the -1 would give
    // 1001, so 0 is reported instead.
    const int64_t behind = view_.handled >= 0 ? std::max<int64_t>(0, view_.head - view_.handled) : 0;
    metrics::gauge("vostrel_node_lag_blocks", static_cast<double>(behind));
    // The age of the head block, not of the last one handled; a timestamp ahead of the local clock
    // counts as 0.
    metrics::gauge("vostrel_node_lag_seconds",
                   static_cast<double>(std::max<int64_t>(0, now - view_.headTimeMs)) / 1000.0);
  }
}

NodeView NodeSource::view() const {
  std::lock_guard<std::mutex> lock(mu_);
  return view_;
}

}  // namespace vostrel
