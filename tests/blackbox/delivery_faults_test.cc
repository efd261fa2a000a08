// Payments under faults, through the built service: Redis frozen mid-burst,
// Redis restarted or closing idle connections, the service killed at random
// moments, and a webhook receiver that never answers. Each test runs a
// private redis-server over TCP, the TronGrid stand-in and a receiver, and
// checks the delivery guarantee: every confirmed payment on the notify stream
// exactly once, at the receiver at least once, every request carrying
// X-Vostrel-Delivery: <tx_id>:<address>.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "tests/support/eventually.h"
#include "tests/support/http_call.h"
#include "tests/support/redis_server.h"
#include "tests/support/service_probe.h"
#include "tests/support/service_process.h"
#include "tests/support/stub_http_server.h"
#include "tests/support/trongrid_standin.h"

namespace vostrel::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

constexpr char kStream[] = "orders";
constexpr char kDeliveryHeader[] = "X-Vostrel-Delivery";
// A delivery taken by an instance that crashed or stalled is made again
// within this bound; waits for the receiver allow it, plus some slack.
constexpr seconds kRedeliveryBound{60};

// order.tx_id of a stream entry's data or a webhook body; "" when absent.
std::string orderTxId(std::string_view json) {
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(json, ec);
  if (ec || !v.is_object()) return "";
  const auto* order = v.get_object().if_contains("order");
  if (!order || !order->is_object()) return "";
  const auto* tx = order->get_object().if_contains("tx_id");
  return tx && tx->is_string() ? std::string(tx->get_string()) : "";
}

// The X-Vostrel-Delivery a webhook body's transfer goes with: tx id and
// address (these tests' payments are each the only one of their
// transaction); "" when the body lacks either.
std::string deliveryIdOf(std::string_view json) {
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(json, ec);
  const std::string tx = orderTxId(json);
  if (ec || !v.is_object() || tx.empty()) return "";
  const auto* address = v.get_object().if_contains("address");
  return address && address->is_string() ? tx + ":" + std::string(address->get_string()) : "";
}

// What the operator's systems got.
struct Announcements {
  std::map<std::string, int> streamed;   // tx_id: entries on the notify stream
  std::map<std::string, int> delivered;  // tx_id: requests at the receiver
  std::vector<std::string> badRequests;  // requests without a sound delivery header
};

std::string joined(const std::vector<std::string>& items, size_t max = 12) {
  std::string out;
  for (size_t i = 0; i < items.size() && i < max; ++i) out += (i ? ", " : "") + items[i];
  if (items.size() > max) out += ", ... (" + std::to_string(items.size()) + " in all)";
  return out;
}

class DeliveryFaultsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (service_ && HasFailure()) {
      const std::string log = service_->stderrText();
      std::cerr << "service log (last 4000 bytes):\n"
                << log.substr(log.size() > 4000 ? log.size() - 4000 : 0) << "\n";
    }
    service_.reset();
    receiver_.setResponder([](const StubRequest&) { return StubResponse{}; });
  }

  void startRedis() {
    redis_ = std::make_unique<RedisServer>(/*tcp=*/true);
    check_ = redis_->client();
  }

  // (Re)starts the service and waits for its start-up line.
  void startService(milliseconds interval) {
    service_.reset();
    apiPort_ = freePort();
    service_ = std::make_unique<ServiceProcess>(std::map<std::string, std::string>{
        {"REDIS_ADDR", redis_->addr()},
        {"PORT", "127.0.0.1:" + std::to_string(apiPort_)},
        {"NOTIFY_STREAM", kStream},
        {"CALLBACK_URL", receiver_.baseUrl() + "/hook"},
        {"POLL_INTERVAL", std::to_string(interval.count()) + "ms"},
        // The stand-in has no rate limit; a pass over 20 addresses must fit
        // in the short intervals here.
        {"TRONGRID_RPS", "0"},
        {"TRONGRID_URL", trongrid_.baseUrl()}});
    ASSERT_TRUE(service_->waitFor("vostrel listen", seconds(10))) << service_->stderrText();
  }

  void watch(const std::vector<std::string>& addrs) {
    ASSERT_TRUE(check_->sadd("vostrel:addresses", addrs).ok());
  }

  // One confirmed payment to `to`, newer than every one before; its tx id.
  std::string pay(const std::string& to) {
    std::lock_guard<std::mutex> lock(mu_);
    StandInTransfer t;
    t.txId = "tx-" + std::to_string(paid_.size());
    t.from = "TPayer";
    t.to = to;
    t.blockTs = (lastTs_ += 1000);
    trongrid_.addTransfer(t);
    paid_.push_back(t.txId);
    return t.txId;
  }

  std::vector<std::string> paid() {
    std::lock_guard<std::mutex> lock(mu_);
    return paid_;
  }

  // The test's own commands are tried up to three times: its connections
  // meet the same faults as the service's.
  RedisReply checkCommand(const std::vector<std::string>& args) {
    RedisReply reply;
    for (int attempt = 0; attempt < 3; ++attempt) {
      const Result<RedisReply> r = check_->command(args);
      reply = r.valueOr(RedisReply());
      if (r.ok()) break;
    }
    return reply;
  }

  // The notify stream and the receiver's requests; nullopt when Redis did
  // not answer.
  std::optional<Announcements> announcements() {
    const RedisReply entries = checkCommand({"XRANGE", kStream, "-", "+"});
    if (entries.failed()) return std::nullopt;
    Announcements a;
    for (const RedisReply& e : entries.elements) {
      if (e.elements.size() < 2) continue;
      const auto& kv = e.elements[1].elements;
      for (size_t i = 0; i + 1 < kv.size(); i += 2) {
        if (kv[i].str == "data") ++a.streamed[orderTxId(kv[i + 1].str)];
      }
    }
    const std::vector<StubRequest> requests = receiver_.requests();
    for (size_t i = 0; i < requests.size(); ++i) {
      const StubRequest& r = requests[i];
      const std::string tx = orderTxId(r.body);
      ++a.delivered[tx];
      if (tx.empty() || r.headerCount(kDeliveryHeader) != 1 ||
          r.header(kDeliveryHeader) != deliveryIdOf(r.body)) {
        a.badRequests.push_back("request " + std::to_string(i) + " for \"" + tx + "\" had " +
                                std::to_string(r.headerCount(kDeliveryHeader)) + ", first \"" +
                                r.header(kDeliveryHeader) + "\"");
      }
    }
    return a;
  }

  // Whether every payment of want is on the stream and at the receiver.
  bool allAnnounced(const std::vector<std::string>& want, bool atReceiver = true) {
    const std::optional<Announcements> a = announcements();
    if (!a) return false;
    for (const std::string& tx : want) {
      if (!a->streamed.count(tx) || (atReceiver && !a->delivered.count(tx))) return false;
    }
    return true;
  }

  // What breaks the guarantee for the payments of want; empty when nothing.
  std::string problems(const std::vector<std::string>& want, bool atReceiver = true) {
    const std::optional<Announcements> a = announcements();
    if (!a) return "the notify stream could not be read";
    std::vector<std::string> missing, repeated, undelivered, unknown;
    for (const std::string& tx : want) {
      const auto it = a->streamed.find(tx);
      if (it == a->streamed.end()) {
        missing.push_back(tx);
      } else if (it->second != 1) {
        repeated.push_back(tx + " x" + std::to_string(it->second));
      }
      if (atReceiver && !a->delivered.count(tx)) undelivered.push_back(tx);
    }
    const std::vector<std::string> all = paid();
    const std::set<std::string> known(all.begin(), all.end());
    for (const auto& [tx, n] : a->streamed) {
      if (!known.count(tx)) unknown.push_back("\"" + tx + "\"");
    }
    std::string out;
    auto add = [&out](const char* what, const std::vector<std::string>& items) {
      if (!items.empty()) out += std::string(what) + ": " + joined(items) + "\n";
    };
    add("never on the notify stream", missing);
    add("on the notify stream more than once", repeated);
    add("never at the receiver", undelivered);
    add("on the notify stream but never paid", unknown);
    if (!a->badRequests.empty()) {
      out += std::to_string(a->badRequests.size()) + " receiver requests without one " +
             kDeliveryHeader + " header naming their transfer: " + joined(a->badRequests, 3) + "\n";
    }
    return out;
  }

  // Requests at the receiver beyond the first per payment.
  int repeats() {
    int n = 0;
    if (const std::optional<Announcements> a = announcements()) {
      for (const auto& [tx, count] : a->delivered) n += count - 1;
    }
    return n;
  }

  std::optional<HttpAnswer> api(const std::string& target) { return httpCall(apiPort_, "GET", target); }

  std::mutex mu_;
  std::vector<std::string> paid_;  // guarded by mu_
  int64_t lastTs_ = 1700000000000;  // guarded by mu_

  TronGridStandIn trongrid_;
  StubHttpServer receiver_{[](const StubRequest&) { return StubResponse{}; }};
  std::unique_ptr<RedisServer> redis_;
  std::shared_ptr<RedisClient> check_;
  int apiPort_ = 0;
  // Last: it goes before the servers it talks to.
  std::unique_ptr<ServiceProcess> service_;
};

