// RedisLane against a real redis-server: pipelined requests answered in
// order on one connection, a restart survived, and each way of failing
// reported with its reason.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "tests/support/redis_server.h"
#include "vostrel/redis/lane.h"

namespace vostrel {
namespace {

using std::chrono::milliseconds;
using testing::RedisServer;
using Replies = Result<std::vector<RedisReply>>;

class RedisLaneTest : public ::testing::Test {
 protected:
  std::shared_ptr<RedisLane> lane(const std::string& addr, RedisOptions options = {}) {
    return std::make_shared<RedisLane>(context_, std::make_shared<RedisClient>(addr, options));
  }

  // Sends one request and runs the loop until its answer, which must come
  // after read() has returned.
  Replies exchange(RedisLane& lane, std::vector<RedisLane::Command> commands) {
    std::optional<Replies> answer;
    bool returned = false;
    lane.read(std::move(commands), [&](Replies replies) {
      EXPECT_TRUE(returned) << "answered from inside read()";
      answer.emplace(std::move(replies));
    });
    returned = true;
    runUntil([&] { return answer.has_value(); });
    if (!answer) return Status::error("no answer within 10 s");
    return std::move(*answer);
  }

  template <class Done>
  void runUntil(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < deadline) context_.run_one_for(milliseconds(50));
  }

  RedisServer redis_;
  std::shared_ptr<RedisClient> client_ = redis_.client();
  boost::asio::io_context context_;
  // The loop waits for answers even while nothing of it is pending.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> running_ =
      boost::asio::make_work_guard(context_);
};

TEST_F(RedisLaneTest, RequestsOfOneTurnShareAWriteAndEachGetsItsOwnRepliesInOrder) {
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(client_->set("k" + std::to_string(i), "v" + std::to_string(i)));
  const long long connectionsBefore = testing::infoNumber(*client_, "stats", "total_connections_received").value();
  const std::shared_ptr<RedisLane> reads = lane(redis_.addr());
  std::vector<std::optional<Replies>> answers(50);
  for (int i = 0; i < 50; ++i) {
    // A missing key, and an error reply in the middle of a request.
    reads->read({{"get", "k" + std::to_string(i)}, {"lpush", "k0"}, {"get", "none"}},
                [&answers, i](Replies replies) { answers[i].emplace(std::move(replies)); });
  }
  runUntil([&] { return answers.back().has_value(); });
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(answers[i].has_value());
    ASSERT_TRUE(answers[i]->ok()) << answers[i]->reason();
    const std::vector<RedisReply>& r = **answers[i];
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].kind, RedisReply::Kind::kString);
    EXPECT_EQ(r[0].str, "v" + std::to_string(i));
    EXPECT_TRUE(r[1].failed());
    EXPECT_EQ(r[1].str, "ERR wrong number of arguments for 'lpush' command");
    EXPECT_EQ(r[2].kind, RedisReply::Kind::kNil);
  }
  // The lane's one connection (the check goes on the client's pooled one).
  EXPECT_EQ(testing::infoNumber(*client_, "stats", "total_connections_received").value() - connectionsBefore, 1);
}

TEST_F(RedisLaneTest, ReadsGoOnAFreshConnectionAfterARestart) {
  ASSERT_TRUE(client_->set("k", "before"));
  const std::shared_ptr<RedisLane> reads = lane(redis_.addr());
  const Replies first = exchange(*reads, {{"get", "k"}});
  ASSERT_TRUE(first.ok()) << first.reason();
  EXPECT_EQ((*first)[0].str, "before");

  // While idle: the lane sees its connection close and makes a new one.
  redis_.restart();
  ASSERT_TRUE(redis_.client()->set("k", "after the first restart"));
  const Replies second = exchange(*reads, {{"get", "k"}});
  ASSERT_TRUE(second.ok()) << second.reason();
  EXPECT_EQ((*second)[0].str, "after the first restart");

  // While a read is on the wire: it is sent once more on a fresh connection.
  redis_.pause();
  std::optional<Replies> third;
  reads->read({{"get", "k"}}, [&](Replies replies) { third.emplace(std::move(replies)); });
  context_.poll();  // written to the frozen server
  redis_.restart();
  ASSERT_TRUE(redis_.client()->set("k", "after the second restart"));
  runUntil([&] { return third.has_value(); });
  ASSERT_TRUE(third.has_value());
  ASSERT_TRUE(third->ok()) << third->reason();
  EXPECT_EQ((**third)[0].str, "after the second restart");
}

TEST_F(RedisLaneTest, CredentialsAndDbOfTheAddressAreUsed) {
  ASSERT_TRUE(client_->command({"config", "set", "requirepass", "s3cret"}));
  const std::string path = redis_.addr();
  const auto authed = std::make_shared<RedisClient>("unix://:s3cret@" + path + "?db=3");
  ASSERT_TRUE(authed->set("k", "in db 3"));
  const Replies ok = exchange(*lane("unix://:s3cret@" + path + "?db=3"), {{"get", "k"}});
  ASSERT_TRUE(ok.ok()) << ok.reason();
  EXPECT_EQ((*ok)[0].str, "in db 3");
  // The options' credentials serve an address that has none.
  RedisOptions options;
  options.password = "s3cret";
  const Replies fromOptions = exchange(*lane(path, options), {{"select", "3"}, {"get", "k"}});
  ASSERT_TRUE(fromOptions.ok()) << fromOptions.reason();
  EXPECT_EQ((*fromOptions)[1].str, "in db 3");

  const Replies refused = exchange(*lane("unix://:wrong@" + path), {{"get", "k"}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.reason(), "WRONGPASS invalid username-password pair or user is disabled.");
}

TEST_F(RedisLaneTest, FailuresCarryTheirReason) {
  struct Case {
    const char* what;
    std::string addr;
    RedisOptions options;
    bool freeze;
    std::string reasonStart;
  };
  RedisOptions quick;
  quick.commandTimeout = milliseconds(200);
  RedisServer stopped;
  stopped.stop();
  const Case cases[] = {
      {"nothing listens", stopped.addr(), {}, false, "dial " + stopped.addr() + ": "},
      {"not an address", "redis://host:notaport", {}, false, "invalid address "},
      {"a frozen server", redis_.addr(), quick, true, "time-out: Redis did not answer in time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::shared_ptr<RedisLane> reads = lane(c.addr, c.options);
    if (c.freeze) {
      ASSERT_TRUE(exchange(*reads, {{"ping"}}).ok());  // connected before the freeze
      redis_.pause();
    }
    const Replies failed = exchange(*reads, {{"ping"}});
    if (c.freeze) redis_.resume();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.reason().rfind(c.reasonStart, 0), 0u) << failed.reason();
    // The lane reads again once the fault is gone.
    if (c.freeze) {
      EXPECT_TRUE(exchange(*reads, {{"ping"}}).ok());
    }
  }
}

}  // namespace
}  // namespace vostrel
