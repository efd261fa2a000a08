// The poll pass against a TronGrid stand-in, in Redis mode (a real
// redis-server) and in memory mode.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>

#include "tests/support/redis_server.h"
#include "tests/support/trongrid_standin.h"
#include "tests/support/watcher_peer.h"
#include "vostrel/base/metrics.h"

namespace vostrel {
namespace {

using testing::RedisServer;
using testing::StandInTransfer;
using testing::TronGridStandIn;

enum class Mode { kRedis, kMemory };

struct Announced {
  std::string addr;
  OrderInfo order;
};

// Fails every request whose URL holds `needle`, passing the others on.
class FailingHttpClient : public HttpClient {
 public:
  explicit FailingHttpClient(std::string needle) : needle_(std::move(needle)) {}
  Result<HttpReply> get(const std::string& url, const std::vector<std::string>& headers,
                        const HttpLimits& limits) override {
    if (url.find(needle_) != std::string::npos) return Status::error("injected failure");
    return inner_->get(url, headers, limits);
  }
  Result<HttpReply> post(const std::string& url, const std::vector<std::string>& headers,
                         const std::string& body, const HttpLimits& limits) override {
    return inner_->post(url, headers, body, limits);
  }

 private:
  const std::string needle_;
  const std::shared_ptr<HttpClient> inner_ = defaultHttpClient();
};

class PollPassTest : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    if (redisMode()) {
      server_ = std::make_unique<RedisServer>();
      check_ = server_->client();
    }
    makeWatcher(nullptr);
  }

  void makeWatcher(std::shared_ptr<HttpClient> http) {
    WatcherOptions options;
    options.trongrid.baseUrl = standIn_.baseUrl();
    options.http = std::move(http);
    options.scale.fetchConcurrency = 8;  // every test here also holds with addresses in parallel
    options.onPassEnd = [this](const PassReport& r) { reports_.push_back(r); };
    options.log = [this](std::string_view line) { logs_.emplace_back(line); };
    if (redisMode()) options.store = newRedisStore(server_->client());
    w_ = std::make_unique<Watcher>(options);
    store_ = &WatcherTestPeer(*w_).store();
    w_->onOrderComplete([this](const std::string& addr, OrderInfo order) {
      // The stream entry, when there is one, is already there.
      if (check_) streamLenAtHook_.push_back(check_->command({"xlen", "orders"})->integer);
      announced_.push_back({addr, std::move(order)});
    });
    w_->setNotifyStream("orders");
  }

  bool redisMode() const { return GetParam() == Mode::kRedis; }

  // Memory mode keeps one state for the whole process: every test takes
  // addresses of its own.
  static std::string addr(const char* tag) {
    static std::atomic<int> n{0};
    return std::string("T") + tag + std::to_string(n++);
  }

  void watch(const std::vector<std::string>& addrs) { ASSERT_TRUE(w_->addAddresses(addrs)); }

  int64_t cursor(const std::string& a) { return store_->cursor(a).value(); }
  void setCursor(const std::string& a, int64_t ts) { ASSERT_TRUE(store_->setCursor(a, ts)); }
  void markSeen(const std::string& a, const std::string& tx) {
    if (redisMode()) {
      ASSERT_EQ(check_->sadd("vostrel:seen:" + a, {tx}), 1);
    } else {
      ASSERT_EQ(store_->step(a, OrderInfo{"", "", "", tx, 0}, {}), StepResult::kAnnounced);
    }
  }
  // Whether the seen set holds tx. In memory mode this records tx when it
  // is absent, so it comes last for that id.
  bool inSeenSet(const std::string& a, const std::string& tx) {
    if (redisMode()) return check_->command({"sismember", "vostrel:seen:" + a, tx})->integer == 1;
    return store_->step(a, OrderInfo{"", "", "", tx, 0}, {}) == StepResult::kSeen;
  }

  std::vector<std::string> announcedIds() const {
    std::vector<std::string> ids;
    for (const auto& a : announced_) ids.push_back(a.order.txId);
    return ids;
  }

  static StandInTransfer transfer(std::string tx, std::string to, int64_t ts) {
    StandInTransfer t;
    t.txId = std::move(tx);
    t.from = "TSender";
    t.to = std::move(to);
    t.blockTs = ts;
    return t;
  }

