// /healthz and /metrics through the built service.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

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

class ProbeTest : public ::testing::Test {
 protected:
  void start(const std::string& interval, const std::map<std::string, std::string>& more = {}) {
    std::map<std::string, std::string> env{{"REDIS_ADDR", redis_.addr()},
                                           {"PORT", "127.0.0.1:" + std::to_string(port_)},
                                           {"NOTIFY_STREAM", "orders"},
                                           {"POLL_INTERVAL", interval},
                                           {"TRONGRID_URL", trongrid_.baseUrl()},
                                           // Short intervals project far past any quota.
                                           {"TRONGRID_DAILY_QUOTA", "0"}};
    for (const auto& [name, value] : more) env[name] = value;
    service_ = std::make_unique<ServiceProcess>(env);
    ASSERT_TRUE(service_->waitFor("vostrel listen", seconds(10))) << service_->stderrText();
    ASSERT_TRUE(awaitHttp(port_)) << service_->stderrText();
  }

  HttpAnswer get(const std::string& target) {
    auto a = httpCall(port_, "GET", target);
    EXPECT_TRUE(a.has_value()) << target;
    return a.value_or(HttpAnswer{});
  }

  RedisServer redis_;
  TronGridStandIn trongrid_;
  const int port_ = freePort();
  std::unique_ptr<ServiceProcess> service_;
};

bool havePromtool() { return std::system("command -v promtool >/dev/null 2>&1") == 0; }

// What promtool says about a /metrics text, and whether it accepted it.
std::pair<bool, std::string> promtoolCheck(const std::string& text) {
  char path[] = "/tmp/vostrel-metrics-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return {false, "mkstemp failed"};
  ::close(fd);
  std::ofstream(path) << text;
  const std::string cmd = std::string("promtool check metrics < ") + path + " 2>&1";
  std::FILE* out = ::popen(cmd.c_str(), "r");
  std::string said;
  char buf[512];
  while (out && std::fread(buf, 1, sizeof buf, out) > 0) said.append(buf);
  const int status = out ? ::pclose(out) : -1;
  ::unlink(path);
  return {status == 0, said};
}

// The agreed body, with the numbers left open.
const std::regex kHealthBody(
    R"(\{"ok":(true|false),"redis":(true|false),"started_at":\d{13},)"
    R"("last_pass":(null|\{"start":\d{13},"end":\d{13},"duration_ms":\d+,"addresses":\d+,"trongrid_failures":\d+\}),)"
    R"("rate_limit_pauses":\d+,"delivery_queue":\d+,)"
    R"("version":"\d+\.\d+\.\d+( \(git [0-9a-f]+\))?","network":"127\.0\.0\.1:\d+","scan_mode":"address",)"
    R"re("status":"(ok|degraded|red)","components":\{"redis":\{.*\},"trongrid":\{.*\},"delivery":\{.*\},)re"
    R"("pass":\{.*\}\},"state_age_ms":\d+\}\n)");

