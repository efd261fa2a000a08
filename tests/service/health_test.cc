// The health rule (Redis answers; a pass ended within three intervals, or
// the service is younger than that) and the /healthz body, on a set clock.

#include "vostrel/api/health.h"
#include "vostrel/base/json.h"

#include <gtest/gtest.h>

#include "tests/support/redis_server.h"

namespace vostrel::service {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

const system_clock::time_point kStart{milliseconds(1700000000000)};

class HealthTest : public ::testing::Test {
 protected:
  HealthOptions options() {
    HealthOptions o;
    o.redis = redis_.client();
    o.pollInterval = std::chrono::seconds(10);
    o.now = [this] { return now_; };
    o.refreshEvery = milliseconds(0);  // the test calls refresh()
    return o;
  }

  HttpResponse probe(Health& h) {
    HttpRequest r;
    r.method = "GET";
    r.target = "/healthz";
    return h.handleHealthz(r);
  }

  testing::RedisServer redis_;
  system_clock::time_point now_ = kStart;
};

TEST_F(HealthTest, ThreeIntervalsWithoutAnEndedPassIsUnhealthy) {
  Health health(options());
  struct Case {
    const char* name;
    milliseconds at;                  // since start
    std::optional<milliseconds> end;  // of a pass reported before, since start
    int want;
  };
  const Case cases[] = {
      {"just started", milliseconds(0), {}, 200},
      {"young, no pass yet", milliseconds(29999), {}, 200},
      {"three intervals, no pass", milliseconds(30000), {}, 503},
      {"pass ended within three intervals", milliseconds(59000), milliseconds(29000), 200},
      {"exactly three intervals after the pass", milliseconds(59000), {}, 200},
      {"more than three intervals after the pass", milliseconds(59001), {}, 503},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.end) {
      PassReport report;
      report.start = kStart + *c.end - milliseconds(250);
      report.end = kStart + *c.end;
      health.passEnded(report);
    }
    now_ = kStart + c.at;
    EXPECT_EQ(probe(health).status, c.want);
  }
}

TEST_F(HealthTest, BodyByteForByte) {
  HealthOptions o = options();
  o.network = "Nile";
  o.scanMode = "contract";
  Health health(o);
  const std::string what = ",\"version\":" + json::Value(serviceVersion()).text() +
                           ",\"network\":\"Nile\",\"scan_mode\":\"contract\",";
  const std::string pass = R"("pass":{"status":"ok","running":false})";
  HttpResponse before = probe(health);
  EXPECT_EQ(before.body,
            "{\"ok\":true,\"redis\":true,\"started_at\":1700000000000,\"last_pass\":null,"
            "\"rate_limit_pauses\":0,\"delivery_queue\":0" + what +
                "\"status\":\"ok\",\"components\":{\"redis\":{\"status\":\"ok\"},"
                R"("delivery":{"status":"ok","queued":0,"retry_waiting":0,"failed":0,"oldest_queued_ms":null},)" +
                pass + "},\"state_age_ms\":0}\n");
  EXPECT_EQ(before.header("Content-Type"), "application/json");

  ASSERT_TRUE(redis_.client()->command({"xadd", "vostrel:deliveries", "*", "tx_id", "t1"}).ok());
  ASSERT_TRUE(redis_.client()->command({"xadd", "vostrel:deliveries", "*", "tx_id", "t2"}).ok());
  PassReport report;
  report.start = kStart + milliseconds(10000);
  report.end = kStart + milliseconds(11234);
  report.addresses = 7;
  report.trongridFailures = 2;
  health.passEnded(report);
  now_ = kStart + milliseconds(11500);
  health.refresh();
  now_ = kStart + milliseconds(12000);
  EXPECT_EQ(probe(health).body,
            "{\"ok\":true,\"redis\":true,\"started_at\":1700000000000,"
            "\"last_pass\":{\"start\":1700000010000,\"end\":1700000011234,\"duration_ms\":1234,"
            "\"addresses\":7,\"trongrid_failures\":2},\"rate_limit_pauses\":0,\"delivery_queue\":2" + what +
                "\"status\":\"ok\",\"components\":{\"redis\":{\"status\":\"ok\"},"
                // The entries' ids are of the real clock, later than the set one: age 0.
                R"("delivery":{"status":"ok","queued":2,"retry_waiting":0,"failed":0,"oldest_queued_ms":0},)" +
                pass + "},\"state_age_ms\":500}\n");

  redis_.stop();
  health.refresh();
  const HttpResponse down = probe(health);
  EXPECT_EQ(down.status, 503);
  EXPECT_TRUE(down.body.starts_with("{\"ok\":false,\"redis\":false,")) << down.body;
  EXPECT_NE(down.body.find("\"delivery_queue\":0,\"version\""), std::string::npos) << down.body;
  EXPECT_NE(down.body.find(what + "\"status\":\"red\",\"components\":{\"redis\":{\"status\":\"red\",\"reason\":\"Redis does not answer: "), std::string::npos) << down.body;
  EXPECT_NE(down.body.find(R"("delivery":{"status":"degraded","reason":"not known while Redis does not answer"},)" + pass), std::string::npos) << down.body;
}

TEST(NetworkNameTest, NamesTronGridsNetworksElseTheHost) {
  EXPECT_EQ(networkName("https://api.trongrid.io"), "mainnet");
  EXPECT_EQ(networkName("https://API.TronGrid.io:443/"), "mainnet");
  EXPECT_EQ(networkName("https://api.shasta.trongrid.io"), "Shasta");
  EXPECT_EQ(networkName("https://nile.trongrid.io"), "Nile");
  EXPECT_EQ(networkName("http://127.0.0.1:8090"), "127.0.0.1:8090");
  EXPECT_EQ(networkName("https://user:pw@tron.example.com/path"), "tron.example.com");
}

}  // namespace
}  // namespace vostrel::service
