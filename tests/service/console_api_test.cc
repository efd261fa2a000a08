/*
 * Drives the console's payment and delivery routes through a router into ConsoleApi, backed by a
 * RedisServer that a test can pause, stop and restart. Tests seed the Redis lists, stream and
 * retry set directly, send a request, and compare the JSON answer with an exact text; resend tests
 * also read the stream and the failed list back. ConsoleApiTest holds the shared server, client
 * and router, and PaymentsTest runs the payment tests on two kinds of thread. Lists are filled
 * with LPUSH, so the entry pushed last is the newest and comes first in an answer.
 */
#include "vostrel/api/console.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vostrel/api/addresses.h"
#include "vostrel/api/envelope.h"
#include "vostrel/base/json.h"
#include "vostrel/api/routes.h"
#include "vostrel/http/router.h"
#include "tests/service/io_thread_caller.h"
#include "tests/support/api_envelope.h"
#include "tests/support/redis_server.h"
#include "vostrel/redis/schema.h"

namespace vostrel::service {
namespace {

using namespace testing::envelope;
using testing::RedisServer;
using Strings = std::vector<std::string>;

// A whole answer body: members sorted by name and a newline at the end, both part of the expected
// text.
constexpr char kRequired[] = "{\"data\":null,\"msg\":\"tx_ids required\",\"ok\":false}\n";
constexpr char kPaymentsLimit[] =
    "{\"data\":null,\"msg\":\"limit must be a whole number from 1 to 500\",\"ok\":false}\n";
// Deliveries accept a limit up to 1000 where payments stop at 500, so the two routes need separate
// texts.
constexpr char kDeliveriesLimit[] =
    "{\"data\":null,\"msg\":\"limit must be a whole number from 1 to 1000\",\"ok\":false}\n";
// The base address an answer carries when no explorer is configured, as the empty settings of the
// fixture show.
constexpr char kTronscan[] = "https://tronscan.org/#/transaction/";

// The order JSON of payment n, as the per-transfer step writes it.
std::string orderJson(int n) {
  // For n = 5 this gives from "TF5", to "TA", value "5.000000", tx_id "tx5" and block_ts
  // 1700000000005, so a wrong or misplaced payment shows up in several members at once.
  return R"({"from":"TF)" + std::to_string(n) + R"(","to":"TA","value":")" + std::to_string(n) +
         R"(.000000","tx_id":"tx)" + std::to_string(n) + R"(","block_ts":)" +
         std::to_string(1700000000000 + n) + "}";
}

// Uses the same member order as the answer and nothing that needs escaping, so one text serves
// both as the stored entry and as the expected output.
std::string recentEntry(int n) { return R"({"address":"TA","order":)" + orderJson(n) + "}"; }

// A failed delivery with its outer members sorted by name and its order in field order, as answers
// write them; one that needs no escaping therefore comes back unchanged. The texts are pasted in
// as they are, so a caller has to escape quotes for JSON beforehand. The transaction id appears
// twice, inside the order and beside it.
std::string failedEntry(const std::string& txId, int attempts, const std::string& error,
                        int64_t failedAt, const std::string& address = "TA") {
  return R"({"address":")" + address + R"(","attempts":)" + std::to_string(attempts) +
         R"(,"error":")" + error + R"(","failed_at":)" + std::to_string(failedAt) +
         R"(,"order":{"from":"TF","to":")" + address + R"(","value":"1.000000","tx_id":")" + txId +
         R"(","block_ts":1700000000000},"tx_id":")" + txId + R"("})";
}

// The console's routes that read or write Redis, one call each.
struct RouteCall {
  const char* method;
  const char* target;
  const char* body;
};
// Shared by the token test and the paused-server test. The resend body names transaction A: the
// token test stores a failure for it so that the one accepted call has something to queue, while
// the paused-server test stores none and still expects an ok answer.
const RouteCall kRedisRoutes[] = {{"GET", "/payments", ""},
                                  {"GET", "/deliveries", ""},
                                  {"POST", "/deliveries/resend", R"({"tx_ids":["A"]})"}};

// Google Test builds a new fixture for each test, so a test starts with its own server object,
// client, ConsoleApi and router.
class ConsoleApiTest : public ::testing::Test {
 protected:
  // Runs after the members below are built, so api_ is ready when the router gets its address. The
  // empty last argument sets no token, which is why the calls made through this router carry none.
  ConsoleApiTest() { registerRoutes(router_, {.console = &api_}, {}); }

  HttpResponse call(const std::string& method, const std::string& target,
                    const std::string& body = "") {
    return router_(apiRequest(method, target, body));
  }

  // The helper returns void because ASSERT_TRUE needs that; a failed push ends the helper and
  // marks the test failed, but the test body goes on.
  void lpush(const char* key, const std::string& value) {
    ASSERT_TRUE(client_->command({"LPUSH", key, value}).ok());
  }

  // Returns the whole list, newest first; -1 is Redis's index for the last element. A command that
  // fails gives an empty list.
  Strings list(const char* key) {
    return client_->lrange(key, 0, -1).valueOr(Strings{});
  }

