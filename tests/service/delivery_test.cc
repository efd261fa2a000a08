/*
 * Runs delivery workers against a real Redis and a stub HTTP receiver, and pins down how a queued
 * webhook ends: delivered, due for a retry, kept in the failed list or dropped. A test stores the
 * callback URL, puts entries on the stream and starts a worker; it then watches the Redis keys,
 * the receiver's requests, the log lines and the outcome counters. Retry times follow a fake clock
 * that the test moves by hand, whereas time-outs, blocking reads and claim times run in real time.
 * Workers hold callbacks into the fixture, so they live in the test body and are destroyed before
 * it.
 */
#include "vostrel/delivery/worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vostrel/delivery/signature.h"
#include "tests/support/eventually.h"
#include "tests/support/redis_server.h"
#include "tests/support/stub_http_server.h"
#include "vostrel/redis/schema.h"
#include "vostrel/base/metrics.h"

namespace vostrel::service {
namespace {

using namespace std::chrono_literals;
using testing::commandCalls;
using testing::eventually;
using testing::RedisServer;
using testing::StubHttpServer;
using testing::StubRequest;
using testing::StubResponse;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Where the fake clock starts. It shows up as failed_at in failed records and, in whole seconds,
// as the signature's timestamp.
constexpr int64_t kStartMs = 1700000000000;

std::string orderJson(const std::string& tx) {
  // The id is pasted in without escaping, so it must be plain text that JSON needs no escapes for.
  return R"({"from":"TFrom","to":"TTo","value":"12.500000","tx_id":")" + tx +
         R"(","block_ts":1700000000000})";
}

// The order orderJson(tx) is the text of.
OrderInfo order(const std::string& tx) {
  return OrderInfo{"TFrom", "TTo", "12.500000", tx, 1700000000000};
}

StubResponse withStatus(int status) {
  StubResponse r;
  r.status = status;
  return r;
}

class DeliveryTest : public ::testing::Test {
 protected:
  // The counters are shared by the whole process; without the reset, outcomes() would include the
  // deliveries of earlier tests.
  DeliveryTest() { metrics::resetForTest(); }

  // Short bounds and intervals, the fake clock and the line recorder.
  DeliveryOptions options() {
    DeliveryOptions o;
    o.limits = kCallbackLimits;
    o.limits.connectTimeout = 500ms;
    o.limits.totalTimeout = 1000ms;
    o.block = 100ms;
    // Longer than totalTimeout: an entry counts as idle while its attempt is running, and a
    // shorter time would let another worker claim it and post it a second time.
    o.claimIdle = 1500ms;
    o.claimEvery = 100ms;
    o.redisBackoff = 50ms;
    o.clock = [this] {
      // Counted before the time is loaded, and the order matters. A test that sets now_, notes the
      // count and then sees it rise knows that the new read got the new time; the other way round,
      // the read could have loaded the old one.
      ++clockReads_;
      return std::chrono::system_clock::time_point(std::chrono::milliseconds(now_.load()));
    };
    o.log = [this](std::string_view line) {
      // Lines come from the worker's threads while the test reads them.
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(line);
    };
    return o;
  }

  std::unique_ptr<DeliveryWorker> startWorker(DeliveryOptions o) {
    auto worker = std::make_unique<DeliveryWorker>(redis_.client(), std::move(o));
    worker->start();
    return worker;
  }

  // A failed ASSERT leaves only this helper, not the test that called it, and works only in
  // functions returning void. The same goes for the enqueue helpers.
  void storeUrl(const std::string& url) { ASSERT_TRUE(client_->set(keys::kCallbackUrl, url)); }

  // An entry as the per-transfer step writes it, plus extra fields.
  void enqueue(const std::string& tx, const std::string& address = "T1", const Fields& extra = {}) {
    Fields fields = records::encodeQueuedDelivery(records::newDelivery(address, order(tx)));
    // The extras go last, and the worker reads the first field of a name, so they can add a field
    // but not override one that the step wrote.
    fields.insert(fields.end(), extra.begin(), extra.end());
    ASSERT_TRUE(client_->xadd(keys::kDeliveryStream, fields));
  }
  // An entry as an earlier version's step wrote it.
  void enqueueEarlier(const std::string& tx, const std::string& address = "T1") {
    // There is no body and no delivery_id here: the worker has to build the body from address and
    // order, and use the bare tx_id as the delivery id.
    ASSERT_TRUE(client_->xadd(keys::kDeliveryStream, {{"tx_id", tx},
                                                      {"address", address},
                                                      {"order", orderJson(tx)},
                                                      {"attempts", "0"}}));
  }

  // Any failure is reported as a test failure, and the 0 returned then could pass for an empty
  // queue. So queued() and drained() must not be polled while Redis is down or frozen.
  long long integer(const std::vector<std::string>& command) {
    const Result<RedisReply> r = client_->command(command);
    EXPECT_TRUE(r.ok() && r->kind == RedisReply::Kind::kInteger) << r.reason();
    return r.ok() ? r->integer : 0;
  }
  long long queued() { return integer({"XLEN", keys::kDeliveryStream}); }
  long long pending() {
    // The short form of XPENDING answers with an array that starts with the total. Anything else,
    // such as the error for a group that does not exist yet, gives -1, so drained() stays false
    // until the group is there.
    const RedisReply r = client_->command({"XPENDING", keys::kDeliveryStream, keys::kDeliveryGroup}).valueOr(RedisReply());
    return r.kind == RedisReply::Kind::kArray && !r.elements.empty() ? r.elements[0].integer : -1;
  }
  // Off the stream and off every consumer's pending list.
  bool drained() { return queued() == 0 && pending() == 0; }

