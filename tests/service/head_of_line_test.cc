// With Redis frozen, requests that wait on it hold up no other connection:
// the service as main() assembles it, over a real redis-server stopped by
// SIGSTOP.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <iostream>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vostrel/api/admin.h"
#include "vostrel/api/addresses.h"
#include "vostrel/api/routes.h"
#include "vostrel/http/router.h"
#include "vostrel/http/listener.h"
#include "tests/support/http_call.h"
#include "tests/support/redis_server.h"
#include "vostrel/watch/watcher.h"

namespace vostrel::service {
namespace {

using namespace std::chrono_literals;
using testing::HttpAnswer;
using testing::RedisServer;

TEST(HeadOfLine, AdminIsAnsweredAtOnceWhileAddressReadsWaitOnAFrozenRedis) {
  RedisServer redis;
  RedisOptions redisOptions;
  redisOptions.commandTimeout = 30s;  // the reads wait until Redis is thawed
  const auto redisClient = std::make_shared<RedisClient>(redis.addr(), redisOptions);
  WatcherOptions watcherOptions;
  watcherOptions.pollInterval = 1h;                       // no pass runs during the test
  watcherOptions.trongrid.baseUrl = "http://127.0.0.1:9";  // and none would leave loopback
  watcherOptions.store = newRedisStore(redisClient);
  const auto watcher = std::make_unique<Watcher>(watcherOptions);
  ASSERT_TRUE(watcher->addAddresses({"TA"}));
  Api api(*watcher, redisClient);
  Router router;
  registerRoutes(router, {.api = &api}, {});
  HttpServer server([&router](HttpRequest request, Respond respond) {
    router.serve(std::move(request), std::move(respond));
  });
  ASSERT_EQ(server.listen("127.0.0.1:0"), "");
  std::vector<std::future<std::optional<HttpAnswer>>> waiting;  // GET /addresses in flight
  // Ends serving however the test ends; Redis thaws first.
  struct Serving {
    RedisServer& redis;
    HttpServer& server;
    std::thread thread{[this] { EXPECT_EQ(server.serve(), ""); }};
    ~Serving() {
      redis.resume();
      server.shutdown(5s);
      thread.join();
    }
  } serving{redis, server};
  const int port = server.port();
  const std::string listed = "{\"data\":{\"addresses\":[\"TA\"]},\"msg\":\"ok\",\"ok\":true}\n";
  ASSERT_EQ(testing::httpCall(port, "GET", "/addresses").value_or(HttpAnswer{}).body, listed);

  redis.pause();
  constexpr int kWaiting = 32;
  for (int i = 0; i < kWaiting; ++i) {
    waiting.push_back(std::async(std::launch::async, [port] { return testing::httpCall(port, "GET", "/addresses"); }));
  }
  std::this_thread::sleep_for(200ms);  // the reads are stuck in Redis by now

  // New connections are dealt to every I/O thread in turn, so some land on
  // the threads that took the waiting requests.
  constexpr int kAdmin = 64;
  std::chrono::steady_clock::duration slowest{};
  for (int i = 0; i < kAdmin; ++i) {
    SCOPED_TRACE(i);
    const auto start = std::chrono::steady_clock::now();
    const std::optional<HttpAnswer> answer = testing::httpCall(port, "GET", "/admin");
    const auto took = std::chrono::steady_clock::now() - start;
    slowest = std::max(slowest, took);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 200);
    EXPECT_LT(took, 50ms);  // it takes well under 1 ms on a quiet machine
  }
  std::cout << "slowest of " << kAdmin << " /admin answers with Redis frozen: "
            << std::chrono::duration_cast<std::chrono::microseconds>(slowest).count() << " us\n";
  for (auto& answer : waiting) EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout);

  redis.resume();
  for (auto& answer : waiting) {
    const std::optional<HttpAnswer> got = answer.get();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->body, listed);
  }
}

}  // namespace
}  // namespace vostrel::service
