// Webhook deliveries through the queue against a real redis-server and a
// receiver on loopback. A backlog to a receiver that answers at once, beside
// the reference from the same run and with the same clients: one loop doing
// per delivery the same POST on a kept-alive connection plus the Redis round
// trips a delivery needs at least (the read that hands the entry out, the
// URL read, the acknowledging step). A backlog to a receiver that takes
// 50 ms, beside concurrency / 50 ms. And the cost of one attempt at a
// receiver that sends its headers and then stalls its body, with and
// without the headers-only read. Three rounds: min, median, max.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "vostrel/delivery/worker.h"
#include "tests/support/redis_server.h"
#include "tests/support/stub_http_server.h"
#include "vostrel/redis/schema.h"

using namespace vostrel;
using namespace vostrel::service;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kDeliveries = 5000;
constexpr int kRounds = 3;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

std::string orderJson(int i) {
  return R"({"from":"TFrom","to":"TTo","value":"12.500000","tx_id":"tx)" + std::to_string(i) +
         R"(","block_ts":1700000000000})";
}

// Sends "200" and its headers to each request, then holds the body back
// until destroyed.
class StallingReceiver {
 public:
  StallingReceiver() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~StallingReceiver() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    for (int c : held_) ::close(c);
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hook"; }

 private:
  void serve() {
    while (true) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      held_.push_back(c);
      char buf[4096];
      std::string in;
      while (in.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
      }
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
      (void)!::write(c, head.data(), head.size());
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::vector<int> held_;  // the serving thread's, then the destructor's
};

struct Spread {
  double min, median, max;
};

Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

void printRow(const char* what, Spread s, const char* unit) {
  std::printf("  %-58s %9.1f %9.1f %9.1f %s\n", what, s.min, s.median, s.max, unit);
}

// Queues count entries and lets one worker of the given concurrency drain
// them; deliveries per second.
double drainRate(testing::RedisServer& redis, RedisClient& client, testing::StubHttpServer& receiver, int count,
                 int concurrency, const Logger& quiet) {
  for (int i = 0; i < count; ++i)
    client.xadd(keys::kDeliveryStream, {{"tx_id", "tx" + std::to_string(i)},
                                        {"address", "T1"},
                                        {"order", orderJson(i)},
                                        {"attempts", "0"}});
  receiver.clearRequests();
  DeliveryOptions options;
  options.log = quiet;
  options.block = std::chrono::milliseconds(10);
  options.concurrency = concurrency;
  const auto start = Clock::now();
  {
    DeliveryWorker worker(std::make_shared<RedisClient>(redis.addr()), options);
    worker.start();
    while (client.command({"XLEN", keys::kDeliveryStream})->integer > 0 ||
           receiver.requestCount() < static_cast<size_t>(count))
      std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  receiver.clearRequests();
  return count / seconds;
}

}  // namespace

int main() {
  testing::RedisServer redis;
  testing::StubHttpServer receiver([](const testing::StubRequest&) { return testing::StubResponse{}; });
  testing::StubHttpServer slowReceiver([](const testing::StubRequest&) {
    testing::StubResponse r;
    r.delay = std::chrono::milliseconds(50);
    return r;
  });
  auto redisClient = redis.client();
  auto http = defaultHttpClient();
  const Logger quiet = [](std::string_view) {};
  constexpr int kConcurrency = 4;  // CALLBACK_CONCURRENCY's default
  constexpr int kSlowDeliveries = 200;

  std::vector<double> queued1, queued, loop, ratio1, ratio, slow, slowRatio;
  for (int round = 0; round < kRounds; ++round) {
    const std::string url = receiver.baseUrl() + "/hook";
    redisClient->set(keys::kCallbackUrl, url);
    // The reference: one loop, the same POST on a kept-alive connection plus
    // three Redis round trips per delivery.
    const auto loopStart = Clock::now();
    for (int i = 0; i < kDeliveries; ++i) {
      redisClient->command({"XLEN", keys::kDeliveryStream});
      const std::string target = redisClient->get(keys::kCallbackUrl).valueOr("");
      WebhookRequest request;
      request.url = target;
      request.deliveryId = "tx" + std::to_string(i);
      request.body = records::encodeWebhookBody("T1", orderJson(i));
      postWebhook(*http, request, kCallbackLimits, quiet);
      redisClient->command({"XLEN", keys::kDeliveryStream});
    }
    const double loopRate = kDeliveries / std::chrono::duration<double>(Clock::now() - loopStart).count();
    receiver.clearRequests();
    loop.push_back(loopRate);
    queued1.push_back(drainRate(redis, *redisClient, receiver, kDeliveries, 1, quiet));
    ratio1.push_back(queued1.back() / loopRate);
    queued.push_back(drainRate(redis, *redisClient, receiver, kDeliveries, kConcurrency, quiet));
    ratio.push_back(queued.back() / loopRate);

    redisClient->set(keys::kCallbackUrl, slowReceiver.baseUrl() + "/hook");
    slow.push_back(drainRate(redis, *redisClient, slowReceiver, kSlowDeliveries, kConcurrency, quiet));
    slowRatio.push_back(slow.back() / (kConcurrency / 0.050));
  }

  double headersOnly = 0, whole = 0;
  bool headersOnlyOk = false, fullOk = false;
  {
    StallingReceiver stalling;
    WebhookRequest stalled;
    stalled.url = stalling.url();
    stalled.deliveryId = "tx";
    stalled.body = records::encodeWebhookBody("T1", orderJson(0));
    HttpLimits full = kCallbackLimits;
    full.headersOnly = false;
    full.totalTimeout = std::chrono::seconds(2);  // the product's 15 s, shortened
    auto t0 = Clock::now();
    headersOnlyOk = postWebhook(*http, stalled, kCallbackLimits, quiet).delivered;
    headersOnly = micros(Clock::now() - t0);
    t0 = Clock::now();
    fullOk = postWebhook(*http, stalled, full, quiet).delivered;
    whole = micros(Clock::now() - t0);
  }

  std::printf("webhook deliveries (%d rounds: min, median, max)\n", kRounds);
  std::printf("backlog of %d to a receiver that answers at once\n", kDeliveries);
  printRow("reference: one loop, kept-alive POST + 3 Redis round trips", spread(loop), "/s");
  printRow("through the queue, CALLBACK_CONCURRENCY=1", spread(queued1), "/s");
  printRow("through the queue, CALLBACK_CONCURRENCY=4", spread(queued), "/s");
  std::printf("  %-58s %9.2f %9.2f %9.2f   (aim: 0.9)\n", "ratio queue(4) / loop", spread(ratio).min,
              spread(ratio).median, spread(ratio).max);
  std::printf("  %-58s %9.2f %9.2f %9.2f\n", "ratio queue(1) / loop", spread(ratio1).min, spread(ratio1).median,
              spread(ratio1).max);
  std::printf("%d deliveries to a receiver that answers after 50 ms\n", kSlowDeliveries);
  std::printf("  %-58s %9.1f %9.1f %9.1f /s\n", "reference: 4 / 50 ms", 80.0, 80.0, 80.0);
  printRow("through the queue, CALLBACK_CONCURRENCY=4", spread(slow), "/s");
  std::printf("  %-58s %9.2f %9.2f %9.2f   (aim: 0.9)\n", "ratio queue / (4 / 50 ms)", spread(slowRatio).min,
              spread(slowRatio).median, spread(slowRatio).max);
  std::printf("receiver that sends its headers, then stalls the body\n");
  std::printf("  %-58s %10.1f us (%s)\n", "headers-only read (a short body drained, within a bound)", headersOnly,
              headersOnlyOk ? "delivered" : "failed");
  std::printf("  %-58s %10.1f us (%s)\n", "reading the body, 2 s bound", whole, fullOk ? "delivered" : "failed");
  std::printf("  %-58s %10.5f\n", "ratio headers-only / body read", headersOnly / whole);
}
