// The health rule (Redis answers; a pass ended within three intervals, or
// the service is younger than that) and the /healthz body, on a set clock.

#include "vostrel/api/health.h"
#include "vostrel/base/json.h"
#include "vostrel/redis/check.h"

#include <gtest/gtest.h>

#include "tests/support/redis_server.h"

namespace vostrel::service {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

// The set clock starts here, and the expected bodies spell the value out: started_at is
// 1700000000000, and a pass starting 10 s later shows 1700000010000. Changing it means changing
// those texts.
const system_clock::time_point kStart{milliseconds(1700000000000)};

// Each test gets its own fixture, so stopping Redis or moving the clock in one test does not reach
// the next. Health is built while now_ still equals kStart, which makes kStart the service's start
// time.
class HealthTest : public ::testing::Test {
 protected:
  HealthOptions options() {
    HealthOptions o;
    o.redis = redis_.client();
    o.pollInterval = std::chrono::seconds(10);
    // Reads now_ at each call, so a test can move the time of a Health that is already built. The
    // lambda holds this, so the Health must not outlive the fixture.
    o.now = [this] { return now_; };
    o.refreshEvery = milliseconds(0);  // the test calls refresh()
    return o;
  }

  // Calls the handler directly, without router or socket, so a test sees the status, headers and
  // body just as Health made them.
  HttpResponse probe(Health& h) {
    HttpRequest r;
    r.method = "GET";
    r.target = "/healthz";
    return h.handleHealthz(r);
  }

  testing::RedisServer redis_;
  system_clock::time_point now_ = kStart;
};

// The rows run in order on one Health, and a pass reported in one row still counts in the next.
// With a 10 s interval the limit is 30000 ms. Without a pass, an age of 29999 is healthy and 30000
// is not. After a pass that ended at 29000, 59000 is exactly 30000 later and still healthy, while
// 59001 is not.
TEST_F(HealthTest, ThreeIntervalsWithoutAnEndedPassIsUnhealthy) {
  Health health(options());
  struct Case {
    const char* name;
    milliseconds at;                  // since start
    // Empty means that nothing new is reported and the last pass stands.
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
      // The limit runs from the end of a pass. Measured from this start, 28750, the row at 59000
      // would be 30250 ms late and fail.
      report.start = kStart + *c.end - milliseconds(250);
      report.end = kStart + *c.end;
      // Reported while the clock still shows the previous row's 30000. The age comes from
      // report.end, not from the moment of this call; otherwise 59001 would be only 29001 ms later
      // and still healthy.
      health.passEnded(report);
    }
    now_ = kStart + c.at;
    EXPECT_EQ(probe(health).status, c.want);
  }
}

