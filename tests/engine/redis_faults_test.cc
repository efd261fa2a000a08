// Payments under Redis faults, against a real redis-server and the TronGrid
// stand-in: a server frozen mid-burst, pooled connections gone stale
// (restart, idle time-out), and instances of the previous version making
// the per-command steps beside new ones.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "tests/support/eventually.h"
#include "tests/support/redis_server.h"
#include "tests/support/trongrid_standin.h"
#include "vostrel/base/metrics.h"
#include "vostrel/watch/stream.h"
#include "vostrel/watch/watcher.h"

namespace vostrel {
namespace {

using std::chrono::milliseconds;
using testing::RedisServer;
using testing::StandInTransfer;
using testing::TronGridStandIn;

StandInTransfer transfer(std::string tx, std::string to, int64_t ts) {
  return {std::move(tx), "TSender", std::move(to), "1000000", "Transfer", ts, std::nullopt};
}

// How many entries of the stream carry each transaction id.
std::map<std::string, int> entriesPerTx(RedisClient& c, const std::string& stream) {
  std::map<std::string, int> out;
  for (const auto& entry : c.command({"xrange", stream, "-", "+"}).valueOr(RedisReply()).elements) {
    const auto& kv = entry.elements.at(1).elements;
    for (size_t i = 0; i + 1 < kv.size(); i += 2) {
      if (kv[i].str != "data") continue;
      const std::string& data = kv[i + 1].str;
      const size_t at = data.find("\"tx_id\":\"") + 9;
      ++out[data.substr(at, data.find('"', at) - at)];
    }
  }
  return out;
}

double redisErrors() { return metrics::value("vostrel_redis_errors_total"); }

// The hook's calls, from any thread.
struct Hooked {
  std::mutex mu;
  std::vector<std::string> ids;  // guarded by mu
  OrderHook hook(std::function<void(size_t)> after = nullptr) {
    return [this, after](const std::string&, OrderInfo o) {
      size_t n;
      {
        std::lock_guard<std::mutex> lock(mu);
        ids.push_back(o.txId);
        n = ids.size();
      }
      if (after) after(n);
    };
  }
};

TEST(RedisFaults, ServerFrozenMidBurstLosesNothing) {
  RedisServer server;
  TronGridStandIn standIn;
  RedisOptions quick;
  quick.connectTimeout = milliseconds(300);
  quick.commandTimeout = milliseconds(300);
  WatcherOptions options;
  options.trongrid.baseUrl = standIn.baseUrl();
  options.store = newRedisStore(std::make_shared<RedisClient>(server.addr(), quick));
  auto w = std::make_unique<Watcher>(options);
  w->setNotifyStream("orders");
  // Frozen for a second right after the 3rd announcement: the 4th step
  // times out, and the server runs it when it thaws.
  std::thread thaw;
  Hooked hooked;
  w->onOrderComplete(hooked.hook([&](size_t n) {
    if (n != 3) return;
    server.pause();
    thaw = std::thread([&] {
      std::this_thread::sleep_for(milliseconds(1000));  // the fault: frozen for real time
      server.resume();
    });
  }));
  ASSERT_TRUE(w->addAddresses({"TA"}));
  std::vector<std::string> all;
  for (int i = 1; i <= 10; ++i) {
    all.push_back("tx-" + std::to_string(i));
    standIn.addTransfer(transfer(all.back(), "TA", 100 + i));
  }

  w->pollOnce();
  thaw.join();
  auto check = server.client();
  ASSERT_TRUE(check->ping().ok());
  EXPECT_LT(hooked.ids.size(), 10u);
  w->pollOnce();

  std::map<std::string, int> want;
  for (const auto& tx : all) want[tx] = 1;
  EXPECT_EQ(entriesPerTx(*check, "orders"), want);
  // The hook runs at most once per payment; the one whose step went
  // through unseen is announced on the stream only.
  std::map<std::string, int> calls;
  for (const auto& tx : hooked.ids) ++calls[tx];
  for (const auto& [tx, n] : calls) {
    SCOPED_TRACE(tx);
    EXPECT_EQ(n, 1);
  }
  EXPECT_GE(hooked.ids.size(), 9u);
  EXPECT_EQ(check->get("vostrel:last_ts:TA"), "110");
}

// A restart with the same data while the service idles: every pooled
// connection is dead, and none of them shows up as a failed command.
TEST(RedisFaults, RestartWithTheSameDataFailsNoCommand) {
  RedisServer server(/*tcp=*/true);
  TronGridStandIn standIn;
  auto client = std::make_shared<RedisClient>(server.addr());
  WatcherOptions options;
  options.trongrid.baseUrl = standIn.baseUrl();
  options.store = newRedisStore(client);
  auto w = std::make_unique<Watcher>(options);
  Hooked hooked;
  w->onOrderComplete(hooked.hook());
  w->setNotifyStream("orders");
  ASSERT_TRUE(w->addAddresses({"TA", "TB"}));
  standIn.addTransfer(transfer("tx-1", "TA", 10));
  w->pollOnce();
  ASSERT_EQ(hooked.ids, std::vector<std::string>{"tx-1"});
  // Several connections in the pool.
  std::vector<std::thread> users;
  for (int i = 0; i < 8; ++i)
    users.emplace_back([&] {
      for (int k = 0; k < 20; ++k) ASSERT_TRUE(client->get("vostrel:last_ts:TA").ok());
    });
  for (auto& t : users) t.join();

  server.restart(/*keepData=*/true);
  const double errors = redisErrors();
  standIn.addTransfer(transfer("tx-2", "TA", 20));
  standIn.addTransfer(transfer("tx-3", "TB", 30));
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(w->addresses().ok());
  w->pollOnce();
  EXPECT_EQ(redisErrors(), errors);
  std::sort(hooked.ids.begin(), hooked.ids.end());
  EXPECT_EQ(hooked.ids, (std::vector<std::string>{"tx-1", "tx-2", "tx-3"}));
  EXPECT_EQ(entriesPerTx(*server.client(), "orders").size(), 3u);
}

// The server closes clients idle for a second; TronGrid takes 1.6 s to
// answer, so the connection that read the cursor is gone (or about to go)
// when the step needs one.
TEST(RedisFaults, IdleTimeOutFailsNoCommand) {
  RedisServer server(/*tcp=*/true);
  auto check = server.client();
  ASSERT_EQ(check->command({"config", "set", "timeout", "1"})->kind, RedisReply::Kind::kStatus);
  TronGridStandIn standIn;
  standIn.delayAnswers(milliseconds(1600));
  WatcherOptions options;
  options.trongrid.baseUrl = standIn.baseUrl();
  options.store = newRedisStore(std::make_shared<RedisClient>(server.addr()));
  auto w = std::make_unique<Watcher>(options);
  Hooked hooked;
  w->onOrderComplete(hooked.hook());
  ASSERT_TRUE(w->addAddresses({"TA"}));
  standIn.addTransfer(transfer("tx-1", "TA", 10));
  standIn.addTransfer(transfer("tx-2", "TA", 11));

  const double errors = redisErrors();
  w->pollOnce();
  standIn.addTransfer(transfer("tx-3", "TA", 12));
  w->pollOnce();
  // Until Redis has closed every connection but the one asking.
  ASSERT_TRUE(testing::eventually(
      [&] { return testing::infoNumber(*check, "clients", "connected_clients") == 1; }));
  EXPECT_TRUE(w->addresses().ok());
  EXPECT_EQ(redisErrors(), errors);
  EXPECT_EQ(hooked.ids, (std::vector<std::string>{"tx-1", "tx-2", "tx-3"}));
}

// An instance of the previous version: one page per address, and per
// confirmed transfer SADD (the seen test), SADD + EXPIRE (mark), SET NX EX
// (claim), XADD, one command at a time; the cursor to the page's newest.
void oldStylePass(RedisClient& c, HttpClient& http, const TronGridSettings& tg) {
  for (const std::string& addr : c.smembers("vostrel:addresses").valueOr(std::vector<std::string>{})) {
    const std::string cursor = c.get("vostrel:last_ts:" + addr).valueOr("");
    const Result<TransferPage> page = fetchIncoming(http, tg, addr, cursor.empty() ? 0 : std::stoll(cursor), kPageSize);
    if (!page.ok()) continue;
    int64_t maxTs = 0;
    for (const Transfer& t : page->transfers) {
      if (!t.confirmed) continue;
      maxTs = std::max(maxTs, t.blockTs);
      const std::string seen = "vostrel:seen:" + addr;
      if (c.sadd(seen, {t.txId}).valueOr(0) == 0) {
        c.expire(seen, kSeenTtlSeconds);
        continue;
      }
      c.sadd(seen, {t.txId});
      c.expire(seen, kSeenTtlSeconds);
      if (!c.setNxEx("vostrel:notified:" + t.txId, "1", kSeenTtlSeconds).valueOr(false)) continue;
      const OrderInfo o{t.from, t.to, t.value, t.txId, t.blockTs};
      c.xadd("orders", {{"address", addr}, {"data", streamData(addr, o)}});
    }
    if (maxTs > 0) c.set("vostrel:last_ts:" + addr, std::to_string(maxTs));
  }
}

TEST(RedisFaults, NewInstancesAndAnOldOneAnnounceEachPaymentOnce) {
  RedisServer server;
  TronGridStandIn standIn;
  WatcherOptions options;
  options.trongrid.baseUrl = standIn.baseUrl();
  options.store = newRedisStore(server.client());
  auto a = std::make_unique<Watcher>(options);
  options.store = newRedisStore(server.client());
  auto b = std::make_unique<Watcher>(options);
  for (Watcher* w : {a.get(), b.get()}) {
    w->setNotifyStream("orders");
    w->onOrderComplete([](const std::string&, OrderInfo) {});
  }
  std::vector<std::string> addrs;
  for (int i = 0; i < 10; ++i) addrs.push_back("TMix" + std::to_string(i));
  ASSERT_TRUE(a->addAddresses(addrs));
  auto old = server.client();
  auto http = defaultHttpClient();

  std::map<std::string, int> want;
  for (int round = 0; round < 6; ++round) {
    for (const auto& addr : addrs) {
      for (int k = 0; k < 3; ++k) {
        const std::string tx = "tx-" + addr + "-" + std::to_string(round) + "-" + std::to_string(k);
        want[tx] = 1;
        standIn.addTransfer(transfer(tx, addr, 1000 + round * 10 + k));
      }
    }
    std::thread ta([&] { a->pollOnce(); });
    std::thread tb([&] { b->pollOnce(); });
    std::thread to([&] { oldStylePass(*old, *http, options.trongrid); });
    ta.join();
    tb.join();
    to.join();
  }
  a->pollOnce();  // whatever a racing cursor left for later
  EXPECT_EQ(entriesPerTx(*server.client(), "orders"), want);
}

}  // namespace
}  // namespace vostrel
