// What the built service's log tells: a line per announced payment and per
// delivery attempt, each naming its transaction; LOG_FORMAT=json; the
// settings on the start-up line, never a secret's value.

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/eventually.h"
#include "tests/support/redis_server.h"
#include "tests/support/service_process.h"
#include "tests/support/stub_http_server.h"
#include "tests/support/trongrid_standin.h"

namespace vostrel::testing {
namespace {

using std::chrono::seconds;

std::vector<std::string> logLines(const std::string& log) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    out.push_back(log.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

size_t countWith(const std::vector<std::string>& lines, const std::string& a, const std::string& b) {
  size_t n = 0;
  for (const std::string& line : lines)
    if (line.find(a) != std::string::npos && line.find(b) != std::string::npos) ++n;
  return n;
}

StandInTransfer payment(const std::string& txId, const std::string& to, int64_t blockTs) {
  StandInTransfer t;
  t.txId = txId;
  t.from = "TPayer";
  t.to = to;
  t.blockTs = blockTs;
  return t;
}

// 120 payments in one burst: 120 payment lines and 120 delivery lines, each
// naming its own transaction once.
TEST(LogStory, BurstGivesOnePaymentLineAndOneDeliveryLinePerTransaction) {
  RedisServer redis;
  auto check = redis.client();
  TronGridStandIn trongrid;
  StubHttpServer receiver([](const StubRequest&) {
    StubResponse r;
    r.status = 204;
    return r;
  });
  ASSERT_TRUE(check->sadd("vostrel:addresses", {"TWatch"}).ok());
  // A first payment gives the address its cursor, so the burst is read in full.
  trongrid.addTransfer(payment("tx-first", "TWatch", 1700000000000));
  const std::string hook = "http://hook:s3cret@127.0.0.1:" + std::to_string(receiver.port()) + "/hook";
  ServiceProcess service({{"REDIS_ADDR", redis.addr()},
                          {"PORT", "127.0.0.1:" + std::to_string(freePort())},
                          {"CALLBACK_URL", hook},
                          {"POLL_INTERVAL", "200ms"},
                          {"TRONGRID_RPS", "0"},
                          {"TRONGRID_URL", trongrid.baseUrl()}});
  ASSERT_TRUE(service.waitFor("tx=tx-first", seconds(10))) << service.stderrText();
  ASSERT_TRUE(eventually([&] { return receiver.requestCount() == 1; }, seconds(10)));

  constexpr int kBurst = 120;
  for (int i = 0; i < kBurst; ++i)
    trongrid.addTransfer(payment("tx-burst-" + std::to_string(i), "TWatch", 1700000001000 + i));
  ASSERT_TRUE(eventually([&] { return receiver.requestCount() == kBurst + 1; }, seconds(60)))
      << receiver.requestCount();
  ASSERT_TRUE(eventually(
      [&] { return countWith(logLines(service.stderrText()), "[vostrel] callback -> 204", "tx=") == kBurst + 1; },
      seconds(10)));

  const std::vector<std::string> lines = logLines(service.stderrText());
  EXPECT_EQ(countWith(lines, "[vostrel] payment announced", "tx=tx-burst-"), static_cast<size_t>(kBurst));
  EXPECT_EQ(countWith(lines, "[vostrel] callback -> 204", "tx=tx-burst-"), static_cast<size_t>(kBurst));
  for (int i = 0; i < kBurst; ++i) {
    const std::string tx = "tx-burst-" + std::to_string(i);
    SCOPED_TRACE(tx);
    EXPECT_EQ(countWith(lines, "[vostrel] payment announced address=TWatch", " tx=" + tx + " amount=1.000000 "),
              1u);
    EXPECT_EQ(countWith(lines, "[vostrel] callback -> 204 tx=" + tx + " attempt=1 took=",
                        " url=http://hook:***@127.0.0.1:" + std::to_string(receiver.port()) + "/hook"),
              1u);
  }
  EXPECT_EQ(service.stderrText().find("s3cret"), std::string::npos);
}

// Every line of a short run, start to stop, is one JSON object with time
// (RFC 3339, UTC, milliseconds), level and msg.
TEST(LogStory, JsonFormatGivesOneObjectPerLine) {
  RedisServer redis;
  TronGridStandIn trongrid;
  StubHttpServer receiver([](const StubRequest&) {
    StubResponse r;
    r.status = 500;
    return r;
  });
  ASSERT_TRUE(redis.client()->sadd("vostrel:addresses", {"TWatch"}).ok());
  trongrid.addTransfer(payment("tx-json", "TWatch", 1700000000000));
  trongrid.failAddress("TBroken", 401, R"({"Error":"ApiKey not exists"})");
  ASSERT_TRUE(redis.client()->sadd("vostrel:addresses", {"TBroken"}).ok());
  ServiceProcess service({{"REDIS_ADDR", redis.addr()},
                          {"PORT", "127.0.0.1:" + std::to_string(freePort())},
                          {"LOG_FORMAT", "json"},
                          {"CALLBACK_URL", receiver.baseUrl() + "/hook"},
                          {"POLL_INTERVAL", "200ms"},
                          {"TRONGRID_URL", trongrid.baseUrl()}});
  ASSERT_TRUE(service.waitFor("\"msg\":\"callback -> 500\"", seconds(10))) << service.stderrText();
  ASSERT_TRUE(service.waitFor("TronGrid request(s) failed", seconds(10))) << service.stderrText();
  service.signal(SIGTERM);
  ASSERT_EQ(service.waitExit(seconds(10)), 0);

  const std::string log = service.stderrText();
  ASSERT_FALSE(log.empty());
  ASSERT_EQ(log.back(), '\n');
  const std::regex time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  std::map<std::string, boost::json::object> byMsg;
  for (const std::string& line : logLines(log)) {
    SCOPED_TRACE(line);
    boost::system::error_code ec;
    const boost::json::value v = boost::json::parse(line, ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(v.is_object());
    const boost::json::object& o = v.as_object();
    ASSERT_TRUE(o.contains("time") && o.at("time").is_string());
    EXPECT_TRUE(std::regex_match(std::string(o.at("time").as_string()), time));
    ASSERT_TRUE(o.contains("level") && o.at("level").is_string());
    const std::string level(o.at("level").as_string());
    EXPECT_TRUE(level == "info" || level == "warn" || level == "error");
    ASSERT_TRUE(o.contains("msg") && o.at("msg").is_string());
    byMsg[std::string(o.at("msg").as_string()).substr(0, 20)] = o;
  }
  // The lines' fields are members of their own.
  ASSERT_TRUE(byMsg.count("payment announced"));
  EXPECT_EQ(byMsg["payment announced"].at("tx"), "tx-json");
  ASSERT_TRUE(byMsg.count("callback -> 500"));
  EXPECT_EQ(byMsg["callback -> 500"].at("level"), "warn");
  EXPECT_EQ(byMsg["callback -> 500"].at("attempt"), 1);
  ASSERT_TRUE(byMsg.count("poll: 1 TronGrid req"));
  EXPECT_EQ(byMsg["poll: 1 TronGrid req"].at("status"), 401);
  EXPECT_EQ(byMsg["poll: 1 TronGrid req"].at("trongrid"), "ApiKey not exists");
  EXPECT_TRUE(byMsg.count("vostrel stopped"));
}

// The settings the service runs with, and whether each secret is set.
TEST(LogStory, StartupLineNamesTheSettingsNotTheSecrets) {
  RedisServer redis;
  const std::string port = "127.0.0.1:" + std::to_string(freePort());
  ServiceProcess service({{"REDIS_ADDR", redis.addr()},
                          {"PORT", port},
                          {"NOTIFY_STREAM", "orders"},
                          {"SCAN_MODE", "contract"},
                          {"POLL_INTERVAL", "1m30s"},
                          {"TRONGRID_RPS", "7"},
                          {"TRONGRID_URL", "http://127.0.0.1:1/grid"},
                          {"TRONGRID_API_KEY", "key-value-1"},
                          {"CALLBACK_URL", "http://127.0.0.1:1/hook"},
                          {"CALLBACK_SECRET", "secret-value-2"},
                          {"API_TOKEN", "token-value-3"}});
  ASSERT_TRUE(service.waitFor("trongrid_api_key=", seconds(10))) << service.stderrText();
  const std::string log = service.stderrText();
  const std::regex line(" vostrel listen " + port + R"( \(REDIS=[^,]+, STREAM=yes\) version=\d+\.\d+\.\d+\S* )"
                        R"(mode=contract poll_interval=90s trongrid_rps=7 trongrid_url=http://127.0.0.1:1/grid )"
                        R"(stream=orders webhook=yes signing_secret=yes api_token=yes trongrid_api_key=yes\n)");
  EXPECT_TRUE(std::regex_search(log, line)) << log;
  for (const char* secret : {"key-value-1", "secret-value-2", "token-value-3"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

}  // namespace
}  // namespace vostrel::testing
