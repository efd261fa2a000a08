// Health that follows the real state, through the built service: Redis's
// eviction policy and lost data, TronGrid refusing, a rate-limit pause, a
// long first pass, and /livez.

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "tests/support/eventually.h"
#include "vostrel/base/json.h"
#include "tests/support/http_call.h"
#include "tests/support/redis_server.h"
#include "tests/support/service_probe.h"
#include "tests/support/service_process.h"
#include "tests/support/stub_http_server.h"
#include "tests/support/trongrid_standin.h"

namespace vostrel::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr char kEvictionLine[] =
    "Redis maxmemory-policy is \"allkeys-lru\": when memory is full Redis may evict the watched addresses, "
    "cursors, claims and queued deliveries, and payments are then missed or announced twice; set "
    "maxmemory-policy noeviction";

class ComponentsTest : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env(const std::map<std::string, std::string>& more = {}) {
    std::map<std::string, std::string> e{{"REDIS_ADDR", redis_.addr()},
                                         {"PORT", "127.0.0.1:" + std::to_string(port_)},
                                         {"POLL_INTERVAL", "300ms"},
                                         {"NOTIFY_STREAM", "orders"},
                                         {"TRONGRID_URL", trongrid_.baseUrl()}};
    for (const auto& [k, v] : more) e[k] = v;
    return e;
  }
  void start(const std::map<std::string, std::string>& more = {}) {
    service_ = std::make_unique<ServiceProcess>(env(more));
    ASSERT_TRUE(service_->waitFor("vostrel listen", seconds(10))) << service_->stderrText();
    ASSERT_TRUE(awaitHttp(port_)) << service_->stderrText();
  }
  HttpAnswer health() { return httpCall(port_, "GET", "/healthz").value_or(HttpAnswer{}); }
  // The first /healthz answer with that status whose body holds needle.
  HttpAnswer awaitHealth(int status, const std::string& needle, milliseconds timeout = seconds(10)) {
    return eventuallyValue([&] { return health(); },
                           [&](const HttpAnswer& a) {
                             return a.status == status && a.body.find(needle) != std::string::npos;
                           },
                           timeout, milliseconds(50));
  }
  size_t count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }

  RedisServer redis_;
  TronGridStandIn trongrid_;
  const int port_ = freePort();
  std::unique_ptr<ServiceProcess> service_;
};

TEST_F(ComponentsTest, AnEvictingRedisEndsTheStart) {
  ASSERT_TRUE(redis_.client()->command({"CONFIG", "SET", "maxmemory-policy", "allkeys-lru"}));
  ServiceProcess service(env());
  EXPECT_EQ(service.waitExit(seconds(10)), 1);
  const std::string log = service.stderrText();
  EXPECT_NE(log.find(kEvictionLine), std::string::npos) << log;
  EXPECT_EQ(log.find("vostrel listen"), std::string::npos) << log;
}

TEST_F(ComponentsTest, EvictionSetWhileRunningTurnsHealthRed) {
  ASSERT_TRUE(redis_.client()->command({"CONFIG", "SET", "save", ""}));  // no persistence at all
  start({{"REDIS_CHECK_INTERVAL", "300ms"}});
  EXPECT_EQ(awaitHealth(200, R"("redis":{"status":"ok","persistence":"none"})").status, 200);
  // The test server keeps nothing on disk: one warning, however many checks.
  ASSERT_TRUE(awaitPasses(port_, 3));
  EXPECT_EQ(count(service_->stderrText(), "warning: Redis keeps no persistence"), 1u) << service_->stderrText();

  ASSERT_TRUE(redis_.client()->command({"CONFIG", "SET", "maxmemory-policy", "allkeys-lru"}));
  const HttpAnswer red = awaitHealth(503, std::string(R"("redis":{"status":"red","reason":)") +
                                              json::quote(kEvictionLine));
  EXPECT_EQ(red.status, 503) << red.body;
  EXPECT_NE(red.body.find(R"("status":"red","components")"), std::string::npos) << red.body;
  EXPECT_TRUE(service_->waitFor(std::string("[vostrel] ") + kEvictionLine, seconds(5)));
}

TEST_F(ComponentsTest, RedisRestartedEmptyIsNoticedAndTheUrlStoredAgain) {
  StubHttpServer receiver([](const StubRequest&) { return StubResponse{}; });
  const std::string url = receiver.baseUrl() + "/hook";
  start({{"CALLBACK_URL", url}});
  EXPECT_EQ(awaitHealth(200, R"("redis":{"status":"ok")").status, 200);

  redis_.restart();  // empty
  const std::string lost =
      "Redis lost data (vostrel:epoch is gone): it restarted empty or from an older snapshot, evicted keys, or "
      "failed over to a replica that was behind; check the watched addresses and the webhook URL";
  const HttpAnswer red = awaitHealth(503, R"("redis":{"status":"red","reason":")" + lost + "\"");
  EXPECT_EQ(red.status, 503) << red.body;
  ASSERT_TRUE(service_->waitFor("[vostrel] CALLBACK_URL stored again", seconds(5))) << service_->stderrText();
  EXPECT_EQ(redis_.client()->get("vostrel:callback_url").valueOr(""), url);
  // Red stays, with one error line: a lost address set is not found again
  // by itself.
  ASSERT_TRUE(awaitPasses(port_, 3));
  EXPECT_EQ(health().status, 503);
  EXPECT_EQ(count(service_->stderrText(), "[vostrel] error: " + lost), 1u) << service_->stderrText();

  // Watching goes on once the addresses are added again: a payment arrives.
  ASSERT_TRUE(redis_.client()->sadd("vostrel:addresses", {"TAfterLoss"}).ok());
  StandInTransfer t;
  t.txId = "tx-after-loss";
  t.from = "TPayer";
  t.to = "TAfterLoss";
  t.blockTs = 1700000000000;
  trongrid_.addTransfer(t);
  EXPECT_TRUE(eventually([&] { return receiver.requestCount() == 1; }));
}

