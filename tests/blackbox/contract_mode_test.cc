// The built service in contract mode: payments to watched addresses found in
// the contract's event log reach the stream; a refused API key is logged.

#include <gtest/gtest.h>

#include <cstdio>

#include "tests/support/eventually.h"
#include "tests/support/redis_server.h"
#include "tests/support/service_probe.h"
#include "tests/support/service_process.h"
#include "tests/support/trongrid_standin.h"
#include "vostrel/tron/address.h"

namespace vostrel::testing {
namespace {

using std::chrono::seconds;

std::string address(int n) {
  char hex[43];
  std::snprintf(hex, sizeof hex, "0x%040x", n);
  return *tronAddressFromHex(hex);
}

TEST(ContractMode, WatchedPaymentsFromTheEventLogReachTheStream) {
  RedisServer redis;
  auto check = redis.client();
  TronGridStandIn trongrid;
  ASSERT_TRUE(check->sadd("vostrel:addresses", {address(1), address(2)}).ok());
  ASSERT_TRUE(check->set("vostrel:scan_ts:TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6t", "100"));
  for (int i = 0; i < 30; ++i) {
    StandInEvent e;
    e.txId = "tx-" + std::to_string(i);
    e.from = address(9);
    e.to = address(i % 3);  // a third to an unwatched address
    e.value = "25000000";
    e.blockTs = 100 + i;
    trongrid.events().add(e);
  }
  const int port = freePort();
  ServiceProcess service({{"REDIS_ADDR", redis.addr()},
                          {"PORT", "127.0.0.1:" + std::to_string(port)},
                          {"NOTIFY_STREAM", "orders"},
                          {"POLL_INTERVAL", "200ms"},
                          {"SCAN_MODE", "contract"},
                          {"TRONGRID_URL", trongrid.baseUrl()}});
  EXPECT_TRUE(eventually([&] { return check->command({"xlen", "orders"})->integer >= 20; }));
  EXPECT_TRUE(awaitPasses(port));  // a duplicate would show by now
  EXPECT_EQ(check->command({"xlen", "orders"})->integer, 20) << service.stderrText();
  // The block time to read from: one past the last one read.
  EXPECT_EQ(check->get("vostrel:scan_ts:TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6t"), "130");
  for (const auto& r : trongrid.requests())
    EXPECT_EQ(r.target.rfind("/v1/contracts/TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6t/events?", 0), 0u) << r.target;
}

TEST(ContractMode, RefusedKeyIsLoggedOncePerPass) {
  RedisServer redis;
  TronGridStandIn trongrid;
  trongrid.events().failPage(0, 401, R"({"Error":"ApiKey not exists"})");
  ASSERT_TRUE(redis.client()->sadd("vostrel:addresses", {address(1)}).ok());
  ServiceProcess service({{"REDIS_ADDR", redis.addr()},
                          {"PORT", "127.0.0.1:" + std::to_string(freePort())},
                          {"NOTIFY_STREAM", "orders"},
                          {"POLL_INTERVAL", "200ms"},
                          {"SCAN_MODE", "contract"},
                          {"TRONGRID_API_KEY", "wrong"},
                          {"TRONGRID_URL", trongrid.baseUrl()}});
  EXPECT_TRUE(service.waitFor("TronGrid refused the API key", seconds(10))) << service.stderrText();
  // Each pass makes one request here, so lines and requests go one for one.
  const auto refusals = [&] {
    const std::string log = service.stderrText();
    size_t lines = 0;
    for (size_t at = log.find("TronGrid refused the API key"); at != std::string::npos;
         at = log.find("TronGrid refused the API key", at + 1))
      ++lines;
    return lines;
  };
  const size_t lines = eventuallyValue(refusals, [](size_t n) { return n >= 2; });
  EXPECT_GE(lines, 2u);
  EXPECT_LE(lines, trongrid.requestCount());
}

}  // namespace
}  // namespace vostrel::testing