// Redis frozen for 6 s right after the 3rd webhook of a 10-payment burst,
// five times over. A command that times out may still be carried out by
// Redis once it thaws; no payment may be lost or announced twice for it.
TEST_F(DeliveryFaultsTest, RedisStallMidBurst) {
  constexpr int kRounds = 5, kBurst = 10, kStallAfter = 3;
  constexpr seconds kStall{6};
  ASSERT_NO_FATAL_FAILURE(startRedis());
  ASSERT_NO_FATAL_FAILURE(watch({"TStall"}));

  // The receiver freezes Redis when the 3rd payment of the round reaches it.
  struct Trigger {
    std::mutex mu;
    std::condition_variable cv;
    std::set<std::string> round;  // the round's tx ids
    std::set<std::string> reached;
    bool paused = false;
  };
  auto trigger = std::make_shared<Trigger>();
  RedisServer* redis = redis_.get();
  receiver_.setResponder([trigger, redis](const StubRequest& r) {
    const std::string tx = orderTxId(r.body);
    std::lock_guard<std::mutex> lock(trigger->mu);
    if (trigger->round.count(tx)) trigger->reached.insert(tx);
    if (!trigger->paused && trigger->reached.size() == kStallAfter) {
      redis->pause();
      trigger->paused = true;
      trigger->cv.notify_all();
    }
    return StubResponse{};
  });
  ASSERT_NO_FATAL_FAILURE(startService(milliseconds(300)));

  std::vector<std::string> all;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round + 1));
    std::vector<std::string> burst;
    {
      std::lock_guard<std::mutex> lock(trigger->mu);
      trigger->round.clear();
      trigger->reached.clear();
      trigger->paused = false;
      for (int i = 0; i < kBurst; ++i) burst.push_back(pay("TStall"));
      trigger->round.insert(burst.begin(), burst.end());
    }
    all.insert(all.end(), burst.begin(), burst.end());
    bool paused;
    {
      std::unique_lock<std::mutex> lock(trigger->mu);
      paused = trigger->cv.wait_for(lock, seconds(15), [&] { return trigger->paused; });
    }
    EXPECT_TRUE(paused) << "the " << kStallAfter << "rd payment of the burst never reached the receiver";
    if (!paused) continue;
    std::this_thread::sleep_for(kStall);  // the fault itself: Redis frozen for real time
    redis_->resume();
    EXPECT_TRUE(eventually([&] { return allAnnounced(burst, false); }, seconds(15), milliseconds(50)))
        << "15 s after the stall, payments of this burst are still missing:\n"
        << problems(burst, false);
  }
  const auto streamed = Clock::now();
  EXPECT_TRUE(eventually([&] { return allAnnounced(all); }, kRedeliveryBound + seconds(5), milliseconds(50)))
      << problems(all);
  std::cerr << "[ faults   ] all at the receiver "
            << std::chrono::duration_cast<milliseconds>(Clock::now() - streamed).count()
            << " ms after the last burst was on the stream; " << repeats() << " repeats\n";
  EXPECT_TRUE(awaitPasses(apiPort_));  // a repeat would show by now
  EXPECT_EQ(problems(all), "") << kRounds << " stalls of " << kStall.count() << " s";
  EXPECT_TRUE(service_->running());
}