// Compares text, not parsed JSON, so the order of the members is fixed too. One Health goes
// through three stages: no pass yet, a finished pass with two queued deliveries, and Redis
// stopped.
TEST_F(HealthTest, BodyByteForByte) {
  HealthOptions o = options();
  o.network = "Nile";
  o.scanMode = "contract";
  Health health(o);
  // The version comes from the running code, so a new release does not break the test. The commas
  // at both ends let this piece fit between delivery_queue and status in each stage.
  const std::string what = ",\"version\":" + json::Value(serviceVersion()).text() +
                           ",\"network\":\"Nile\",\"scan_mode\":\"contract\",";
  // The same in all three stages: no pass is under way before the first report or after a finished
  // one, and at 12 s the service is still within its limit.
  const std::string pass = R"("pass":{"status":"ok","running":false})";
  HttpResponse before = probe(health);
  EXPECT_EQ(before.body,
            "{\"ok\":true,\"redis\":true,\"started_at\":1700000000000,\"last_pass\":null,"
            "\"rate_limit_pauses\":0,\"delivery_queue\":0" + what +
                "\"status\":\"ok\",\"components\":{\"redis\":{\"status\":\"ok\"},"
                R"("delivery":{"status":"ok","queued":0,"retry_waiting":0,"failed":0,"oldest_queued_ms":null},)" +
                pass + "},\"state_age_ms\":0}\n");
  EXPECT_EQ(before.header("Content-Type"), "application/json");

  // Two stream entries make delivery_queue 2, but only once refresh() has run, since this Health
  // was built before they existed.
  ASSERT_TRUE(redis_.client()->command({"xadd", "vostrel:deliveries", "*", "tx_id", "t1"}).ok());
  ASSERT_TRUE(redis_.client()->command({"xadd", "vostrel:deliveries", "*", "tx_id", "t2"}).ok());
  PassReport report;
  report.start = kStart + milliseconds(10000);
  // 11234 - 10000 gives the duration_ms of 1234 expected below.
  report.end = kStart + milliseconds(11234);
  report.addresses = 7;
  report.trongridFailures = 2;
  health.passEnded(report);
  // The clock moves twice on purpose: the state is gathered at 11500 and served at 12000, which
  // gives state_age_ms 500.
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

  // The earlier count of 2 must not survive the outage: the queue is reported as 0 and delivery as
  // degraded, not known. The red redis component alone brings the 503, as the pass is still ok.
  redis_.stop();
  health.refresh();
  const HttpResponse down = probe(health);
  EXPECT_EQ(down.status, 503);
  EXPECT_TRUE(down.body.starts_with("{\"ok\":false,\"redis\":false,")) << down.body;
  EXPECT_NE(down.body.find("\"delivery_queue\":0,\"version\""), std::string::npos) << down.body;
  // Stops after the colon, because the text that follows is the detail of the failed call, which
  // the test leaves open.
  EXPECT_NE(down.body.find(what + "\"status\":\"red\",\"components\":{\"redis\":{\"status\":\"red\",\"reason\":\"Redis does not answer: "), std::string::npos) << down.body;
  EXPECT_NE(down.body.find(R"("delivery":{"status":"degraded","reason":"not known while Redis does not answer"},)" + pass), std::string::npos) << down.body;
}

TEST_F(HealthTest, APassThatMakesProgressIsNotRed) {
  // A first pass over many addresses outlasts three intervals by far; it is
  // red only once it stops moving.
  Health health(options());
  struct Case {
    const char* name;
    milliseconds at;                       // since start
    std::optional<milliseconds> progress;  // an address done, since start
    int want;
  };
  const Case cases[] = {
      {"moving at three intervals", milliseconds(30000), milliseconds(29000), 200},
      {"moving long after", milliseconds(900000), milliseconds(899000), 200},
      {"three intervals after the last address", milliseconds(929000), {}, 200},
      {"stopped moving", milliseconds(929001), {}, 503},
  };
  // Counts only the rows that report progress, so the last row at 200 still expects the 2 of the
  // row before it.
  size_t done = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.progress) {
      // passProgress() takes no time, so the clock has to stand at the moment of progress during
      // the call and move to the probe's moment afterwards. Progress at 899000 keeps 929000
      // healthy, exactly 30000 ms later, and 929001 turns red.
      now_ = kStart + *c.progress;
      health.passProgress(++done, 10000);
    }
    now_ = kStart + c.at;
    const HttpResponse w = probe(health);
    EXPECT_EQ(w.status, c.want) << w.body;
    if (c.want == 200)
      EXPECT_NE(w.body.find(R"("pass":{"status":"ok","running":true,"addresses_done":)" + std::to_string(done) +
                            R"(,"addresses":10000})"),
                std::string::npos)
          << w.body;
    else
      EXPECT_NE(w.body.find(R"("pass":{"status":"red","reason":"no poll pass has ended or made progress for 30s")"),
                std::string::npos)
          << w.body;
  }
}

