// NodeSource: the operator's own TRON full node as the source of transfers,
// through its Ethereum-compatible JSON-RPC (eth_blockNumber,
// eth_getBlockByNumber, eth_getLogs; the wire forms are node_rpc.h's). Every
// request is a POST through the process's HTTP client, under its own rate
// budget and bounds, counted in vostrel_node_requests_total{code} and, when
// it fails, vostrel_node_failures_total.
//
// It also keeps what the last pass learned of the node (head, its time, the
// confirmed block, the last block handled, the last failure) for the health
// probe and the lag gauges.
//
// Thread safety: every member may be called from any thread at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vostrel/base/clock.h"
#include "vostrel/base/status.h"
#include "vostrel/http/client.h"
#include "vostrel/tron/node_rpc.h"
#include "vostrel/tron/rate_budget.h"

namespace vostrel {

// TRON's solidification depth: a block is irreversible 19 blocks on.
inline constexpr int kDefaultNodeConfirmations = 19;
inline constexpr int kMaxNodeConfirmations = 10000;
// Blocks per eth_getLogs at most; java-tron's maxBlockRange defaults to 5000.
inline constexpr int64_t kDefaultNodeBlockRange = 1000;
inline constexpr int64_t kMaxNodeBlockRange = 100000;
// The node's requests started per second at most: the node is the
// operator's own, so the bound only keeps a burst of ranges from crowding it.
inline constexpr int kNodeRequestsPerSecond = 1000;
// A head block older than this (by its timestamp, against wall time) means
// the node is not synced.
inline constexpr std::chrono::seconds kNodeSyncLag{60};
// The bounds of one node request: 10 s to connect, 30 s in all, 64 MiB of
// body (java-tron answers up to 10,000 logs).
inline constexpr HttpLimits kNodeLimits{std::chrono::seconds(10), std::chrono::seconds(30), 64 << 20,
                                        true};

struct NodeSettings {
  std::string url;  // the JSON-RPC endpoint, http(s)://host:port[/jsonrpc]
  int confirmations = kDefaultNodeConfirmations;  // used where `finalized` is not served
  int64_t blockRange = kDefaultNodeBlockRange;    // blocks per eth_getLogs, at most
  int64_t startBlock = -1;                        // the first block without a cursor; -1: none
};

// What the last pass learned of the node.
struct NodeView {
  bool known = false;          // a pass has read the head
  int64_t head = 0;            // the head block's number
  int64_t headTimeMs = 0;      // its timestamp, unix ms
  int64_t confirmed = 0;       // the newest block read as confirmed
  bool finalizedTag = false;   // confirmed comes from the `finalized` tag
  int64_t handled = -1;        // the last block fully handled; -1: none yet
  bool behind = false;         // the head block is older than kNodeSyncLag: not synced
  int failingPasses = 0;       // passes in a row in which a node request failed
  std::string lastFailure;     // that failure's reason; empty when the last pass went well
};

class NodeSource {
 public:
  struct Options {
    NodeSettings settings;
    std::string contract;  // the token's T-address
    int tokenDecimals = kDefaultTokenDecimals;
    std::shared_ptr<HttpClient> http;  // the process-wide client when null
    HttpLimits limits = kNodeLimits;
    int requestsPerSecond = kNodeRequestsPerSecond;
    std::shared_ptr<Clock> clock;  // the budget's waits; the process's steady clock when null
  };

  explicit NodeSource(Options options);
  NodeSource(const NodeSource&) = delete;
  NodeSource& operator=(const NodeSource&) = delete;

  const NodeSettings& settings() const { return settings_; }
  const std::string& contract() const { return contract_; }

  struct Tip {
    noderpc::Block head;
    int64_t confirmed = 0;  // never above head.number
    bool finalizedTag = false;
  };
  // The head block and the newest confirmed one: the `finalized` block
  // where the node serves that tag (asked until it first refuses it with an
  // error answer), else head - confirmations (0 at least).
  Result<Tip> tip();

  // The token's Transfer logs of blocks [from, to] (to - from + 1 at most
  // settings().blockRange).
  Result<noderpc::Logs> logs(int64_t from, int64_t to);

  // The timestamp (unix ms) of block n.
  Result<int64_t> blockTime(int64_t n);

  // The pass's report, for view(): a tip read, a block fully handled, the
  // end of a pass with or without a failure.
  void noteTip(const Tip& tip);
  void noteHandled(int64_t block);
  void notePassEnd(const std::string& failure);
  NodeView view() const;

 private:
  // One JSON-RPC call: the answer body, whatever its HTTP status (java-tron
  // puts errors in 200 answers, other servers in 4xx/5xx ones), unless no
  // answer came or it is not JSON at all.
  Result<std::string> call(std::string_view method, std::string_view paramsJson);

  // Constant after construction.
  const NodeSettings settings_;
  const std::string contract_;
  const std::string contractHex_;  // "0x" + 40 hex digits
  const int tokenDecimals_;
  const std::shared_ptr<HttpClient> http_;
  const HttpLimits limits_;
  const std::shared_ptr<RateBudget> budget_;

  mutable std::mutex mu_;
  int64_t nextId_ = 1;             // guarded by mu_
  bool finalizedRefused_ = false;  // guarded by mu_
  NodeView view_;                  // guarded by mu_
};

}  // namespace vostrel