  TronGridStandIn standIn_;
  std::unique_ptr<RedisServer> server_;
  std::shared_ptr<RedisClient> check_;
  std::unique_ptr<Watcher> w_;
  WatchStore* store_ = nullptr;
  std::vector<Announced> announced_;
  std::vector<long long> streamLenAtHook_;
  std::vector<PassReport> reports_;
  std::vector<std::string> logs_;
};

TEST_P(PollPassTest, WhatEachTransferLeadsTo) {
  const std::string a = addr("table");
  watch({a});
  auto newOne = transfer("tx-new", a, 1000);
  newOne.value = "25000000";
  auto reverted = transfer("tx-reverted", a, 5000);
  reverted.contractRet = "REVERT";
  auto approval = transfer("tx-approval", a, 4000);
  approval.type = "Approval";
  auto success = transfer("tx-success", a, 1200);
  success.contractRet = "SUCCESS";
  for (const auto& t : {newOne, reverted, approval, success, transfer("tx-claimed", a, 1500),
                        transfer("tx-seen", a, 2000)})
    standIn_.addTransfer(t);
  markSeen(a, "tx-seen");
  if (redisMode()) {
    ASSERT_TRUE(check_->set("vostrel:notified:tx-claimed:" + a, "1"));  // another instance won it
  }

  w_->pollOnce();

  // Oldest first, though the page without a cursor came newest first; the
  // lost claim is announced only where claims are not shared.
  std::vector<std::string> want = {"tx-new", "tx-success"};
  if (!redisMode()) want = {"tx-new", "tx-success", "tx-claimed"};
  EXPECT_EQ(announcedIds(), want);
  for (const char* tx : {"tx-new", "tx-success", "tx-claimed", "tx-seen"}) {
    SCOPED_TRACE(tx);
    EXPECT_TRUE(inSeenSet(a, tx));
  }
  for (const char* tx : {"tx-reverted", "tx-approval"}) {
    SCOPED_TRACE(tx);
    EXPECT_FALSE(inSeenSet(a, tx));
  }
  // Skipped entries are read, and the cursor moves past them as past the
  // seen ones.
  EXPECT_EQ(cursor(a), 5000);

  const Announced& last = announced_.front();
  EXPECT_EQ(last.addr, a);
  EXPECT_EQ(last.order.from, "TSender");
  EXPECT_EQ(last.order.to, a);
  EXPECT_EQ(last.order.value, "25.000000");
  EXPECT_EQ(last.order.blockTs, 1000);

  if (redisMode()) {
    EXPECT_EQ(streamLenAtHook_, (std::vector<long long>{1, 2}));
    const RedisReply entries = check_->command({"xrange", "orders", "-", "+"}).valueOr(RedisReply());
    ASSERT_EQ(entries.elements.size(), 2u);
    std::map<std::string, std::string> fields;
    const auto& kv = entries.elements[0].elements[1].elements;
    for (size_t i = 0; i + 1 < kv.size(); i += 2) fields[kv[i].str] = kv[i + 1].str;
    EXPECT_EQ(fields.size(), 2u);
    EXPECT_EQ(fields["address"], a);
    EXPECT_EQ(fields["data"], R"({"address":")" + a +
                                  R"(","order":{"from":"TSender","to":")" + a +
                                  R"(","value":"25.000000","tx_id":"tx-new","block_ts":1000}})");
  }
}

TEST_P(PollPassTest, TransferWithAnUnreadableAmountIsSkippedWithOneLine) {
  const std::string a = addr("amount");
  watch({a});
  auto negative = transfer("tx-negative", a, 20);
  negative.value = "-5";
  auto worded = transfer("tx-worded", a, 30);
  worded.value = "2 \"USDT\"";
  for (const auto& t : {transfer("tx-before", a, 10), negative, worded, transfer("tx-after", a, 40)})
    standIn_.addTransfer(t);
  w_->pollOnce();
  EXPECT_EQ(announcedIds(), (std::vector<std::string>{"tx-before", "tx-after"}));
  // In page order, newest first.
  EXPECT_EQ(logs_, (std::vector<std::string>{
                       "[vostrel] poll \"" + a + "\": skipped \"tx-worded\": its value \"2 \\\"USDT\\\"\" is not a decimal integer",
                       "[vostrel] poll \"" + a + "\": skipped \"tx-negative\": its value \"-5\" is not a decimal integer",
                   }));
  EXPECT_EQ(cursor(a), 40);
  EXPECT_FALSE(inSeenSet(a, "tx-negative"));
  EXPECT_FALSE(inSeenSet(a, "tx-worded"));
}

