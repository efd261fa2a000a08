// Two service processes sharing one Redis and polling the same addresses:
// every payment is announced exactly once between them, none is missed.

#include <gtest/gtest.h>

#include <map>

#include <boost/json.hpp>

#include "tests/support/eventually.h"
#include "tests/support/redis_server.h"
#include "tests/support/service_probe.h"
#include "tests/support/service_process.h"
#include "tests/support/stub_http_server.h"
#include "tests/support/trongrid_standin.h"

namespace vostrel::testing {
namespace {

using std::chrono::seconds;

TEST(TwoInstances, EveryPaymentAnnouncedExactlyOnce) {
  RedisServer redis;
  auto check = redis.client();
  TronGridStandIn trongrid;
  StubHttpServer receiver([](const StubRequest&) { return StubResponse{}; });

  const std::vector<std::string> addrs = {"TWatchA", "TWatchB", "TWatchC"};
  ASSERT_TRUE(check->sadd("vostrel:addresses", addrs).ok());

  std::vector<std::unique_ptr<ServiceProcess>> services;
  std::vector<int> ports;
  for (int i = 0; i < 2; ++i) {
    ports.push_back(freePort());
    services.push_back(std::make_unique<ServiceProcess>(std::map<std::string, std::string>{
        {"REDIS_ADDR", redis.addr()},
        {"PORT", "127.0.0.1:" + std::to_string(ports.back())},
        {"NOTIFY_STREAM", "orders"},
        {"CALLBACK_URL", receiver.baseUrl() + "/hook"},
        {"POLL_INTERVAL", "200ms"},
        {"TRONGRID_URL", trongrid.baseUrl()}}));
  }
  for (auto& s : services) ASSERT_TRUE(s->waitFor("vostrel listen", seconds(10))) << s->stderrText();

  // Payments arrive in batches while both instances poll, some in bursts
  // larger than one page.
  int total = 0;
  int64_t ts = 1700000000000;
  for (int batch = 0; batch < 6; ++batch) {
    const int count = batch == 3 ? 70 : 8;
    for (int i = 0; i < count; ++i) {
      StandInTransfer t;
      t.txId = "tx-" + std::to_string(total++);
      t.from = "TPayer";
      t.to = addrs[total % addrs.size()];
      t.blockTs = (ts += 1000);
      trongrid.addTransfer(t);
    }
    // The next batch comes once a pass's worth of addresses has been asked.
    const size_t asked = trongrid.requestCount();
    ASSERT_TRUE(eventually([&] { return trongrid.requestCount() >= asked + addrs.size(); }));
  }

  EXPECT_TRUE(eventually(
      [&] {
        return check->command({"xlen", "orders"})->integer >= total &&
               receiver.requestCount() >= static_cast<size_t>(total);
      },
      seconds(20)));
  // A duplicate would come from a later pass of either, through the queue.
  for (int port : ports) EXPECT_TRUE(awaitPasses(port));
  EXPECT_TRUE(eventually([&] { return check->command({"xlen", "vostrel:deliveries"})->integer == 0; }));

  std::map<std::string, int> streamed, hooked;
  const RedisReply entries = check->command({"xrange", "orders", "-", "+"}).valueOr(RedisReply());
  for (const auto& e : entries.elements) {
    const auto& kv = e.elements[1].elements;
    for (size_t i = 0; i + 1 < kv.size(); i += 2)
      if (kv[i].str == "data")
        ++streamed[std::string(boost::json::parse(kv[i + 1].str).at("order").at("tx_id").as_string())];
  }
  for (const auto& r : receiver.requests())
    ++hooked[std::string(boost::json::parse(r.body).at("order").at("tx_id").as_string())];

  EXPECT_EQ(streamed.size(), static_cast<size_t>(total));
  EXPECT_EQ(hooked.size(), static_cast<size_t>(total));
  for (int i = 0; i < total; ++i) {
    const std::string id = "tx-" + std::to_string(i);
    SCOPED_TRACE(id);
    EXPECT_EQ(streamed[id], 1);
    EXPECT_EQ(hooked[id], 1);
  }
  for (auto& s : services) EXPECT_TRUE(s->running()) << s->stderrText();
}

}  // namespace
}  // namespace vostrel::testing
