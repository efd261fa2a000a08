// Stopping the built service with SIGTERM and SIGINT: the pass under way
// finishes and announces what it found, nothing more starts, and the
// process exits 0 after "vostrel stopped"; a second signal ends it at once.

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "tests/support/http_call.h"
#include "tests/support/redis_server.h"
#include "tests/support/service_process.h"
#include "tests/support/trongrid_standin.h"

namespace vostrel::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr char kAddress[] = "TShutdownWatch";

class ShutdownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StandInTransfer t;
    t.txId = "tx-during-shutdown";
    t.from = "TPayer";
    t.to = kAddress;
    t.blockTs = 1700000000000;
    trongrid_.addTransfer(t);
    ASSERT_TRUE(check_->sadd("vostrel:addresses", {kAddress}).has_value());
  }

  std::unique_ptr<ServiceProcess> start() {
    auto p = std::make_unique<ServiceProcess>(std::map<std::string, std::string>{
        {"REDIS_ADDR", redis_.addr()},
        {"PORT", "127.0.0.1:" + std::to_string(freePort())},
        {"NOTIFY_STREAM", "orders"},
        {"POLL_INTERVAL", "200ms"},
        {"TRONGRID_URL", trongrid_.baseUrl()}});
    EXPECT_TRUE(p->waitFor("vostrel listen", seconds(10))) << p->stderrText();
    return p;
  }

  // Waits until TronGrid has been asked, that is, a pass is under way.
  bool passUnderWay() {
    for (int i = 0; i < 500 && trongrid_.requestCount() == 0; ++i) std::this_thread::sleep_for(milliseconds(10));
    return trongrid_.requestCount() > 0;
  }

  RedisServer redis_;
  std::shared_ptr<RedisClient> check_ = redis_.client();
  TronGridStandIn trongrid_;
};

TEST_F(ShutdownTest, PassUnderWayFinishesAndIsTheLast) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    check_->del("orders");
    check_->del("vostrel:notified:tx-during-shutdown");
    check_->del(std::string("vostrel:seen:") + kAddress);
    check_->del(std::string("vostrel:last_ts:") + kAddress);
    trongrid_.clearRequests();
    trongrid_.delayAddress(kAddress, seconds(2));
    auto p = start();
    ASSERT_TRUE(passUnderWay());
    p->signal(sig);
    // The pass's TronGrid answer is still 2 s away; the process waits for it
    // (the pass bound is 30 s).
    EXPECT_EQ(p->waitExit(seconds(35)), 0) << p->stderrText();
    const std::string log = p->stderrText();
    EXPECT_TRUE(log.ends_with(" vostrel stopped\n")) << log;
    EXPECT_EQ(check_->command({"xlen", "orders"}).integer, 1) << log;
    // The stop signal was the pass's last tick: no further pass asked.
    EXPECT_EQ(trongrid_.requestCount(), 1u);
  }
}

TEST_F(ShutdownTest, SecondSignalEndsAtOnce) {
  trongrid_.hangAddress(kAddress);
  auto p = start();
  ASSERT_TRUE(passUnderWay());
  p->signal(SIGTERM);
  std::this_thread::sleep_for(milliseconds(300));
  ASSERT_TRUE(p->running()) << "the hung pass is waited for";
  p->signal(SIGTERM);
  const std::optional<int> status = p->waitExit(seconds(5));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 128 + SIGTERM);
  EXPECT_EQ(p->stderrText().find("vostrel stopped"), std::string::npos);
}

TEST_F(ShutdownTest, StopsAcceptingConnections) {
  trongrid_.delayAddress(kAddress, seconds(2));
  const int port = freePort();
  ServiceProcess p({{"REDIS_ADDR", redis_.addr()},
                    {"PORT", "127.0.0.1:" + std::to_string(port)},
                    {"POLL_INTERVAL", "200ms"},
                    {"NOTIFY_STREAM", "orders"},
                    {"TRONGRID_URL", trongrid_.baseUrl()}});
  ASSERT_TRUE(p.waitFor("vostrel listen", seconds(10)));
  ASSERT_TRUE(passUnderWay());
  ASSERT_TRUE(httpCall(port, "GET", "/healthz"));
  p.signal(SIGTERM);
  // While the pass finishes, the listener is already closed.
  std::optional<HttpAnswer> late;
  for (int i = 0; i < 100; ++i) {
    late = httpCall(port, "GET", "/healthz");
    if (!late) break;
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_FALSE(late);
  EXPECT_TRUE(p.running());
  EXPECT_EQ(p.waitExit(seconds(35)), 0);
}

}  // namespace
}  // namespace vostrel::testing