// Two transfers of one transaction to one address are two payments, places 0
// and 1; a repeat pass announces neither again.
TEST_P(PollPassTest, TwoTransfersOfOneTransactionAnnouncedOnceEach) {
  const std::string a = addr("repeat");
  watch({a});
  standIn_.addTransfer(transfer("tx-twice", a, 10));
  standIn_.addTransfer(transfer("tx-twice", a, 10));
  w_->pollOnce();
  w_->pollOnce();
  EXPECT_EQ(announcedIds(), (std::vector<std::string>{"tx-twice", "tx-twice"}));
  std::vector<int> places;
  for (const Announced& a : announced_) places.push_back(a.order.place);
  EXPECT_EQ(places, (std::vector<int>{0, 1}));
  EXPECT_EQ(cursor(a), 10);
  // The second pass asked from the cursor itself, oldest first.
  const auto requests = standIn_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].target.find("&order_by=block_timestamp,asc&min_timestamp=10"), std::string::npos)
      << requests[1].target;
}

// A failed run is no payment: skipped with one line, and the cursor moves
// past it, so that it is not read again and again.
TEST_P(PollPassTest, PageOfFailedTransfersMovesTheCursorPastThem) {
  const std::string a = addr("unconfirmed");
  watch({a});
  setCursor(a, 777);
  auto t = transfer("tx-pending", a, 900);
  t.contractRet = "OUT_OF_ENERGY";
  standIn_.addTransfer(t);
  w_->pollOnce();
  w_->pollOnce();
  EXPECT_TRUE(announced_.empty());
  EXPECT_EQ(cursor(a), 900);
  EXPECT_EQ(logs_, std::vector<std::string>{"[vostrel] poll \"" + a +
                                            "\": skipped \"tx-pending\": its contract_ret "
                                            "\"OUT_OF_ENERGY\" is not SUCCESS"});
}

TEST_P(PollPassTest, BurstSinceTheCursorIsAnnouncedOnceOldestFirst) {
  for (const int burst : {120, 530}) {
    SCOPED_TRACE(burst);
    announced_.clear();
    const std::string a = addr("burst");
    watch({a});
    setCursor(a, 100);
    std::vector<std::string> want;
    for (int i = 1; i <= burst; ++i) {
      want.push_back("tx-" + std::to_string(burst) + "-" + std::to_string(i));
      standIn_.addTransfer(transfer(want.back(), a, 100 + i));
    }
    // One pass reads at most ten pages of 50; the rest waits for the next.
    for (int pass = 0; pass < 3; ++pass) w_->pollOnce();
    EXPECT_EQ(announcedIds(), want);
    EXPECT_EQ(cursor(a), 100 + burst);
  }
}

TEST_P(PollPassTest, FailingAddressIsLeftAloneOthersGoOn) {
  const std::string bad = addr("bad"), good = addr("good");
  watch({bad, good});
  setCursor(bad, 5);
  standIn_.addTransfer(transfer("tx-bad", bad, 50));
  standIn_.addTransfer(transfer("tx-good", good, 60));
  standIn_.failAddress(bad, 500, R"({"success":false})");
  w_->pollOnce();
  EXPECT_EQ(announcedIds(), std::vector<std::string>{"tx-good"});
  EXPECT_EQ(cursor(bad), 5);
  EXPECT_FALSE(inSeenSet(bad, "tx-bad"));
  EXPECT_EQ(cursor(good), 60);
}

TEST_P(PollPassTest, FailedFollowUpPageKeepsThePagesAlreadyRead) {
  makeWatcher(std::make_shared<FailingHttpClient>("fingerprint="));
  const std::string a = addr("paging");
  watch({a});
  setCursor(a, 1);
  std::vector<std::string> want;
  for (int i = 1; i <= 60; ++i) {
    want.push_back("tx-p" + std::to_string(i));
    standIn_.addTransfer(transfer(want.back(), a, 1 + i));
  }
  // The first page is handled and the cursor stops at its newest block
  // time; the next pass asks from there and needs no further page.
  w_->pollOnce();
  EXPECT_EQ(announced_.size(), 50u);
  EXPECT_EQ(cursor(a), 51);
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0].trongridFailures, 1u);
  ASSERT_EQ(logs_.size(), 1u);
  EXPECT_EQ(logs_[0], "[vostrel] poll: 1 TronGrid request(s) failed, the last: \"" + a +
                          "\": \"injected failure\"");
  w_->pollOnce();
  EXPECT_EQ(announcedIds(), want);
  EXPECT_EQ(cursor(a), 61);
}

