// The watch state store against a real redis-server, and in memory mode.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "tests/support/redis_server.h"
#include "tests/support/watcher_peer.h"
#include "vostrel/base/metrics.h"
#include "vostrel/watch/stream.h"

namespace vostrel {
namespace {

using testing::RedisServer;
using Clock = std::chrono::steady_clock;
using Strings = std::vector<std::string>;

// Calls of one command name the server has counted so far.
long long commandCalls(RedisClient& c, const std::string& name) {
  const RedisReply r = c.command({"info", "commandstats"}).valueOr(RedisReply());
  const std::string needle = "cmdstat_" + name + ":calls=";
  const size_t at = r.str.find(needle);
  return at == std::string::npos ? 0 : std::stoll(r.str.substr(at + needle.size()));
}

long long totalCommands(RedisClient& c) {
  const RedisReply r = c.command({"info", "stats"}).valueOr(RedisReply());
  const std::string needle = "total_commands_processed:";
  return std::stoll(r.str.substr(r.str.find(needle) + needle.size()));
}

std::unique_ptr<Watcher> watcherOn(std::shared_ptr<RedisClient> redis) {
  WatcherOptions options;
  options.store = newRedisStore(std::move(redis));
  return std::make_unique<Watcher>(options);
}

Strings sorted(Strings v) {
  std::sort(v.begin(), v.end());
  return v;
}

Strings texts(const RedisReply& r) {
  Strings out;
  for (const auto& e : r.elements) out.push_back(e.str);
  return out;
}

// The field/value words of each entry of a stream, in the order stored.
std::vector<Strings> entryFields(RedisClient& c, const std::string& stream) {
  std::vector<Strings> out;
  for (const auto& entry : c.command({"xrange", stream, "-", "+"}).valueOr(RedisReply()).elements)
    out.push_back(texts(entry.elements.at(1)));
  return out;
}

long long ttl(RedisClient& c, const std::string& key) { return c.command({"ttl", key})->integer; }

OrderInfo order(std::string tx, int64_t ts = 1618301214000) {
  return OrderInfo{"TFrom<>", "TTo&", "12.500000", std::move(tx), ts};
}

const StepTargets kBoth{"orders", "vostrel:deliveries"};

class RedisStoreTest : public ::testing::Test {
 protected:
  RedisServer server_;
  std::shared_ptr<RedisClient> check_ = server_.client();
  std::unique_ptr<Watcher> w_ = watcherOn(server_.client());
  WatchStore& store_ = WatcherTestPeer(*w_).store();
};

TEST_F(RedisStoreTest, AddressSetAddsSkipsEmptyAndRemovesInOneCommand) {
  EXPECT_EQ(store_.addresses(), Strings{});

  EXPECT_TRUE(w_->addAddresses({"TA", "", "TB", "TA"}));
  EXPECT_EQ(commandCalls(*check_, "sadd"), 1);
  EXPECT_EQ(sorted(*w_->addresses()), (Strings{"TA", "TB"}));

  EXPECT_TRUE(w_->removeAddresses({"TB", "", "never"}));
  EXPECT_EQ(commandCalls(*check_, "srem"), 1);
  EXPECT_EQ(*w_->addresses(), Strings{"TA"});
}

TEST_F(RedisStoreTest, EmptyListsSendNothing) {
  const long long before = totalCommands(*check_);
  EXPECT_TRUE(w_->addAddresses({}));
  EXPECT_TRUE(w_->removeAddresses({}));
  EXPECT_TRUE(w_->addAddresses({""}));
  EXPECT_EQ(totalCommands(*check_), before + 1);  // the INFO call itself
}

TEST_F(RedisStoreTest, CursorKeyAndParsing) {
  EXPECT_TRUE(store_.setCursor("TA", 1618301214000));
  EXPECT_EQ(check_->get("vostrel:last_ts:TA"), "1618301214000");
  EXPECT_EQ(ttl(*check_, "vostrel:last_ts:TA"), -1);
  EXPECT_EQ(store_.cursor("TA"), 1618301214000);
  EXPECT_TRUE(store_.setCursor("TA", 5));  // a lower value replaces a higher one
  EXPECT_EQ(store_.cursor("TA"), 5);

  struct Case {
    std::string stored;
    int64_t want;
  };
  const Case cases[] = {
      {"42", 42},
      {"-7", -7},
      {"+8", 8},
      {"", 0},
      {"12abc", 0},
      {" 1", 0},
      {"1.5", 0},
      {"99999999999999999999", std::numeric_limits<int64_t>::max()},
      {"-99999999999999999999", std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    ASSERT_TRUE(check_->set("vostrel:last_ts:TP", c.stored));
    EXPECT_EQ(store_.cursor("TP"), c.want);
  }
  EXPECT_EQ(store_.cursor("no-cursor"), 0);
  // A cursor that cannot be read is not taken for 0.
  ASSERT_EQ(check_->command({"sadd", "vostrel:last_ts:TW", "x"})->integer, 1);
  const Result<int64_t> unreadable = store_.cursor("TW");
  EXPECT_FALSE(unreadable.ok());
  EXPECT_NE(unreadable.reason().find("WRONGTYPE"), std::string::npos) << unreadable.reason();
}

TEST_F(RedisStoreTest, StepWritesEveryEntryByteExact) {
  ASSERT_TRUE(check_->set("vostrel:callback_url", "http://receiver/hook"));
  const std::string addr = "TAddr<&>";
  const OrderInfo o = order("tx1");
  ASSERT_EQ(store_.step(addr, o, kBoth), StepResult::kAnnounced);

  const std::string orderJson =
      R"({"from":"TFrom\u003c\u003e","to":"TTo\u0026","value":"12.500000","tx_id":"tx1","block_ts":1618301214000})";
  const std::string data = R"({"address":"TAddr\u003c\u0026\u003e","order":)" + orderJson + "}";
  ASSERT_EQ(streamData(addr, o), data);
  EXPECT_EQ(entryFields(*check_, "orders"), (std::vector<Strings>{{"address", addr, "data", data}}));
  const std::string body =
      R"({"address":"TAddr\u003c\u0026\u003e","event":"usdt.received","order":)" + orderJson + "}";
  EXPECT_EQ(entryFields(*check_, "vostrel:deliveries"),
            (std::vector<Strings>{{"tx_id", "tx1", "address", addr, "order", orderJson, "attempts", "0",
                                   "delivery_id", "tx1:TAddr<&>", "body", body}}));
  EXPECT_EQ(texts(check_->command({"lrange", "vostrel:recent", "0", "-1"}).valueOr(RedisReply())), Strings{data});
  EXPECT_EQ(texts(check_->command({"smembers", "vostrel:seen:" + addr}).valueOr(RedisReply())), Strings{"tx1"});
  const std::string claim = "vostrel:notified:tx1:" + addr;
  EXPECT_EQ(check_->get(claim), "1");
  EXPECT_EQ(check_->command({"exists", "vostrel:notified:tx1"})->integer, 0);
  for (const std::string& key : {"vostrel:seen:" + addr, claim}) {
    SCOPED_TRACE(key);
    EXPECT_GT(ttl(*check_, key), 604790);
    EXPECT_LE(ttl(*check_, key), 604800);
  }

  // Seen again: nothing more is written, but the seen set's expiry is renewed.
  ASSERT_EQ(check_->command({"expire", "vostrel:seen:" + addr, "100"})->integer, 1);
  EXPECT_EQ(store_.step(addr, o, kBoth), StepResult::kSeen);
  EXPECT_GT(ttl(*check_, "vostrel:seen:" + addr), 604790);
  // Claimed but gone from the seen set (it expired, or was removed):
  // recorded seen again, nothing announced.
  ASSERT_EQ(check_->command({"del", "vostrel:seen:" + addr})->integer, 1);
  EXPECT_EQ(store_.step(addr, o, kBoth), StepResult::kLost);
  EXPECT_EQ(check_->command({"sismember", "vostrel:seen:" + addr, "tx1"})->integer, 1);
  EXPECT_GT(ttl(*check_, "vostrel:seen:" + addr), 604790);
  EXPECT_EQ(check_->command({"xlen", "orders"})->integer, 1);
  EXPECT_EQ(check_->command({"xlen", "vostrel:deliveries"})->integer, 1);
  EXPECT_EQ(check_->command({"llen", "vostrel:recent"})->integer, 1);
}

// One transaction paying two watched addresses, one of them twice: each
// transfer is announced once, under its own seen member, claim and delivery
// id; the first to each address as any single payment is.
TEST_F(RedisStoreTest, EveryTransferOfATransactionIsAnnouncedOnce) {
  ASSERT_TRUE(check_->set("vostrel:callback_url", "http://receiver/hook"));
  const auto transfer = [](const std::string& to, int place) {
    OrderInfo o{"TFrom", to, "1.000000", "txb", 1618301214000};
    o.place = place;
    return o;
  };
  const OrderInfo steps[] = {transfer("TA", 0), transfer("TB", 0), transfer("TA", 1)};
  for (const OrderInfo& o : steps) {
    SCOPED_TRACE(o.to + ":" + std::to_string(o.place));
    EXPECT_EQ(store_.step(o.to, o, kBoth), StepResult::kAnnounced);
  }
  for (const OrderInfo& o : steps) {
    SCOPED_TRACE(o.to + ":" + std::to_string(o.place));
    EXPECT_EQ(store_.step(o.to, o, kBoth), StepResult::kSeen);
  }

  const auto orderJson = [](const std::string& to) {
    return R"({"from":"TFrom","to":")" + to +
           R"(","value":"1.000000","tx_id":"txb","block_ts":1618301214000})";
  };
  const std::string dataA = R"({"address":"TA","order":)" + orderJson("TA") + "}";
  const std::string dataB = R"({"address":"TB","order":)" + orderJson("TB") + "}";
  const std::string dataA1 = R"({"address":"TA","order":)" + orderJson("TA") + R"(,"place":1})";
  EXPECT_EQ(entryFields(*check_, "orders"),
            (std::vector<Strings>{{"address", "TA", "data", dataA},
                                  {"address", "TB", "data", dataB},
                                  {"address", "TA", "data", dataA1, "place", "1"}}));
  const auto body = [&](const std::string& to, const std::string& tail) {
    return R"({"address":")" + to + R"(","event":"usdt.received","order":)" + orderJson(to) + tail;
  };
  EXPECT_EQ(entryFields(*check_, "vostrel:deliveries"),
            (std::vector<Strings>{
                {"tx_id", "txb", "address", "TA", "order", orderJson("TA"), "attempts", "0",
                 "delivery_id", "txb:TA", "body", body("TA", "}")},
                {"tx_id", "txb", "address", "TB", "order", orderJson("TB"), "attempts", "0",
                 "delivery_id", "txb:TB", "body", body("TB", "}")},
                {"tx_id", "txb", "address", "TA", "order", orderJson("TA"), "attempts", "0",
                 "place", "1", "delivery_id", "txb:TA:1", "body", body("TA", R"(,"place":1})")}}));
  EXPECT_EQ(texts(check_->command({"lrange", "vostrel:recent", "0", "-1"}).valueOr(RedisReply())),
            (Strings{dataA1, dataB, dataA}));
  EXPECT_EQ(sorted(texts(check_->command({"smembers", "vostrel:seen:TA"}).valueOr(RedisReply()))),
            (Strings{"txb", "txb:1"}));
  EXPECT_EQ(texts(check_->command({"smembers", "vostrel:seen:TB"}).valueOr(RedisReply())), Strings{"txb"});
  EXPECT_EQ(sorted(texts(check_->command({"keys", "vostrel:notified:*"}).valueOr(RedisReply()))),
            (Strings{"vostrel:notified:txb:TA", "vostrel:notified:txb:TA:1", "vostrel:notified:txb:TB"}));
}

