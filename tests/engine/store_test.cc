// The watch state store against a real redis-server, and in memory mode.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>

#include "tests/support/redis_server.h"
#include "tests/support/watcher_peer.h"

namespace vostrel {
namespace {

using testing::RedisServer;
using Clock = std::chrono::steady_clock;

// Calls of one command name the server has counted so far.
long long commandCalls(RedisClient& c, const std::string& name) {
  const RedisReply r = c.command({"info", "commandstats"});
  const std::string needle = "cmdstat_" + name + ":calls=";
  const size_t at = r.str.find(needle);
  return at == std::string::npos ? 0 : std::stoll(r.str.substr(at + needle.size()));
}

long long totalCommands(RedisClient& c) {
  const RedisReply r = c.command({"info", "stats"});
  const std::string needle = "total_commands_processed:";
  return std::stoll(r.str.substr(r.str.find(needle) + needle.size()));
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class RedisStoreTest : public ::testing::Test {
 protected:
  RedisServer server_;
  std::shared_ptr<RedisClient> check_ = server_.client();
  std::unique_ptr<Vostrel> w_ = Vostrel::New(server_.client());
  VostrelTestPeer peer_{*w_};
};

TEST_F(RedisStoreTest, AddressSetAddsSkipsEmptyAndRemovesInOneCommand) {
  EXPECT_EQ(peer_.getAddresses(), std::vector<std::string>{});

  EXPECT_TRUE(w_->AddPaymentAddress({"TA", "", "TB", "TA"}));
  EXPECT_EQ(commandCalls(*check_, "sadd"), 1);
  EXPECT_EQ(sorted(*w_->ListPaymentAddresses()), (std::vector<std::string>{"TA", "TB"}));

  EXPECT_TRUE(w_->RemovePaymentAddress({"TB", "", "never"}));
  EXPECT_EQ(commandCalls(*check_, "srem"), 1);
  EXPECT_EQ(*w_->ListPaymentAddresses(), std::vector<std::string>{"TA"});
}

TEST_F(RedisStoreTest, EmptyListsSendNothing) {
  const long long before = totalCommands(*check_);
  EXPECT_TRUE(w_->AddPaymentAddress({}));
  EXPECT_TRUE(w_->RemovePaymentAddress({}));
  EXPECT_EQ(totalCommands(*check_), before + 1);  // the INFO call itself
}

TEST_F(RedisStoreTest, CursorKeyAndParsing) {
  peer_.setLastTs("TA", 1618301214000);
  EXPECT_EQ(check_->get("vostrel:last_ts:TA"), "1618301214000");
  EXPECT_EQ(check_->command({"ttl", "vostrel:last_ts:TA"}).integer, -1);
  EXPECT_EQ(peer_.getLastTs("TA"), 1618301214000);
  peer_.setLastTs("TA", 5);  // a lower value replaces a higher one
  EXPECT_EQ(peer_.getLastTs("TA"), 5);

  struct Case {
    std::string stored;
    int64_t want;
  };
  const Case cases[] = {
      {"42", 42},
      {"-7", -7},
      {"+8", 8},
      {"", 0},
      {"12abc", 0},
      {" 1", 0},
      {"1.5", 0},
      {"99999999999999999999", std::numeric_limits<int64_t>::max()},
      {"-99999999999999999999", std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    ASSERT_TRUE(check_->set("vostrel:last_ts:TP", c.stored));
    EXPECT_EQ(peer_.getLastTs("TP"), c.want);
  }
  EXPECT_EQ(peer_.getLastTs("no-cursor"), 0);
}

TEST_F(RedisStoreTest, SeenTestRecordsAndMarkRenewsExpiry) {
  EXPECT_FALSE(peer_.seen("TA", "tx1"));
  EXPECT_TRUE(peer_.seen("TA", "tx1"));  // the test itself recorded the id
  EXPECT_EQ(check_->command({"ttl", "vostrel:seen:TA"}).integer, -1);  // the test sets no expiry
  EXPECT_FALSE(peer_.seen("TB", "tx1"));  // seen sets are per address

  peer_.markSeen("TA", "tx2");
  EXPECT_EQ(check_->command({"sismember", "vostrel:seen:TA", "tx2"}).integer, 1);
  const long long ttl = check_->command({"ttl", "vostrel:seen:TA"}).integer;
  EXPECT_GT(ttl, 604790);
  EXPECT_LE(ttl, 604800);
}

TEST_F(RedisStoreTest, ClaimIsOncePerTransactionAcrossAddresses) {
  EXPECT_TRUE(peer_.claimNotify("tx1"));
  EXPECT_FALSE(peer_.claimNotify("tx1"));
  EXPECT_EQ(check_->get("vostrel:notified:tx1"), "1");
  const long long ttl = check_->command({"ttl", "vostrel:notified:tx1"}).integer;
  EXPECT_GT(ttl, 604790);
  // Once the claim has expired, the id can be claimed again.
  check_->command({"del", "vostrel:notified:tx1"});
  EXPECT_TRUE(peer_.claimNotify("tx1"));
}

TEST_F(RedisStoreTest, RemoveAndAddAgainKeepsCursorAndSeenSet) {
  w_->AddPaymentAddress({"TA"});
  peer_.setLastTs("TA", 100);
  peer_.markSeen("TA", "tx1");
  w_->RemovePaymentAddress({"TA"});
  w_->AddPaymentAddress({"TA"});
  EXPECT_EQ(peer_.getLastTs("TA"), 100);
  EXPECT_TRUE(peer_.seen("TA", "tx1"));
}

// With the server gone or stalled every operation gives its zero answer,
// reports the failure where the caller may need it, and nothing hangs.
void expectZeroAnswers(Vostrel& w, VostrelTestPeer& peer) {
  EXPECT_EQ(peer.getAddresses(), std::nullopt);
  EXPECT_EQ(w.ListPaymentAddresses(), std::nullopt);
  EXPECT_EQ(peer.getLastTs("TA"), 0);
  EXPECT_TRUE(peer.seen("TA", "fresh-id"));
  EXPECT_FALSE(peer.claimNotify("fresh-id"));
  EXPECT_FALSE(w.AddPaymentAddress({"TC"}));
  EXPECT_FALSE(w.RemovePaymentAddress({"TA"}));
  peer.setLastTs("TA", 999);
  peer.markSeen("TA", "other-id");
}

TEST(RedisStoreFailure, ServerStoppedMidTest) {
  RedisServer server;
  auto w = Vostrel::New(server.client());
  VostrelTestPeer peer(*w);
  ASSERT_TRUE(w->AddPaymentAddress({"TA"}));
  peer.setLastTs("TA", 7);

  server.stop();
  const auto start = Clock::now();
  expectZeroAnswers(*w, peer);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

TEST(RedisStoreFailure, StalledServerTimesOut) {
  RedisServer server;
  RedisOptions quick{std::chrono::milliseconds(300), std::chrono::milliseconds(300)};
  auto w = Vostrel::New(std::make_shared<RedisClient>(server.addr(), quick));
  VostrelTestPeer peer(*w);
  ASSERT_TRUE(w->AddPaymentAddress({"TA"}));  // leaves a pooled connection behind

  server.pause();
  const auto start = Clock::now();
  expectZeroAnswers(*w, peer);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  server.resume();

  // The timed-out connections were dropped; a fresh one serves once the
  // server answers again.
  EXPECT_TRUE(w->ListPaymentAddresses().has_value());
}

// Memory mode shares one process-wide state: each test uses addresses of its own.
std::string uniqueAddr(const char* tag) {
  static std::atomic<int> n{0};
  return std::string("mem-") + tag + "-" + std::to_string(n++);
}

TEST(MemoryStore, AddressSet) {
  auto w = Vostrel::New(nullptr);
  EXPECT_EQ(w->ListPaymentAddresses(), std::vector<std::string>{});
  EXPECT_TRUE(w->AddPaymentAddress({"TA", "", "TB", "TA"}));
  EXPECT_EQ(sorted(*w->ListPaymentAddresses()), (std::vector<std::string>{"TA", "TB"}));
  EXPECT_TRUE(w->RemovePaymentAddress({"TB", "", "never"}));
  EXPECT_EQ(*w->ListPaymentAddresses(), std::vector<std::string>{"TA"});
  // Another watcher has an address set of its own.
  EXPECT_EQ(Vostrel::New(nullptr)->ListPaymentAddresses(), std::vector<std::string>{});
}

TEST(MemoryStore, CursorSeenAndClaim) {
  auto w = Vostrel::New(nullptr);
  VostrelTestPeer peer(*w);
  const std::string a = uniqueAddr("cursor");
  EXPECT_EQ(VostrelTestPeer::getLastTsMem(a), 0);
  VostrelTestPeer::setLastTsMem(a, 50);
  VostrelTestPeer::setLastTsMem(a, 20);
  EXPECT_EQ(VostrelTestPeer::getLastTsMem(a), 20);

  EXPECT_FALSE(VostrelTestPeer::seenMem(a, "tx"));
  EXPECT_FALSE(VostrelTestPeer::seenMem(a, "tx"));  // the test records nothing
  VostrelTestPeer::markSeenMem(a, "tx");
  EXPECT_TRUE(VostrelTestPeer::seenMem(a, "tx"));
  // State is process-wide: a second watcher sees it too.
  EXPECT_EQ(VostrelTestPeer::getLastTsMem(a), 20);

  // Without Redis the claim always succeeds and the Redis forms answer zero.
  EXPECT_TRUE(peer.claimNotify("tx"));
  EXPECT_TRUE(peer.claimNotify("tx"));
  EXPECT_FALSE(peer.seen(a, "tx"));
  EXPECT_EQ(peer.getLastTs(a), 0);
}

}  // namespace
}  // namespace vostrel