  // The queue's entries, each as its field/value texts.
  std::vector<Strings> queue() {
    // "-" and "+" are the lowest and highest stream ids, so this reads the whole stream, oldest
    // entry first.
    const RedisReply reply =
        client_->command({"XRANGE", keys::kDeliveryStream, "-", "+"}).valueOr(RedisReply());
    std::vector<Strings> out;
    for (const RedisReply& entry : reply.elements) {
      Strings fields;
      // An XRANGE entry is a pair: its id, then a flat array of alternating field names and
      // values. The id is left out because the server assigns it and a test could not predict it.
      for (const RedisReply& f : entry.elements.at(1).elements) fields.push_back(f.str);
      out.push_back(fields);
    }
    return out;
  }

  // The order of these members matters: client_ is made from redis_, and api_ from client_.
  // Destruction runs the other way, so the router goes before the ConsoleApi whose address it was
  // given.
  RedisServer redis_;
  std::shared_ptr<RedisClient> client_ = redis_.client();
  ConsoleApi api_{client_, {}};
  Router router_;
};

// GET /payments served both ways: on a pool thread, as a handler called
// off the server gets it, and on an I/O thread through the thread's own
// Redis connection, as the server serves it. The answers must not differ.
enum class Served { kOnThePool, kOnAnIoThread };

// Its call() hides the one in ConsoleApiTest instead of overriding it, so the TEST_P bodies below
// pick the thread by parameter without naming it. A test written with TEST_F on the base class
// does not pass through here.
class PaymentsTest : public ConsoleApiTest, public ::testing::WithParamInterface<Served> {
 protected:
  HttpResponse call(const std::string& method, const std::string& target) {
    if (GetParam() == Served::kOnThePool) return ConsoleApiTest::call(method, target);
    HttpResponse w = onIoThread_(router_, apiRequest(method, target, ""));
    // An equal answer would not show which path produced it. The count of pool threads does: the
    // fixture is new for this test, so a thread in the pool could only come from these calls.
    EXPECT_EQ(api_.pool().threads(), 0u) << "answered through the pool";
    return w;
  }

  testing::IoThreadCaller onIoThread_;
};

// The lambda gives the instances readable names, such as BothWays/PaymentsTest.PaymentsLimit/pool,
// in place of 0 and 1. Google Test accepts only letters, digits and underscores in them.
INSTANTIATE_TEST_SUITE_P(BothWays, PaymentsTest, ::testing::Values(Served::kOnThePool, Served::kOnAnIoThread),
                         [](const ::testing::TestParamInfo<Served>& info) {
                           return info.param == Served::kOnThePool ? "pool" : "ioThread";
                         });

// An empty setting means the default address and "off" means no link. The match is exact, so "OFF"
// is taken as an address and handed back unchanged, as is a full address of one's own.
TEST(ExplorerTxUrl, DefaultOffAndOwnValue) {
  EXPECT_EQ(explorerTxUrl(""), kTronscan);
  EXPECT_EQ(explorerTxUrl("off"), "");
  EXPECT_EQ(explorerTxUrl("OFF"), "OFF");
  EXPECT_EQ(explorerTxUrl("https://nile.tronscan.org/#/transaction/"),
            "https://nile.tronscan.org/#/transaction/");
}

TEST_P(PaymentsTest, PaymentsNewestFirstOrderInFieldOrder) {
  // The answer to an empty list still has its three members: payments is an empty array and next
  // is null, not left out.
  const std::string empty =
      R"({"explorer_tx_url":")" + std::string(kTronscan) + R"(","next":null,"payments":[]})";
  expectEnvelope(call("GET", "/payments"), okEnvelope(empty));
  lpush(keys::kRecentPayments, recentEntry(1));
  // Written by another hand: members in other order, markup in the texts.
  lpush(keys::kRecentPayments,
        R"({"order":{"block_ts":-5,"tx_id":"<b>&","value":"0.100000","to":"T<","from":"T>"},)"
        R"("address":"T<a>"})");
  lpush(keys::kRecentPayments, "not json");
  lpush(keys::kRecentPayments, R"({"address":"TA","order":{"from":"TF"}})");
  lpush(keys::kRecentPayments, R"({"address":"TA","order":{"from":"TF","to":"TA","value":"1",)"
                               R"("tx_id":"t","block_ts":"17"}})");
  lpush(keys::kRecentPayments, recentEntry(2));
  expectEnvelope(
      call("GET", "/payments"),
      okEnvelope(R"({"explorer_tx_url":")" + std::string(kTronscan) + R"(","next":null,"payments":[)" +
                 recentEntry(2) + "," +
                 R"({"address":"T\u003ca\u003e","order":{"from":"T\u003e","to":"T\u003c",)"
                 R"("value":"0.100000","tx_id":"\u003cb\u003e\u0026","block_ts":-5}},)" +
                 recentEntry(1) + "]}"));
}

