// The quota plan's projections, auto's margins and lines, and SCAN_MODE=auto
// in the watcher: a switch either way carries the cursors over, so that every
// payment is announced once across it (memory store, the TronGrid stand-in).

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/announcements.h"
#include "tests/support/trongrid_standin.h"
#include "tests/support/watcher_peer.h"
#include "vostrel/base/metrics.h"
#include "vostrel/watch/quota.h"

namespace vostrel {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::ChainTransfer;
using testing::numberedAddress;
using testing::TronGridStandIn;

TEST(QuotaProjection, AddressModeIsAddressesTimesPasses) {
  const struct {
    int64_t addresses;
    std::chrono::nanoseconds interval;
    int rps;
    double want;
  } cases[] = {
      {0, seconds(10), 10, 0},
      {1, seconds(10), 10, 8640},
      {5, seconds(10), 10, 43200},
      {100, seconds(10), 10, 864000},    // the pass takes the whole interval
      {1000, seconds(10), 10, 864000},   // a pass takes 100 s: 864 passes a day
      {1000, seconds(10), 0, 8640000},   // no rate limit: every 10 s
      {10, milliseconds(200), 0, 4320000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.addresses) + " addresses, rps " + std::to_string(c.rps));
    EXPECT_DOUBLE_EQ(addressModeProjection(c.addresses, c.interval, c.rps), c.want);
  }
}

TEST(QuotaProjection, ContractModeIsPassesTimesRequestsAPass) {
  const struct {
    double perPass;
    std::chrono::nanoseconds interval;
    int rps;
    double want;
  } cases[] = {
      {0, seconds(10), 10, 8640},   // a pass makes one request at least
      {1, seconds(10), 10, 8640},
      {10, seconds(10), 10, 86400},
      {200, seconds(10), 10, 864000},  // a pass of 20 s: 4320 passes a day
      {2, seconds(60), 0, 2880},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.perPass) + " a pass");
    EXPECT_DOUBLE_EQ(contractModeProjection(c.perPass, c.interval, c.rps), c.want);
  }
}

TEST(QuotaPlan, AutoEntersContractModeOverHalfTheQuotaAndLeavesAtFortyPercent) {
  const QuotaPlan plan(QuotaPlanOptions{.scanMode = ScanMode::kAuto, .log = {}});  // 100000 a day, 10 s, 10 a second
  const struct {
    int64_t addresses;
    ScanMode running, want;
  } cases[] = {
      {5, ScanMode::kAddress, ScanMode::kAddress},    // 43200: within 50000
      {6, ScanMode::kAddress, ScanMode::kContract},   // 51840
      {5, ScanMode::kContract, ScanMode::kContract},  // 43200: over 40000
      {4, ScanMode::kContract, ScanMode::kAddress},   // 34560
      {0, ScanMode::kContract, ScanMode::kAddress},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.addresses) + " addresses from " + std::string(scanModeName(c.running)));
    EXPECT_EQ(plan.autoMode(c.addresses, c.running), c.want);
  }
  const QuotaPlan unknown(QuotaPlanOptions{.dailyQuota = 0, .scanMode = ScanMode::kAuto, .log = {}});
  EXPECT_EQ(unknown.autoMode(1000000, ScanMode::kContract), ScanMode::kAddress);
  EXPECT_EQ(plan.switchLine(6, ScanMode::kContract),
            "[vostrel] SCAN_MODE=auto: switching to contract mode: 6 addresses need about 51840 TronGrid "
            "requests a day in address mode, over 50% of TRONGRID_DAILY_QUOTA 100000");
}

