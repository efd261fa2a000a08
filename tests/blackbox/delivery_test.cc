// The built service's webhooks: sent off the poll pass, one delivery id per
// payment, signed on request; CALLBACK_RETRIES checked before Redis.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>

#include "tests/support/eventually.h"
#include "tests/support/redis_server.h"
#include "tests/support/service_process.h"
#include "tests/support/stub_http_server.h"
#include "tests/support/trongrid_standin.h"

namespace vostrel::testing {
namespace {

using std::chrono::seconds;

TEST(Delivery, BadCallbackRetriesEndsStartupBeforeRedis) {
  for (const char* bad : {"abc", "-1", " 1", "1.5", "1000001"}) {
    SCOPED_TRACE(bad);
    // Nothing answers at this Redis address: the one line is about the setting.
    ServiceProcess p({{"REDIS_ADDR", "127.0.0.1:" + std::to_string(freePort())},
                      {"CALLBACK_RETRIES", bad}});
    EXPECT_EQ(p.waitExit(seconds(10)), 1);
    const std::string log = p.stderrText();
    EXPECT_NE(log.find("invalid CALLBACK_RETRIES \"" + std::string(bad) + "\""), std::string::npos)
        << log;
    EXPECT_EQ(log.find("Redis"), std::string::npos) << log;
  }
}

// A receiver that never answers holds no pass: every payment reaches the
// stream while the webhooks wait, and each request names its payment.
TEST(Delivery, QueuedRequestsAreSignedAndNameTheirPayment) {
  RedisServer redis;
  auto check = redis.client();
  TronGridStandIn trongrid;
  StubHttpServer receiver([](const StubRequest&) {
    StubResponse silent;
    silent.hang = true;
    return silent;
  });
  ASSERT_TRUE(check->sadd("vostrel:addresses", {"TWatchA", "TWatchB"}).ok());
  ServiceProcess service({{"REDIS_ADDR", redis.addr()},
                          {"PORT", "127.0.0.1:" + std::to_string(freePort())},
                          {"NOTIFY_STREAM", "orders"},
                          {"CALLBACK_URL", receiver.baseUrl() + "/hook"},
                          {"CALLBACK_SECRET", "s3cr3t"},
                          {"POLL_INTERVAL", "200ms"},
                          {"TRONGRID_URL", trongrid.baseUrl()}});
  ASSERT_TRUE(service.waitFor("vostrel listen", seconds(10))) << service.stderrText();

  constexpr int kPayments = 20;
  for (int i = 0; i < kPayments; ++i) {
    StandInTransfer t;
    t.txId = "tx-" + std::to_string(i);
    t.from = "TPayer";
    t.to = i % 2 ? "TWatchA" : "TWatchB";
    t.blockTs = 1700000000000 + i * 1000;
    trongrid.addTransfer(t);
  }
  // Inside the pass, 20 silent receivers would cost 20 x 15 s.
  ASSERT_TRUE(eventually([&] { return check->command({"xlen", "orders"})->integer == kPayments; },
                         seconds(10)));
  ASSERT_TRUE(eventually([&] { return receiver.requestCount() >= 1; }, seconds(10)));
  const StubRequest first = receiver.requests()[0];
  // Named by its transaction id and address.
  const std::string id = first.header("X-Vostrel-Delivery");
  EXPECT_EQ(id.rfind("tx-", 0), 0u);
  const size_t colon = id.find(':');
  ASSERT_NE(colon, std::string::npos) << id;
  EXPECT_NE(first.body.find("\"tx_id\":\"" + id.substr(0, colon) + "\""), std::string::npos);
  EXPECT_EQ(first.body.rfind("{\"address\":\"" + id.substr(colon + 1) + "\",", 0), 0u) << id;
  EXPECT_FALSE(first.header("X-Vostrel-Timestamp").empty());
  EXPECT_EQ(first.header("X-Vostrel-Signature").rfind("sha256=", 0), 0u);
  // One entry per payment (the first one under way) waits on the queue.
  EXPECT_EQ(check->command({"xlen", "vostrel:deliveries"})->integer, kPayments);
  EXPECT_EQ(service.stderrText().find("s3cr3t"), std::string::npos);
}

}  // namespace
}  // namespace vostrel::testing
