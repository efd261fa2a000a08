// The contract scan mode of the pass against the stand-in's events endpoint
// and a real redis-server.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "tests/support/redis_server.h"
#include "tests/support/trongrid_standin.h"
#include "tests/support/watcher_peer.h"
#include "vostrel/base/metrics.h"
#include "vostrel/tron/address.h"

namespace vostrel {
namespace {

using testing::RedisServer;
using testing::StandInEvent;
using testing::StandInTransfer;
using testing::TronGridStandIn;

const std::string kEvents =
    "/v1/contracts/TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6t/events?event_name=Transfer&only_confirmed=true";
const std::string kScanKey = "vostrel:scan_ts:TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6t";

// A valid T-address for each n.
std::string address(int n) {
  char hex[43];
  std::snprintf(hex, sizeof hex, "0x%040x", n);
  return *tronAddressFromHex(hex);
}

class ScanPassTest : public ::testing::Test {
 protected:
  ScanPassTest() { makeWatcher(); }

  std::unique_ptr<Watcher> newWatcher(ScanMode mode, int pages = kDefaultScanPages) {
    WatcherOptions o;
    o.trongrid.baseUrl = standIn_.baseUrl();
    o.scale.scanMode = mode;
    o.scale.scanPages = pages;
    o.scale.trongridRps = 0;
    o.log = [this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      logs_.emplace_back(line);
    };
    o.store = newRedisStore(redis_.client());
    auto w = std::make_unique<Watcher>(o);
    w->onOrderComplete([this](const std::string& addr, OrderInfo order) {
      std::lock_guard<std::mutex> lock(mu_);
      EXPECT_EQ(addr, order.to);
      announced_[addr].push_back(order.txId);
      ++total_;
    });
    w->setNotifyStream("orders");
    return w;
  }
  void makeWatcher(int pages = kDefaultScanPages) { w_ = newWatcher(ScanMode::kContract, pages); }

  // An event, and the same payment on the per-address endpoint.
  void pay(const std::string& tx, int to, int64_t ts, bool alsoPerAddress = false) {
    StandInEvent e;
    e.txId = tx;
    e.from = address(1);
    e.to = address(to);
    e.value = "2500000";
    e.blockTs = ts;
    e.longHex = ts % 2 == 0;
    standIn_.events().add(e);
    if (alsoPerAddress) {
      StandInTransfer t;
      t.txId = tx;
      t.from = e.from;
      t.to = e.to;
      t.value = e.value;
      t.blockTs = ts;
      standIn_.addTransfer(t);
    }
  }
  void watch(std::initializer_list<int> ns) {
    for (int n : ns) ASSERT_TRUE(w_->addAddresses({address(n)}));
  }
  int64_t scanCursor() { return WatcherTestPeer(*w_).store().scanCursor(kUsdtContract).value(); }
  void setScanCursor(int64_t ts) { ASSERT_TRUE(WatcherTestPeer(*w_).store().setScanCursor(kUsdtContract, ts)); }
  std::vector<std::string> eventRequests() {
    std::vector<std::string> out;
    for (const auto& r : standIn_.requests())
      if (r.target.rfind("/v1/contracts/", 0) == 0) out.push_back(r.target);
    return out;
  }
  long long streamLength() { return check_->command({"xlen", "orders"})->integer; }
  size_t total() {
    std::lock_guard<std::mutex> lock(mu_);
    return total_;
  }