// The answer as the earlier handler built it: every entry decoded and
// written again through json::Value, an entry it cannot read left out.
std::string reEncodedAnswer(const Strings& newestFirst, const std::string& next) {
  // This is the slow, plain way to the expected answer. Decoding and rebuilding each entry settles
  // member order, escaping and number form, so a shortcut in the handler has to match it byte for
  // byte.
  json::Value::Array payments;
  for (const std::string& text : newestFirst) {
    std::optional<records::Payment> p = records::decodePayment(text);
    if (!p) continue;
    json::Value::Table payment{{"address", std::move(p->address)}, {"order", p->order.toJson()}};
    // Place 0 is the first transfer and is written without the member, so a stored "place":0
    // disappears from the answer while "place":3 stays.
    if (p->order.place > 0) payment.emplace("place", p->order.place);
    payments.push_back(std::move(payment));
  }
  return envelope(true, "ok",
                  json::Value::Table{{"explorer_tx_url", std::string(kTronscan)},
                                     {"next", next.empty() ? json::Value() : json::Value(next)},
                                     {"payments", std::move(payments)}})
      .body;
}

// Compares the handler with reEncodedAnswer over entries at the edge of what can be read, first as
// one answer and then page by page, and afterwards checks isCanonicalPayment on the same entries.
TEST_P(PaymentsTest, PaymentsAreByteForByteTheReEncodingOfEachReadableEntry) {
  const std::string order = orderJson(7);
  // Starts with the quote that closes the "to" text and ends with the brace that closes the order,
  // so an entry using it stops inside "to" and adds one more brace for itself.
  const std::string orderTail = R"(","value":"1","tx_id":"t","block_ts":1})";
  // The entries vary one thing at a time from a plain payment: the place, spacing, repeated or
  // renamed members, escapes and raw bytes, number forms, member types, and broken JSON. Some are
  // readable but need rewriting, others must be left out, and a page may hold both kinds side by
  // side.
  const Strings entries = {
      recentEntry(1),
      R"({"address":"TA","order":)" + order + R"(,"place":3})",
      R"({"address":"TA","order":)" + order + R"(,"place":0})",
      R"({"address":"TA","order":)" + order + R"(,"place":999999999})",
      R"({"address":"TA","order":)" + order + R"(,"place":1000000000})",
      R"({"address":"TA","order":)" + order + R"(,"place":01})",
      R"({"address":"TA","order":)" + order + R"(,"place":1.0})",
      R"({"address":"TA","order":)" + order + R"(,"place":-1})",
      R"({"address":"TA","order":)" + order + R"(,"place":"1"})",
      R"({"address":"TA","order":)" + order + R"(,"place":2,"place":4})",
      R"({"place":2,"address":"TA","order":)" + order + "}",
      R"({ "address" : "TA" , "order" : )" + order + " }",
      R"({"address":"TA","order":)" + order + "} ",
      R"({"address":"TA","order":)" + order + R"(,"extra":[1,{"a":null}]})",
      R"({"address":"TA","address":"TB","order":)" + order + "}",
      R"({"Address":"TA","order":)" + order + "}",
      R"({"addr\u0065ss":"TA","order":)" + order + "}",
      // Texts that are written with escapes, or read with them.
      R"({"address":"T<a>&","order":{"from":"F","to":"T)" + orderTail + "}",
      R"({"address":"T\u0041\/\"\\","order":{"from":"\n\t\u0001","to":"T)" + orderTail + "}",
      R"({"address":"T\u2028\u2029\ud800","order":{"from":"\u00e9","to":"T)" + orderTail + "}",
      "{\"address\":\"T\xe9\xff\xc3\",\"order\":{\"from\":\"\xc3\xa9\",\"to\":\"\x7f\xed\xa0\x80" + orderTail + "}",
      "{\"address\":\"T\x01\",\"order\":{\"from\":\"F\",\"to\":\"T" + orderTail + "}",
      // Numbers in forms the writer would not use.
      R"({"address":"TA","order":{"from":"F","to":"T","value":"1","tx_id":"t","block_ts":-0}})",
      R"({"address":"TA","order":{"from":"F","to":"T","value":"1","tx_id":"t","block_ts":-17}})",
      R"({"address":"TA","order":{"from":"F","to":"T","value":"1","tx_id":"t","block_ts":007}})",
      R"({"address":"TA","order":{"from":"F","to":"T","value":"1","tx_id":"t","block_ts":1e3}})",
      R"({"address":"TA","order":{"from":"F","to":"T","value":"1","tx_id":"t","block_ts":9223372036854775807}})",
      R"({"address":"TA","order":{"from":"F","to":"T","value":"1","tx_id":"t","block_ts":9223372036854775808}})",
      R"({"address":"TA","order":{"from":"F","to":"T","value":"1","tx_id":"t","block_ts":999999999999999999}})",
      // Orders in another member order, short of a member, of other types.
      R"({"address":"TA","order":{"block_ts":1,"tx_id":"t","value":"1","to":"T","from":"F"}})",
      R"({"address":"TA","order":{"from":"F","to":"T","value":"1","tx_id":"t"}})",
      R"({"address":"TA","order":{"from":"F","to":"T","value":1,"tx_id":"t","block_ts":1}})",
      R"({"address":"TA","order":{"from":"F","to":"T","value":"1","tx_id":"t","block_ts":1,"x":2}})",
      R"({"address":null,"order":)" + order + "}",
      R"({"address":"TA","order":[]})",
      "not json", "", "{}", "[]", "\"text\"", R"({"address":"TA","order":)" + order,
      R"({"address":"TA","order":)" + order + "}}",
  };
  // Stored oldest first, so that the list reads newest first.
  for (const std::string& e : entries) lpush(keys::kRecentPayments, e);
  const Strings newestFirst(entries.rbegin(), entries.rend());
  // There are 42 entries, fewer than the default limit of 50, so both calls below return the full
  // list and expect next to be null.
  const int64_t total = static_cast<int64_t>(entries.size());
  EXPECT_EQ(call("GET", "/payments").body, reEncodedAnswer(newestFirst, ""));
  EXPECT_EQ(call("GET", "/payments?limit=500").body, reEncodedAnswer(newestFirst, ""));
  // Pages of every size, from every cursor, and past the end.
  for (int64_t limit : {1, 2, 7, 50}) {
    // Runs to two past the end, 44, to cover cursors larger than the list; these are expected to
    // act like 42.
    for (int64_t before = 1; before <= total + 2; ++before) {
      SCOPED_TRACE(std::to_string(limit) + " before " + std::to_string(before));
      // A cursor counts entries from the oldest end: before=3 means start at the third oldest.
      // With 42 entries that is index 39 of newestFirst, and a limit of 2 takes indexes 39 and 40.
      const int64_t from = std::min(before, total);
      const Strings page(newestFirst.begin() + (total - from),
                         newestFirst.begin() + std::min(total, total - from + limit));
      // Counts stored entries, not readable ones, so an entry that is left out still uses up its
      // position and a page can show fewer payments than the limit. With before=3 and limit=2 one
      // entry is left, so next is "1"; at 0 it is null.
      const int64_t rest = from - static_cast<int64_t>(page.size());
      EXPECT_EQ(call("GET", "/payments?limit=" + std::to_string(limit) + "&before=" + std::to_string(before)).body,
                reEncodedAnswer(page, rest > 0 ? std::to_string(rest) : ""));
    }
  }
  // The quick test takes only texts that the writer gives back unchanged.
  int taken = 0;
  // Checks the promise behind the shortcut: a text accepted by isCanonicalPayment must come out of
  // decoding and encoding exactly as it went in. Accepting one that would change, such as
  // "place":0 or block_ts 007, would fail here.
  for (const std::string& e : entries) {
    if (!records::isCanonicalPayment(e)) continue;
    ++taken;
    const std::optional<records::Payment> p = records::decodePayment(e);
    ASSERT_TRUE(p) << e;
    EXPECT_EQ(records::encodePayment(p->address, p->order), e);
  }
  // Without this count the loop would also pass if no text were accepted. It also fixes the edges:
  // place 999999999 is taken and 1000000000 is not, and a block_ts of 18 digits is taken where one
  // of 19 is not.
  EXPECT_EQ(taken, 5);  // plain texts, places 3 and 999999999, block_ts -17 and 18 digits
}