TEST_F(ProbeTest, HealthzFollowsRedis) {
  // A long interval: within its first three the service counts as healthy
  // without a pass.
  start("10s");
  const HttpAnswer up = get("/healthz");
  EXPECT_EQ(up.status, 200);
  EXPECT_EQ(up.header("Content-Type"), "application/json");
  EXPECT_TRUE(std::regex_match(up.body, kHealthBody)) << up.body;
  EXPECT_TRUE(up.body.starts_with(R"({"ok":true,"redis":true,)")) << up.body;
  EXPECT_NE(up.body.find(R"("last_pass":null)"), std::string::npos) << up.body;

  // Redis down shows within about two seconds: the probe's state is
  // refreshed every second, and answered from memory.
  redis_.save();
  redis_.stop();
  const auto stopped = std::chrono::steady_clock::now();
  const HttpAnswer down = eventuallyValue([&] { return get("/healthz"); },
                                          [](const HttpAnswer& a) { return a.status == 503; }, milliseconds(2500));
  EXPECT_EQ(down.status, 503);
  std::printf("Redis down seen by /healthz after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - stopped).count()));
  EXPECT_TRUE(std::regex_match(down.body, kHealthBody)) << down.body;
  EXPECT_TRUE(down.body.starts_with(R"({"ok":false,"redis":false,)")) << down.body;

  redis_.restart(/*keepData=*/true);  // the same data: no loss
  const HttpAnswer back = eventuallyValue([&] { return get("/healthz"); },
                                          [](const HttpAnswer& a) { return a.status == 200; }, seconds(5));
  EXPECT_EQ(back.status, 200) << back.body;
  EXPECT_TRUE(back.body.starts_with(R"({"ok":true,"redis":true,)")) << back.body;

  EXPECT_EQ(get("/healthz/").status, 404);
  EXPECT_EQ(httpCall(port_, "POST", "/healthz")->status, 405);
}

TEST_F(ProbeTest, PromtoolAcceptsMetrics) {
  if (!havePromtool())
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus; scripts/setup.sh installs it)";
  start("10s");
  get("/addresses");
  get("/nope");
  const HttpAnswer m = get("/metrics");
  ASSERT_EQ(m.status, 200);
  EXPECT_EQ(m.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  for (const char* family :
       {"process_resident_memory_bytes", "process_start_time_seconds", "vostrel_http_requests_total",
        "vostrel_passes_total", "vostrel_announcements_total", "vostrel_delivery_queue_length",
        "vostrel_watched_addresses", "vostrel_redis_errors_total"}) {
    SCOPED_TRACE(family);
    EXPECT_NE(m.body.find(std::string("# TYPE ") + family + " "), std::string::npos) << m.body;
    EXPECT_NE(m.body.find(std::string("# HELP ") + family + " "), std::string::npos) << m.body;
  }
  EXPECT_GT(metricSample(m.body, "process_resident_memory_bytes").value_or(0), 1e6);
  EXPECT_EQ(metricSample(m.body, R"(vostrel_http_requests_total{path="/addresses",code="200"})"), 1);
  EXPECT_EQ(metricSample(m.body, R"(vostrel_http_requests_total{path="other",code="404"})"), 1);

  const auto [accepted, said] = promtoolCheck(m.body);
  EXPECT_TRUE(accepted) << said << "\n" << m.body;
  EXPECT_EQ(said, "") << m.body;
}

// The families named by a /metrics text's TYPE lines.
std::set<std::string> families(const std::string& text) {
  std::set<std::string> out;
  const std::regex type(R"(# TYPE (\S+) )");
  for (std::sregex_iterator it(text.begin(), text.end(), type), end; it != end; ++it) out.insert((*it)[1]);
  return out;
}

// Every family is there with HELP and TYPE from the first scrape, and
// promtool accepts the text before and after a retry, a failure, a resend
// and a rate-limit pause: nothing appears later that was not declared.
TEST_F(ProbeTest, EveryFamilyDeclaredFromTheFirstScrapeInEveryState) {
  ASSERT_TRUE(havePromtool()) << "promtool is missing: bash scripts/setup.sh installs it (Debian package prometheus)";
  StubHttpServer receiver([](const StubRequest&) {
    StubResponse refused;
    refused.status = 500;
    return refused;
  });
  constexpr char kPaid[] = "TProbePaid", kLimited[] = "TProbeLimited";
  start("200ms", {{"CALLBACK_URL", receiver.baseUrl() + "/hook"}, {"CALLBACK_RETRIES", "1"}});
  const std::string first = get("/metrics").body;
  const std::set<std::string> declared = families(first);
  const std::set<std::string> listed = {
      "process_resident_memory_bytes", "process_start_time_seconds", "vostrel_announcements_total",
      "vostrel_build_info", "vostrel_deliveries_resent_total", "vostrel_delivery_queue_length",
      "vostrel_entries_skipped_total", "vostrel_http_requests_total", "vostrel_node_failures_total",
      "vostrel_node_head_block", "vostrel_node_lag_blocks", "vostrel_node_lag_seconds",
      "vostrel_node_requests_total", "vostrel_pass_duration_seconds",
      "vostrel_passes_total", "vostrel_redis_errors_total",
      "vostrel_trongrid_pauses_total", "vostrel_trongrid_requests_projected_per_day",
      "vostrel_trongrid_requests_total", "vostrel_watched_addresses", "vostrel_webhook_deliveries_total"};
  EXPECT_EQ(declared, listed) << first;
  for (const std::string& family : listed)
    EXPECT_NE(first.find("# HELP " + family + " "), std::string::npos) << family << "\n" << first;
  const std::regex buildInfo(R"(\nvostrel_build_info\{version="\d+\.\d+\.\d+",revision="[0-9a-f]*"\} 1\n)");
  EXPECT_TRUE(std::regex_search(first, buildInfo)) << first;
  const auto clean = [&](const char* state) {
    SCOPED_TRACE(state);
    const std::string m = get("/metrics").body;
    const auto [accepted, said] = promtoolCheck(m);
    EXPECT_TRUE(accepted) << said << "\n" << m;
    EXPECT_EQ(said, "") << m;
    EXPECT_EQ(families(m), declared) << m;
    return m;
  };
  clean("first scrape");

  const auto metric = [&](const std::string& series) { return metricSample(get("/metrics").body, series).value_or(0); };
  ASSERT_TRUE(redis_.client()->sadd("vostrel:addresses", {kPaid}).ok());
  StandInTransfer t;
  t.txId = "tx-probe-states";
  t.from = "TPayer";
  t.to = kPaid;
  t.blockTs = 1700000000000;
  trongrid_.addTransfer(t);

  // The receiver refuses: the first attempt is retried later.
  ASSERT_TRUE(eventually([&] { return metric(R"(vostrel_webhook_deliveries_total{outcome="retried"})") >= 1; }));
  // Then a rate-limit answer, which pauses TronGrid (not the webhooks) for 30 s.
  trongrid_.failAddress(kLimited, 429, R"({"success":false,"error":"rate limit"})");
  ASSERT_TRUE(redis_.client()->sadd("vostrel:addresses", {kLimited}).ok());
  ASSERT_TRUE(eventually([&] { return metric("vostrel_trongrid_pauses_total") >= 1; }));
  clean("after a retry and a pause");

  // The retry made due now, and refused again: the delivery has failed.
  const auto waiting = redis_.client()->command({"zrange", "vostrel:deliveries:retry", "0", "0"});
  ASSERT_TRUE(waiting && waiting->elements.size() == 1u);
  ASSERT_TRUE(redis_.client()->command({"zadd", "vostrel:deliveries:retry", "XX", "0", waiting->elements[0].str}));
  ASSERT_TRUE(eventually([&] { return metric(R"(vostrel_webhook_deliveries_total{outcome="failed"})") >= 1; },
                         seconds(10)));
  clean("after a failure");

  const auto resent = httpCall(port_, "POST", "/deliveries/resend", R"({"tx_ids":["tx-probe-states"]})");
  ASSERT_TRUE(resent.has_value());
  EXPECT_NE(resent->body.find(R"("resent":["tx-probe-states"])"), std::string::npos) << resent->body;
  ASSERT_TRUE(eventually([&] { return metric(R"(vostrel_webhook_deliveries_total{outcome="failed"})") >= 2; },
                         seconds(10)));
  EXPECT_EQ(metric("vostrel_deliveries_resent_total"), 1);
  clean("after a resend");
}

TEST_F(ProbeTest, PassesShowInHealthAndCountersMoveWithPayments) {
  constexpr char kAddress[] = "TProbeWatch";
  ASSERT_TRUE(redis_.client()->sadd("vostrel:addresses", {kAddress}).ok());
  start("200ms");
  const auto announced = [&](long long n) {
    eventually([&] { return redis_.client()->command({"xlen", "orders"})->integer >= n; });
    return redis_.client()->command({"xlen", "orders"})->integer == n;
  };
  const auto metric = [&](const std::string& series) { return metricSample(get("/metrics").body, series); };
  const auto addPayment = [&](int n) {
    StandInTransfer t;
    t.txId = "tx-probe-" + std::to_string(n);
    t.from = "TPayer";
    t.to = kAddress;
    t.blockTs = 1700000000000 + n * 1000;
    trongrid_.addTransfer(t);
  };

  // A pass with nothing to announce.
  EXPECT_TRUE(eventually([&] { return metric("vostrel_passes_total").value_or(0) > 0; }));
  EXPECT_EQ(metric("vostrel_announcements_total"), 0);
  const HttpAnswer h = get("/healthz");
  EXPECT_EQ(h.status, 200);
  EXPECT_TRUE(std::regex_match(h.body, kHealthBody)) << h.body;
  EXPECT_NE(h.body.find(R"("addresses":1,"trongrid_failures":0})"), std::string::npos) << h.body;

  addPayment(1);
  ASSERT_TRUE(announced(1));
  EXPECT_EQ(metric("vostrel_announcements_total"), 1);
  addPayment(2);
  addPayment(3);
  ASSERT_TRUE(announced(3));
  EXPECT_EQ(metric("vostrel_announcements_total"), 3);
  const std::string m = get("/metrics").body;
  EXPECT_GE(metricSample(m, "vostrel_passes_total").value_or(0), 3);
  EXPECT_GE(metricSample(m, R"(vostrel_trongrid_requests_total{code="200"})").value_or(0), 3) << m;
  EXPECT_GE(metricSample(m, "vostrel_pass_duration_seconds_count").value_or(0), 3) << m;
  EXPECT_EQ(metricSample(m, "vostrel_watched_addresses"), 1);
  if (havePromtool()) {
    const auto [accepted, said] = promtoolCheck(m);
    EXPECT_TRUE(accepted) << said << "\n" << m;
  }

  // TronGrid stops answering: the pass under way does not end, and after
  // three intervals the service is unhealthy though Redis is fine.
  trongrid_.hangAddress(kAddress);
  const HttpAnswer stuck =
      eventuallyValue([&] { return get("/healthz"); }, [](const HttpAnswer& a) { return a.status == 503; },
                      seconds(10), milliseconds(50));
  EXPECT_EQ(stuck.status, 503);
  EXPECT_TRUE(stuck.body.starts_with(R"({"ok":false,"redis":true,)")) << stuck.body;
}

TEST_F(ProbeTest, RateLimitPausesShowInHealth) {
  constexpr char kAddress[] = "TProbeLimited";
  ASSERT_TRUE(redis_.client()->sadd("vostrel:addresses", {kAddress}).ok());
  trongrid_.failAddress(kAddress, 429, R"({"success":false,"error":"rate limit"})");
  start("200ms");
  const std::regex pauses(R"("rate_limit_pauses":([0-9]+))");
  const long pausesSeen = eventuallyValue(
      [&] {
        const std::string body = get("/healthz").body;
        std::smatch m;
        return std::regex_search(body, m, pauses) ? std::stol(m[1]) : 0L;
      },
      [](long n) { return n > 0; });
  EXPECT_GE(pausesSeen, 1);
  EXPECT_GE(metricSample(get("/metrics").body, "vostrel_trongrid_pauses_total").value_or(0), 1);
}

}  // namespace
}  // namespace vostrel::testing
