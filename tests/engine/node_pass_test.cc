// The watcher's node pass against a canned node (a fake HTTP client that
// answers JSON-RPC from a list of blocks and logs), in memory mode.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <map>
#include <mutex>

#include "vostrel/base/metrics.h"
#include "vostrel/tron/address.h"
#include "tests/support/watcher_peer.h"
#include "vostrel/watch/watcher.h"

namespace vostrel {
namespace {

// Runs single passes of a Watcher by calling pollOnce() by hand, with no loop thread, and checks
// what reaches the order hook, the block cursor, the log lines and the ranges asked of the node. A
// test fills the canned node's logs, calls make() to build the source and the watcher, moves the
// chain with chain(), and then polls; later steps change the node and poll again. Requests end in
// CannedNode::post(), which answers from its fields under its own mutex, while orders and log
// lines gather in the fixture under a second one.
constexpr char kContractHex[] = "a614f803b6fd780986a42c78ec9c7f77e6ded13c";  // USDT's

// A 32-byte ABI word, left-padded. It takes bare hex of at most 64 digits: the pad length is
// unsigned, so a longer text would wrap it.
std::string word(std::string_view hex) { return "0x" + std::string(64 - hex.size(), '0') + std::string(hex); }

std::string addrHex(int n) {  // a 20-byte account id of its own
  // 40 hex digits and the terminating zero; 10 gives 38 zeros and "0a".
  char text[41];
  std::snprintf(text, sizeof text, "%040x", n);
  return text;
}
// 41 is the byte TRON puts before the 20-byte account id; the node's topics carry the id without
// it.
std::string tAddr(int n) { return tronAddressFromHex("41" + addrHex(n)).value(); }

// No "0x" here: post() adds it on the wire, and the tests compare this bare form with the order's
// txId.
std::string txHash(int n) {
  char text[65];
  std::snprintf(text, sizeof text, "%064x", n);
  return text;
}

// tx and to are small numbers that txHash() and addrHex() widen, so logs with the same tx belong
// to one transaction. The amount is in the token's smallest unit: 25000000 is announced as
// "25.000000".
struct CannedLog {
  int64_t block;
  int tx;
  int64_t logIndex;
  int to;
  uint64_t amount;
  bool removed = false;
};

// A chain of blocks 1..head (timestamp 1700000000 + 3 s a block) and its
// Transfer logs, served as java-tron's JSON-RPC does: errors in 200 bodies.
class CannedNode : public HttpClient {
 public:
  // post() holds this for its whole answer and chain() takes it to move both block numbers, so no
  // answer sees one moved without the other.
  std::mutex mu;
  int64_t head = 0;
  int64_t finalized = 0;
  bool finalizedTag = true;
  int failing = 0;  // requests still to answer with an error
  // Compared with the exact first block of a range, so a range that merely contains this block
  // still succeeds; -1 matches none.
  int64_t failFrom = -1;  // eth_getLogs from this block answers an error
  std::vector<CannedLog> logs;
  std::vector<std::pair<int64_t, int64_t>> ranges;  // eth_getLogs asked

  // In seconds, as the node reports it; orders carry milliseconds.
  static int64_t blockTime(int64_t n) { return 1700000000 + 3 * n; }