  // For replies that are flat lists of strings; a failed command comes out as an empty list.
  std::vector<std::string> stringsOf(const std::vector<std::string>& command) {
    std::vector<std::string> out;
    for (const RedisReply& e : client_->command(command).valueOr(RedisReply()).elements) out.push_back(e.str);
    return out;
  }
  // In list order, which is newest first, because failures are added at the front.
  std::vector<std::string> failedList() {
    return stringsOf({"LRANGE", keys::kFailedDeliveries, "0", "-1"});
  }
  // [member, score, ...] of the retry set: the scores.
  std::vector<std::string> retryDueTimes() {
    std::vector<std::string> out;
    const std::vector<std::string> all =
        stringsOf({"ZRANGE", keys::kDeliveryRetry, "0", "-1", "WITHSCORES"});
    // Members and scores alternate, so the scores are at 1, 3, 5 and so on, lowest first. A due
    // time such as 1700000010000 comes back as a plain whole number and can be compared as text.
    for (size_t i = 1; i < all.size(); i += 2) out.push_back(all[i]);
    return out;
  }

  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

  // Waits until the worker has run command `more` more times than now: its
  // next steps, seen from Redis.
  bool awaitCalls(const std::string& command, long long more) {
    // Redis counts calls from all clients, so `command` should be one that the test itself does
    // not send while it waits.
    const long long start = commandCalls(*client_, command).value_or(0);
    return eventually([&] { return commandCalls(*client_, command).value_or(0) >= start + more; });
  }

  static double outcomes(const char* outcome) {
    return metrics::value("vostrel_webhook_deliveries_total", {{"outcome", outcome}});
  }

  RedisServer redis_;
  // Initialised from redis_, so the order of these two declarations matters.
  std::shared_ptr<RedisClient> client_ = redis_.client();
  StubHttpServer receiver_{[](const StubRequest&) { return StubResponse{}; }};
  // Atomic because the test moves it while the worker's threads read it.
  std::atomic<int64_t> now_{kStartMs};
  std::atomic<int> clockReads_{0};  // of the worker's clock

