// The built service plans its TronGrid quota: a projection over
// TRONGRID_DAILY_QUOTA gives one warning line and a degraded `quota` health
// component, and SCAN_MODE=auto moves to contract mode as the address count
// grows, announcing every payment once across the switch.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "tests/support/announcements.h"
#include "tests/support/eventually.h"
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

std::vector<std::string> addresses(int from, int to) {
  std::vector<std::string> out;
  for (int n = from; n <= to; ++n) out.push_back(numberedAddress(n));
  return out;
}

// /healthz's quota component; null when the answer has none.
boost::json::value quotaComponent(int port) {
  const std::optional<HttpAnswer> health = httpCall(port, "GET", "/healthz");
  if (!health) return nullptr;
  boost::system::error_code ec;
  const boost::json::value body = boost::json::parse(health->body, ec);
  if (ec || !body.is_object()) return nullptr;
  const boost::json::value* components = body.as_object().if_contains("components");
  if (!components || !components->is_object()) return nullptr;
  const boost::json::value* quota = components->as_object().if_contains("quota");
  return quota ? *quota : boost::json::value(nullptr);
}

std::optional<double> projected(int port) {
  const std::optional<HttpAnswer> m = httpCall(port, "GET", "/metrics");
  if (!m) return std::nullopt;
  return metricSample(m->body, "vostrel_trongrid_requests_projected_per_day");
}