TEST(QuotaPlan, OneWarningWhenTheCountCrossesTheLineAndOneLineBack) {
  metrics::resetForTest();
  std::vector<std::string> lines;
  QuotaPlan plan(QuotaPlanOptions{.log = [&](std::string_view l) { lines.emplace_back(l); }});
  plan.plan(10);  // 86400: within
  EXPECT_TRUE(lines.empty());
  EXPECT_FALSE(plan.view().over);
  plan.plan(100);
  plan.passRan(ScanMode::kAddress, 120, 120);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "[vostrel] warning: about 864000 TronGrid requests a day projected for 100 addresses in address mode "
            "(TRONGRID_RPS 10, POLL_INTERVAL 10s), over TRONGRID_DAILY_QUOTA 100000; set SCAN_MODE=auto or "
            "SCAN_MODE=contract, raise POLL_INTERVAL to at least 87s, or watch fewer addresses");
  const QuotaPlan::View over = plan.view();
  EXPECT_TRUE(over.over);
  EXPECT_EQ(over.projected, 864000);
  EXPECT_EQ(over.addresses, 120);
  EXPECT_EQ(metrics::value("vostrel_trongrid_requests_projected_per_day"), 864000);
  plan.passRan(ScanMode::kAddress, 3, 3);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1],
            "[vostrel] TronGrid requests back within TRONGRID_DAILY_QUOTA 100000: about 25920 a day projected in "
            "address mode");
  EXPECT_FALSE(plan.view().over);
  EXPECT_EQ(metrics::value("vostrel_trongrid_requests_projected_per_day"), 25920);
}

TEST(QuotaPlan, ContractModeProjectsTheMedianOfTheLastPasses) {
  std::vector<std::string> lines;
  QuotaPlan plan(QuotaPlanOptions{.scanMode = ScanMode::kContract,
                                  .log = [&](std::string_view l) { lines.emplace_back(l); }});
  plan.plan(1000000);  // nothing measured: one request a pass
  EXPECT_EQ(plan.view().projected, 8640);
  EXPECT_EQ(plan.view().mode, "contract");
  // One catching-up pass of 50 pages does not move the median.
  for (const uint64_t requests : {1, 50, 1, 2, 1}) plan.passRan(ScanMode::kContract, 1000000, requests);
  EXPECT_EQ(plan.view().projected, 8640);
  EXPECT_TRUE(lines.empty());
  for (int i = 0; i < 9; ++i) plan.passRan(ScanMode::kContract, 1000000, 20);
  EXPECT_EQ(plan.view().projected, 172800);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("in contract mode (20 requests a pass, POLL_INTERVAL 10s), over TRONGRID_DAILY_QUOTA"),
            std::string::npos)
      << lines[0];
}

TEST(QuotaPlan, UnknownQuotaNeverWarns) {
  std::vector<std::string> lines;
  QuotaPlan plan(QuotaPlanOptions{.dailyQuota = 0, .log = [&](std::string_view l) { lines.emplace_back(l); }});
  plan.plan(100000);
  EXPECT_TRUE(lines.empty());
  EXPECT_FALSE(plan.view().over);
  EXPECT_EQ(plan.view().projected, 864000);
}

// Auto at 10 s, no rate limit, 100000 a day: contract mode from 6 addresses,
// back to address mode at 4.
class AutoModeTest : public ::testing::Test {
 protected:
  AutoModeTest() {
    WatcherOptions o;
    o.trongrid.baseUrl = trongrid_.baseUrl();
    o.scale.scanMode = ScanMode::kAuto;
    o.scale.trongridRps = 0;
    o.log = [this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      log_ += std::string(line) + "\n";
    };
    o.quota = std::make_shared<QuotaPlan>(
        QuotaPlanOptions{.pollInterval = seconds(10), .trongridRps = 0, .scanMode = ScanMode::kAuto, .log = {}});
    watcher_ = std::make_unique<Watcher>(o);
    watcher_->onOrderComplete([this](const std::string& addr, OrderInfo order) {
      std::lock_guard<std::mutex> lock(mu_);
      ++announced_[order.txId + ":" + addr];
    });
  }