  std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

TEST_F(DeliveryTest, DeliveriesReuseTheReceiversConnection) {
  // Short bodies, of a known length, chunked or none: each is read and the
  // connection carries the next delivery.
  std::atomic<int> n{0};
  // The responder refers to a local of the test. That local is declared before the worker, so the
  // worker is gone before it is, and no request can arrive after that; the other tests with such
  // responders keep the same order.
  receiver_.setResponder([&](const StubRequest&) {
    StubResponse r;
    switch (n++ % 3) {
      case 0: r.body = "{\"ok\":true}"; break;
      case 1: r.status = 204; break;
      // One chunk of 5 bytes and then the empty chunk that ends the body. The worker must read up
      // to that end before the connection can carry another request.
      default: r.headers = {{"Transfer-Encoding", "chunked"}}; r.body = "5\r\nhello\r\n0\r\n\r\n";
    }
    return r;
  });
  storeUrl(receiver_.baseUrl() + "/hook");
  auto worker = startWorker(options());
  for (int i = 0; i < 12; ++i) enqueue("tx" + std::to_string(i));
  // The request count rises when a request arrives, which is before its entry is acknowledged;
  // drained() waits for that later step as well.
  ASSERT_TRUE(eventually([&] { return receiver_.requestCount() == 12 && drained(); }));
  // Twelve deliveries are four of each kind of body, all on a single connection.
  EXPECT_EQ(receiver_.connectionCount(), 1u);
  EXPECT_EQ(outcomes("delivered"), 12);
}

TEST_F(DeliveryTest, LongOrUnendingBodiesCloseTheConnectionAndTheAnswerStands) {
  std::atomic<int> n{0};
  // Three bodies after which the connection cannot be used again: too long to read out, announced
  // as closing, and one that promises 10 bytes but sends 5. Six deliveries use each twice.
  receiver_.setResponder([&](const StubRequest&) {
    StubResponse r;
    switch (n++ % 3) {
      case 0: r.body = std::string(100000, 'x'); break;  // longer than is drained
      case 1: r.headers = {{"Connection", "close"}}; r.body = "bye"; break;
      default: r.headers = {{"Content-Length", "10"}}; r.body = "short"; // never ends
    }
    return r;
  });
  storeUrl(receiver_.baseUrl() + "/hook");
  auto worker = startWorker(options());
  for (int i = 0; i < 6; ++i) enqueue("tx" + std::to_string(i));
  ASSERT_TRUE(eventually([&] { return receiver_.requestCount() == 6 && drained(); }));
  EXPECT_EQ(receiver_.connectionCount(), 6u);
  // The status had arrived before the body went wrong, so each one still counts as delivered and
  // none is sent again.
  EXPECT_EQ(outcomes("delivered"), 6);
}

TEST_F(DeliveryTest, AHangingReceiverHoldsOneLaneAndTheOthersGoOn) {
  std::mutex hold;
  // The test holds this mutex, and the responder for "hang" waits on it, so the attempt lasts
  // exactly until held.unlock() and no sleep has to be tuned.
  std::unique_lock held(hold);
  receiver_.setResponder([&](const StubRequest& r) {
    // The id is made of tx_id and address. The guard lets go again as soon as it has the lock, as
    // only the waiting matters.
    if (r.header("X-Vostrel-Delivery") == "hang:T1") std::lock_guard wait(hold);
    return StubResponse{};
  });
  storeUrl(receiver_.baseUrl() + "/hook");
  DeliveryOptions o = options();
  o.limits.totalTimeout = 60s;  // the hanging attempt lasts as long as the test holds it
  // Raised along with totalTimeout, so that the hanging entry is not claimed as abandoned while
  // its attempt still runs.
  o.claimIdle = 120s;
  o.concurrency = 3;
  auto worker = startWorker(o);
  enqueue("hang");
  ASSERT_TRUE(eventually([&] { return receiver_.requestCount() == 1; }));
  for (int i = 0; i < 10; ++i) enqueue("tx" + std::to_string(i));
  // One hanging request and ten others have come in, and the only entry left, still pending, is
  // the hanging one: two of the three lanes have done all the rest.
  ASSERT_TRUE(eventually([&] { return receiver_.requestCount() == 11 && queued() == 1 && pending() == 1; }));
  EXPECT_EQ(outcomes("delivered"), 10);
  held.unlock();
  ASSERT_TRUE(eventually([&] { return drained(); }));
  EXPECT_EQ(outcomes("delivered"), 11);
}

TEST_F(DeliveryTest, SeveralAtOnceEachDeliveryIsAttemptedAsTheScheduleSays) {
  receiver_.setResponder([](const StubRequest&) { return withStatus(500); });
  storeUrl(receiver_.baseUrl() + "/hook");
  DeliveryOptions o = options();
  o.retries = 2;
  // The delays add up: the attempts are due at the start, 10 s later and 70 s after the start,
  // three in all for 2 retries.
  o.retrySchedule = {10s, 60s};
  o.concurrency = 4;
  auto worker = startWorker(o);
  constexpr int kCount = 12;
  for (int i = 0; i < kCount; ++i) enqueue("tx" + std::to_string(i));
  // Attempts so far for each delivery id. An id that has not been posted yet is absent, not 0.
  const auto attemptsOf = [&] {
    std::map<std::string, int> out;
    for (const StubRequest& r : receiver_.requests()) ++out[r.header("X-Vostrel-Delivery")];
    return out;
  };
  const auto everyOneAt = [&](int n) {
    const std::map<std::string, int> got = attemptsOf();
    // Without the size check, deliveries not yet attempted would go unnoticed. The exact count
    // below also catches a delivery that two lanes took at once.
    if (got.size() != static_cast<size_t>(kCount)) return false;
    for (const auto& [id, count] : got)
      if (count != n) return false;
    return true;
  };
  // Both conditions are needed: the request is seen first, and the retry is written to Redis only
  // after the answer.
  ASSERT_TRUE(eventually([&] { return everyOneAt(1) && retryDueTimes().size() == kCount; }));
  EXPECT_EQ(retryDueTimes(), std::vector<std::string>(kCount, std::to_string(kStartMs + 10000)));
  now_ = kStartMs + 10000 - 1;
  const int reads = clockReads_;
  // Eight further clock reads, on average two for each of the four lanes, give them time to look
  // for due retries one millisecond too early.
  ASSERT_TRUE(eventually([&] { return clockReads_ >= reads + 8; }));
  EXPECT_TRUE(everyOneAt(1));
  // A retry is due at exactly its time, not only after it.
  now_ = kStartMs + 10000;
  ASSERT_TRUE(eventually([&] { return everyOneAt(2) && retryDueTimes().size() == kCount; }));
  EXPECT_EQ(retryDueTimes(), std::vector<std::string>(kCount, std::to_string(kStartMs + 70000)));
  now_ = kStartMs + 70000;
  // Each lane counts an outcome after its step has run: wait for the counts too.
  ASSERT_TRUE(eventually([&] {
    return failedList().size() == kCount && drained() && outcomes("failed") == kCount;
  }));
  EXPECT_TRUE(everyOneAt(3));
  EXPECT_TRUE(retryDueTimes().empty());
  EXPECT_EQ(outcomes("retried"), 2 * kCount);
  EXPECT_EQ(outcomes("failed"), kCount);
  // The comma after the 3 keeps a number such as 30 from matching.
  for (const std::string& f : failedList()) EXPECT_NE(f.find("\"attempts\":3,"), std::string::npos) << f;
}

TEST_F(DeliveryTest, DeliversEachEntryOnceAndTakesItOff) {
  storeUrl(receiver_.baseUrl() + "/hook");
  // Queued before the group exists, so the worker must make the group start at the beginning of
  // the stream; one that started at its end would never see this entry. The address has characters
  // that the body below must escape.
  enqueueEarlier("ab12", "T<a>&\"b");  // before any worker made the group
  auto worker = startWorker(options());
  enqueue("cd34");
  ASSERT_TRUE(eventually([&] { return receiver_.requestCount() == 2 && drained(); }));

  const std::vector<StubRequest> got = receiver_.requests();
  EXPECT_EQ(got[0].body,
            R"({"address":"T\u003ca\u003e\u0026\"b","event":"usdt.received","order":)" +
                orderJson("ab12") + "}");
  EXPECT_EQ(got[0].header("Content-Type"), "application/json");
  // An earlier version's entry is named as that version named it.
  EXPECT_EQ(got[0].header("X-Vostrel-Delivery"), "ab12");
  EXPECT_EQ(got[0].headerCount("X-Vostrel-Signature"), 0u);
  EXPECT_EQ(got[1].body, R"({"address":"T1","event":"usdt.received","order":)" + orderJson("cd34") + "}");
  // An entry written by the current step is named by its stored delivery id, which adds the
  // address to the tx_id.
  EXPECT_EQ(got[1].header("X-Vostrel-Delivery"), "cd34:T1");
  EXPECT_EQ(lines(), (std::vector<std::string>{"[vostrel] callback -> 200",
                                               "[vostrel] callback -> 200"}));
  EXPECT_EQ(outcomes("delivered"), 2);
  EXPECT_EQ(failedList(), std::vector<std::string>{});
}

