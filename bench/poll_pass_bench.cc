// One poll pass over 1,000 watched addresses, each answered by the TronGrid
// stand-in with a page that holds one already-seen transfer, against a real
// redis-server. Beside it, from the same run and with the same clients, the
// floor: per address one stand-in request plus the Redis round trips that
// the pass makes for such an address (cursor read, seen test, expiry
// renewal, cursor write). Prints both per address, their ratio and the
// process's peak memory.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/redis_server.h"
#include "tests/support/trongrid_standin.h"
#include "vostrel/watcher.h"

using namespace vostrel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kAddresses = 1000;
constexpr int kRounds = 5;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main() {
  testing::RedisServer redis;
  testing::TronGridStandIn trongrid;
  auto client = std::make_shared<RedisClient>(redis.addr());
  auto http = defaultHttpClient();

  WatcherOptions options;
  options.trongrid.baseUrl = trongrid.baseUrl();
  options.http = http;
  auto watcher = Vostrel::New(client, options);
  int announced = 0;
  watcher->OnOrderComplete([&](const std::string&, OrderInfo) { ++announced; });

  std::vector<std::string> addrs;
  for (int i = 0; i < kAddresses; ++i) {
    addrs.push_back("TBench" + std::to_string(i));
    trongrid.addTransfer({"tx-" + std::to_string(i), "TPayer", addrs.back(), "1000000", "Transfer",
                          1700000000000 + i, std::nullopt});
  }
  watcher->AddPaymentAddress(addrs);
  watcher->pollOnce();  // the first pass announces each transfer once; later ones find it seen
  if (announced != kAddresses) {
    std::fprintf(stderr, "setup failed: %d of %d announced\n", announced, kAddresses);
    return 1;
  }

  const TronGridSettings& tg = options.trongrid;
  std::vector<double> passTimes, floorTimes;
  for (int round = 0; round < kRounds; ++round) {
    auto start = Clock::now();
    watcher->pollOnce();
    passTimes.push_back(seconds(Clock::now() - start));

    start = Clock::now();
    client->smembers("vostrel:addresses");
    for (const std::string& a : addrs) {
      const std::string cursor = client->get("vostrel:last_ts:" + a).value_or("");
      const HttpOutcome page = http->get(transfersUrl(tg, a, std::stoll(cursor), kPageSize),
                                         {"Accept: application/json"}, HttpLimits{});
      if (!page.ok()) return 1;
      client->sadd("vostrel:seen:" + a, {"tx"});
      client->expire("vostrel:seen:" + a, kSeenTtlSeconds);
      client->set("vostrel:last_ts:" + a, cursor);
    }
    floorTimes.push_back(seconds(Clock::now() - start));
  }
  if (announced != kAddresses) {
    std::fprintf(stderr, "a seen transfer was announced again\n");
    return 1;
  }

  std::sort(passTimes.begin(), passTimes.end());
  std::sort(floorTimes.begin(), floorTimes.end());
  const double pass = passTimes[kRounds / 2] / kAddresses * 1e6;
  const double floor = floorTimes[kRounds / 2] / kAddresses * 1e6;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);

  std::printf("poll pass over %d addresses, one seen transfer each (median of %d rounds)\n",
              kAddresses, kRounds);
  std::printf("  %-52s %10.1f us/address\n", "pass", pass);
  std::printf("  %-52s %10.1f us/address\n", "floor: one stand-in request + 4 Redis round trips", floor);
  std::printf("  %-52s %10.3f (aim: at most 1.25)\n", "ratio pass / floor", pass / floor);
  std::printf("  %-52s %10.1f MiB (bench process, stand-in included)\n", "peak memory",
              usage.ru_maxrss / 1024.0);
  return 0;
}