  Result<HttpReply> get(const std::string&, const std::vector<std::string>&, const HttpLimits&) override {
    return Status::error("no GET here");
  }
  Result<HttpReply> post(const std::string&, const std::vector<std::string>&, const std::string& body,
                         const HttpLimits&) override {
    std::lock_guard<std::mutex> lock(mu);
    const boost::json::object req = boost::json::parse(body).as_object();
    // Serialized back as JSON, so a number or a string id returns in the form it came in.
    const std::string id = boost::json::serialize(req.at("id"));
    const std::string method(req.at("method").as_string());
    const boost::json::array& params = req.at("params").as_array();
    // The result is pasted in as raw JSON, so callers bring their own quotes, braces or "null".
    const auto answer = [&](const std::string& result) {
      return HttpReply{200, R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":)" + result + "}", 0};
    };
    // The message goes in unescaped and must hold no quote or backslash.
    const auto error = [&](int code, const std::string& message) {
      return HttpReply{200, R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":)" + std::to_string(code) +
                                R"(,"message":")" + message + R"("}})", 0};
    };
    // Checked before the method is looked at, so whatever a pass asks first uses up one failure.
    if (failing > 0) {
      --failing;
      return error(-32000, "node is busy");
    }
    if (method == "eth_getBlockByNumber") {
      const std::string tag(params.at(0).as_string());
      int64_t n = 0;
      if (tag == "latest") {
        n = head;
      } else if (tag == "finalized") {
        if (!finalizedTag) return error(-32602, "TAG finalized not supported");
        n = finalized;
      } else {
        n = std::stoll(tag.substr(2), nullptr, 16);
      }
      // A block past the head is a null result, not an error.
      if (n > head) return answer("null");
      return answer(R"({"number":")" + noderpc::quantity(n) + R"(","timestamp":")" +
                    noderpc::quantity(blockTime(n)) + R"(","transactions":[]})");
    }
    if (method == "eth_getLogs") {
      const boost::json::object& f = params.at(0).as_object();
      const int64_t from = std::stoll(std::string(f.at("fromBlock").as_string()).substr(2), nullptr, 16);
      const int64_t to = std::stoll(std::string(f.at("toBlock").as_string()).substr(2), nullptr, 16);
      EXPECT_EQ(std::string(f.at("address").as_string()), std::string("0x") + kContractHex);
      // Recorded before the failure check, so refused ranges are listed too.
      ranges.emplace_back(from, to);
      if (from == failFrom) return error(-32602, "exceed max block range");
      std::string out = "[";
      for (const CannedLog& l : logs) {
        if (l.block < from || l.block > to) continue;
        // Longer than "[" means an entry is already there; testing the text, not the loop
        // position, keeps filtered logs from leaving a stray comma.
        if (out.size() > 1) out += ',';
        char amount[32];
        std::snprintf(amount, sizeof amount, "%llx", static_cast<unsigned long long>(l.amount));
        // Topics are the event, the sender and the recipient. The sender is the same account 9999
        // throughout, which the tests expect as order.from.
        out += R"({"address":"0x)" + std::string(kContractHex) + R"(","topics":[")" + kTransferTopic +
               R"(",")" + word(addrHex(9999)) + R"(",")" + word(addrHex(l.to)) + R"("],"data":")" +
               word(amount) + R"(","blockNumber":")" + noderpc::quantity(l.block) +
               R"(","transactionHash":"0x)" + txHash(l.tx) + R"(","logIndex":")" +
               noderpc::quantity(l.logIndex) + R"(","removed":)" + (l.removed ? "true" : "false") + "}";
      }
      return answer(out + "]");
    }
    return error(-32601, "method not found");
  }
};

struct Seen {
  std::string addr;
  OrderInfo order;
};

// node_ exists from construction, so a test can set its logs before make(); source_ and watcher_
// are null until then.
class NodePassTest : public ::testing::Test {
 protected:
  void make(int64_t startBlock = -1, int64_t blockRange = kDefaultNodeBlockRange) {
    NodeSettings settings;
    settings.url = "http://node.invalid/jsonrpc";
    settings.startBlock = startBlock;
    settings.blockRange = blockRange;
    NodeSource::Options n;
    n.settings = settings;
    n.contract = kUsdtContract;
    n.http = node_;
    n.requestsPerSecond = 0;
    source_ = std::make_shared<NodeSource>(n);
    WatcherOptions o;
    o.node = source_;
    o.log = [this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(line);
    };
    watcher_ = std::make_unique<Watcher>(o);
    watcher_->onOrderComplete([this](const std::string& addr, OrderInfo order) {
      std::lock_guard<std::mutex> lock(mu_);
      seen_.push_back({addr, std::move(order)});
    });
    // Accounts 1 to 3 are watched; a log to another number, such as 7, must lead to no order.
    ASSERT_TRUE(watcher_->addAddresses({tAddr(1), tAddr(2), tAddr(3)}));
  }
  // The last block handled, itself included: at 4, the next range begins at 5.
  int64_t cursor() { return WatcherTestPeer(*watcher_).store().blockCursor(kUsdtContract).value(); }
  // A copy taken under the lock, so a test can index it freely.
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  std::vector<std::string> linesWith(std::string_view text) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const std::string& l : lines_)
      if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
  }
  void chain(int64_t head, int64_t finalized) {
    std::lock_guard<std::mutex> lock(node_->mu);
    node_->head = head;
    node_->finalized = finalized;
  }

  std::shared_ptr<CannedNode> node_ = std::make_shared<CannedNode>();
  std::shared_ptr<NodeSource> source_;
  std::unique_ptr<Watcher> watcher_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::vector<std::string> lines_;
};