TEST_F(DeliveryTest, UrlIsReadAtDeliveryTimeAndNoUrlFailsTheDelivery) {
  auto worker = startWorker(options());
  struct Case {
    const char* name;
    std::function<void()> setUrl;
    size_t requests;
  };
  // One worker serves all the rows, and `requests` is the total so far: "deleted" stays at 2
  // because nothing more is sent.
  const Case cases[] = {
      {"never set", [] {}, 0},
      {"empty", [&] { storeUrl(""); }, 0},
      {"set", [&] { storeUrl(receiver_.baseUrl() + "/first"); }, 1},
      {"changed", [&] { storeUrl(receiver_.baseUrl() + "/second"); }, 2},
      {"deleted", [&] { client_->del(keys::kCallbackUrl); }, 2},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setUrl();
    // The count goes up first, so the rows use tx1 to tx5; tx1, tx2 and tx5 are the ones without a
    // URL.
    enqueue("tx" + std::to_string(++n));
    ASSERT_TRUE(eventually([&] { return drained(); }));
    EXPECT_EQ(receiver_.requestCount(), c.requests);
  }
  EXPECT_EQ(receiver_.requests()[1].target, "/second");
  // A delivery without a URL is never dropped unseen: one line each, and a
  // failed record that a resend can put back.
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         R"([vostrel] callback not sent for tx_id "tx1": no callback URL: kept in vostrel:deliveries:failed)",
                         R"([vostrel] callback not sent for tx_id "tx2": no callback URL: kept in vostrel:deliveries:failed)",
                         "[vostrel] callback -> 200", "[vostrel] callback -> 200",
                         R"([vostrel] callback not sent for tx_id "tx5": no callback URL: kept in vostrel:deliveries:failed)"}));
  EXPECT_EQ(outcomes("dropped"), 0);
  EXPECT_EQ(outcomes("failed"), 3);
  const std::vector<std::string> failed = failedList();
  ASSERT_EQ(failed.size(), 3u);
  for (const std::string& record : failed) {
    SCOPED_TRACE(record);
    // No request was made, so the record shows 0 attempts.
    EXPECT_NE(record.find(R"("attempts":0,"error":"no callback URL",)"), std::string::npos);
  }
  // The newest failure is in front, so the first record is that of the last row.
  EXPECT_NE(failed[0].find(R"("tx_id":"tx5")"), std::string::npos);
}

TEST_F(DeliveryTest, UrlThatCannotBeReadLeavesTheEntryQueued) {
  // GET of a list fails, as a failed Redis command does.
  ASSERT_EQ(integer({"RPUSH", keys::kCallbackUrl, "x"}), 1);
  enqueue("ab12");
  auto worker = startWorker(options());
  // Waits for the first failure to be logged, so that the GETs counted next are repeated tries and
  // not the first one.
  ASSERT_TRUE(eventually([&] { return !lines().empty(); }));
  ASSERT_TRUE(awaitCalls("get", 3));  // several more tries of the URL
  // A URL that cannot be read is not the same as no URL: the entry stays on the stream, held by
  // this worker, and nothing is recorded as failed.
  EXPECT_EQ(queued(), 1);
  EXPECT_EQ(pending(), 1);
  EXPECT_EQ(receiver_.requestCount(), 0u);

  storeUrl(receiver_.baseUrl() + "/hook");  // SET replaces the list in one step
  ASSERT_TRUE(eventually([&] { return receiver_.requestCount() == 1 && drained(); }));
  const std::vector<std::string> got = lines();
  ASSERT_EQ(got.size(), 2u);  // one line for the whole run of failures
  EXPECT_EQ(got[0].rfind("[vostrel] delivery queue: redis: \"WRONGTYPE", 0), 0u) << got[0];
  EXPECT_EQ(got[1], "[vostrel] callback -> 200");
}

TEST_F(DeliveryTest, RetriesFollowTheScheduleUntilDelivered) {
  std::atomic<int> answered{0};
  receiver_.setResponder([&](const StubRequest&) {
    const int n = ++answered;
    // The first two answers fail and the third succeeds, which leaves the last of the three
    // allowed retries unused.
    return withStatus(n == 1 ? 500 : n == 2 ? 503 : 200);
  });
  storeUrl(receiver_.baseUrl() + "/hook");
  DeliveryOptions o = options();
  o.retries = 3;  // the product's schedule, on the fake clock
  auto worker = startWorker(o);
  enqueue("ab12");

  // Each failed attempt is due again after the schedule's next delay, and
  // not a moment before.
  int64_t due = kStartMs;
  for (int64_t delay : {10000, 60000}) {
    // Each delay counts from the time of the failed attempt, and the clock stands at the last due
    // time then: 1700000010000 first, 1700000070000 second.
    due += delay;
    ASSERT_TRUE(eventually(
        [&] { return retryDueTimes() == std::vector<std::string>{std::to_string(due)}; }));
    const size_t before = receiver_.requestCount();
    // Between attempts the delivery is only in the retry set, not on the stream.
    EXPECT_EQ(queued(), 0);
    now_ = due - 1;
    // The worker looks for due retries at the time it reads; two reads from
    // now on, and the first one's look has been acted on.
    const int reads = clockReads_;
    ASSERT_TRUE(eventually([&] { return clockReads_ >= reads + 2; }));
    EXPECT_EQ(retryDueTimes(), std::vector<std::string>{std::to_string(due)});
    EXPECT_EQ(receiver_.requestCount(), before);
    now_ = due;
    ASSERT_TRUE(eventually([&] { return receiver_.requestCount() == before + 1; }));
  }
  ASSERT_TRUE(eventually([&] { return drained() && retryDueTimes().empty(); }));

  const std::vector<StubRequest> got = receiver_.requests();
  ASSERT_EQ(got.size(), 3u);
  for (const StubRequest& r : got) {
    EXPECT_EQ(r.header("X-Vostrel-Delivery"), "ab12:T1");
    // Every attempt must carry the same body and id, so that a receiver can recognise a repeat.
    EXPECT_EQ(r.body, records::newDelivery("T1", order("ab12")).body);
  }
  EXPECT_EQ(lines(), (std::vector<std::string>{"[vostrel] callback -> 500",
                                               "[vostrel] callback -> 503",
                                               "[vostrel] callback -> 200"}));
  EXPECT_EQ(outcomes("retried"), 2);
  EXPECT_EQ(outcomes("delivered"), 1);
  EXPECT_EQ(failedList(), std::vector<std::string>{});
}