  TronGridStandIn standIn_;
  RedisServer redis_;
  std::shared_ptr<RedisClient> check_ = redis_.client();
  std::unique_ptr<Watcher> w_;
  std::mutex mu_;
  std::map<std::string, std::vector<std::string>> announced_;  // guarded by mu_
  size_t total_ = 0;                                           // guarded by mu_
  std::vector<std::string> logs_;                              // guarded by mu_
};

TEST_F(ScanPassTest, FirstPassReadsOnlyTheNewestPage) {
  watch({10, 11});
  pay("tx-old", 10, 1000);  // beyond the newest page: never read
  for (int i = 0; i < 249; ++i) pay("tx-other" + std::to_string(i), 500 + i, 2000 + i);
  pay("tx-new-a", 10, 2200);
  pay("tx-new-b", 11, 2300);
  w_->pollOnce();
  EXPECT_EQ(eventRequests(), std::vector<std::string>{kEvents + "&limit=200"});
  EXPECT_EQ(announced_, (std::map<std::string, std::vector<std::string>>{
                            {address(10), {"tx-new-a"}}, {address(11), {"tx-new-b"}}}));
  // The page may begin inside its oldest block time (2051): the cursor
  // starts there, and the next pass reads it whole.
  EXPECT_EQ(scanCursor(), 2051);
  // From now on the scan goes oldest first from the cursor.
  standIn_.clearRequests();
  w_->pollOnce();
  EXPECT_EQ(eventRequests(), std::vector<std::string>{
                                 kEvents + "&order_by=block_timestamp,asc&min_block_timestamp=2051&limit=200"});
  EXPECT_EQ(total(), 2u);
}

TEST_F(ScanPassTest, BurstAcrossPagesOnceOldestFirstUnwatchedIgnored) {
  watch({20, 21, 22});
  setScanCursor(5000);
  std::map<std::string, std::vector<std::string>> want;
  for (int i = 0; i < 450; ++i) {
    const int to = i % 3 == 0 ? 900 + i : 20 + i % 3;  // a third to unwatched addresses
    const std::string tx = "tx-burst" + std::to_string(i);
    pay(tx, to, 5000 + i / 4);  // four events per block time
    if (to < 900) want[address(to)].push_back(tx);
  }
  StandInEvent bad;
  bad.txId = "tx-bad";
  bad.from = address(1);
  bad.rawTo = "0x20";
  bad.blockTs = 5001;
  standIn_.events().add(bad);
  const double skippedBefore = metrics::value("vostrel_entries_skipped_total", {{"reason", "address"}});
  w_->pollOnce();
  EXPECT_EQ(eventRequests().size(), 3u);  // 451 events: 200 + 200 + 51
  EXPECT_EQ(announced_, want);
  EXPECT_EQ(scanCursor(), 5000 + 449 / 4 + 1);  // the list's end: past its last block time
  EXPECT_EQ(streamLength(), 300);
  // Nothing is kept for an unwatched address.
  EXPECT_EQ(check_->command({"keys", "vostrel:seen:*"})->elements.size(), 2u);
  EXPECT_EQ(std::count(logs_.begin(), logs_.end(),
                       "[vostrel] scan \"TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6t\": skipped \"tx-bad\": "
                       "its from or to is not an address"),
            1);
  EXPECT_EQ(metrics::value("vostrel_entries_skipped_total", {{"reason", "address"}}), skippedBefore + 1);
  standIn_.clearRequests();
  w_->pollOnce();  // from past the last block time: nothing new, one request
  EXPECT_EQ(eventRequests(), std::vector<std::string>{
                                 kEvents + "&order_by=block_timestamp,asc&min_block_timestamp=5113&limit=200"});
  EXPECT_EQ(streamLength(), 300);
}

TEST_F(ScanPassTest, PageBudgetUsedUpThenResumed) {
  makeWatcher(2);
  watch({30});
  setScanCursor(100);
  std::vector<std::string> want;
  for (int i = 0; i < 1000; ++i) {
    want.push_back("tx-budget" + std::to_string(i));
    pay(want.back(), 30, 100 + i);
  }
  w_->pollOnce();
  EXPECT_EQ(eventRequests().size(), 2u);
  // The last block time read may go on past the budget: it waits, and is
  // read whole next pass.
  EXPECT_EQ(total(), 399u);
  EXPECT_EQ(scanCursor(), 100 + 399);
  for (int pass = 0; pass < 3; ++pass) w_->pollOnce();
  EXPECT_EQ(announced_[address(30)], want);
  EXPECT_EQ(scanCursor(), 100 + 999 + 1);
  EXPECT_EQ(streamLength(), 1000);
}

TEST_F(ScanPassTest, FailingPageIsAskedForAgainNextPass) {
  watch({40});
  setScanCursor(100);
  std::vector<std::string> want;
  for (int i = 0; i < 500; ++i) {
    want.push_back("tx-fail" + std::to_string(i));
    pay(want.back(), 40, 100 + i);
  }
  standIn_.events().failPage(1, 500, R"({"success":false})");
  // Each events request counts by its status, as the per-address ones do.
  const auto requests = [](const char* code) {
    return metrics::value("vostrel_trongrid_requests_total", {{"code", code}});
  };
  const double ok = requests("200"), failed = requests("500");
  w_->pollOnce();
  EXPECT_EQ(requests("200"), ok + 1);
  EXPECT_EQ(requests("500"), failed + 1);
  EXPECT_EQ(total(), 199u);  // the page before the failure is handled, but its last block time
  EXPECT_EQ(scanCursor(), 100 + 199);
  ASSERT_FALSE(logs_.empty());
  EXPECT_EQ(logs_.back(),
            "[vostrel] poll: 1 TronGrid request(s) failed, the last: events of "
            "\"TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6t\": \"trongrid api err\"");
  standIn_.events().clearFailures();
  w_->pollOnce();
  EXPECT_EQ(announced_[address(40)], want);
  EXPECT_EQ(streamLength(), 500);
}

TEST_F(ScanPassTest, SwitchingModesAnnouncesNoPaymentTwice) {
  const int shop = 50;
  auto addressMode = newWatcher(ScanMode::kAddress);
  ASSERT_TRUE(addressMode->addAddresses({address(shop)}));
  pay("tx-1", shop, 1000, true);
  pay("tx-2", shop, 1001, true);
  addressMode->pollOnce();  // tx-1, tx-2

  pay("tx-3", shop, 1002, true);
  w_->pollOnce();  // no scan cursor: the newest page holds all three; only tx-3 is new
  pay("tx-4", shop, 1003, true);
  w_->pollOnce();  // tx-4
  pay("tx-5", shop, 1004, true);
  addressMode->pollOnce();  // from its own cursor (1001): tx-5 only
  w_->pollOnce();           // nothing new
  addressMode->pollOnce();

  EXPECT_EQ(announced_[address(shop)],
            (std::vector<std::string>{"tx-1", "tx-2", "tx-3", "tx-4", "tx-5"}));
  EXPECT_EQ(streamLength(), 5);
}

TEST_F(ScanPassTest, TwoInstancesOnOneRedisAnnounceEachOnce) {
  auto other = newWatcher(ScanMode::kContract);
  watch({60, 61, 62, 63});
  setScanCursor(1);
  std::set<std::string> want;
  int n = 0;
  for (int round = 0; round < 5; ++round) {
    for (int i = 0; i < 120; ++i) {
      const std::string tx = "tx-two" + std::to_string(round) + "-" + std::to_string(i);
      pay(tx, 60 + i % 4, 100 + n++ / 3);  // three events per block time
      want.insert(tx);
    }
    std::thread t([&] { other->pollOnce(); });
    w_->pollOnce();
    t.join();
  }
  other->pollOnce();
  w_->pollOnce();
  std::multiset<std::string> got;
  for (const auto& [addr, ids] : announced_) got.insert(ids.begin(), ids.end());
  EXPECT_EQ(got, std::multiset<std::string>(want.begin(), want.end()));
  EXPECT_EQ(streamLength(), static_cast<long long>(want.size()));
}

// Both modes read a crowded block time through, whatever the page budget:
// 450 payments in one block time, then more after it, are each announced
// once, and the scan goes on.
TEST_F(ScanPassTest, CrowdedBlockTimeIsReadThroughInBothModes) {
  for (const ScanMode mode : {ScanMode::kContract, ScanMode::kAddress}) {
    SCOPED_TRACE(mode == ScanMode::kContract ? "contract" : "address");
    const int shop = mode == ScanMode::kContract ? 70 : 71;
    const int64_t ts = mode == ScanMode::kContract ? 700 : 800;
    auto w = newWatcher(mode, 1);
    ASSERT_TRUE(w->addAddresses({address(shop)}));
    if (mode == ScanMode::kContract) {
      setScanCursor(ts);
    } else {
      ASSERT_TRUE(WatcherTestPeer(*w).store().setCursor(address(shop), ts));
    }
    std::vector<std::string> want;
    for (int i = 0; i < 650; ++i) {
      want.push_back("tx-crowd" + std::to_string(shop) + "-" + std::to_string(i));
      pay(want.back(), shop, i < 600 ? ts : ts + 1 + i % 3, true);
    }
    w->pollOnce();
    w->pollOnce();
    std::vector<std::string> got = announced_[address(shop)];
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    if (mode == ScanMode::kContract) {
      EXPECT_EQ(scanCursor(), ts + 3 + 1);
    }
  }
}

// A quiet contract costs one request a pass: the cursor is past the last
// block time read, so nothing is read again.
TEST_F(ScanPassTest, QuietPassCostsOneRequest) {
  watch({80});
  setScanCursor(100);
  for (int i = 0; i < 150; ++i) pay("tx-quiet" + std::to_string(i), 80, 100 + i / 10);
  w_->pollOnce();
  for (int i = 0; i < 150; ++i) pay("tx-quiet-b" + std::to_string(i), 80, 200 + i / 10);
  standIn_.clearRequests();
  w_->pollOnce();
  w_->pollOnce();
  EXPECT_EQ(eventRequests().size(), 2u);
  EXPECT_EQ(total(), 300u);
}

// The store a watcher steps through, recording each step's identity.
class RecordingStore : public WatchStore {
 public:
  Status addAddresses(const std::vector<std::string>& a) override { return inner_->addAddresses(a); }
  Status removeAddresses(const std::vector<std::string>& a) override { return inner_->removeAddresses(a); }
  Result<std::vector<std::string>> addresses() override { return inner_->addresses(); }
  Result<int64_t> cursor(const std::string& a) override { return inner_->cursor(a); }
  Status setCursor(const std::string& a, int64_t ts) override { return inner_->setCursor(a, ts); }
  Result<int64_t> scanCursor(const std::string& c) override { return inner_->scanCursor(c); }
  Status setScanCursor(const std::string& c, int64_t ts) override { return inner_->setScanCursor(c, ts); }
  Result<StepResult> step(const std::string& addr, const OrderInfo& order,
                          const StepTargets& targets) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      steps_.insert(addr + "|" + order.txId + "|" + std::to_string(order.place) + "|" + order.value);
    }
    return inner_->step(addr, order, targets);
  }
  Result<std::vector<bool>> watchedAmong(const std::vector<std::string>& a) override {
    return inner_->watchedAmong(a);
  }
  Result<int64_t> addressCount() override { return inner_->addressCount(); }