// Two transfers of one transaction have the same order and differ only in place. The third entry
// has its place as a text, which makes the whole entry unreadable, so it is dropped and not shown
// as a first transfer.
TEST_P(PaymentsTest, PaymentsShowTheirPlaceFromTheSecondTransferOn) {
  const std::string first = R"({"address":"TA","order":)" + orderJson(5) + "}";
  const std::string further = R"({"address":"TA","order":)" + orderJson(5) + R"(,"place":1})";
  lpush(keys::kRecentPayments, first);
  lpush(keys::kRecentPayments, further);
  lpush(keys::kRecentPayments, R"({"address":"TA","order":)" + orderJson(5) + R"(,"place":"1"})");
  expectEnvelope(call("GET", "/payments"),
                 okEnvelope(R"({"explorer_tx_url":")" + std::string(kTronscan) + R"(","next":null,"payments":[)" +
                            further + "," + first + "]}"));
}

TEST_P(PaymentsTest, PaymentsLimit) {
  // More entries than the largest limit of 500, so an accepted limit fills its page and leaves a
  // remainder; next is never null in this test.
  for (int n = 1; n <= 600; ++n) lpush(keys::kRecentPayments, recentEntry(n));
  struct Case {
    const char* target;
    int count;  // payments answered, newest (600) first; 0: the limit error
  };
  // Query names and values are percent-decoded first: %35 is "5" and li%6dit is "limit". The first
  // usable limit wins, so limit=7&limit=9 gives 7. A limit that is present but empty is an error,
  // while one skipped for a broken escape counts as absent and leaves the default of 50.
  const Case cases[] = {
      {"/payments", 50},          {"/payments?limit=1", 1},     {"/payments?limit=500", 500},
      {"/payments?limit=%35", 5}, {"/payments?x=1&limit=7&limit=9", 7},
      {"/payments?limit=0", 0},   {"/payments?limit=-1", 0},    {"/payments?limit=501", 0},
      {"/payments?limit=", 0},    {"/payments?limit", 0},       {"/payments?limit=1.5", 0},
      {"/payments?limit=5x", 0},  {"/payments?limit=+5", 0},    {"/payments?limit=abc", 0},
      {"/payments?limit=99999999999999999999", 0},
      // A pair with a broken escape is skipped, as Go's url.ParseQuery does.
      {"/payments?li%6dit=3", 3}, {"/payments?limit=%zz", 50},  {"/payments?limit=5%&limit=7", 7},
      {"/payments?li%6=3&limit=4", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const HttpResponse w = call("GET", c.target);
    if (c.count == 0) {
      expectEnvelope(w, kPaymentsLimit);
      continue;
    }
    // The expected cursor is the number of older entries left: a limit of 7 shows payments 600 to
    // 594 and gives "593".
    std::string want = R"({"explorer_tx_url":")" + std::string(kTronscan) + R"(","next":")" +
                       std::to_string(600 - c.count) + R"(","payments":[)";
    for (int n = 600; n > 600 - c.count; --n) want += (n == 600 ? "" : ",") + recentEntry(n);
    expectEnvelope(w, okEnvelope(want + "]}"));
  }
}