TEST_F(DeliveryTest, DeliveryThatUsedItsAttemptsIsListedOnce) {
  receiver_.setResponder([](const StubRequest&) { return withStatus(500); });
  storeUrl(receiver_.baseUrl() + "/hook");
  struct Case {
    const char* name;
    int retries;
    Fields extra;
    size_t requests;
    int attempts;
  };
  // With r retries a delivery gets r + 1 attempts. The last row is different: its 3 earlier
  // attempts would leave more under 5 retries, but the resend mark allows just one, so the record
  // says 4.
  const Case cases[] = {
      {"default: one attempt", 0, {}, 1, 1},
      {"all retries used", 2, {}, 3, 3},
      {"put back by an operator: one more", 5, {{"attempts", "3"}, {"resend", "1"}}, 1, 4},
  };
  const Fields step = records::encodeQueuedDelivery(records::newDelivery("T\"1", order("ab12")));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is the same for all rows, so requests, failed list and lines are emptied for
    // each. The outcome counter is not, and reaches 3 at the end.
    receiver_.clearRequests();
    client_->del(keys::kFailedDeliveries);
    {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.clear();
    }
    DeliveryOptions o = options();
    o.retries = c.retries;
    // The single delay serves both retries of the second row, and as it is zero they are due at
    // once on a clock that stands still.
    o.retrySchedule = {0ms};
    // Lives for this row only: a worker left over from the row before would take the entry and
    // apply its own retry count.
    auto worker = startWorker(o);
    // A later "attempts" field wins, as a stream reader sees the last one;
    // the worker reads the first, so give it just one.
    Fields fields;
    // Copies the step's fields except those the row supplies, which are appended after the loop.
    // In the last row the stored "attempts" is left out and "3" takes its place.
    for (const auto& f : step) {
      bool replaced = false;
      for (const auto& e : c.extra) replaced |= e.first == f.first;
      if (!replaced) fields.push_back(f);
    }
    fields.insert(fields.end(), c.extra.begin(), c.extra.end());
    ASSERT_TRUE(client_->xadd(keys::kDeliveryStream, fields));

    ASSERT_TRUE(eventually([&] { return !failedList().empty() && drained(); }));
    EXPECT_EQ(receiver_.requestCount(), c.requests);
    EXPECT_EQ(failedList(),
              std::vector<std::string>{R"({"address":"T\"1","attempts":)" +
                                       std::to_string(c.attempts) +
                                       R"(,"error":"status 500","failed_at":1700000000000,"order":)" +
                                       orderJson("ab12") + R"(,"tx_id":"ab12"})"});
    const std::vector<std::string> got = lines();
    // One line for each attempt and one for giving up.
    ASSERT_EQ(got.size(), c.requests + 1);
    EXPECT_EQ(got.back(), "[vostrel] callback gave up on tx_id \"ab12\" after " +
                              std::to_string(c.attempts) +
                              (c.attempts == 1 ? " attempt" : " attempts") +
                              ": kept in vostrel:deliveries:failed");
  }
  EXPECT_EQ(outcomes("failed"), 3);
}

// Texts a header or a JSON round trip would not carry as they are (NUL,
// U+2028, a further transfer's place): every attempt sends the body and the
// delivery id the step stored, and the failed record puts back the same.
TEST_F(DeliveryTest, StoredBodyAndDeliveryIdGoOutAsTheyStand) {
  receiver_.setResponder([](const StubRequest&) { return withStatus(500); });
  storeUrl(receiver_.baseUrl() + "/hook");
  // The lengths are given because a NUL would end a plain literal early: "TF", the NUL and the
  // three UTF-8 bytes of U+2028 make 6, and so do "t", the NUL, "x" and those three.
  OrderInfo odd{std::string("TF\0\xe2\x80\xa8", 6), "TTo", "1.000000",
                std::string("t\0x\xe2\x80\xa8", 6), 1700000000000};
  odd.place = 2;
  const records::QueuedDelivery stored = records::newDelivery("T1", odd);
  // Bytes that do not belong in a header are percent-encoded, one by one, and the place is added
  // at the end because this is not the transaction's first transfer.
  ASSERT_EQ(stored.deliveryId, "t%00x%E2%80%A8:T1:2");
  DeliveryOptions o = options();
  o.retries = 1;
  o.retrySchedule = {0ms};
  auto worker = startWorker(o);
  ASSERT_TRUE(client_->xadd(keys::kDeliveryStream, records::encodeQueuedDelivery(stored)));
  ASSERT_TRUE(eventually([&] { return failedList().size() == 1 && drained(); }));

  const std::vector<StubRequest> got = receiver_.requests();
  ASSERT_EQ(got.size(), 2u);
  for (const StubRequest& r : got) {
    EXPECT_EQ(r.body, stored.body);
    EXPECT_EQ(r.header("X-Vostrel-Delivery"), stored.deliveryId);
  }
  EXPECT_EQ(stored.body, R"({"address":"T1","event":"usdt.received","order":{"from":"TF\u0000\u2028",)"
                         R"("to":"TTo","value":"1.000000","tx_id":"t\u0000x\u2028","block_ts":1700000000000})"
                         R"(,"place":2})");
  // The failed record must hold enough to build the same delivery again, the place included;
  // without the place, the resend would carry the id of a different transfer.
  const std::optional<records::FailedDelivery> failed = records::decodeFailedDelivery(failedList()[0]);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->place, 2);
  EXPECT_EQ(failed->txId, odd.txId);
  const records::QueuedDelivery again = records::resentDelivery(*failed);
  EXPECT_EQ(again.body, stored.body);
  EXPECT_EQ(again.deliveryId, stored.deliveryId);
  // The log line shows the odd characters as escapes, so an id cannot break or hide part of a
  // line.
  EXPECT_EQ(lines().back(), "[vostrel] callback gave up on tx_id \"t\\x00x\\u2028\" after 2 attempts: "
                            "kept in vostrel:deliveries:failed");
}