// Idle pooled connections that Redis has closed (a restart with the same
// data, or Redis's own idle time-out) must never surface as a failed command
// while Redis is up: no "redis error" from the API, and no payment lost.
TEST_F(DeliveryFaultsTest, StaleConnections) {
  ASSERT_NO_FATAL_FAILURE(startRedis());
  ASSERT_NO_FATAL_FAILURE(watch({"TStale"}));
  // Passes far apart, so that the service's connections lie idle for over a
  // second when Redis restarts.
  constexpr milliseconds kInterval{2500};
  ASSERT_NO_FATAL_FAILURE(startService(kInterval));
  const std::string wantList = "{\"data\":{\"addresses\":[\"TStale\"]},\"msg\":\"ok\",\"ok\":true}\n";

  std::vector<std::string> apiErrors;
  std::mutex apiMu;
  auto callApi = [&](const std::string& when) {
    const std::optional<HttpAnswer> a = api("/addresses");
    if (!a || a->body != wantList) {
      std::lock_guard<std::mutex> lock(apiMu);
      apiErrors.push_back(when + ": " + (a ? a->body : std::string("no answer")));
    }
  };
  // Several requests at once, so that the service's pool holds several
  // connections.
  auto callConcurrently = [&](int n, const std::string& when) {
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) threads.emplace_back(callApi, when);
    for (auto& t : threads) t.join();
  };

  {
    SCOPED_TRACE("Redis restarted with the same data while the service idles");
    const std::vector<std::string> before = {pay("TStale")};
    ASSERT_TRUE(eventually([&] { return allAnnounced(before); }, seconds(10), milliseconds(50))) << problems(before);
    for (int i = 0; i < 3; ++i) callConcurrently(8, "before the restart");

    // Right after a pass has asked TronGrid, wait until the pool has been
    // idle for 1.5 s, restart Redis, pay twice and ask the API, all before
    // the next pass.
    const size_t asked = trongrid_.requestCount();
    ASSERT_TRUE(eventually([&] { return trongrid_.requestCount() > asked; }, kInterval * 2,
                           milliseconds(5)));
    callConcurrently(8, "before the restart");
    std::this_thread::sleep_for(milliseconds(1500));
    redis_->restart(/*keepData=*/true);
    const std::vector<std::string> after = {pay("TStale"), pay("TStale")};
    for (int i = 0; i < 10; ++i) callApi("after the restart, call " + std::to_string(i + 1));
    callConcurrently(10, "after the restart, concurrent");
    EXPECT_TRUE(eventually([&] { return allAnnounced(after); }, seconds(15), milliseconds(50))) << problems(after);
    EXPECT_EQ(problems(after), "");
  }
  {
    SCOPED_TRACE("Redis closing connections idle for 1 s, TronGrid answering in 1.6 s");
    ASSERT_FALSE(checkCommand({"CONFIG", "SET", "timeout", "1"}).failed());
    trongrid_.delayAnswers(milliseconds(1600));
    std::mt19937 random(20261220);
    std::atomic<bool> done{false};
    std::thread caller([&] {
      std::uniform_int_distribution<int> gap(100, 2200);
      for (int i = 0; !done; ++i) {
        std::this_thread::sleep_for(milliseconds(gap(random)));
        callApi("idle time-out, call " + std::to_string(i + 1));
      }
    });
    std::vector<std::string> slow;
    for (int batch = 0; batch < 4; ++batch) {
      slow.push_back(pay("TStale"));
      slow.push_back(pay("TStale"));
      // Real time, past Redis's idle time-out, before the next two.
      std::this_thread::sleep_for(milliseconds(2000));
    }
    EXPECT_TRUE(eventually([&] { return allAnnounced(slow); }, seconds(20), milliseconds(50))) << problems(slow);
    done = true;
    caller.join();
    EXPECT_EQ(problems(slow), "");
    trongrid_.delayAnswers(milliseconds(0));
    EXPECT_FALSE(checkCommand({"CONFIG", "SET", "timeout", "0"}).failed());
  }
  EXPECT_TRUE(apiErrors.empty()) << apiErrors.size() << " API answers were not the address list:\n"
                                 << joined(apiErrors, 20);
  EXPECT_TRUE(service_->running());
}