TEST_P(PollPassTest, PassReportAndMetrics) {
  const std::string a = addr("report"), b = addr("report-bad");
  watch({a, b});
  standIn_.addTransfer(transfer("tx-r1", a, 5));
  standIn_.addTransfer(transfer("tx-r2", a, 6));
  standIn_.failAddress(b, 500, R"({"success":false})");  // 503 would pause every request
  const double passes = metrics::value("vostrel_passes_total");
  const double announcements = metrics::value("vostrel_announcements_total");
  const double ok = metrics::value("vostrel_trongrid_requests_total", {{"code", "200"}});
  const double unavailable = metrics::value("vostrel_trongrid_requests_total", {{"code", "500"}});
  w_->pollOnce();
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0].addresses, 2u);
  EXPECT_EQ(reports_[0].announced, 2u);
  EXPECT_EQ(reports_[0].trongridFailures, 1u);
  EXPECT_LE(reports_[0].start, reports_[0].end);
  EXPECT_EQ(metrics::value("vostrel_passes_total"), passes + 1);
  EXPECT_EQ(metrics::value("vostrel_announcements_total"), announcements + 2);
  EXPECT_EQ(metrics::value("vostrel_trongrid_requests_total", {{"code", "200"}}), ok + 1);
  EXPECT_EQ(metrics::value("vostrel_trongrid_requests_total", {{"code", "500"}}), unavailable + 1);
  EXPECT_EQ(metrics::value("vostrel_watched_addresses"), 2);
  EXPECT_NE(metrics::exposition().find("vostrel_pass_duration_seconds_count "), std::string::npos);
}

TEST_P(PollPassTest, OneIdForTwoAddressesAnnouncesBoth) {
  const std::string a = addr("first"), b = addr("second");
  watch({a, b});
  standIn_.addTransfer(transfer("tx-shared", a, 7));
  standIn_.addTransfer(transfer("tx-shared", b, 7));
  w_->pollOnce();
  EXPECT_EQ(announced_.size(), 2u);
  EXPECT_TRUE(inSeenSet(a, "tx-shared"));
  EXPECT_TRUE(inSeenSet(b, "tx-shared"));
}