  std::set<std::string> steps() {
    std::lock_guard<std::mutex> lock(mu_);
    return steps_;
  }

 private:
  const std::unique_ptr<WatchStore> inner_ = newMemoryStore();
  std::mutex mu_;
  std::set<std::string> steps_;  // guarded by mu_
};

// A transfer's identity is its transaction and its place among that
// transaction's transfers to the same address, in log order: the event
// index in contract mode, the list's order in address mode. Both modes give
// the same identities.
TEST(TransferPlaces, SameIdentitiesInBothModes) {
  for (const ScanMode mode : {ScanMode::kContract, ScanMode::kAddress}) {
    SCOPED_TRACE(mode == ScanMode::kContract ? "contract" : "address");
    TronGridStandIn standIn;
    const std::string a = address(90), b = address(91);
    const auto add = [&](const std::string& tx, const std::string& to, int index,
                         const std::string& value, int64_t ts) {
      StandInEvent e;
      e.txId = tx;
      e.from = address(1);
      e.to = to;
      e.value = value;
      e.blockTs = ts;
      e.eventIndex = index;
      standIn.events().add(e);
    };
    const auto addListed = [&](const std::string& tx, const std::string& to, const std::string& value,
                               int64_t ts) {
      StandInTransfer t;
      t.txId = tx;
      t.from = address(1);
      t.to = to;
      t.value = value;
      t.blockTs = ts;
      standIn.addTransfer(t);
    };
    // The log of tx-batch: 0 to a (1), 1 to b (2), 2 to a (3); a page may
    // list a transaction's events in any order.
    add("tx-batch", a, 2, "3", 500);
    add("tx-batch", b, 1, "2", 500);
    add("tx-batch", a, 0, "1", 500);
    add("tx-single", a, 0, "4", 501);
    // An address's list keeps log order.
    addListed("tx-batch", a, "1", 500);
    addListed("tx-batch", a, "3", 500);
    addListed("tx-batch", b, "2", 500);
    addListed("tx-single", a, "4", 501);

    auto store = std::make_shared<RecordingStore>();
    WatcherOptions o;
    o.trongrid.baseUrl = standIn.baseUrl();
    o.scale.scanMode = mode;
    o.scale.trongridRps = 0;
    o.store = store;
    Watcher w(o);
    w.onOrderComplete([](const std::string&, OrderInfo) {});
    ASSERT_TRUE(w.addAddresses({a, b}));
    ASSERT_TRUE(store->setScanCursor(kUsdtContract, 400));
    ASSERT_TRUE(store->setCursor(a, 400));
    ASSERT_TRUE(store->setCursor(b, 400));
    w.pollOnce();
    EXPECT_EQ(store->steps(), (std::set<std::string>{
                                  a + "|tx-batch|0|0.000001",
                                  a + "|tx-batch|1|0.000003",
                                  b + "|tx-batch|0|0.000002",
                                  a + "|tx-single|0|0.000004",
                              }));
  }
}

}  // namespace
}  // namespace vostrel
