// Redis with a password and with an ACL user, through the built service:
// the URL forms and the variables, the db, the refusals, and the password
// kept out of every line.

#include <gtest/gtest.h>

#include "tests/support/eventually.h"
#include "tests/support/http_call.h"
#include "tests/support/redis_server.h"
#include "tests/support/service_process.h"
#include "tests/support/stub_http_server.h"
#include "tests/support/trongrid_standin.h"
#include "vostrel/tron/address.h"

namespace vostrel::testing {
namespace {

using std::chrono::seconds;

// Each test gets two password-protected Redis servers, one on TCP and one on a Unix socket, with
// the same two accounts. The accepted cases follow a payment from an address added over HTTP to
// the webhook, so more than the first connection has to authenticate. The refused cases expect
// exit status 1 and a single log line. Both search the log for all three passwords, which are
// distinct so that one account's password can be tried on the other.
constexpr char kPassword[] = "pw-Zq81tVx0";
constexpr char kAppPassword[] = "app-pw-44Kd";
constexpr char kWrong[] = "wrong-pw-7c";

class RedisCredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (RedisServer* s : {&tcp_, &unix_}) {
      auto c = s->client();
      // The app user may run every command, but only on keys that begin with vostrel:, so a key
      // outside that prefix would fail the app cases.
      ASSERT_TRUE(c->command({"acl", "setuser", "app", "on", std::string(">") + kAppPassword, "~vostrel:*",
                               "+@all"}).ok());
      // This comes last because new connections need the password from here on.
      ASSERT_TRUE(c->command({"config", "set", "requirepass", kPassword}).ok());
    }
  }

  // A client of db with the default user's password, for the test's checks.
  std::shared_ptr<RedisClient> check(RedisServer& s, int db) {
    return std::make_shared<RedisClient>(
        (s.addr().front() == '/' ? "unix://" + s.addr() + "?db=" : "redis://" + s.addr() + "/") +
            std::to_string(db),
        RedisOptions{.password = kPassword});
  }

  static void expectClean(const std::string& log) {
    for (const char* secret : {kPassword, kAppPassword, kWrong})
      EXPECT_EQ(log.find(secret), std::string::npos) << log;
  }

  RedisServer tcp_{true};
  RedisServer unix_;
  TronGridStandIn trongrid_;
  StubHttpServer receiver_{[](const StubRequest&) { return StubResponse{}; }};
};