TEST_P(PollPassTest, WithoutHookAndStreamNothingIsAsked) {
  const std::string a = addr("quiet");
  watch({a});
  standIn_.addTransfer(transfer("tx-q", a, 3));
  w_->onOrderComplete(nullptr);
  w_->setNotifyStream("");
  w_->pollOnce();
  EXPECT_EQ(standIn_.requestCount(), 0u);
  EXPECT_EQ(cursor(a), 0);
  ASSERT_EQ(reports_.size(), 1u);  // a pass that asks nothing still ends with a report
  EXPECT_EQ(reports_[0].addresses, 0u);

  // A stream name alone is enough to handle the addresses; in memory mode
  // it announces nothing but still marks, claims and moves the cursor.
  w_->setNotifyStream("orders");
  w_->pollOnce();
  EXPECT_TRUE(inSeenSet(a, "tx-q"));
  EXPECT_EQ(cursor(a), 3);
  if (redisMode()) {
    EXPECT_EQ(check_->command({"xlen", "orders"})->integer, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, PollPassTest, ::testing::Values(Mode::kRedis, Mode::kMemory),
                         [](const auto& info) { return info.param == Mode::kRedis ? "Redis" : "Memory"; });

// Redis mode only.
class RedisPollPassTest : public ::testing::Test {
 protected:
  RedisPollPassTest() {
    WatcherOptions options;
    options.trongrid.baseUrl = standIn_.baseUrl();
    options.store = newRedisStore(server_.client());
    w_ = std::make_unique<Watcher>(options);
    w_->onOrderComplete([this](const std::string&, OrderInfo o) { ids_.push_back(o.txId); });
  }
  TronGridStandIn standIn_;
  RedisServer server_;
  std::shared_ptr<RedisClient> check_ = server_.client();
  std::unique_ptr<Watcher> w_;
  std::vector<std::string> ids_;
};

TEST_F(RedisPollPassTest, SeenAgainRenewsTheSeenSetExpiry) {
  w_->addAddresses({"TQuiet"});
  standIn_.addTransfer({"tx-last", "TS", "TQuiet", "1", "Transfer", 42, std::nullopt});
  w_->pollOnce();
  ASSERT_EQ(ids_, std::vector<std::string>{"tx-last"});
  // Days go by with no new payment; the newest one keeps coming back.
  ASSERT_EQ(check_->command({"expire", "vostrel:seen:TQuiet", "100"})->integer, 1);
  w_->pollOnce();
  EXPECT_GT(check_->command({"ttl", "vostrel:seen:TQuiet"})->integer, 604790);
  EXPECT_EQ(ids_.size(), 1u);
}

TEST_F(RedisPollPassTest, StreamOfAnotherTypeHoldsThePaymentBack) {
  ASSERT_TRUE(check_->set("orders", "a string"));
  w_->setNotifyStream("orders");
  w_->addAddresses({"TA"});
  standIn_.addTransfer({"tx-1", "TS", "TA", "1", "Transfer", 42, std::nullopt});
  w_->pollOnce();
  EXPECT_EQ(ids_, std::vector<std::string>{});
  EXPECT_EQ(check_->get("orders"), "a string");
  // A stream again: announced then, once.
  check_->del("orders");
  w_->pollOnce();
  w_->pollOnce();
  EXPECT_EQ(ids_, std::vector<std::string>{"tx-1"});
  EXPECT_EQ(check_->command({"xlen", "orders"})->integer, 1);
}

TEST_F(RedisPollPassTest, FailedStepStopsTheAddressAndTheCursorWaitsForTheWork) {
  WatcherOptions options;
  options.trongrid.baseUrl = standIn_.baseUrl();
  options.deliveryStream = "vostrel:deliveries";
  std::vector<std::string> logs;
  options.log = [&](std::string_view line) { logs.emplace_back(line); };
  options.store = newRedisStore(server_.client());
  auto w = std::make_unique<Watcher>(options);
  ASSERT_TRUE(check_->set("vostrel:callback_url", "http://receiver/"));
  // After the second announcement the queue key is broken, so every later
  // step of the pass fails.
  w->onOrderComplete([&](const std::string&, OrderInfo o) {
    ids_.push_back(o.txId);
    if (ids_.size() == 2) check_->set("vostrel:deliveries", "broken");
  });
  w->addAddresses({"TA"});
  for (int i = 1; i <= 5; ++i)
    standIn_.addTransfer({"tx-" + std::to_string(i), "TS", "TA", "1", "Transfer", 100 + i, std::nullopt});

  w->pollOnce();
  EXPECT_EQ(ids_, (std::vector<std::string>{"tx-1", "tx-2"}));
  EXPECT_EQ(check_->get("vostrel:last_ts:TA"), "102");  // up to the handled ones
  EXPECT_EQ(check_->command({"sismember", "vostrel:seen:TA", "tx-3"})->integer, 0);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].rfind("[vostrel] poll \"TA\": step for \"tx-3\" failed: \"WRONGTYPE", 0), 0u)
      << logs[0];

  check_->del("vostrel:deliveries");
  w->pollOnce();
  EXPECT_EQ(ids_, (std::vector<std::string>{"tx-1", "tx-2", "tx-3", "tx-4", "tx-5"}));
  EXPECT_EQ(check_->get("vostrel:last_ts:TA"), "105");
  EXPECT_EQ(check_->command({"xlen", "vostrel:deliveries"})->integer, 3);  // tx-3..5
  // The second pass asked TA from the cursor itself, so tx-2 came back and was seen.
  bool askedFromCursor = false;
  for (const auto& r : standIn_.requests())
    if (r.target.find("/TA/") != std::string::npos && r.target.find("min_timestamp=102") != std::string::npos)
      askedFromCursor = true;
  EXPECT_TRUE(askedFromCursor);
}

TEST_F(RedisPollPassTest, RedisGoneAnnouncesNothing) {
  w_->addAddresses({"TA"});
  standIn_.addTransfer({"tx-1", "TS", "TA", "1", "Transfer", 42, std::nullopt});
  server_.stop();
  w_->pollOnce();
  EXPECT_TRUE(ids_.empty());
  EXPECT_EQ(standIn_.requestCount(), 0u);  // the address list could not be read
}

}  // namespace
}  // namespace vostrel