TEST_F(RedisStoreTest, DeliveryEntryNeedsTheQueueAndAStoredUrl) {
  struct Case {
    const char* name;
    std::optional<std::string> url;
    std::string queue;
    long long want;
  };
  const Case cases[] = {
      {"no url", std::nullopt, "vostrel:deliveries", 0},
      {"empty url", "", "vostrel:deliveries", 0},
      {"url", "http://r/", "vostrel:deliveries", 1},
      {"no queue", "http://r/", "", 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    check_->del("vostrel:deliveries");
    check_->del("vostrel:callback_url");
    if (c.url) {
      ASSERT_TRUE(check_->set("vostrel:callback_url", *c.url));
    }
    const StepTargets targets{"", c.queue};
    ASSERT_EQ(store_.step("TA", order("tx-d" + std::to_string(n++)), targets),
              StepResult::kAnnounced);
    EXPECT_EQ(check_->command({"xlen", "vostrel:deliveries"})->integer, c.want);
  }
  EXPECT_EQ(check_->command({"exists", "orders"})->integer, 0);  // no notify stream given
}

TEST_F(RedisStoreTest, StepIsAllOrNothing) {
  ASSERT_TRUE(check_->set("vostrel:callback_url", "http://r/"));
  // A queue that cannot take the entry: the step does nothing at all.
  ASSERT_TRUE(check_->set("vostrel:deliveries", "not a stream"));
  const Result<StepResult> refused = store_.step("TA", order("tx1"), kBoth);
  EXPECT_FALSE(refused.ok());
  EXPECT_NE(refused.reason().find("WRONGTYPE"), std::string::npos) << refused.reason();
  for (const char* key : {"vostrel:seen:TA", "vostrel:notified:tx1:TA", "orders", "vostrel:recent"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(check_->command({"exists", key})->integer, 0);
  }
  // Once the queue is fixed the same transfer goes through whole.
  check_->del("vostrel:deliveries");
  EXPECT_EQ(store_.step("TA", order("tx1"), kBoth), StepResult::kAnnounced);
  EXPECT_EQ(check_->command({"xlen", "vostrel:deliveries"})->integer, 1);

  // So does a notify stream name holding another type: nothing is claimed
  // without its stream entry, and the key keeps its value.
  ASSERT_TRUE(check_->set("orders-str", "a string"));
  const Result<StepResult> noStream = store_.step("TA", order("tx2"), {"orders-str", "vostrel:deliveries"});
  EXPECT_FALSE(noStream.ok());
  EXPECT_NE(noStream.reason().find("WRONGTYPE notify stream orders-str holds a string"), std::string::npos)
      << noStream.reason();
  EXPECT_EQ(check_->get("orders-str"), "a string");
  EXPECT_EQ(check_->command({"sismember", "vostrel:seen:TA", "tx2"})->integer, 0);
  EXPECT_EQ(check_->command({"exists", "vostrel:notified:tx2:TA"})->integer, 0);
  EXPECT_EQ(check_->command({"xlen", "vostrel:deliveries"})->integer, 1);
  EXPECT_EQ(check_->command({"llen", "vostrel:recent"})->integer, 1);
  // A stream again: the same transfer goes through whole.
  check_->del("orders-str");
  EXPECT_EQ(store_.step("TA", order("tx2"), {"orders-str", "vostrel:deliveries"}),
            StepResult::kAnnounced);
  EXPECT_EQ(check_->command({"xlen", "orders-str"})->integer, 1);
  EXPECT_EQ(check_->command({"xlen", "vostrel:deliveries"})->integer, 2);
  EXPECT_EQ(check_->command({"llen", "vostrel:recent"})->integer, 2);
}

TEST_F(RedisStoreTest, ScriptIsLoadedAgainAfterTheServerForgotIt) {
  ASSERT_EQ(store_.step("TA", order("tx1"), kBoth), StepResult::kAnnounced);
  const double errorsBefore = metrics::value("vostrel_redis_errors_total");
  ASSERT_EQ(check_->command({"script", "flush"})->kind, RedisReply::Kind::kStatus);
  EXPECT_EQ(store_.step("TA", order("tx2"), kBoth), StepResult::kAnnounced);
  EXPECT_EQ(commandCalls(*check_, "script|load"), 2);
  EXPECT_EQ(check_->command({"xlen", "orders"})->integer, 2);
  EXPECT_EQ(metrics::value("vostrel_redis_errors_total"), errorsBefore);
}

TEST_F(RedisStoreTest, RecentListKeepsTheNewestThousand) {
  for (int i = 0; i < 10; ++i) {
    std::vector<std::string> args{"rpush", "vostrel:recent"};
    for (int k = 0; k < 100; ++k) args.push_back("old");
    ASSERT_EQ(check_->command(args)->kind, RedisReply::Kind::kInteger);
  }
  ASSERT_EQ(store_.step("TA", order("tx1"), kBoth), StepResult::kAnnounced);
  EXPECT_EQ(check_->command({"llen", "vostrel:recent"})->integer, 1000);
  EXPECT_EQ(check_->command({"lindex", "vostrel:recent", "0"})->str, streamData("TA", order("tx1")));
}

// An instance of an earlier version makes its writes one command at a time:
// SADD (test), SADD + EXPIRE (mark), SET NX EX of "vostrel:notified:<tx>"
// (claim), XADD. The seen set's member of a first transfer is shared, so
// whichever SADD comes first wins; that old claim key is no longer read.
TEST_F(RedisStoreTest, PerCommandStepsAndTheScriptShareTheirKeys) {
  ASSERT_EQ(check_->sadd("vostrel:seen:TA", {"tx-old"}), 1);  // the old test-and-add came first
  EXPECT_EQ(store_.step("TA", order("tx-old"), kBoth), StepResult::kSeen);
  ASSERT_TRUE(check_->setNxEx("vostrel:notified:tx-old2:TA", "1", kSeenTtlSeconds).value());
  EXPECT_EQ(store_.step("TA", order("tx-old2"), kBoth), StepResult::kLost);
  // Another address the old instance claimed the transaction for.
  ASSERT_TRUE(check_->setNxEx("vostrel:notified:tx-old3", "1", kSeenTtlSeconds).value());
  EXPECT_EQ(store_.step("TA", order("tx-old3"), kBoth), StepResult::kAnnounced);

  ASSERT_EQ(store_.step("TA", order("tx-new"), kBoth), StepResult::kAnnounced);
  EXPECT_EQ(check_->sadd("vostrel:seen:TA", {"tx-new"}), 0);  // the old test now says seen
  EXPECT_EQ(check_->get("vostrel:notified:tx-new:TA"), "1");
  EXPECT_EQ(check_->command({"xlen", "orders"})->integer, 2);
}

TEST_F(RedisStoreTest, RemoveAndAddAgainKeepsCursorAndSeenSet) {
  w_->addAddresses({"TA"});
  store_.setCursor("TA", 100);
  ASSERT_EQ(store_.step("TA", order("tx1"), {}), StepResult::kAnnounced);
  w_->removeAddresses({"TA"});
  w_->addAddresses({"TA"});
  EXPECT_EQ(store_.cursor("TA"), 100);
  EXPECT_EQ(store_.step("TA", order("tx1"), {}), StepResult::kSeen);
}

// With the server gone or stalled every operation reports failure, and
// nothing hangs.
void expectFailures(Watcher& w, WatchStore& store) {
  const Result<std::vector<std::string>> addresses = store.addresses();
  EXPECT_FALSE(addresses.ok());
  EXPECT_FALSE(addresses.reason().empty());
  EXPECT_FALSE(w.addresses().ok());
  EXPECT_FALSE(store.cursor("TA").ok());
  const Result<StepResult> step = store.step("TA", order("fresh-id"), kBoth);
  EXPECT_FALSE(step.ok());
  EXPECT_FALSE(step.reason().empty());
  EXPECT_FALSE(w.addAddresses({"TC"}));
  EXPECT_FALSE(w.removeAddresses({"TA"}));
  EXPECT_FALSE(store.setCursor("TA", 999));
}

TEST(RedisStoreFailure, WritesWhileTheServerIsDownChangeNothing) {
  RedisServer server;
  auto w = watcherOn(server.client());
  WatchStore& store = WatcherTestPeer(*w).store();
  ASSERT_TRUE(w->addAddresses({"TA"}));
  ASSERT_TRUE(store.setCursor("TA", 7));
  server.save();

  server.stop();
  const auto start = Clock::now();
  expectFailures(*w, store);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));

  // Back with the data it had when it went: none of the writes got through.
  server.restart(/*keepData=*/true);
  auto check = server.client();
  EXPECT_EQ(check->smembers("vostrel:addresses"), Strings{"TA"});
  EXPECT_EQ(check->get("vostrel:last_ts:TA"), "7");
  for (const char* key : {"vostrel:seen:TA", "vostrel:notified:fresh-id:TA", "orders", "vostrel:recent"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(check->command({"exists", key})->integer, 0);
  }
  // And the watcher's pool serves again without a failed command.
  const double errorsBefore = metrics::value("vostrel_redis_errors_total");
  EXPECT_EQ(store.cursor("TA"), 7);
  EXPECT_EQ(metrics::value("vostrel_redis_errors_total"), errorsBefore);
}

TEST(RedisStoreFailure, StalledServerTimesOut) {
  RedisServer server;
  RedisOptions quick{std::chrono::milliseconds(300), std::chrono::milliseconds(300)};
  auto w = watcherOn(std::make_shared<RedisClient>(server.addr(), quick));
  WatchStore& store = WatcherTestPeer(*w).store();
  ASSERT_TRUE(w->addAddresses({"TA"}));  // leaves a pooled connection behind

  server.pause();
  const auto start = Clock::now();
  expectFailures(*w, store);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  server.resume();

  // The timed-out connections were dropped; a fresh one serves once the
  // server answers again.
  EXPECT_TRUE(w->addresses().ok());
}

TEST(MemoryStore, AddressSet) {
  auto w = std::make_unique<Watcher>();
  EXPECT_EQ(w->addresses(), Strings{});
  EXPECT_TRUE(w->addAddresses({"TA", "", "TB", "TA"}));
  EXPECT_EQ(sorted(*w->addresses()), (Strings{"TA", "TB"}));
  EXPECT_TRUE(w->removeAddresses({"TB", "", "never"}));
  EXPECT_EQ(*w->addresses(), Strings{"TA"});
  // Another watcher has an address set of its own.
  EXPECT_EQ(std::make_unique<Watcher>()->addresses(), Strings{});
}

TEST(MemoryStore, CursorAndStep) {
  auto w = std::make_unique<Watcher>();
  WatchStore& store = WatcherTestPeer(*w).store();
  const std::string a = "TA", b = "TB";
  EXPECT_EQ(store.cursor(a), 0);
  EXPECT_TRUE(store.setCursor(a, 50));
  EXPECT_TRUE(store.setCursor(a, 20));
  EXPECT_EQ(store.cursor(a), 20);

  EXPECT_EQ(store.step(a, order("tx"), kBoth), StepResult::kAnnounced);
  EXPECT_EQ(store.step(a, order("tx"), kBoth), StepResult::kSeen);
  EXPECT_EQ(store.step(b, order("tx"), kBoth), StepResult::kAnnounced);
  // A further transfer of the transaction to the same address is a transfer
  // of its own.
  OrderInfo further = order("tx");
  further.place = 1;
  EXPECT_EQ(store.step(a, further, kBoth), StepResult::kAnnounced);
  EXPECT_EQ(store.step(a, further, kBoth), StepResult::kSeen);
  EXPECT_EQ(store.step(b, order("tx"), kBoth), StepResult::kSeen);

  // The state belongs to the store: a second watcher's starts empty, and
  // what it records stays its own.
  auto second = std::make_unique<Watcher>();
  WatchStore& secondStore = WatcherTestPeer(*second).store();
  EXPECT_EQ(secondStore.cursor(a), 0);
  EXPECT_EQ(secondStore.step(a, order("tx"), kBoth), StepResult::kAnnounced);
  EXPECT_EQ(secondStore.step(a, order("tx-2"), kBoth), StepResult::kAnnounced);
  EXPECT_EQ(store.step(a, order("tx-2"), kBoth), StepResult::kAnnounced);
  EXPECT_EQ(store.cursor(a), 20);
}

}  // namespace
}  // namespace vostrel
