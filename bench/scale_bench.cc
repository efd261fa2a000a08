// Passes over many addresses against a TronGrid stand-in that holds every
// answer for 100 ms, and a real redis-server. Each figure is printed beside
// its ideal, measured or computed in the same run:
//
//  - contract mode: 1,000,000 watched addresses, 200, 2,000 and 10,000 new
//    events per pass (a tenth of them to watched addresses): the pass
//    against its page requests made one after another, the process's peak
//    memory, and the requests of a quiet pass;
//  - address mode: 1,000 addresses, FETCH_CONCURRENCY=32, no rate limit: the
//    pass against addresses x 100 ms / 32.
//
// Then the TronGrid requests a day each mode needs at a 10 s interval.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/redis_server.h"
#include "tests/support/trongrid_standin.h"
#include "vostrel/tron/events.h"
#include "vostrel/tron/address.h"
#include "vostrel/watch/watcher.h"

using namespace vostrel;
using Steady = std::chrono::steady_clock;

namespace {

constexpr auto kDelay = std::chrono::milliseconds(100);
constexpr int kRounds = 3;
constexpr int kWatched = 1000000;
constexpr int kAddresses = 1000;
constexpr int kConcurrency = 32;
constexpr double kPassesPerDay = 86400.0 / 10;

double seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string address(int n) {
  char hex[43];
  std::snprintf(hex, sizeof hex, "0x%040x", n);
  return *tronAddressFromHex(hex);
}

double peakMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024.0;
}

int announced = 0;
size_t scanRequestsPerPass = 0;   // at 2,000 events a pass, measured by the contract-mode run
double quietRequestsPerPass = 0;  // measured likewise

std::unique_ptr<Watcher> watcher(const std::shared_ptr<RedisClient>& redis,
                                 const testing::TronGridStandIn& trongrid, ScanMode mode) {
  WatcherOptions options;
  options.trongrid.baseUrl = trongrid.baseUrl();
  options.scale.scanMode = mode;
  options.scale.fetchConcurrency = kConcurrency;
  options.scale.trongridRps = 0;
  options.store = newRedisStore(redis);
  auto w = std::make_unique<Watcher>(options);
  w->onOrderComplete([](const std::string&, OrderInfo) { ++announced; });
  return w;
}

// One contract-mode pass over eventsPerPass new events (every tenth to a
// watched address), kRounds times: the pass against the same page requests
// made one after another.
bool contractPasses(Watcher& w, testing::TronGridStandIn& trongrid, int eventsPerPass,
                    int64_t& ts, int& n) {
  const TronGridSettings settings{trongrid.baseUrl(), kUsdtContract, ""};
  std::vector<double> passTimes, pageTimes;
  size_t passRequests = 0;
  const int watchedPerPass = eventsPerPass / 10;
  for (int round = 0; round < kRounds; ++round) {
    const int64_t from = ts + 1;
    for (int i = 0; i < eventsPerPass; ++i, ++n) {
      testing::StandInEvent e;
      e.txId = "scan-tx-" + std::to_string(n);
      e.from = address(7);
      // Every tenth event pays a watched address; the rest go elsewhere.
      e.to = address(i % 10 == 0 ? 1000000 + n % kWatched : 5000000 + n);
      e.value = "12345678";
      e.blockTs = ++ts;
      trongrid.events().add(e);
    }
    const int before = announced;
    const size_t requestsBefore = trongrid.requestCount();
    auto start = Steady::now();
    w.pollOnce();
    passTimes.push_back(seconds(Steady::now() - start));
    passRequests = trongrid.requestCount() - requestsBefore;
    if (announced - before != watchedPerPass) {
      std::fprintf(stderr, "contract mode: %d of %d announced\n", announced - before, watchedPerPass);
      return false;
    }
    // The reference: the same pages, one request after another.
    start = Steady::now();
    std::string fingerprint;
    for (size_t page = 0; page < passRequests; ++page) {
      Result<EventPage> r = fetchEvents(*defaultHttpClient(), settings, from, fingerprint);
      if (!r.ok()) return false;
      fingerprint = r->fingerprint;
    }
    pageTimes.push_back(seconds(Steady::now() - start));
  }
  if (eventsPerPass == 2000) scanRequestsPerPass = passRequests;
  std::sort(passTimes.begin(), passTimes.end());
  std::sort(pageTimes.begin(), pageTimes.end());
  const double pass = median(passTimes), pages = median(pageTimes);
  std::printf("  %6d events a pass (%5d watched), %3zu requests: pass %6.3f s (min %.3f, max %.3f),"
              " reference %6.3f s, ratio %.2f (aim: at most 1.3)\n",
              eventsPerPass, watchedPerPass, passRequests, pass, passTimes.front(), passTimes.back(),
              pages, pass / pages);
  return true;
}