// The service killed (SIGKILL) at 30 random moments while payments flow, and
// started again each time. The moments fall inside passes that announce
// payments: a few TronGrid requests after start, then 0-10 ms on. Whatever
// step a kill interrupts, every payment ends up on the stream exactly once
// and at the receiver at least once.
TEST_F(DeliveryFaultsTest, CrashAtRandomMoments) {
  constexpr int kKills = 30;
  const std::vector<std::string> addrs = {"TCrashA", "TCrashB", "TCrashC", "TCrashD"};
  ASSERT_NO_FATAL_FAILURE(startRedis());
  ASSERT_NO_FATAL_FAILURE(watch(addrs));
  constexpr milliseconds kInterval{200};
  ASSERT_NO_FATAL_FAILURE(startService(kInterval));

  // About two payments per address and pass.
  std::jthread feeder([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      for (const std::string& a : addrs) pay(a);
      std::this_thread::sleep_for(milliseconds(100));
    }
  });
  std::mt19937 random(7);
  std::uniform_int_distribution<size_t> requests(1, 2 * addrs.size());  // TronGrid requests first
  std::uniform_int_distribution<int> into(0, 10);                        // then ms on
  for (int kill = 0; kill < kKills; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill + 1));
    const size_t asked = trongrid_.requestCount() + requests(random);
    ASSERT_TRUE(eventually([&] { return trongrid_.requestCount() >= asked; }, seconds(10),
                           milliseconds(1)))
        << "the service asked TronGrid nothing";
    std::this_thread::sleep_for(milliseconds(into(random)));
    ASSERT_TRUE(service_->running()) << service_->stderrText();
    service_->kill();
    ASSERT_NO_FATAL_FAILURE(startService(kInterval));
  }
  feeder.request_stop();
  feeder.join();
  const std::vector<std::string> all = paid();
  const auto lastKill = Clock::now();
  EXPECT_TRUE(eventually([&] { return allAnnounced(all); }, kRedeliveryBound + seconds(10), milliseconds(50)))
      << problems(all);
  std::cerr << "[ faults   ] " << all.size() << " payments, all announced "
            << std::chrono::duration_cast<milliseconds>(Clock::now() - lastKill).count()
            << " ms after the last restart; " << repeats() << " repeats at the receiver\n";
  EXPECT_TRUE(awaitPasses(apiPort_));  // a repeat would show by now
  EXPECT_EQ(problems(all), "") << all.size() << " payments, " << kKills << " kills";
  EXPECT_TRUE(service_->running());
}

// A receiver that accepts and never answers: a burst of 50 payments on one
// address must not hold back the 19 other addresses. Their payments are on
// the stream within two poll intervals.
TEST_F(DeliveryFaultsTest, HangingReceiverHoldsNoPass) {
  constexpr milliseconds kInterval{500};
  ASSERT_NO_FATAL_FAILURE(startRedis());
  std::vector<std::string> others;
  for (int i = 1; i <= 19; ++i) others.push_back("TOther" + std::to_string(i));
  std::vector<std::string> addrs = others;
  addrs.push_back("TBurst");
  ASSERT_NO_FATAL_FAILURE(watch(addrs));
  receiver_.setResponder([](const StubRequest&) {
    StubResponse hang;
    hang.hang = true;
    return hang;
  });
  ASSERT_NO_FATAL_FAILURE(startService(kInterval));
  // Every address polled once, with nothing to find.
  ASSERT_TRUE(eventually([&] { return trongrid_.requestCount() >= addrs.size(); }));

  std::vector<std::string> burst;
  for (int i = 0; i < 50; ++i) burst.push_back(pay("TBurst"));
  ASSERT_TRUE(eventually([&] { return receiver_.requestCount() > 0; }))
      << "no webhook reached the receiver";

  // The receiver now holds a webhook; the others pay.
  std::vector<std::string> paidOthers;
  for (const std::string& a : others) paidOthers.push_back(pay(a));
  const auto paidAt = Clock::now();
  const bool streamed = eventually([&] { return allAnnounced(paidOthers, false); });
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - paidAt);
  std::cerr << "[ faults   ] 19 other addresses' payments on the stream after " << took.count() << " ms\n";
  EXPECT_TRUE(streamed) << problems(paidOthers, false);
  EXPECT_LE(took, 2 * kInterval) << "the other addresses' payments took " << took.count()
                                 << " ms to reach the stream, with a poll interval of "
                                 << kInterval.count() << " ms";
  EXPECT_TRUE(eventually([&] { return allAnnounced(burst, false); }, seconds(5), milliseconds(50)))
      << problems(burst, false);
  EXPECT_TRUE(awaitPasses(apiPort_));  // a repeat would show by now
  std::vector<std::string> all = burst;
  all.insert(all.end(), paidOthers.begin(), paidOthers.end());
  EXPECT_EQ(problems(all, false), "");
  EXPECT_TRUE(service_->running());
}

}  // namespace
}  // namespace vostrel::testing
