// Webhook deliveries through the queue against a real redis-server and a
// receiver on loopback that answers at once. Beside it, from the same run
// and with the same clients, the floor: per delivery the same POST plus the
// Redis round trips a delivery needs at least (the read that hands the
// entry out, the URL read, the acknowledging step). And the cost of one
// attempt at a receiver that sends its headers and then stalls its body,
// with and without the headers-only read. Prints per delivery and ratios.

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

constexpr int kDeliveries = 2000;
constexpr int kRounds = 5;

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

}  // namespace

int main() {
  testing::RedisServer redis;
  testing::StubHttpServer receiver([](const testing::StubRequest&) { return testing::StubResponse{}; });
  auto redisClient = redis.client();
  auto http = defaultHttpClient();
  const std::string url = receiver.baseUrl() + "/hook";
  redisClient->set(keys::kCallbackUrl, url);
  const Logger quiet = [](std::string_view) {};

  std::vector<double> queued, floor;
  for (int round = 0; round < kRounds; ++round) {
    // Through the queue: entries waiting, one worker drains them.
    for (int i = 0; i < kDeliveries; ++i)
      redisClient->xadd(keys::kDeliveryStream, {{"tx_id", "tx" + std::to_string(i)},
                                         {"address", "T1"},
                                         {"order", orderJson(i)},
                                         {"attempts", "0"}});
    DeliveryOptions options;
    options.log = quiet;
    options.block = std::chrono::milliseconds(10);
    const auto start = Clock::now();
    {
      DeliveryWorker worker(std::make_shared<RedisClient>(redis.addr()), options);
      worker.start();
      while (redisClient->command({"XLEN", keys::kDeliveryStream})->integer > 0 ||
             receiver.requestCount() < static_cast<size_t>(kDeliveries))
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    queued.push_back(micros(Clock::now() - start) / kDeliveries);
    receiver.clearRequests();

    // The floor: the same POSTs and three Redis round trips each.
    const auto floorStart = Clock::now();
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
    floor.push_back(micros(Clock::now() - floorStart) / kDeliveries);
    receiver.clearRequests();
  }
  std::sort(queued.begin(), queued.end());
  std::sort(floor.begin(), floor.end());
  const double q = queued[kRounds / 2], f = floor[kRounds / 2];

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

  std::printf("webhook deliveries, %d per round (median of %d rounds)\n", kDeliveries, kRounds);
  std::printf("  %-56s %10.1f us/delivery\n", "through the queue (one worker)", q);
  std::printf("  %-56s %10.1f us/delivery\n", "floor: the POST + 3 Redis round trips", f);
  std::printf("  %-56s %10.3f\n", "ratio queue / floor", q / f);
  std::printf("receiver that sends its headers, then stalls the body\n");
  std::printf("  %-56s %10.1f us (%s)\n", "headers-only read", headersOnly,
              headersOnlyOk ? "delivered" : "failed");
  std::printf("  %-56s %10.1f us (%s)\n", "reading the body, 2 s bound", whole,
              fullOk ? "delivered" : "failed");
  std::printf("  %-56s %10.5f\n", "ratio headers-only / body read", headersOnly / whole);
}