// An earlier version's entry that fails keeps the delivery id it was sent
// with in its record, so a resend names it the same.
TEST_F(DeliveryTest, EarlierVersionsEntryKeepsItsDeliveryIdWhenItFails) {
  receiver_.setResponder([](const StubRequest&) { return withStatus(500); });
  storeUrl(receiver_.baseUrl() + "/hook");
  auto worker = startWorker(options());
  enqueueEarlier("ab12");
  ASSERT_TRUE(eventually([&] { return failedList().size() == 1 && drained(); }));
  EXPECT_EQ(receiver_.requests()[0].header("X-Vostrel-Delivery"), "ab12");
  // The record names the delivery_id because it is not the one that would be made from tx_id and
  // address, "ab12:T1". The records of ordinary entries leave it out.
  EXPECT_EQ(failedList()[0], R"({"address":"T1","attempts":1,"delivery_id":"ab12","error":"status 500",)"
                             R"("failed_at":1700000000000,"order":)" + orderJson("ab12") +
                                 R"(,"tx_id":"ab12"})");
}

TEST_F(DeliveryTest, FailedListKeepsItsCap) {
  // Full to the cap with older failures: the newest goes in front, the
  // oldest drops out.
  std::vector<std::string> fill{"LPUSH", keys::kFailedDeliveries};
  // LPUSH puts each value in front of the last, so old-0 ends up at the tail as the oldest. One
  // more failure pushes it out and makes old-1 the tail.
  for (long i = 0; i < keys::kFailedDeliveriesCap; ++i) fill.push_back("old-" + std::to_string(i));
  ASSERT_EQ(integer(fill), keys::kFailedDeliveriesCap);
  storeUrl(receiver_.baseUrl() + "/hook");
  receiver_.setResponder([](const StubRequest&) { return withStatus(500); });
  auto worker = startWorker(options());
  enqueue("ab12");
  ASSERT_TRUE(eventually([&] { return drained(); }));
  // The outcome is counted after the step that takes the entry off, so being drained does not yet
  // mean it was counted.
  ASSERT_TRUE(eventually([&] { return outcomes("failed") == 1; }));
  EXPECT_EQ(integer({"LLEN", keys::kFailedDeliveries}), keys::kFailedDeliveriesCap);
  const RedisReply first = client_->command({"LINDEX", keys::kFailedDeliveries, "0"}).valueOr(RedisReply());
  const RedisReply last = client_->command({"LINDEX", keys::kFailedDeliveries, "-1"}).valueOr(RedisReply());
  EXPECT_EQ(first.str.rfind(R"({"address":"T1",)", 0), 0u) << first.str;
  EXPECT_EQ(last.str, "old-1");
}

TEST_F(DeliveryTest, SignedWhenASecretIsSet) {
  storeUrl(receiver_.baseUrl() + "/hook");
  DeliveryOptions o = options();
  o.secret = "s3cr3t";
  auto worker = startWorker(o);
  enqueue("ab12");
  ASSERT_TRUE(eventually([&] { return receiver_.requestCount() == 1; }));
  const StubRequest got = receiver_.requests()[0];
  EXPECT_EQ(got.header("X-Vostrel-Timestamp"), "1700000000");
  // The signature covers the timestamp in seconds, a dot and the body, so neither the time nor the
  // body can be changed without breaking it. 1700000000000 ms gives "1700000000".
  EXPECT_EQ(got.header("X-Vostrel-Signature"),
            "sha256=" + hmacSha256Hex("s3cr3t", "1700000000." + got.body));
  for (const std::string& line : lines()) EXPECT_EQ(line.find("s3cr3t"), std::string::npos);
}

// An instance whose delivery settings are not the ones in force: its worker
// reads nothing from the queue until they are.
TEST_F(DeliveryTest, ReadsNothingWhileTheSettingsGateIsShut) {
  storeUrl(receiver_.baseUrl() + "/hook");
  enqueue("ab12");
  // Atomic, as the worker calls admits from its own threads, and declared before the worker
  // because the callback refers to it.
  std::atomic<bool> open{false};
  std::atomic<int> asked{0};
  DeliveryOptions o = options();
  o.admits = [&] {
    ++asked;
    return open.load();
  };
  auto worker = startWorker(o);
  // Three turns of the loop, each a block long: the absence has had its time.
  ASSERT_TRUE(eventually([&] { return asked >= 3; }));
  // The fallback is -1, so a count that could not be read fails the test instead of passing for no
  // calls.
  EXPECT_EQ(commandCalls(*client_, "xreadgroup").value_or(-1), 0);
  EXPECT_EQ(commandCalls(*client_, "xautoclaim").value_or(-1), 0);
  EXPECT_EQ(receiver_.requestCount(), 0u);
  EXPECT_EQ(queued(), 1);

  // The same worker, without a restart, asks again and begins to read.
  open = true;
  ASSERT_TRUE(eventually([&] { return receiver_.requestCount() == 1 && drained(); }));
}