bool contractMode(testing::RedisServer& redis, testing::TronGridStandIn& trongrid) {
  auto client = std::make_shared<RedisClient>(redis.addr());
  std::vector<std::string> batch;
  for (int i = 0; i < kWatched; ++i) {
    batch.push_back(address(1000000 + i));
    if (batch.size() == 1000) {
      batch.insert(batch.begin(), "vostrel:addresses");
      batch.insert(batch.begin(), "sadd");
      if (!client->command(batch).ok()) return false;
      batch.clear();
    }
  }
  auto w = watcher(client, trongrid, ScanMode::kContract);
  int64_t ts = 1766200000000;
  client->set("vostrel:scan_ts:" + std::string(kUsdtContract), std::to_string(ts + 1));
  int n = 0;
  std::printf("contract mode: %d watched addresses, median of %d passes; the reference is the\n"
              "same page requests one after another\n",
              kWatched, kRounds);
  for (const int events : {200, 2000, 10000})
    if (!contractPasses(*w, trongrid, events, ts, n)) return false;
  std::printf("  %-48s %8.1f MiB (aim: at most 64; stand-in included)\n", "peak memory", peakMiB());

  // A quiet contract: a few events a pass, then none.
  const size_t before = trongrid.requestCount();
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < 20; ++i, ++n) {
      testing::StandInEvent e;
      e.txId = "quiet-tx-" + std::to_string(n);
      e.from = address(7);
      e.to = address(5000000 + n);
      e.blockTs = ++ts;
      trongrid.events().add(e);
    }
    w->pollOnce();
    w->pollOnce();
  }
  quietRequestsPerPass = static_cast<double>(trongrid.requestCount() - before) / (2 * kRounds);
  std::printf("  %-48s %8.2f\n", "requests per quiet pass (20 events, or none)", quietRequestsPerPass);
  return true;
}

bool addressMode(testing::RedisServer& redis, testing::TronGridStandIn& trongrid) {
  auto client = std::make_shared<RedisClient>(redis.addr());
  client->del("vostrel:addresses");
  auto w = watcher(client, trongrid, ScanMode::kAddress);
  std::vector<std::string> addrs;
  for (int i = 0; i < kAddresses; ++i) {
    addrs.push_back("TAddr" + std::to_string(i));
    trongrid.addTransfer({"addr-tx-" + std::to_string(i), "TPayer", addrs.back(), "1000000",
                          "Transfer", 1700000000000 + i, std::nullopt});
  }
  w->addAddresses(addrs);
  const int before = announced;
  w->pollOnce();  // announces each once; later passes find it seen
  if (announced - before != kAddresses) {
    std::fprintf(stderr, "address mode: %d of %d announced\n", announced - before, kAddresses);
    return false;
  }
  std::vector<double> passTimes;
  for (int round = 0; round < kRounds; ++round) {
    const auto start = Steady::now();
    w->pollOnce();
    passTimes.push_back(seconds(Steady::now() - start));
  }
  const double pass = median(passTimes);
  const double ideal = kAddresses * seconds(kDelay) / kConcurrency;
  std::printf("address mode: %d addresses, FETCH_CONCURRENCY=%d, no rate limit, median of %d\n",
              kAddresses, kConcurrency, kRounds);
  std::printf("  %-48s %8.3f s\n", "pass", pass);
  std::printf("  %-48s %8.3f s\n", "ideal: addresses x 100 ms / 32", ideal);
  std::printf("  %-48s %8.3f (aim: at most 1.3)\n", "ratio pass / ideal", pass / ideal);
  return true;
}

}  // namespace

int main() {
  testing::RedisServer redis;
  testing::TronGridStandIn trongrid;
  trongrid.delayAnswers(kDelay);
  std::printf("TronGrid stand-in answering after %lld ms\n\n",
              static_cast<long long>(kDelay.count()));
  // Contract mode first, so that its peak memory is its own.
  if (!contractMode(redis, trongrid)) return 1;
  std::printf("\n");
  if (!addressMode(redis, trongrid)) return 1;

  std::printf("\nTronGrid requests a day at a 10 s interval (a key allows 100,000)\n");
  std::printf("  %-48s %12.0f\n", "address mode, 1,000 quiet addresses", kAddresses * kPassesPerDay);
  std::printf("  %-48s %12.0f\n", "address mode, per address", kPassesPerDay);
  std::printf("  %-48s %12.0f\n", "contract mode, 2,000 events per 10 s (as measured)",
              static_cast<double>(scanRequestsPerPass) * kPassesPerDay);
  std::printf("  %-48s %12.0f\n", "contract mode, a quiet contract (as measured)",
              quietRequestsPerPass * kPassesPerDay);
  return 0;
}