TEST_F(NodePassTest, AnnouncesConfirmedTransfersOnceWithTheirPlaces) {
  node_->logs = {
      {11, 1, 0, 1, 25000000},                                       // a single transfer
      {12, 2, 0, 1, 1000000}, {12, 2, 1, 2, 2000000}, {12, 2, 2, 3, 3000000},  // a batch
      {13, 3, 4, 2, 5000000}, {13, 3, 7, 7, 1}, {13, 3, 9, 2, 6000000},        // two to one address
      {15, 4, 0, 3, 7000000},                                        // past the confirmed block, for now
  };
  make(10);
  chain(20, 14);
  watcher_->pollOnce();
  std::vector<Seen> got = seen();
  // Of the eight logs, the one to account 7 is unwatched and the one in block 15 lies past the
  // finalized block 14.
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0].addr, tAddr(1));
  EXPECT_EQ(got[0].order.from, tAddr(9999));
  EXPECT_EQ(got[0].order.to, tAddr(1));
  EXPECT_EQ(got[0].order.value, "25.000000");
  EXPECT_EQ(got[0].order.txId, txHash(1));
  // Block 11 is at 1700000033 s, so 1700000033000 ms.
  EXPECT_EQ(got[0].order.blockTs, CannedNode::blockTime(11) * 1000);
  EXPECT_EQ(got[0].order.place, 0);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(got[i].addr, tAddr(i));
    EXPECT_EQ(got[i].order.txId, txHash(2));
    // The place counts transfers of one transaction to one address, not log indexes: the batch has
    // indexes 0, 1 and 2, yet each recipient gets place 0.
    EXPECT_EQ(got[i].order.place, 0);
  }
  EXPECT_EQ(got[4].order.value, "5.000000");
  EXPECT_EQ(got[4].order.place, 0);
  EXPECT_EQ(got[5].order.value, "6.000000");
  // Log indexes 4 and 9 to account 2 become places 0 and 1; the log to account 7 between them does
  // not count.
  EXPECT_EQ(got[5].order.place, 1);
  EXPECT_EQ(got[5].order.blockTs, CannedNode::blockTime(13) * 1000);
  EXPECT_EQ(cursor(), 14);

  // Nothing new is announced twice; block 15 once confirmed.
  watcher_->pollOnce();
  EXPECT_EQ(seen().size(), 6u);
  chain(21, 15);
  watcher_->pollOnce();
  got = seen();
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(got[6].order.txId, txHash(4));
  EXPECT_EQ(cursor(), 15);
}

TEST_F(NodePassTest, WithoutACursorStartsAtTheConfirmedBlock) {
  node_->logs = {{5, 1, 0, 1, 1}, {14, 2, 0, 1, 2}};
  make();
  chain(20, 14);
  watcher_->pollOnce();
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_EQ(seen()[0].order.txId, txHash(2));
  ASSERT_EQ(node_->ranges.size(), 1u);
  // With no start block the first pass reads block 14 alone, so the older payment in block 5 is
  // not announced.
  EXPECT_EQ(node_->ranges[0], (std::pair<int64_t, int64_t>(14, 14)));
}