// A consumer that took an entry and died: another instance's worker claims
// it once it has been idle for the claim time, not before.
TEST_F(DeliveryTest, EntryOfADeadConsumerIsDeliveredByAnother) {
  storeUrl(receiver_.baseUrl() + "/hook");
  // "0" lets the group begin with the stream's first entry, and MKSTREAM creates the stream, which
  // does not exist yet.
  ASSERT_EQ(client_->command({"XGROUP", "CREATE", keys::kDeliveryStream, keys::kDeliveryGroup, "0",
                           "MKSTREAM"})->str,
            "OK");
  enqueue("ab12");
  // Reading with ">" hands the entry to dead-1, which never acknowledges it. It is pending from
  // here on, and an ordinary read by another consumer does not return it.
  const RedisReply taken = client_->command({"XREADGROUP", "GROUP", keys::kDeliveryGroup, "dead-1",
                                          "COUNT", "1", "STREAMS", keys::kDeliveryStream, ">"}).valueOr(RedisReply());
  ASSERT_EQ(taken.kind, RedisReply::Kind::kArray);
  // Redis measures idle time in real time, so the wait is taken from a real clock and not from
  // now_.
  const auto takenAt = std::chrono::steady_clock::now();

  DeliveryOptions o = options();
  auto worker = startWorker(o);
  ASSERT_TRUE(eventually([&] { return receiver_.requestCount() == 1 && drained(); }));
  EXPECT_GE(std::chrono::steady_clock::now() - takenAt, o.claimIdle);
  EXPECT_EQ(receiver_.requests()[0].header("X-Vostrel-Delivery"), "ab12:T1");
  EXPECT_EQ(lines(), std::vector<std::string>{"[vostrel] callback -> 200"});
}

TEST_F(DeliveryTest, ConsumersOfGoneInstancesAreForgottenOnceTheyHoldNothing) {
  storeUrl(receiver_.baseUrl() + "/hook");
  ASSERT_EQ(client_->command({"XGROUP", "CREATE", keys::kDeliveryStream, keys::kDeliveryGroup, "0",
                           "MKSTREAM"})->str,
            "OK");
  enqueue("ab12");
  ASSERT_EQ(client_->command({"XREADGROUP", "GROUP", keys::kDeliveryGroup, "holds-one", "COUNT",
                           "1", "STREAMS", keys::kDeliveryStream, ">"})->kind,
            RedisReply::Kind::kArray);
  ASSERT_EQ(integer({"XGROUP", "CREATECONSUMER", keys::kDeliveryStream, keys::kDeliveryGroup,
                     "holds-none"}),
            1);
  DeliveryOptions o = options();
  o.claimIdle = 60s;  // the held entry stays where it is
  // Above the 100 ms for which a read blocks, so the running worker, which keeps coming back to
  // read, is not itself taken for gone.
  o.forgetConsumersAfter = 300ms;
  auto worker = startWorker(o);
  const auto names = [&] {
    std::vector<std::string> out;
    const RedisReply consumers =
        client_->command({"XINFO", "CONSUMERS", keys::kDeliveryStream, keys::kDeliveryGroup})
            .valueOr(RedisReply());
    for (const RedisReply& c : consumers.elements)
      out.push_back(c.elements[1].str);
    std::sort(out.begin(), out.end());
    return out;
  };
  std::vector<std::string> want{"holds-one", worker->consumer()};
  std::sort(want.begin(), want.end());
  ASSERT_TRUE(eventually([&] { return names() == want; })) << names().size();
  // Each claim round forgets idle consumers: after two more, the one that
  // holds an entry stays.
  ASSERT_TRUE(awaitCalls("xautoclaim", 2));
  // Deleting a consumer in Redis also throws away its pending list. If holds-one were removed,
  // nobody could claim its entry any more.
  EXPECT_EQ(names(), want);
  EXPECT_EQ(pending(), 1);
}

TEST_F(DeliveryTest, TwoWorkersShareTheQueueAndDeliverEachEntryOnce) {
  storeUrl(receiver_.baseUrl() + "/hook");
  receiver_.setResponder([](const StubRequest&) {
    StubResponse r;
    // Slow enough that one worker cannot empty the queue before the other has had a turn.
    r.delay = 20ms;
    return r;
  });
  auto a = startWorker(options());
  auto b = startWorker(options());
  // Redis keeps pending entries by consumer name, so two workers with the same name would share
  // one list.
  EXPECT_NE(a->consumer(), b->consumer());
  for (int i = 0; i < 20; ++i) enqueue("tx" + std::to_string(i));
  ASSERT_TRUE(eventually([&] { return receiver_.requestCount() == 20 && drained(); }));
  std::vector<std::string> ids;
  for (const StubRequest& r : receiver_.requests()) ids.push_back(r.header("X-Vostrel-Delivery"));
  std::sort(ids.begin(), ids.end());
  // On a sorted list, std::unique returns the end only if there are no duplicates. With 20
  // requests in all, that means each entry was posted exactly once.
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
}

TEST_F(DeliveryTest, StopFinishesTheAttemptUnderWayAndLeavesTheRestQueued) {
  receiver_.setResponder([](const StubRequest&) {
    StubResponse silent;
    // The receiver never answers, so the attempt lasts for the whole totalTimeout of one second,
    // which leaves time for stop() to be called in the middle of it.
    silent.hang = true;
    return silent;
  });
  storeUrl(receiver_.baseUrl() + "/hook");
  enqueue("ab12");
  enqueue("cd34");
  auto worker = startWorker(options());
  ASSERT_TRUE(eventually([&] { return receiver_.requestCount() == 1; }));
  // Returns only when the attempt has ended and its result is in Redis, so the checks that follow
  // need no waiting.
  worker->stop();
  // The attempt ran out of time and was recorded; the second was not begun.
  EXPECT_EQ(failedList().size(), 1u);
  EXPECT_EQ(queued(), 1);
  // Nothing is pending, so the second entry was never read by this worker. The next one gets it
  // with a normal read and need not wait for the claim time.
  EXPECT_EQ(pending(), 0);
  EXPECT_EQ(receiver_.requestCount(), 1u);

  receiver_.setResponder([](const StubRequest&) { return StubResponse{}; });
  auto next = startWorker(options());
  ASSERT_TRUE(eventually([&] { return receiver_.requestCount() == 2 && drained(); }));
  EXPECT_EQ(receiver_.requests()[1].header("X-Vostrel-Delivery"), "cd34:T1");
}