TEST_P(PaymentsTest, PaymentsPageThroughNextWithoutSkippingNewOnes) {
  for (int n = 1; n <= 120; ++n) lpush(keys::kRecentPayments, recentEntry(n));
  // next is passed as raw JSON, quotes included, so that the same helper can expect both "70" and
  // null. Payment n is the nth pushed, so its number is also its cursor value.
  const auto page = [&](const std::string& target, const std::string& next, int newest, int oldest) {
    SCOPED_TRACE(target);
    std::string want = R"({"explorer_tx_url":")" + std::string(kTronscan) + R"(","next":)" + next +
                       R"(,"payments":[)";
    for (int n = newest; n >= oldest; --n) want += (n == newest ? "" : ",") + recentEntry(n);
    expectEnvelope(call("GET", target), okEnvelope(want + "]}"));
  };
  // 120 payments less the 50 shown leave 70, so next is "70" and the following page starts at
  // payment 70.
  page("/payments?limit=50", R"("70")", 120, 71);
  // Payments announced meanwhile do not move the cursor.
  for (int n = 121; n <= 125; ++n) lpush(keys::kRecentPayments, recentEntry(n));
  // The list is now 125 long and payment 70 has moved five places further from the head. It still
  // starts the page because the cursor counts from the oldest end.
  page("/payments?limit=50&before=70", R"("20")", 70, 21);
  // Only 20 payments are left for a limit of 50, so the page ends at the oldest and next is null.
  // The parameters are also given in the other order.
  page("/payments?before=20&limit=50", "null", 20, 1);
  page("/payments?before=1", "null", 1, 1);
  // A cursor past the list starts at its newest entry.
  page("/payments?limit=3&before=999", R"("122")", 125, 123);
  // Zero, negative, not a number, empty, and too large for 64 bits. These are refused with a
  // message, unlike 999 above, which is a valid number beyond the list.
  for (const char* bad : {"/payments?before=0", "/payments?before=-1", "/payments?before=x",
                          "/payments?before=", "/payments?before=99999999999999999999"}) {
    SCOPED_TRACE(bad);
    expectEnvelope(call("GET", bad),
                   R"({"data":null,"msg":"before must be a next value of an earlier answer","ok":false})" "\n");
  }
}

// Builds a second ConsoleApi with its own router on the same client, since the fixture's has the
// default address. The member stays in the answer as an empty text, so a reader need not handle
// its absence.
TEST_F(ConsoleApiTest, ExplorerLinkOffIsAnEmptyBase) {
  ConsoleApi off(client_, {explorerTxUrl("off")});
  Router router;
  registerRoutes(router, {.console = &off}, {});
  expectEnvelope(router(apiRequest("GET", "/payments")), okEnvelope(R"({"explorer_tx_url":"","next":null,"payments":[]})"));
}

TEST_F(ConsoleApiTest, DeliveriesGiveQueueLengthAndFailedNewestFirst) {
  expectEnvelope(call("GET", "/deliveries"),
                 okEnvelope(R"({"failed":[],"failed_total":0,"queue_length":0,"retry_pending":0})"));
  // Three stream entries, two in the retry set and three in the failed list: the different sources
  // let a count taken from the wrong key show in the answer below.
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(client_->xadd(keys::kDeliveryStream, {{"tx_id", "q"}, {"attempts", "0"}}));
  ASSERT_TRUE(client_->command({"zadd", keys::kDeliveryRetry, "1", "r1", "2", "r2"}));
  // The broken entry between two readable ones is not listed but still counts, so failed_total is
  // 3 while two failures are shown.
  lpush(keys::kFailedDeliveries, failedEntry("t1", 3, "HTTP 500", 1700000000001));
  lpush(keys::kFailedDeliveries, "{broken");
  lpush(keys::kFailedDeliveries, failedEntry("<t2>", 1, "dial: \\\"x\\\" <refused> & gone", 7));
  // Same data as the entry just stored, but with <, > and & escaped as the answer writes them; the
  // escaped quotes stay as they were.
  const std::string t2 =
      R"({"address":"TA","attempts":1,"error":"dial: \"x\" \u003crefused\u003e \u0026 gone",)"
      R"("failed_at":7,"order":{"from":"TF","to":"TA","value":"1.000000","tx_id":"\u003ct2\u003e",)"
      R"("block_ts":1700000000000},"tx_id":"\u003ct2\u003e"})";
  expectEnvelope(call("GET", "/deliveries"),
                 okEnvelope(R"({"failed":[)" + t2 + "," +
                            failedEntry("t1", 3, "HTTP 500", 1700000000001) +
                            R"(],"failed_total":3,"queue_length":3,"retry_pending":2})"));
  // The limit shortens the list of failures and leaves the three counts as they were.
  expectEnvelope(call("GET", "/deliveries?limit=1"),
                 okEnvelope(R"({"failed":[)" + t2 + R"(],"failed_total":3,"queue_length":3,"retry_pending":2})"));
  for (const char* bad : {"/deliveries?limit=0", "/deliveries?limit=1001", "/deliveries?limit=x"}) {
    SCOPED_TRACE(bad);
    expectEnvelope(call("GET", bad), kDeliveriesLimit);
  }
}

