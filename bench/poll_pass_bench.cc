// One poll pass over 1,000 watched addresses against a real redis-server,
// each answered by the TronGrid stand-in with a page that holds the
// address's last transfer (already seen) and one new one. Beside it, from
// the same run and with the same clients, the floor: per address one
// stand-in request for the same page plus the Redis round trips such an
// address needs at the least: the cursor read, one step script call per
// transfer, the cursor write. Prints both per address, their ratio and the
// process's peak memory.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/redis_server.h"
#include "tests/support/trongrid_standin.h"
#include "vostrel/watch/store.h"
#include "vostrel/watch/watcher.h"

using namespace vostrel;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr int kAddresses = 1000;
constexpr int kRounds = 7;
constexpr int64_t kBaseTs = 1700000000000;

double secondsOf(SteadyClock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main() {
  testing::RedisServer redis;
  testing::TronGridStandIn trongrid;
  auto client = std::make_shared<RedisClient>(redis.addr());
  auto http = defaultHttpClient();

  WatcherOptions options;
  options.trongrid.baseUrl = trongrid.baseUrl();
  options.http = http;
  // One address at a time and no rate limit, as the floor makes its requests.
  options.scale.fetchConcurrency = 1;
  options.scale.trongridRps = 0;
  options.store = newRedisStore(client);
  auto watcher = std::make_unique<Watcher>(options);
  int announced = 0;
  watcher->onOrderComplete([&](const std::string&, OrderInfo) { ++announced; });

  std::vector<std::string> addrs;
  for (int i = 0; i < kAddresses; ++i) {
    addrs.push_back("TBench" + std::to_string(i));
    trongrid.addTransfer({"tx-0-" + std::to_string(i), "TPayer", addrs.back(), "1000000",
                          "Transfer", kBaseTs, std::nullopt});
  }
  watcher->addAddresses(addrs);
  watcher->pollOnce();  // each address now has a cursor and one seen transfer
  if (announced != kAddresses) {
    std::fprintf(stderr, "setup failed: %d of %d announced\n", announced, kAddresses);
    return 1;
  }

  // The floor's state lives under addresses of its own, so that it never
  // takes work away from the pass.
  const std::unique_ptr<WatchStore> floorStore = newRedisStore(client);
  const TronGridSettings& tg = options.trongrid;
  std::vector<double> passTimes, floorTimes;
  for (int round = 1; round <= kRounds; ++round) {
    // One new transfer per address, one millisecond after its last one.
    for (int i = 0; i < kAddresses; ++i) {
      trongrid.addTransfer({"tx-" + std::to_string(round) + "-" + std::to_string(i), "TPayer",
                            addrs[i], "1000000", "Transfer", kBaseTs + round, std::nullopt});
    }
    auto start = SteadyClock::now();
    watcher->pollOnce();
    passTimes.push_back(secondsOf(SteadyClock::now() - start));

    start = SteadyClock::now();
    client->smembers("vostrel:addresses");
    for (int i = 0; i < kAddresses; ++i) {
      const std::string floorAddr = "TFloor" + std::to_string(i);
      floorStore->cursor(floorAddr);
      const Result<HttpReply> page = http->get(transfersUrl(tg, addrs[i], kBaseTs + round - 1, kPageSize),
                                               {"Accept: application/json"}, HttpLimits{});
      if (!page.ok()) return 1;
      const OrderInfo seen{"TPayer", addrs[i], "1.000000", "floor-seen", kBaseTs};
      const OrderInfo fresh{"TPayer", addrs[i], "1.000000", "floor-" + std::to_string(round), kBaseTs + round};
      floorStore->step(floorAddr, seen, {});
      floorStore->step(floorAddr, fresh, {});
      floorStore->setCursor(floorAddr, kBaseTs + round);
    }
    floorTimes.push_back(secondsOf(SteadyClock::now() - start));
  }
  if (announced != kAddresses * (kRounds + 1)) {
    std::fprintf(stderr, "%d announced, want %d\n", announced, kAddresses * (kRounds + 1));
    return 1;
  }

  // The best round of each: on a shared machine the other rounds measure
  // the neighbours as much as the code.
  const double pass = *std::min_element(passTimes.begin(), passTimes.end()) / kAddresses * 1e6;
  const double floor = *std::min_element(floorTimes.begin(), floorTimes.end()) / kAddresses * 1e6;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);

  std::printf("poll pass over %d addresses, one seen and one new transfer each (best of %d rounds)\n",
              kAddresses, kRounds);
  std::printf("  %-60s %10.1f us/address\n", "pass", pass);
  std::printf("  %-60s %10.1f us/address\n",
              "floor: stand-in request + cursor read + 2 step scripts + write", floor);
  std::printf("  %-60s %10.3f (aim: at most 1.25)\n", "ratio pass / floor", pass / floor);
  std::printf("  %-60s %10.1f MiB (bench process, stand-in included)\n", "peak memory",
              usage.ru_maxrss / 1024.0);
  return 0;
}