TEST(Quota, HundredAddressesAtTheDefaultsWarnAndDegrade) {
  RedisServer redis;
  TronGridStandIn trongrid;
  ASSERT_TRUE(redis.client()->sadd("vostrel:addresses", addresses(1, 100)).ok());
  const int port = freePort();
  // POLL_INTERVAL, TRONGRID_RPS and TRONGRID_DAILY_QUOTA at their defaults.
  ServiceProcess service({{"REDIS_ADDR", redis.addr()},
                          {"PORT", "127.0.0.1:" + std::to_string(port)},
                          {"TRONGRID_URL", trongrid.baseUrl()}});
  constexpr char kWarning[] =
      "[vostrel] warning: about 864000 TronGrid requests a day projected for 100 addresses in address mode "
      "(TRONGRID_RPS 10, POLL_INTERVAL 10s), over TRONGRID_DAILY_QUOTA 100000; set SCAN_MODE=auto or "
      "SCAN_MODE=contract, raise POLL_INTERVAL to at least 87s, or watch fewer addresses";
  ASSERT_TRUE(service.waitFor(kWarning, seconds(10))) << service.stderrText();
  ASSERT_TRUE(awaitHttp(port));
  EXPECT_EQ(projected(port), 864000);
  const std::optional<HttpAnswer> health = httpCall(port, "GET", "/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200) << health->body;  // degraded is not down
  // The probe answers from a state refreshed every second.
  const boost::json::value quota = eventuallyValue(
      [&] { return quotaComponent(port); },
      [](const boost::json::value& q) { return q.is_object() && q.at("status") != "ok"; }, seconds(5));
  ASSERT_TRUE(quota.is_object()) << health->body;
  EXPECT_EQ(quota.at("status"), "degraded") << health->body;
  EXPECT_NE(std::string(quota.at("reason").as_string()).find("864000"), std::string::npos) << health->body;
  EXPECT_EQ(quota.at("projected_per_day"), 864000) << health->body;
  EXPECT_EQ(linesWith(service.stderrText(), "over TRONGRID_DAILY_QUOTA"), 1u) << service.stderrText();
}

// At 200 ms with no rate limit an address costs 432000 requests a day: a
// quota of 10000000 holds 23 of them.
TEST(Quota, CrossingTheLineGivesOneLineEachWay) {
  RedisServer redis;
  auto client = redis.client();
  TronGridStandIn trongrid;
  ASSERT_TRUE(client->sadd("vostrel:addresses", addresses(1, 10)).ok());
  const int port = freePort();
  ServiceProcess service(serviceEnv(redis.addr(), port, trongrid, "address", {{"TRONGRID_DAILY_QUOTA", "10000000"}}));
  ASSERT_TRUE(awaitHttp(port));
  ASSERT_TRUE(awaitPasses(port));
  EXPECT_EQ(projected(port), 4320000);
  EXPECT_EQ(linesWith(service.stderrText(), "TRONGRID_DAILY_QUOTA"), 0u) << service.stderrText();

  ASSERT_TRUE(client->sadd("vostrel:addresses", addresses(11, 30)).ok());
  ASSERT_TRUE(service.waitFor("over TRONGRID_DAILY_QUOTA 10000000", seconds(10))) << service.stderrText();
  ASSERT_TRUE(awaitPasses(port));  // a repeat would show by now
  EXPECT_EQ(linesWith(service.stderrText(), "over TRONGRID_DAILY_QUOTA"), 1u) << service.stderrText();
  EXPECT_EQ(projected(port), 12960000);

  ASSERT_TRUE(client->srem("vostrel:addresses", addresses(11, 30)).ok());
  ASSERT_TRUE(service.waitFor("back within TRONGRID_DAILY_QUOTA 10000000", seconds(10))) << service.stderrText();
  ASSERT_TRUE(awaitPasses(port));
  EXPECT_EQ(linesWith(service.stderrText(), "back within TRONGRID_DAILY_QUOTA"), 1u) << service.stderrText();
  EXPECT_EQ(linesWith(service.stderrText(), "over TRONGRID_DAILY_QUOTA"), 1u) << service.stderrText();
}

// Auto at 200 ms with a quota of 10000000: address mode up to 11 addresses,
// contract mode from 12. Payments come before the switch, while addresses
// are added one by one across it, and after; every one reaches the stream
// and the receiver exactly once.
TEST(Quota, AutoGrowingFrom5To200AddressesSwitchesToContractModeAnnouncingEachPaymentOnce) {
  RedisServer redis;
  auto client = redis.client();
  TronGridStandIn trongrid;
  StubHttpServer receiver([](const StubRequest&) { return StubResponse{}; });
  ASSERT_TRUE(client->sadd("vostrel:addresses", addresses(1, 5)).ok());
  setCursors(*client, addresses(1, 5), 1000);
  // A scan cursor left far ahead by an earlier contract period: a switch
  // that started the scan there would lose every payment below.
  ASSERT_TRUE(client->set(std::string("vostrel:scan_ts:") + kUsdt, "900000"));

  std::vector<std::string> paid;  // tx ids
  int64_t ts = 1000;
  const auto pay = [&](int to) {
    ++ts;
    const std::string tx = "tx-" + std::to_string(ts);
    recordOnChain(trongrid, ChainTransfer{tx, numberedAddress(999), numberedAddress(to), "1000000", ts});
    paid.push_back(tx);
  };
  const int port = freePort();
  ServiceProcess service(serviceEnv(redis.addr(), port, trongrid, "auto",
                                    {{"TRONGRID_DAILY_QUOTA", "10000000"},
                                     {"CALLBACK_URL", receiver.baseUrl() + "/hook"}}));
  const auto streamed = [&] { return client->command({"XLEN", kNotifyStream})->integer; };

  for (int n = 1; n <= 5; ++n) pay(n);  // before
  ASSERT_TRUE(eventually([&] { return streamed() == 5; })) << service.stderrText();
  EXPECT_EQ(client->get("vostrel:scan_mode"), "address");

  for (int n = 6; n <= 25; ++n) {  // during: the switch comes at 12
    ASSERT_TRUE(client->sadd("vostrel:addresses", {numberedAddress(n)}).ok());
    pay(n);
    pay(n - 5);
    std::this_thread::sleep_for(milliseconds(60));
  }
  ASSERT_TRUE(service.waitFor("SCAN_MODE=auto: switching to contract mode", seconds(10))) << service.stderrText();
  ASSERT_TRUE(client->sadd("vostrel:addresses", addresses(26, 200)).ok());
  for (int n = 20; n <= 200; n += 9) pay(n);  // after
  ASSERT_TRUE(eventually([&] { return streamed() >= static_cast<long long>(paid.size()); }))
      << streamed() << " of " << paid.size() << "\n" << service.stderrText();
  ASSERT_TRUE(awaitPasses(port));  // a repeat would show by now

  EXPECT_EQ(client->get("vostrel:scan_mode"), "contract");
  std::map<std::string, int> announced;
  for (const Fields& entry : streamEntries(*client)) {
    const std::string data = entry.size() >= 2 ? entry[1].second : "";
    const size_t at = data.find("\"tx_id\":\"");
    ASSERT_NE(at, std::string::npos) << data;
    ++announced[data.substr(at + 9, data.find('"', at + 9) - at - 9)];
  }
  std::map<std::string, int> want;
  for (const std::string& tx : paid) want[tx] = 1;
  EXPECT_EQ(announced, want) << service.stderrText();
  ASSERT_TRUE(eventually([&] {
    size_t n = 0;
    for (const auto& [id, bodies] : webhooksById(receiver)) n += bodies.size();
    return n >= paid.size();
  })) << service.stderrText();
  for (const auto& [id, bodies] : webhooksById(receiver)) EXPECT_EQ(bodies.size(), 1u) << id;
  EXPECT_EQ(webhooksById(receiver).size(), paid.size());
  EXPECT_EQ(linesWith(service.stderrText(), "switching to"), 1u) << service.stderrText();
  const auto requests = trongrid.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().target.rfind(std::string("/v1/contracts/") + kUsdt + "/events?", 0), 0u);
}

}  // namespace
}  // namespace vostrel::testing