TEST_F(ConsoleApiTest, ResendQueuesNamedFailuresOnceAndTakesThemOff) {
  const std::string a = failedEntry("A", 3, "HTTP 500", 30, "TA&");
  const std::string aOlder = failedEntry("A", 3, "timeout", 10, "TA&");
  const std::string b = failedEntry("B", 2, "HTTP 502", 20);
  const std::string c = failedEntry("C", 5, "refused", 40);
  // Pushed in this order, C is the newest and aOlder the oldest. A has two failures for the same
  // address, so its delivery must be queued once and both entries removed.
  for (const std::string* e : {&aOlder, &b, &a, &c}) lpush(keys::kFailedDeliveries, *e);
  // An entry already in the queue shows that resends are appended behind it and leave it
  // unchanged.
  ASSERT_TRUE(client_->xadd(keys::kDeliveryStream, {{"tx_id", "earlier"}}));

  // X has no failure and is missing from the answer, " C\n" is trimmed to C, and the second C is
  // ignored. The answer follows the order of the request, C before A, not the age of the failures.
  expectEnvelope(call("POST", "/deliveries/resend", R"({"tx_ids":["X"," C\n","A","C"]})"),
                 okEnvelope(R"({"resent":["C","A"]})"));
  EXPECT_EQ(list(keys::kFailedDeliveries), Strings{b});
  const std::string orderC =
      R"({"from":"TF","to":"TA","value":"1.000000","tx_id":"C","block_ts":1700000000000})";
  const std::string orderA =
      R"({"from":"TF","to":"TA\u0026","value":"1.000000","tx_id":"A","block_ts":1700000000000})";
  const std::vector<Strings> want = {
      {"tx_id", "earlier"},
      {"tx_id", "C", "address", "TA", "order", orderC, "attempts", "5", "delivery_id", "C:TA", "body",
       R"({"address":"TA","event":"usdt.received","order":)" + orderC + "}", "resend", "1"},
      {"tx_id", "A", "address", "TA&", "order", orderA, "attempts", "3", "delivery_id", "A:TA&",
       "body", R"({"address":"TA\u0026","event":"usdt.received","order":)" + orderA + "}",
       "resend", "1"},
  };
  EXPECT_EQ(queue(), want);

  // Gone from the failed list: a second resend queues nothing more.
  expectEnvelope(call("POST", "/deliveries/resend", R"({"tx_ids":["A","C"]})"),
                 okEnvelope(R"({"resent":[]})"));
  EXPECT_EQ(queue().size(), 3u);
  expectEnvelope(call("GET", "/deliveries"),
                 okEnvelope(R"({"failed":[)" + b + R"(],"failed_total":1,"queue_length":3,"retry_pending":0})"));
}

// One transaction paying two addresses, one of them twice: each transfer's
// delivery goes back once, as it was sent, and the id is answered once.
TEST_F(ConsoleApiTest, ResendPutsBackEveryTransferOfATransaction) {
  // The second transfer to the same address: equal to the first except for its place, which is
  // what keeps the two deliveries apart.
  const std::string second = R"({"address":"TA","attempts":1,"error":"e","failed_at":3,)"
                             R"("order":{"from":"TF","to":"TA","value":"1.000000","tx_id":"M",)"
                             R"("block_ts":1700000000000},"place":1,"tx_id":"M"})";
  // Left by an entry an earlier version queued: named as that version did.
  const std::string earlier = R"({"address":"TB","attempts":1,"delivery_id":"M","error":"e",)"
                              R"("failed_at":1,"order":{"from":"TF","to":"TB","value":"1.000000",)"
                              R"("tx_id":"M","block_ts":1700000000000},"tx_id":"M"})";
  for (const std::string& e : {failedEntry("M", 1, "e", 0), earlier, second})
    lpush(keys::kFailedDeliveries, e);
  // Shows that the listing keeps the place, in its sorted position between order and tx_id.
  expectEnvelope(call("GET", "/deliveries?limit=1"),
                 okEnvelope(R"({"failed":[)" + second + R"(],"failed_total":3,"queue_length":0,"retry_pending":0})"));

  expectEnvelope(call("POST", "/deliveries/resend", R"({"tx_ids":["M"]})"),
                 okEnvelope(R"({"resent":["M"]})"));
  EXPECT_EQ(list(keys::kFailedDeliveries), Strings{});
  Strings ids, bodies;
  for (const Strings& entry : queue()) {
    // Looks at names only, two steps at a time, so a value that happens to equal a field name is
    // not mistaken for one. A missing field gives "(none)", which differs from an empty value in a
    // failure message.
    const auto value = [&](const std::string& name) {
      for (size_t i = 0; i + 1 < entry.size(); i += 2)
        if (entry[i] == name) return entry[i + 1];
      return std::string("(none)");
    };
    ids.push_back(value("delivery_id"));
    bodies.push_back(value("body"));
  }
  // Newest failure first. Place 1 is added to the id as "M:TA:1", a stored delivery_id is used as
  // it is, and the entry with neither gets "M:TA". Keeping these ids apart lets one transaction
  // put three deliveries back.
  EXPECT_EQ(ids, (Strings{"M:TA:1", "M", "M:TA"}));
  const std::string order =
      R"({"from":"TF","to":"TA","value":"1.000000","tx_id":"M","block_ts":1700000000000})";
  EXPECT_EQ(bodies[0], R"({"address":"TA","event":"usdt.received","order":)" + order + R"(,"place":1})");
  EXPECT_EQ(bodies[2], R"({"address":"TA","event":"usdt.received","order":)" + order + "}");
}