TEST_F(NodePassTest, WithoutTheFinalizedTagReadsUpToHeadLessTheConfirmations) {
  node_->finalizedTag = false;
  node_->logs = {{30, 1, 0, 1, 1}, {32, 2, 0, 1, 2}};
  make(1);
  chain(50, 0);
  watcher_->pollOnce();
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_EQ(seen()[0].order.txId, txHash(1));
  // Head 50 less 19 confirmations is 31: the log in block 30 is announced, the one in 32 must
  // wait.
  EXPECT_EQ(cursor(), 31);
  EXPECT_TRUE(source_->view().known);
  EXPECT_FALSE(source_->view().finalizedTag);
}

TEST_F(NodePassTest, ReadsInRangesInOrder) {
  // 1 + b % 3 stays within the watched accounts 1 to 3, so all nine logs count.
  for (int b = 1; b <= 9; ++b) node_->logs.push_back({b, b, 0, 1 + b % 3, 1000000});
  make(1, 2);
  chain(12, 9);
  watcher_->pollOnce();
  EXPECT_EQ(seen().size(), 9u);
  // A range of 2 counts both its ends, and the last one is cut at the finalized block 9.
  const std::vector<std::pair<int64_t, int64_t>> want{{1, 2}, {3, 4}, {5, 6}, {7, 8}, {9, 9}};
  EXPECT_EQ(node_->ranges, want);
}

TEST_F(NodePassTest, ARemovedLogIsNeverAnnounced) {
  node_->logs = {{11, 1, 0, 1, 1000000, /*removed=*/true}, {11, 2, 1, 1, 2000000}};
  make(10);
  chain(20, 12);
  watcher_->pollOnce();
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_EQ(seen()[0].order.txId, txHash(2));
  EXPECT_EQ(linesWith("marked removed").size(), 1u);
}

TEST_F(NodePassTest, ANodeThatFailsForAWhileLosesNothingAndLogsOneLinePerFault) {
  node_->logs = {{11, 1, 0, 1, 1000000}, {12, 2, 0, 2, 2000000}};
  make(10);
  chain(20, 12);
  // The counter belongs to the process, so the test compares its growth, not its value.
  const double failuresBefore = metrics::value("vostrel_node_failures_total");
  // Five passes use up five errors, one each: a pass gives up at its first failed request, and the
  // sixth finds the node well.
  node_->failing = 5;
  for (int i = 0; i < 5; ++i) watcher_->pollOnce();
  EXPECT_TRUE(seen().empty());
  EXPECT_EQ(source_->view().failingPasses, 5);
  EXPECT_EQ(linesWith("node is busy").size(), 1u);
  EXPECT_GE(metrics::value("vostrel_node_failures_total") - failuresBefore, 5.0);
  watcher_->pollOnce();
  EXPECT_EQ(seen().size(), 2u);
  EXPECT_EQ(linesWith("answers again after 5 failed pass(es)").size(), 1u);
  EXPECT_EQ(source_->view().failingPasses, 0);
}

TEST_F(NodePassTest, AFailedRangeLeavesTheCursorAtTheLastBlockHandled) {
  node_->logs = {{3, 1, 0, 1, 1000000}, {5, 2, 0, 1, 2000000}};
  make(1, 2);
  chain(20, 6);
  node_->failFrom = 5;
  watcher_->pollOnce();
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_EQ(seen()[0].order.txId, txHash(1));
  // Ranges 1-2 and 3-4 succeed and 5-6 fails, so the cursor stays at 4 and the payment in block 3
  // is kept.
  EXPECT_EQ(cursor(), 4);
  EXPECT_EQ(linesWith("exceed max block range").size(), 1u);
  node_->failFrom = -1;
  watcher_->pollOnce();
  // The second pass resumes at block 5, so the first payment is not announced again.
  ASSERT_EQ(seen().size(), 2u);
  EXPECT_EQ(seen()[1].order.txId, txHash(2));
  EXPECT_EQ(cursor(), 6);
}

}  // namespace
}  // namespace vostrel