  WatchStore& store() { return WatcherTestPeer(*watcher_).store(); }
  void pay(int to, int64_t ts) {
    const std::string tx = "tx-" + std::to_string(ts);
    testing::recordOnChain(trongrid_, ChainTransfer{tx, numberedAddress(99), numberedAddress(to), "1000000", ts});
    paid_.push_back(tx + ":" + numberedAddress(to));
  }
  void watch(int from, int to) {
    std::vector<std::string> addrs;
    for (int n = from; n <= to; ++n) addrs.push_back(numberedAddress(n));
    ASSERT_TRUE(watcher_->addAddresses(addrs));
  }
  void unwatch(int from, int to) {
    std::vector<std::string> addrs;
    for (int n = from; n <= to; ++n) addrs.push_back(numberedAddress(n));
    ASSERT_TRUE(watcher_->removeAddresses(addrs));
  }
  // Every payment so far announced exactly once, and nothing else.
  void expectEachOnce() {
    std::lock_guard<std::mutex> lock(mu_);
    std::map<std::string, int> want;
    for (const std::string& p : paid_) want[p] = 1;
    EXPECT_EQ(announced_, want) << log_;
  }
  bool lastRequestWasContract() {
    const auto requests = trongrid_.requests();
    return !requests.empty() && requests.back().target.starts_with("/v1/contracts/");
  }
  std::string scanCursor() { return std::to_string(*store().scanCursor(testing::kUsdt)); }

  TronGridStandIn trongrid_;
  std::unique_ptr<Watcher> watcher_;
  std::mutex mu_;
  std::string log_;                       // guarded by mu_
  std::map<std::string, int> announced_;  // guarded by mu_
  std::vector<std::string> paid_;
};

TEST_F(AutoModeTest, GrowingIntoContractModeAndBackAnnouncesEachPaymentOnce) {
  watch(1, 5);
  for (int n = 1; n <= 5; ++n) ASSERT_TRUE(store().setCursor(numberedAddress(n), 1000));
  // A scan cursor far ahead, from an earlier contract period: the switch
  // must not start there.
  ASSERT_TRUE(store().setScanCursor(testing::kUsdt, 5000));
  pay(1, 1001);
  pay(2, 1002);
  watcher_->pollOnce();
  EXPECT_FALSE(lastRequestWasContract());
  EXPECT_EQ(*store().scanModeMark(), "address");
  expectEachOnce();

  // Address 3 was last read at 1000, address 1 at 1001: payments the
  // address mode had not reached yet come between them and the switch.
  pay(3, 1003);
  pay(1, 1004);
  watch(6, 6);
  watcher_->pollOnce();
  EXPECT_TRUE(lastRequestWasContract());
  EXPECT_EQ(*store().scanModeMark(), "contract");
  EXPECT_NE(log_.find("switching to contract mode: 6 addresses"), std::string::npos) << log_;
  expectEachOnce();
  EXPECT_EQ(scanCursor(), "1005");

  pay(6, 1005);
  pay(2, 1006);
  watcher_->pollOnce();
  expectEachOnce();

  // Back below the line: every address cursor starts at the scan cursor,
  // so address 4 (still at 1000) does not read the scan's payments again,
  // and its payment at the scan cursor is read.
  unwatch(5, 6);
  pay(4, 1007);
  watcher_->pollOnce();
  EXPECT_FALSE(lastRequestWasContract());
  EXPECT_EQ(*store().scanModeMark(), "address");
  EXPECT_NE(log_.find("switching to address mode: 4 addresses"), std::string::npos) << log_;
  for (int n = 1; n <= 3; ++n) EXPECT_EQ(*store().cursor(numberedAddress(n)), 1007) << n;
  EXPECT_EQ(*store().cursor(numberedAddress(4)), 1007);
  expectEachOnce();
  pay(1, 1008);
  pay(4, 1009);
  watcher_->pollOnce();
  expectEachOnce();
}

TEST_F(AutoModeTest, AfterARestartTheMarkSaysWhoseCursorsAreCurrent) {
  // The last passes before a restart ran in contract mode up to 2000; the
  // first pass now runs in address mode and starts each address there.
  watch(1, 2);
  ASSERT_TRUE(store().setScanModeMark("contract"));
  ASSERT_TRUE(store().setScanCursor(testing::kUsdt, 2000));
  ASSERT_TRUE(store().setCursor(numberedAddress(1), 1000));
  pay(1, 2000);
  pay(2, 2001);
  watcher_->pollOnce();
  EXPECT_EQ(*store().scanModeMark(), "address");
  EXPECT_EQ(*store().cursor(numberedAddress(1)), 2000);
  for (const auto& r : trongrid_.requests()) {
    EXPECT_EQ(r.target.find("min_timestamp=1000"), std::string::npos) << r.target;
  }
  expectEachOnce();
}

}  // namespace
}  // namespace vostrel
