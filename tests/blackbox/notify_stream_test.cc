// NOTIFY_STREAM naming a key that is not a stream: at start-up the service
// refuses it with one clear line; while running, a payment waits (nothing
// claimed, nothing sent) until the key is a stream again, then is announced
// once.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/announcements.h"
#include "tests/support/eventually.h"
#include "tests/support/redis_server.h"
#include "tests/support/service_probe.h"
#include "tests/support/service_process.h"
#include "tests/support/stub_http_server.h"
#include "tests/support/trongrid_standin.h"

namespace vostrel::testing {
namespace {

using std::chrono::seconds;

constexpr int64_t kT0 = 1700000000000;

TEST(NotifyStream, NamingAKeyOfAnotherTypeEndsStartup) {
  struct Row {
    const char* type;
    std::vector<std::string> make;
  };
  for (const Row& row : {Row{"set", {"SADD", kNotifyStream, "x"}}, Row{"string", {"SET", kNotifyStream, "x"}}}) {
    SCOPED_TRACE(row.type);
    RedisServer redis;
    auto check = redis.client();
    // The key must exist before the service starts, or there is nothing to refuse.
    ASSERT_FALSE(check->command(row.make)->failed());
    TronGridStandIn trongrid;
    ServiceProcess service(serviceEnv(redis.addr(), freePort(), trongrid, "address"));
    EXPECT_EQ(service.waitExit(seconds(8)), 1);
    const std::string log = service.stderrText();
    EXPECT_EQ(linesWith(log, std::string("NOTIFY_STREAM \"orders\" holds a ") + row.type + ", not a stream"), 1u)
        << log;
    EXPECT_EQ(check->command({"TYPE", kNotifyStream})->str, row.type);  // left as it was
  }
}

class NotifyStreamReplaced : public ::testing::TestWithParam<std::string> {};

TEST_P(NotifyStreamReplaced, ThePaymentWaitsAndIsAnnouncedOnceTheKeyIsAStreamAgain) {
  const std::string a = numberedAddress(1), payer = numberedAddress(7);
  RedisServer redis;
  auto check = redis.client();
  TronGridStandIn trongrid;
  StubHttpServer receiver([](const StubRequest&) { return StubResponse{}; });
  ASSERT_TRUE(check->sadd("vostrel:addresses", {a}).ok());
  setCursors(*check, {a}, kT0);
  const int port = freePort();
  ServiceProcess service(serviceEnv(redis.addr(), port, trongrid, GetParam(),
                                    {{"CALLBACK_URL", receiver.baseUrl() + "/hook"}}));
  recordOnChain(trongrid, {"pay-1", payer, a, "1000000", kT0 + 1000, 0});
  // The first payment shows that both channels work, and fixes the webhook count at 1 for the
  // checks below.
  ASSERT_TRUE(eventually([&] { return streamEntries(*check).size() == 1 && receiver.requestCount() == 1; }))
      << service.stderrText();

  // Someone puts a set where the stream was; a payment comes.
  ASSERT_FALSE(check->command({"DEL", kNotifyStream})->failed());
  // SADD fails on a key that holds a stream, hence the DEL before it. That DEL also drops the
  // entry of pay-1, so the final stream holds pay-2 alone.
  ASSERT_FALSE(check->command({"SADD", kNotifyStream, "not-a-stream"})->failed());
  recordOnChain(trongrid, {"pay-2", payer, a, "2000000", kT0 + 2000, 0});
  // Waiting for the log to name pay-2 proves the service has met it; otherwise the checks for no
  // claim and no webhook could pass too early.
  EXPECT_TRUE(eventually([&] { return linesWith(service.stderrText(), "\"pay-2\"") >= 1; }, seconds(5)))
      << service.stderrText();
  ASSERT_TRUE(awaitPasses(port));  // the address keeps waiting
  const std::string log = service.stderrText();
  EXPECT_GE(linesWith(log, "WRONGTYPE"), 1u) << log;
  EXPECT_EQ(check->command({"TYPE", kNotifyStream})->str, "set");
  EXPECT_EQ(check->command({"SCARD", kNotifyStream})->integer, 1);
  EXPECT_EQ(check->command({"SISMEMBER", "vostrel:seen:" + a, "pay-2"})->integer, 0) << "claimed";
  EXPECT_EQ(receiver.requestCount(), 1u) << "sent without its stream entry";

  // The key is taken away: the stream comes back with the payment.
  ASSERT_FALSE(check->command({"DEL", kNotifyStream})->failed());
  // The amount 2000000 is in the smallest unit; with six decimals it is announced as 2.000000.
  const Announced second{a, payer, "pay-2", "2.000000", kT0 + 2000, 0};
  // The wait accepts more than two requests, so a repeat reaches the exact checks below instead of
  // timing out here.
  EXPECT_TRUE(eventually([&] { return receiver.requestCount() >= 2; })) << service.stderrText();
  ASSERT_TRUE(awaitPasses(port));
  EXPECT_EQ(streamEntries(*check), std::vector<Fields>{second.streamFields()});
  const auto hooks = webhooksById(receiver);
  EXPECT_EQ(hooks.size(), 2u);
  const auto it = hooks.find(second.deliveryId());
  ASSERT_NE(it, hooks.end()) << "no webhook with X-Vostrel-Delivery " << second.deliveryId();
  // A one-element vector also catches a second delivery under the same id.
  EXPECT_EQ(it->second, std::vector<std::string>{second.webhookBody()});
  EXPECT_TRUE(service.running()) << service.stderrText();
}

// The parameter is both the scan mode given to serviceEnv and the suffix of the test name.
INSTANTIATE_TEST_SUITE_P(BothModes, NotifyStreamReplaced, ::testing::Values("address", "contract"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace vostrel::testing