TEST_F(DeliveryTest, RedisRestartIsOneLineAndTheQueueWorksAfterwards) {
  storeUrl(receiver_.baseUrl() + "/hook");
  auto worker = startWorker(options());
  enqueue("ab12");
  ASSERT_TRUE(eventually([&] { return receiver_.requestCount() == 1 && drained(); }));
  redis_.restart();  // empty again, group and all
  // Renews the client for the test's own commands; the worker goes on with the one it was given
  // and has to recover by itself.
  client_ = redis_.client();
  // The URL was lost with the rest of the data. It is stored before the entry, which would
  // otherwise fail for want of a URL.
  storeUrl(receiver_.baseUrl() + "/hook");
  enqueue("cd34");
  ASSERT_TRUE(eventually([&] { return receiver_.requestCount() == 2 && drained(); }));
  EXPECT_EQ(receiver_.requests()[1].header("X-Vostrel-Delivery"), "cd34:T1");
  const std::vector<std::string> got = lines();
  // The first delivery, one line for the whole outage, and the second delivery.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].rfind("[vostrel] delivery queue: redis: ", 0), 0u) << got[1];
}

TEST_F(DeliveryTest, MalformedEntryIsDroppedWithOneLine) {
  storeUrl(receiver_.baseUrl() + "/hook");
  auto worker = startWorker(options());
  // A line break in an id would end its header and start another, so such an entry is refused
  // whole. body and delivery_id belong together: with neither, the entry is an earlier version's;
  // with a body alone, it is malformed.
  const Fields cases[] = {
      {{"address", "T1"}, {"order", orderJson("ab12")}},                        // no tx_id
      {{"tx_id", "ab12\r\nX-Evil: 1"}, {"address", "T1"}, {"order", orderJson("ab12")}},
      {{"tx_id", "ab12"}, {"address", "T1"}, {"order", "{\"from\""}},              // not JSON
      {{"tx_id", "ab12"}, {"address", "T1"}, {"order", "{}"}, {"delivery_id", "a\r\nX-Evil: 1"},
       {"body", "{}"}},
      {{"tx_id", "ab12"}, {"address", "T1"}, {"order", "{}"}, {"body", "{}"}},  // no delivery_id
  };
  for (const Fields& fields : cases) ASSERT_TRUE(client_->xadd(keys::kDeliveryStream, fields));
  // Malformed entries are taken off the queue as well; left there, they would be claimed and
  // refused again and again.
  ASSERT_TRUE(eventually([&] { return drained() && lines().size() == 5; }));
  for (const std::string& line : lines())
    EXPECT_TRUE(line.rfind("[vostrel] delivery \"", 0) == 0 &&
                line.find("\" dropped: malformed entry") != std::string::npos)
        << line;
  EXPECT_EQ(receiver_.requestCount(), 0u);
  EXPECT_EQ(outcomes("dropped"), 5);
}

// Redis freezes while the receiver answers: the acknowledging step is sent
// again once Redis is back, and the receiver is not asked twice.
TEST_F(DeliveryTest, RedisStallAfterTheAttemptRepeatsTheStepNotTheAttempt) {
  storeUrl(receiver_.baseUrl() + "/hook");
  std::thread thaw;
  receiver_.setResponder([&](const StubRequest&) {
    // Only the first request freezes Redis, and it does so before the answer goes out, so the
    // worker's acknowledging step is certain to meet a frozen server.
    if (!thaw.joinable()) {
      redis_.pause();
      thaw = std::thread([&] {
        std::this_thread::sleep_for(1500ms);  // frozen past the worker's command time-out
        redis_.resume();
      });
    }
    return StubResponse{};
  });
  enqueue("ab12");
  DeliveryOptions o = options();
  // Long enough that the stall does not make the entry look abandoned, which would lead to a
  // second attempt by way of a claim.
  o.claimIdle = 60s;
  // This worker gets a client of its own with a short time-out, so the step fails several times
  // during the 1500 ms. A command that timed out may still have run, so the step must bear being
  // repeated.
  auto worker = std::make_unique<DeliveryWorker>(
      std::make_shared<RedisClient>(redis_.addr(), RedisOptions{.commandTimeout = 400ms}), o);
  worker->start();
  ASSERT_TRUE(eventually([&] { return receiver_.requestCount() == 1; }));
  // Joined before anything asks Redis for the queue: drained() would report failed commands as
  // test failures while the server is frozen.
  thaw.join();
  ASSERT_TRUE(eventually([&] { return drained(); }));
  // A repeated attempt would come between two reads of the queue.
  ASSERT_TRUE(awaitCalls("xreadgroup", 2));
  EXPECT_EQ(receiver_.requestCount(), 1u);
  const std::vector<std::string> got = lines();
  ASSERT_EQ(got.size(), 2u);
  // The attempt is logged once, before the trouble with Redis, and the repeated failures of the
  // step share a single line.
  EXPECT_EQ(got[0], "[vostrel] callback -> 200");
  EXPECT_EQ(got[1].rfind("[vostrel] delivery queue: redis: ", 0), 0u) << got[1];
}

// The whole text must be digits, without sign, spaces or exponent, and at most 1000000. The last
// row does not even fit an int and must give no value rather than wrap round to some other number.
TEST(DeliveryConfig, RetryCountIsAWholeNumber) {
  struct Case {
    const char* text;
    std::optional<int> want;
  };
  const Case cases[] = {
      {"0", 0},         {"3", 3},           {"1000000", 1000000}, {"1000001", std::nullopt},
      {"", std::nullopt}, {"-1", std::nullopt}, {" 3", std::nullopt}, {"3 ", std::nullopt},
      {"3x", std::nullopt}, {"1e3", std::nullopt}, {"99999999999", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseRetryCount(c.text), c.want);
  }
}

}  // namespace
}  // namespace vostrel::service