TEST_F(RedisCredentialsTest, RightCredentialsStartAndWork) {
  const std::string host = tcp_.addr();
  struct Case {
    std::map<std::string, std::string> env;
    // A password inside the URL is shown as *** with any user name kept; credentials given through
    // the variables do not appear at all.
    std::string shown;  // in the start-up line
    RedisServer* server;
    int db;
  };
  const std::vector<Case> cases = {
      {{{"REDIS_ADDR", "redis://:" + std::string(kPassword) + "@" + host + "/2"}},
       "redis://:***@" + host + "/2", &tcp_, 2},
      {{{"REDIS_ADDR", host}, {"REDIS_PASSWORD", kPassword}}, host, &tcp_, 0},
      {{{"REDIS_ADDR", "redis://app:" + std::string(kAppPassword) + "@" + host}},
       "redis://app:***@" + host, &tcp_, 0},
      {{{"REDIS_ADDR", "redis://" + host + "/5"}, {"REDIS_USERNAME", "app"}, {"REDIS_PASSWORD", kAppPassword}},
       "redis://" + host + "/5", &tcp_, 5},
      {{{"REDIS_ADDR", "unix://:" + std::string(kPassword) + "@" + unix_.addr() + "?db=3"}},
       "unix://:***@" + unix_.addr() + "?db=3", &unix_, 3},
      {{{"REDIS_ADDR", unix_.addr()}, {"REDIS_USERNAME", "app"}, {"REDIS_PASSWORD", kAppPassword}},
       unix_.addr(), &unix_, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    // A TRON address of its own per case: 0x41, 19 zero bytes, the case number.
    const char digits[] = {"0123456789abcdef"[(n >> 4) & 0xf], "0123456789abcdef"[n & 0xf], '\0'};
    // The digits above use the old value and the block time below the new one: the first case has
    // an address ending in 00 and block time 1700000000001. The hex string is 2 + 38 + 2 = 42
    // digits, or 21 bytes.
    ++n;
    const std::string address = tronAddressFromHex("41" + std::string(38, '0') + digits).value();
    StandInTransfer payment;
    payment.txId = "tx-" + address;
    payment.from = "TPayer";
    payment.to = address;
    payment.blockTs = 1700000000000 + n;
    trongrid_.addTransfer(payment);
    const int port = freePort();
    auto env = c.env;
    env["PORT"] = "127.0.0.1:" + std::to_string(port);
    env["TRONGRID_URL"] = trongrid_.baseUrl();
    env["POLL_INTERVAL"] = "200ms";
    env["CALLBACK_URL"] = receiver_.baseUrl() + "/hook";
    ServiceProcess p(env);
    ASSERT_TRUE(p.waitFor("vostrel listen", seconds(10))) << p.stderrText();
    EXPECT_NE(p.stderrText().find("(REDIS=" + c.shown + ", STREAM=no)"), std::string::npos) << p.stderrText();

    // The call is retried until there is some answer; an error answer also ends the wait and then
    // fails the body comparison.
    const std::optional<HttpAnswer> added = eventuallyValue(
        [&] { return httpCall(port, "POST", "/addresses/add", "{\"addresses\":[\"" + address + "\"]}"); },
        [](const std::optional<HttpAnswer>& a) { return a.has_value(); });
    ASSERT_TRUE(added);
    EXPECT_EQ(added->body, "{\"data\":{\"added\":[\"" + address + "\"]},\"msg\":\"ok\",\"ok\":true}\n");
    const auto members = check(*c.server, c.db)->smembers("vostrel:addresses");
    ASSERT_TRUE(members);
    // Two cases share db 0 of the TCP server, so the set may hold an earlier case's address and is
    // searched, not compared whole.
    EXPECT_NE(std::find(members->begin(), members->end(), address), members->end());
    if (c.db != 0) {
      // Finding the address in db 0 would mean the db number in the URL was ignored.
      const auto db0 = check(*c.server, 0)->smembers("vostrel:addresses");
      EXPECT_EQ(std::find(db0->begin(), db0->end(), address), db0->end());
    }

    // The payment is found, claimed and delivered: the pass's and the
    // delivery worker's connections authenticate too.
    const auto delivered = [&] {
      for (const StubRequest& r : receiver_.requests())
        if (r.body.find(payment.txId) != std::string::npos) return true;
      return false;
    };
    EXPECT_TRUE(eventually(delivered)) << p.stderrText();

    const auto health = httpCall(port, "GET", "/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200) << health->body;
    EXPECT_NE(health->body.find("\"redis\":true"), std::string::npos) << health->body;
    // Checked last, so that the log covers the scan and the delivery as well as start-up.
    expectClean(p.stderrText());
  }
}

TEST_F(RedisCredentialsTest, WrongCredentialsEndStartUp) {
  const std::string host = tcp_.addr();
  struct Case {
    std::map<std::string, std::string> env;
    std::string wantPrefix;
  };
  // The app user with the default user's password is refused, as passwords belong to one account.
  // No password at all gives NOAUTH, not WRONGPASS. With db 99999 the password is right and
  // choosing the db fails. The rediss address is refused as invalid, and its password must still
  // be masked.
  const std::vector<Case> cases = {
      {{{"REDIS_ADDR", "redis://:" + std::string(kWrong) + "@" + host}}, "Redis: WRONGPASS"},
      {{{"REDIS_ADDR", host}, {"REDIS_PASSWORD", kWrong}}, "Redis: WRONGPASS"},
      {{{"REDIS_ADDR", "redis://app:" + std::string(kPassword) + "@" + host}}, "Redis: WRONGPASS"},
      {{{"REDIS_ADDR", unix_.addr()}, {"REDIS_USERNAME", "app"}, {"REDIS_PASSWORD", kWrong}}, "Redis: WRONGPASS"},
      {{{"REDIS_ADDR", host}}, "Redis: NOAUTH"},
      {{{"REDIS_ADDR", "redis://:" + std::string(kPassword) + "@" + host + "/99999"}}, "Redis: ERR"},
      {{{"REDIS_ADDR", "rediss://:" + std::string(kPassword) + "@" + host}}, "Redis: invalid address rediss://:***@"},
  };
  for (const Case& c : cases) {
    // The map is sorted by name, so begin() is REDIS_ADDR in every case.
    SCOPED_TRACE(c.wantPrefix + " " + c.env.begin()->second);
    auto env = c.env;
    env["PORT"] = "127.0.0.1:" + std::to_string(freePort());
    ServiceProcess p(env);
    // Waiting for the exit first means the log is complete when its lines are counted.
    EXPECT_EQ(p.waitExit(seconds(10)), 1);
    const std::string log = p.stderrText();
    // One line: the date, the time, then the server's refusal.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_NE(log.find(c.wantPrefix), std::string::npos) << log;
    EXPECT_EQ(log.find("vostrel listen"), std::string::npos) << log;
    expectClean(log);
  }
}

}  // namespace
}  // namespace vostrel::testing