// A component added through the options appears under its own name, with its details as further
// members after the reason. Degraded leaves the status at 200; red turns it into 503.
TEST_F(HealthTest, ARegisteredComponentShowsAndDecides) {
  HealthOptions o = options();
  HealthState said;
  // Captures said by reference, so each row can change the answer after Health is built. said is
  // declared before health and so outlives it.
  o.components.push_back({"settle", [&said] { return said; }});
  Health health(o);
  const struct {
    HealthState state;
    int status;
    const char* member;
  } cases[] = {
      {{}, 200, R"("settle":{"status":"ok"}},"state_age_ms")"},
      {{HealthLevel::kDegraded, "why", json::Value::Record{{"n", 1}}}, 200,
       R"("settle":{"status":"degraded","reason":"why","n":1}},"state_age_ms")"},
      {{HealthLevel::kRed, "refuses", {}}, 503, R"("settle":{"status":"red","reason":"refuses"}},"state_age_ms")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    said = c.state;
    // A probe serves the state last gathered, so without this call the row's new value might not
    // show.
    health.refresh();
    const HttpResponse w = probe(health);
    EXPECT_EQ(w.status, c.status);
    EXPECT_NE(w.body.find(c.member), std::string::npos) << w.body;
  }
}

// A window opens with the first failure after a success and turns red after the longer of
// downAfter and three poll intervals: here 60 s against 30 s.
TEST(TronGridHealthTest, RedOnlyOnceEveryRequestFailedForTheWindow) {
  using std::chrono::steady_clock;
  steady_clock::time_point now{};
  TronGridHealth::Options o;
  o.pollInterval = std::chrono::seconds(10);
  o.downAfter = milliseconds(60000);  // longer than 3 intervals: it decides
  o.defaultPause = milliseconds(30000);
  o.now = [&now] { return now; };
  TronGridHealth t(o);
  // Sets an absolute second, not a step, so the numbers below can be subtracted directly and the
  // clock can go back to 0.
  const auto at = [&](int seconds) { now = steady_clock::time_point{} + std::chrono::seconds(seconds); };
  const auto level = [&] { return t.state().level; };

  at(0);
  t.failed("connection refused");
  at(59);
  // A 401 is an answer but counts as a failure: it leaves the window open since 0 and becomes the
  // last failure named in the reason at 60.
  t.answered(401, 0);
  EXPECT_EQ(level(), HealthLevel::kOk);
  at(60);
  EXPECT_EQ(level(), HealthLevel::kRed);
  EXPECT_EQ(t.state().reason, "every TronGrid request has failed for 60s, the last: status 401");
  at(61);
  t.answered(200, 0);
  EXPECT_EQ(level(), HealthLevel::kOk);

  // A success between failures starts the window again.
  t.failed("x");
  // The failure at 61 opened a window, which this success closes; the next one opens at 100. At
  // 150 that is 50 s old, while the first would be 89 s old and red.
  at(100);
  t.answered(200, 0);
  t.failed("x");
  at(150);
  EXPECT_EQ(level(), HealthLevel::kOk);

  // A rate-limit answer: degraded while its pause lasts, and no failure.
  at(200);
  // Closes the window open since 100, which would by now be red and hide the rate limit.
  t.answered(200, 0);
  // The second argument is the pause in seconds: 200 + 12 = 212, and at 212 itself the pause is
  // over.
  t.answered(429, 12);
  EXPECT_EQ(level(), HealthLevel::kDegraded);
  EXPECT_EQ(t.state().reason, "TronGrid rate limit: every request paused for another 12s");
  at(212);
  EXPECT_EQ(level(), HealthLevel::kOk);
  // Unlike a 401, a 403 counts as a rate limit. With 0 given, defaultPause applies: 212 + 30 =
  // 242, so 241 is still degraded.
  t.answered(403, 0);
  at(241);
  EXPECT_EQ(level(), HealthLevel::kDegraded);
  at(242);
  EXPECT_EQ(level(), HealthLevel::kOk);

  // Three intervals when they are longer than downAfter.
  o.pollInterval = std::chrono::seconds(30);
  // Three intervals are now 90 s, more than the 60 s of downAfter, so second 89 is still ok. A new
  // object is needed because it must hold no times from the later seconds above.
  TronGridHealth slow(o);
  at(0);
  slow.failed("x");
  at(89);
  EXPECT_EQ(slow.state().level, HealthLevel::kOk);
  at(90);
  EXPECT_EQ(slow.state().level, HealthLevel::kRed);
}

// Gives each test a real Redis, a steady clock moved by hand, and a record of log lines and
// data-loss calls. The callbacks hold this, so a RedisCheck must end before the fixture does.
class RedisCheckTest : public ::testing::Test {
 protected:
  RedisCheckOptions options() {
    RedisCheckOptions o;
    o.redis = redis_.client();
    o.checkEvery = std::chrono::minutes(1);
    o.now = [this] { return now_; };
    // Copies the line, since a string_view need not stay valid after the call.
    o.log = [this](std::string_view line) { lines_.emplace_back(line); };
    o.onDataLost = [this] { ++lost_; };
    return o;
  }
  testing::RedisServer redis_;
  std::chrono::steady_clock::time_point now_{};
  std::vector<std::string> lines_;
  int lost_ = 0;
};

TEST_F(RedisCheckTest, EvictionEndsTheStartAndLaterTurnsRed) {
  ASSERT_TRUE(redis_.client()->command({"CONFIG", "SET", "save", ""}));  // no persistence at all
  for (const char* policy : {"allkeys-lru", "volatile-ttl"}) {
    SCOPED_TRACE(policy);
    ASSERT_TRUE(redis_.client()->command({"CONFIG", "SET", "maxmemory-policy", policy}));
    RedisCheck check(options());
    const Status started = check.startUp();
    EXPECT_EQ(started.reason(), std::string("Redis maxmemory-policy is \"") + policy +
                                    "\": when memory is full Redis may evict the watched addresses, cursors, "
                                    "claims and queued deliveries, and payments are then missed or announced "
                                    "twice; set maxmemory-policy noeviction");
  }
  ASSERT_TRUE(redis_.client()->command({"CONFIG", "SET", "maxmemory-policy", "noeviction"}));
  // Drops what the refused starts logged, so the count at the end covers only the check built
  // next.
  lines_.clear();
  RedisCheck check(options());
  ASSERT_TRUE(check.startUp());
  EXPECT_EQ(check.state().level, HealthLevel::kOk);
  ASSERT_TRUE(redis_.client()->command({"CONFIG", "SET", "maxmemory-policy", "allkeys-lru"}));
  // The settings were read at startUp(), so at 59 s the old verdict still holds although the
  // policy has changed. At 60 s state() reads them again and turns red within that same call.
  now_ += std::chrono::seconds(59);
  EXPECT_EQ(check.state().level, HealthLevel::kOk);  // checked once a minute
  now_ += std::chrono::seconds(1);
  const HealthState red = check.state();
  EXPECT_EQ(red.level, HealthLevel::kRed);
  EXPECT_TRUE(red.reason.starts_with("Redis maxmemory-policy is \"allkeys-lru\": ")) << red.reason;
  // Asked again within the same minute, it stays red without a second log line, which the count of
  // three below relies on.
  EXPECT_EQ(check.state().level, HealthLevel::kRed);
  ASSERT_TRUE(redis_.client()->command({"CONFIG", "SET", "maxmemory-policy", "noeviction"}));
  now_ += std::chrono::seconds(60);
  EXPECT_EQ(check.state().level, HealthLevel::kOk);
  // The test server keeps no persistence: one warning, then one line per change.
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_TRUE(lines_[0].starts_with("[vostrel] warning: Redis keeps no persistence (appendonly no, no save rule)"))
      << lines_[0];
  EXPECT_EQ(lines_[1], "[vostrel] " + red.reason);
  EXPECT_EQ(lines_[2], "[vostrel] Redis maxmemory-policy is \"noeviction\" again");
  EXPECT_EQ(lost_, 0);
}

TEST_F(RedisCheckTest, PersistenceIsNamed) {
  const struct {
    const char* appendonly;
    const char* save;
    const char* want;
  } cases[] = {{"no", "", "none"}, {"yes", "", "aof"}, {"no", "3600 1", "rdb"}, {"yes", "3600 1", "aof+rdb"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    ASSERT_TRUE(redis_.client()->command({"CONFIG", "SET", "appendonly", c.appendonly}));
    ASSERT_TRUE(redis_.client()->command({"CONFIG", "SET", "save", c.save}));
    // A new check for each row, since startUp() has to read the settings just changed.
    RedisCheck check(options());
    ASSERT_TRUE(check.startUp());
    EXPECT_EQ(check.persistence(), c.want);
    EXPECT_EQ(check.state().details.text(), std::string(R"({"persistence":")") + c.want + "\"}");
  }
  ASSERT_TRUE(redis_.client()->command({"CONFIG", "SET", "appendonly", "no"}));
}

// The marker key vostrel:epoch is how a loss is noticed: it may rise, but must not vanish or fall
// below the highest value seen. It is compared even while the clock stands still, unlike the
// settings, which wait for their minute.
TEST_F(RedisCheckTest, LostDataIsNoticedOnceEachTime) {
  RedisCheck check(options());
  ASSERT_TRUE(check.startUp());
  lines_.clear();
  EXPECT_EQ(check.state().level, HealthLevel::kOk);
  ASSERT_TRUE(redis_.client()->command({"FLUSHALL"}));
  const HealthState red = check.state();
  EXPECT_EQ(red.level, HealthLevel::kRed);
  EXPECT_EQ(red.reason,
            "Redis lost data (vostrel:epoch is gone): it restarted empty or from an older snapshot, evicted keys, "
            "or failed over to a replica that was behind; check the watched addresses and the webhook URL");
  EXPECT_EQ(lines_, std::vector<std::string>{"[vostrel] error: " + red.reason});
  EXPECT_EQ(lost_, 1);
  // Stays red, with no further line, until the next loss.
  EXPECT_EQ(check.state().reason, red.reason);
  EXPECT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lost_, 1);

  // An older snapshot: the marker went back below what was seen.
  now_ += std::chrono::minutes(1);
  check.state();  // raises the marker
  // Read back because the expected reason names it. It has to be above 1, or the 1 written next
  // would be no step back.
  const auto seen = redis_.client()->get("vostrel:epoch");
  ASSERT_TRUE(seen && *seen != "");
  ASSERT_TRUE(redis_.client()->set("vostrel:epoch", "1"));
  EXPECT_TRUE(check.state().reason.starts_with("Redis lost data (vostrel:epoch went back from " + *seen + " to 1)"))
      << check.state().reason;
  // A second loss is counted although the state was already red from the first.
  EXPECT_EQ(lost_, 2);

  // Another instance raising it is no loss.
  ASSERT_TRUE(redis_.client()->command({"INCRBY", "vostrel:epoch", "5"}));
  check.state();
  EXPECT_EQ(lost_, 2);
}

TEST_F(RedisCheckTest, ConfigRefusedIsOneWarningAndTheRestGoesOn) {
  // Redis applies these rules from left to right, so -config has to follow +@all to take that one
  // command away again.
  ASSERT_TRUE(redis_.client()->command({"ACL", "SETUSER", "limited", "on", ">pw", "~*", "+@all", "-config"}));
  RedisOptions ro;
  ro.username = "limited";
  ro.password = "pw";
  RedisCheckOptions o = options();
  // Only the check uses the limited user. The fixture's own client keeps its full rights for the
  // FLUSHALL below.
  o.redis = std::make_shared<RedisClient>(redis_.addr(), ro);
  RedisCheck check(o);
  ASSERT_TRUE(check.startUp());
  // Each minute makes the settings due again and the refusal repeats, yet the log must still hold
  // a single line afterwards.
  for (int minute = 0; minute < 3; ++minute) {
    now_ += std::chrono::minutes(1);
    EXPECT_EQ(check.state().level, HealthLevel::kOk);
  }
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_TRUE(lines_[0].starts_with("[vostrel] warning: cannot read the Redis settings (\"NOPERM")) << lines_[0];
  EXPECT_EQ(check.persistence(), "unknown");
  ASSERT_TRUE(redis_.client()->command({"FLUSHALL"}));
  EXPECT_EQ(check.state().level, HealthLevel::kRed);  // the marker is still checked
}

// Letter case, the port and a closing slash do not matter for a known host. An unknown host is
// returned with its port, but without user, password or path, so credentials in the URL do not
// reach the name.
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
