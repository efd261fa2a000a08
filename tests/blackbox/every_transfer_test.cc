// Every transfer announced once, whatever the shape of its transaction, in
// both scan modes: one transaction paying several watched addresses, one
// paying an address twice, and texts holding bytes such as NUL, invalid
// UTF-8 and U+2028. Ordinary payments keep their stream entry and webhook
// body byte for byte; each webhook names its transfer in X-Vostrel-Delivery,
// the same on a repeat after the service was killed.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "tests/support/announcements.h"
#include "tests/support/eventually.h"
#include "tests/support/redis_server.h"
#include "tests/support/service_probe.h"
#include "tests/support/service_process.h"
#include "tests/support/stub_http_server.h"
#include "tests/support/trongrid_standin.h"

namespace vostrel::testing {
namespace {

using std::chrono::seconds;

constexpr int64_t kT0 = 1700000000000;

class EveryTransfer : public ::testing::TestWithParam<std::string> {};

std::vector<Fields> sorted(std::vector<Fields> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// One transaction pays A, an unwatched address, B and C; another pays D,
// A, then D again; a third is an ordinary payment to B. The contract's log
// lists the second one's events out of their order (by event_index only).
// The receiver holds the first webhook until the service is killed (-9);
// the one restarted sends it again, with the same delivery id and body.
TEST_P(EveryTransfer, SeveralTransfersInOneTransactionAreEachAnnouncedOnce) {
  const std::string a = numberedAddress(1), b = numberedAddress(2), c = numberedAddress(3),
                    d = numberedAddress(4), unwatched = numberedAddress(9), payer = numberedAddress(7);
  RedisServer redis;
  auto check = redis.client();
  TronGridStandIn trongrid;
  StubHttpServer receiver([](const StubRequest&) {
    StubResponse held;
    held.hang = true;
    return held;
  });
  ASSERT_TRUE(check->sadd("vostrel:addresses", {a, b, c, d}).ok());
  setCursors(*check, {a, b, c, d}, kT0);

  const int64_t t1 = kT0 + 1000, t2 = kT0 + 2000, t3 = kT0 + 3000;
  recordOnChain(trongrid, {"batch01", payer, a, "1000000", t1, 0});
  recordOnChain(trongrid, {"batch01", payer, unwatched, "2000000", t1, 1});
  recordOnChain(trongrid, {"batch01", payer, b, "3000000", t1, 2});
  recordOnChain(trongrid, {"batch01", payer, c, "4000000", t1, 3});
  // Address lists in log order; the event log as 2, 0, 1.
  const ChainTransfer twice[] = {{"twice01", payer, d, "5000000", t2, 0},
                                 {"twice01", payer, a, "6000000", t2, 1},
                                 {"twice01", payer, d, "7000000", t2, 2}};
  for (const ChainTransfer& t : twice) {
    StandInTransfer listed;
    listed.txId = t.txId;
    listed.from = t.from;
    listed.to = t.to;
    listed.value = t.value;
    listed.blockTs = t.blockTs;
    trongrid.addTransfer(listed);
  }
  for (int i : {2, 0, 1}) {
    StandInEvent e;
    e.txId = twice[i].txId;
    e.from = twice[i].from;
    e.to = twice[i].to;
    e.value = twice[i].value;
    e.blockTs = twice[i].blockTs;
    e.eventIndex = twice[i].eventIndex;
    trongrid.events().add(e);
  }
  recordOnChain(trongrid, {"plain01", payer, b, "8000000", t3, 0});

  const std::vector<Announced> expected = {
      {a, payer, "batch01", "1.000000", t1, 0}, {b, payer, "batch01", "3.000000", t1, 0},
      {c, payer, "batch01", "4.000000", t1, 0}, {d, payer, "twice01", "5.000000", t2, 0},
      {a, payer, "twice01", "6.000000", t2, 0}, {d, payer, "twice01", "7.000000", t2, 1},
      {b, payer, "plain01", "8.000000", t3, 0}};
  std::vector<Fields> expectedStream;
  std::set<std::string> expectedIds;
  for (const Announced& e : expected) {
    expectedStream.push_back(e.streamFields());
    expectedIds.insert(e.deliveryId());
  }
  ASSERT_EQ(expectedIds.size(), expected.size()) << "the delivery ids must be distinct";

  const auto env = [&](int port) {
    return serviceEnv(redis.addr(), port, trongrid, GetParam(),
                      {{"CALLBACK_URL", receiver.baseUrl() + "/hook"}, {"CALLBACK_CONCURRENCY", "1"}});
  };
  int port = freePort();
  auto service = std::make_unique<ServiceProcess>(env(port));
  const bool streamed = eventually([&] { return streamEntries(*check).size() >= expected.size(); });
  EXPECT_TRUE(streamed) << service->stderrText();
  ASSERT_TRUE(eventually([&] { return receiver.requestCount() >= 1; })) << service->stderrText();
  ASSERT_TRUE(awaitPasses(port));  // a repeat on the stream would show by now
  ASSERT_EQ(sorted(streamEntries(*check)), sorted(expectedStream)) << service->stderrText();

  // Killed with the first webhook under way.
  service->kill();
  const RedisReply pending =
      check->command({"XPENDING", "vostrel:deliveries", "vostrel", "-", "+", "10"}).valueOr(RedisReply());
  ASSERT_EQ(pending.elements.size(), 1u) << "one webhook was under way";
  const std::string pendingId = pending.elements[0].elements[0].str;
  const std::string consumer = pending.elements[0].elements[1].str;
  // Stands in for the 30 s after which a restarted instance takes it over.
  ASSERT_FALSE(check->command({"XCLAIM", "vostrel:deliveries", "vostrel", consumer, "0", pendingId, "IDLE",
                               "600000", "JUSTID"})
                   ->failed());
  const std::string heldId = receiver.requests()[0].header("X-Vostrel-Delivery");
  receiver.setResponder([](const StubRequest&) { return StubResponse{}; });

  port = freePort();
  service = std::make_unique<ServiceProcess>(env(port));
  EXPECT_TRUE(eventually(
      [&] {
        return receiver.requestCount() >= expected.size() + 1 &&
               check->command({"XLEN", "vostrel:deliveries"})->integer == 0;
      },
      seconds(10)))
      << receiver.requestCount() << " webhooks\n" << service->stderrText();
  ASSERT_TRUE(awaitPasses(port));

  EXPECT_EQ(sorted(streamEntries(*check)), sorted(expectedStream)) << "after the restart";
  const auto hooks = webhooksById(receiver);
  std::set<std::string> ids;
  for (const auto& [id, bodies] : hooks) ids.insert(id);
  EXPECT_EQ(ids, expectedIds);
  EXPECT_TRUE(expectedIds.count(heldId)) << heldId;
  for (const Announced& e : expected) {
    SCOPED_TRACE(e.deliveryId());
    const auto it = hooks.find(e.deliveryId());
    if (it == hooks.end()) continue;  // reported above
    EXPECT_EQ(it->second, std::vector<std::string>(e.deliveryId() == heldId ? 2 : 1, e.webhookBody()));
  }
  EXPECT_TRUE(service->running()) << service->stderrText();
}

// The order's JSON text in a stream entry's data: {"address":"<a>","order":<this>}.
std::string orderText(const std::string& data, const std::string& address) {
  const std::string head = "{\"address\":\"" + address + "\",\"order\":";
  if (!data.starts_with(head) || !data.ends_with("}")) return "";
  return data.substr(head.size(), data.size() - head.size() - 1);
}

// Transaction ids (and, where TronGrid gives them as text, senders) holding
// NUL, invalid UTF-8 and U+2028: each payment reaches the stream and the
// receiver, and the webhook carries the order exactly as the stream has it.
TEST_P(EveryTransfer, OddBytesReachTheStreamAndTheReceiverAlike) {
  const bool addressMode = GetParam() == "address";
  const std::string a = numberedAddress(1), payer = numberedAddress(7);
  struct Row {
    const char* name;
    std::string txJson, fromJson;  // as they stand in TronGrid's answer (JSON string bodies)
    std::string txRead, fromRead;  // as read: invalid UTF-8 becomes U+FFFD
    std::string deliveryId;        // bytes outside visible ASCII percent-encoded
  };
  const std::vector<Row> rows = {
      {"NUL", "odd\\u0000nul", "TPay\\u0000er", std::string("odd\0nul", 7), std::string("TPay\0er", 7),
       "odd%00nul:" + a},
      {"invalid UTF-8", "odd\xff" "bad", "TPay\xc3" "(er", "odd\xef\xbf\xbd" "bad", "TPay\xef\xbf\xbd" "(er",
       "odd%EF%BF%BDbad:" + a},
      {"U+2028", "odd\xe2\x80\xa8" "ls", "TPay\\u2028er", "odd\xe2\x80\xa8" "ls", "TPay\xe2\x80\xa8" "er",
       "odd%E2%80%A8ls:" + a},
  };
  RedisServer redis;
  auto check = redis.client();
  TronGridStandIn trongrid;
  StubHttpServer receiver([](const StubRequest&) { return StubResponse{}; });
  ASSERT_TRUE(check->sadd("vostrel:addresses", {a}).ok());
  setCursors(*check, {a}, kT0);
  // Placeholders in the serialized entry give way to the texts as they stand.
  const auto put = [](std::string text, const std::string& mark, const std::string& json) {
    const std::string quoted = "\"" + mark + "\"";
    text.replace(text.find(quoted), quoted.size(), "\"" + json + "\"");
    return text;
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    StandInTransfer t;
    t.txId = "@TX@";
    t.from = "@FROM@";
    t.to = a;
    t.blockTs = kT0 + 1000 * static_cast<int64_t>(i + 1);
    t.raw = put(put(boost::json::serialize(transferEntry(t)), "@TX@", rows[i].txJson), "@FROM@",
                rows[i].fromJson);
    trongrid.addTransfer(t);
    StandInEvent e;
    e.txId = "@TX@";
    e.from = payer;
    e.to = a;
    e.blockTs = t.blockTs;
    e.raw = put(boost::json::serialize(eventEntry(e)), "@TX@", rows[i].txJson);
    trongrid.events().add(e);
  }

  const int port = freePort();
  ServiceProcess service(serviceEnv(redis.addr(), port, trongrid, GetParam(),
                                    {{"CALLBACK_URL", receiver.baseUrl() + "/hook"}}));
  EXPECT_TRUE(eventually([&] {
    return streamEntries(*check).size() >= rows.size() && receiver.requestCount() >= rows.size();
  })) << service.stderrText();
  ASSERT_TRUE(awaitPasses(port));

  const std::vector<Fields> stream = streamEntries(*check);
  const auto hooks = webhooksById(receiver);
  EXPECT_EQ(stream.size(), rows.size());
  EXPECT_EQ(receiver.requestCount(), rows.size());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string from = addressMode ? row.fromRead : payer;
    const Fields* entry = nullptr;
    for (const Fields& f : stream) {
      if (f.size() != 2 || f[1].first != "data") continue;
      boost::system::error_code ec;
      const boost::json::value v = boost::json::parse(f[1].second, ec);
      if (!ec && v.is_object() && v.at("order").at("tx_id").as_string() == row.txRead)
        entry = &f;
    }
    ASSERT_NE(entry, nullptr) << "not on the stream";
    EXPECT_EQ((*entry)[0], (std::pair<std::string, std::string>("address", a)));
    const std::string order = orderText((*entry)[1].second, a);
    ASSERT_FALSE(order.empty()) << (*entry)[1].second;
    const boost::json::value parsed = boost::json::parse(order);
    EXPECT_EQ(parsed.at("from").as_string(), from);
    EXPECT_EQ(parsed.at("to").as_string(), a);
    EXPECT_EQ(parsed.at("value").as_string(), "1.000000");

    const auto it = hooks.find(row.deliveryId);
    ASSERT_NE(it, hooks.end()) << "no webhook with X-Vostrel-Delivery " << row.deliveryId;
    EXPECT_EQ(it->second, std::vector<std::string>{"{\"address\":\"" + a +
                                                   "\",\"event\":\"usdt.received\",\"order\":" + order + "}"});
  }
  EXPECT_EQ(check->command({"LLEN", "vostrel:deliveries:failed"})->integer, 0);
}

INSTANTIATE_TEST_SUITE_P(BothModes, EveryTransfer, ::testing::Values("address", "contract"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace vostrel::testing