TEST_F(ComponentsTest, TronGridRefusingEveryRequestIsRedThenGreenAgain) {
  constexpr char kAddress[] = "TRefused";
  ASSERT_TRUE(redis_.client()->sadd("vostrel:addresses", {kAddress}).ok());
  trongrid_.failAddress(kAddress, 401, R"({"Error":"ApiKey not exists"})");
  // Three intervals of 300 ms decide, the floor set below them.
  start({{"TRONGRID_DOWN_AFTER", "1ms"}});
  const auto began = std::chrono::steady_clock::now();
  const HttpAnswer red = awaitHealth(503, R"("trongrid":{"status":"red","reason":"every TronGrid request has failed for )");
  EXPECT_EQ(red.status, 503) << red.body;
  EXPECT_NE(red.body.find(R"(, the last: status 401")"), std::string::npos) << red.body;
  // The passes themselves go on: only the TronGrid component says it.
  EXPECT_NE(red.body.find(R"("pass":{"status":"ok")"), std::string::npos) << red.body;
  std::printf("trongrid red after %lld ms (3 intervals: 900 ms, refreshed every 1000 ms)\n",
              static_cast<long long>(
                  std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - began).count()));

  trongrid_.clearFailure(kAddress);
  const HttpAnswer green = awaitHealth(200, R"("trongrid":{"status":"ok")");
  EXPECT_EQ(green.status, 200) << green.body;
  EXPECT_TRUE(green.body.starts_with(R"({"ok":true,)")) << green.body;
}

TEST_F(ComponentsTest, ARateLimitPauseIsDegradedNotDown) {
  constexpr char kAddress[] = "TLimited";
  ASSERT_TRUE(redis_.client()->sadd("vostrel:addresses", {kAddress}).ok());
  trongrid_.failAddress(kAddress, 403, R"({"Error":"exceeds the frequency limit"})");
  start({{"TRONGRID_DOWN_AFTER", "1ms"}});
  const HttpAnswer paused =
      awaitHealth(200, R"("trongrid":{"status":"degraded","reason":"TronGrid rate limit: every request paused )");
  ASSERT_EQ(paused.status, 200) << paused.body;
  EXPECT_NE(paused.body.find(R"({"ok":true,)"), std::string::npos) << paused.body;
  EXPECT_NE(paused.body.find(R"("status":"degraded","components")"), std::string::npos) << paused.body;
  // Well past three intervals the pause holds every pass back, and the
  // service is still not down.
  const HttpAnswer later = eventuallyValue([&] { return health(); }, [](const HttpAnswer& a) { return a.status != 200; },
                                           seconds(3), milliseconds(100));
  EXPECT_EQ(later.status, 200) << later.body;
  EXPECT_NE(later.body.find(R"("trongrid":{"status":"degraded")"), std::string::npos) << later.body;
}

TEST_F(ComponentsTest, ALongFirstPassIsNotRed) {
  // 10,000 addresses at the default rate of 10 requests a second: the first
  // pass needs about 1,000 s, far beyond three intervals of 300 ms.
  std::vector<std::string> many;
  for (int i = 0; i < 10000; ++i) many.push_back("TMany" + std::to_string(i));
  ASSERT_TRUE(redis_.client()->sadd("vostrel:addresses", many).ok());
  start({{"TRONGRID_DAILY_QUOTA", "0"}});  // the quota says degraded here, rightly; this is about the pass
  const std::regex progress(R"("pass":\{"status":"ok","running":true,"addresses_done":(\d+),"addresses":10000\})");
  int64_t firstDone = -1, lastDone = -1;
  const HttpAnswer notOk = eventuallyValue(
      [&] {
        HttpAnswer a = health();
        std::smatch m;
        if (std::regex_search(a.body, m, progress)) {
          lastDone = std::stoll(m[1]);
          if (firstDone < 0) firstDone = lastDone;
        }
        return a;
      },
      [](const HttpAnswer& a) { return a.status != 200; }, seconds(3), milliseconds(100));
  EXPECT_EQ(notOk.status, 200) << notOk.body;
  EXPECT_NE(notOk.body.find(R"("status":"ok","components")"), std::string::npos) << notOk.body;
  EXPECT_GT(lastDone, firstDone) << notOk.body;
  EXPECT_LT(lastDone, 10000) << notOk.body;
}

TEST_F(ComponentsTest, LivezAnswersWhileRedisIsDown) {
  start();
  EXPECT_EQ(httpCall(port_, "GET", "/livez")->body, "{\"ok\":true}\n");
  redis_.stop();
  EXPECT_EQ(awaitHealth(503, R"("redis":false)").status, 503);
  const auto live = httpCall(port_, "GET", "/livez");
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ(live->status, 200);
  EXPECT_EQ(live->body, "{\"ok\":true}\n");
  EXPECT_EQ(httpCall(port_, "POST", "/livez")->status, 405);
}

}  // namespace
}  // namespace vostrel::testing