// Eight requests race for one failure. Taking it off the list and queueing it must act as one
// step, or two requests could both find it and queue it twice.
TEST_F(ConsoleApiTest, ConcurrentResendsQueueADeliveryOnce) {
  lpush(keys::kFailedDeliveries, failedEntry("A", 1, "e", 1));
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes its own element and the vector does not
  // move. The index is captured by value because the loop goes on changing it.
  std::vector<std::string> bodies(8);
  for (size_t i = 0; i < bodies.size(); ++i)
    threads.emplace_back(
        [&, i] { bodies[i] = call("POST", "/deliveries/resend", R"({"tx_ids":["A"]})").body; });
  for (std::thread& t : threads) t.join();
  int resent = 0;
  // Each comparison adds 1 or 0, so this counts the requests that claim to have resent A; exactly
  // one may.
  for (const std::string& body : bodies) resent += body == okEnvelope(R"({"resent":["A"]})");
  EXPECT_EQ(resent, 1);
  EXPECT_EQ(queue().size(), 1u);
  EXPECT_EQ(list(keys::kFailedDeliveries), Strings{});
}

TEST_F(ConsoleApiTest, ResendBodies) {
  const std::string a = failedEntry("A", 1, "e", 1);
  struct Case {
    const char* name;
    std::string body, want;
  };
  // A body of the wrong shape is invalid JSON to the route, even where it parses: a list, a text
  // for tx_ids, a number among the ids. A readable body without a usable id gets the "required"
  // answer instead, and null or blank ids count as not given. Member names match in capitals too.
  const Case cases[] = {
      {"empty body", "", testing::envelope::kInvalidJson},
      {"not JSON", "tx_ids=A", testing::envelope::kInvalidJson},
      {"a list", R"(["A"])", testing::envelope::kInvalidJson},
      {"ids a text", R"({"tx_ids":"A"})", testing::envelope::kInvalidJson},
      {"a number in the list", R"({"tx_ids":["A",1]})", testing::envelope::kInvalidJson},
      {"empty object", "{}", kRequired},
      {"JSON null", "null", kRequired},
      {"empty list", R"({"tx_ids":[]})", kRequired},
      {"blank entries", R"({"tx_ids":[" ",null,"\t"]})", kRequired},
      {"member name in capitals", R"({"TX_IDS":["A"]})", okEnvelope(R"({"resent":["A"]})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts back exactly one failure before each case, so that the accepted body finds A whatever
    // the cases before it did.
    ASSERT_TRUE(client_->command({"DEL", keys::kFailedDeliveries}).ok());
    lpush(keys::kFailedDeliveries, a);
    expectEnvelope(call("POST", "/deliveries/resend", c.body), c.want);
  }
}

TEST_F(ConsoleApiTest, MethodsAndPreflight) {
  lpush(keys::kFailedDeliveries, failedEntry("A", 1, "e", 1));
  struct Case {
    const char* path;
    Strings methods;
  };
  // Method names are compared with case, so "get" and "post" are refused, and HEAD is not answered
  // as a GET on /payments.
  const Case cases[] = {
      {"/payments", {"POST", "DELETE", "PUT", "HEAD", "get"}},
      {"/deliveries", {"POST", "DELETE", "get"}},
      {"/deliveries/resend", {"GET", "DELETE", "PUT", "post"}},
  };
  for (const Case& c : cases) {
    for (const std::string& method : c.methods) {
      SCOPED_TRACE(std::string(c.path) + " " + method);
      // The body would resend A if a refused method reached the handler, which the two checks at
      // the end would reveal.
      expectEnvelope(call(method, c.path, R"({"tx_ids":["A"]})"), testing::envelope::kNotAllowed);
    }
    SCOPED_TRACE(std::string(c.path) + " OPTIONS");
    // A preflight gets an empty 200 answer with the same list of methods on all three routes,
    // including methods that the route itself refuses.
    const HttpResponse pre = call("OPTIONS", c.path, R"({"tx_ids":["A"]})");
    EXPECT_EQ(pre.status, 200);
    EXPECT_EQ(pre.header("Access-Control-Allow-Methods"), "GET, POST, DELETE, OPTIONS");
    EXPECT_EQ(pre.body, "");
  }
  EXPECT_EQ(queue().size(), 0u);
  EXPECT_EQ(list(keys::kFailedDeliveries).size(), 1u);
}

TEST_F(ConsoleApiTest, BehindTheApiTokenAsTheOtherApiRoutes) {
  Router router;
  // A second router over the same ConsoleApi, this time with an API token; the fixture's own
  // router has none.
  registerRoutes(router, {.console = &api_}, {.api = "s3cret", .metrics = ""});
  lpush(keys::kFailedDeliveries, failedEntry("A", 1, "e", 1));
  for (const RouteCall& c : kRedisRoutes) {
    SCOPED_TRACE(c.target);
    HttpRequest r = apiRequest(c.method, c.target, c.body);
    // The empty text stands for no header at all. The others are a wrong token, the right token
    // under another scheme, and the right token short of its last letter, which a comparison by
    // prefix would let in.
    for (const char* auth : {"", "Bearer wrong", "Basic s3cret", "Bearer s3cre"}) {
      SCOPED_TRACE(auth);
      // The same request is used for each value, so the header of the previous turn has to go
      // first.
      r.headers.clear();
      if (*auth) r.headers.emplace_back("Authorization", auth);
      const HttpResponse refused = router(r);
      EXPECT_EQ(refused.status, 401);
      EXPECT_EQ(refused.header("WWW-Authenticate"), "Bearer");
      // The refusal carries the cross-origin header as well; without it a browser would hide the
      // 401 from a page on another origin.
      EXPECT_EQ(refused.header("Access-Control-Allow-Origin"), "*");
      EXPECT_EQ(refused.body, "{\"data\":null,\"msg\":\"unauthorized\",\"ok\":false}\n");
    }
    r.headers = {{"Authorization", "Bearer s3cret"}};
    const HttpResponse w = router(r);
    EXPECT_EQ(w.status, 200);
    EXPECT_NE(w.body.find("\"ok\":true"), std::string::npos) << w.body;
    // Browsers send a preflight without the Authorization header, so it must pass without a token
    // and name that header as allowed, or the real request would never be sent.
    r.method = "OPTIONS";
    r.headers.clear();
    const HttpResponse pre = router(r);
    EXPECT_EQ(pre.status, 200);
    EXPECT_EQ(pre.header("Access-Control-Allow-Headers"), "Content-Type, Authorization");
  }
  EXPECT_EQ(queue().size(), 1u);  // the one resend let through
}

TEST_F(ConsoleApiTest, RoutesWaitOnRedisOffTheCallingThread) {
  redis_.pause();
  std::vector<std::future<HttpResponse>> answers;
  for (const RouteCall& c : kRedisRoutes) {
    HttpRequest r = apiRequest(c.method, c.target, c.body);
    // A promise cannot be copied, so the callback holds it through a shared pointer, which also
    // keeps it alive after this turn of the loop has ended.
    auto answer = std::make_shared<std::promise<HttpResponse>>();
    answers.push_back(answer->get_future());
    router_.serve(std::move(r), [answer](HttpResponse w) { answer->set_value(std::move(w)); });
  }
  // serve() came back while each answer still waits on the frozen server.
  for (auto& a : answers)
    EXPECT_EQ(a.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // Resumed only after each answer has been seen to wait, which proves that the requests really
  // depended on Redis and were not answered early.
  redis_.resume();
  for (auto& a : answers) {
    // Waiting with a limit comes before get(), which would block forever if an answer were lost.
    ASSERT_EQ(a.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_NE(a.get().body.find("\"ok\":true"), std::string::npos);
  }
}

TEST_F(ConsoleApiTest, RedisDownAnswersRedisError) {
  redis_.stop();
  struct Case {
    std::string method, target, body, want;
  };
  // The last two cases show that a request is checked before Redis is asked: a bad limit or
  // missing ids get their own message even while the server is down.
  const Case cases[] = {
      {"GET", "/payments", "", testing::envelope::kRedisError},
      {"GET", "/deliveries", "", testing::envelope::kRedisError},
      {"POST", "/deliveries/resend", R"({"tx_ids":["A"]})", testing::envelope::kRedisError},
      // Refused before any command: their own answers.
      {"GET", "/payments?limit=0", "", kPaymentsLimit},
      {"POST", "/deliveries/resend", "{}", kRequired},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    expectEnvelope(call(c.method, c.target, c.body), c.want);
  }
  // The same client and ConsoleApi are used again, so this shows that they recover once the server
  // is back, with no need to build new ones.
  redis_.restart();
  expectEnvelope(call("GET", "/deliveries"),
                 okEnvelope(R"({"failed":[],"failed_total":0,"queue_length":0,"retry_pending":0})"));
}

}  // namespace
}  // namespace vostrel::service
