// What a scan does with what TronGrid lists, in both scan modes: a block
// time crowded with more transfers than a pass reads is read past, and an
// entry that cannot be read, or is not an incoming transfer of the watched
// token, is skipped with one line and counted while the rest are announced.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "tests/support/announcements.h"
#include "tests/support/eventually.h"
#include "tests/support/http_call.h"
#include "tests/support/redis_server.h"
#include "tests/support/service_probe.h"
#include "tests/support/service_process.h"
#include "tests/support/trongrid_standin.h"

namespace vostrel::testing {
namespace {

using std::chrono::seconds;

constexpr int64_t kT0 = 1700000000000;

// tx_id: entries on the stream.
std::map<std::string, int> streamedTxIds(RedisClient& client) {
  std::map<std::string, int> out;
  for (const Fields& f : streamEntries(client)) {
    for (const auto& [name, value] : f)
      if (name == "data") ++out[std::string(boost::json::parse(value).at("order").at("tx_id").as_string())];
  }
  return out;
}

struct Crowd {
  std::string mode;
  int crowded;        // transfers sharing the cursor's block time
  bool someUnwatched;  // every third to an address not watched (contract mode)
  std::map<std::string, std::string> settings;
  friend void PrintTo(const Crowd& c, std::ostream* os) {
    *os << c.mode << " mode, " << c.crowded << " in one block time";
  }
};

class CrowdedBlockTime : public ::testing::TestWithParam<Crowd> {};

// The scan starts inside a block time that more transfers share than one
// pass reads (contract mode: one page of 200 events a pass; address mode:
// ten pages of 50); more payments follow it, and one more comes later.
TEST_P(CrowdedBlockTime, IsReadPastAndEveryPaymentAnnouncedOnce) {
  const Crowd& p = GetParam();
  const std::string a = numberedAddress(1), b = numberedAddress(2), unwatched = numberedAddress(9),
                    payer = numberedAddress(7);
  RedisServer redis;
  auto check = redis.client();
  TronGridStandIn trongrid;
  ASSERT_TRUE(check->sadd("vostrel:addresses", {a, b}).ok());
  setCursors(*check, {a, b}, kT0);
  std::vector<std::string> expected;
  char tx[32];
  for (int i = 0; i < p.crowded; ++i) {
    std::snprintf(tx, sizeof tx, "crowd-%03d", i);
    const bool watched = !(p.someUnwatched && i % 3 == 2);
    recordOnChain(trongrid, {tx, payer, watched ? (p.someUnwatched && i % 3 ? b : a) : unwatched, "1000000",
                             kT0, 0});
    if (watched) expected.push_back(tx);
  }
  for (int i = 0; i < 5; ++i) {
    std::snprintf(tx, sizeof tx, "after-%d", i);
    recordOnChain(trongrid, {tx, payer, i % 2 ? b : a, "2000000", kT0 + 1000 * (i + 1), 0});
    expected.push_back(tx);
  }

  const int port = freePort();
  ServiceProcess service(serviceEnv(redis.addr(), port, trongrid, p.mode, p.settings));
  const auto announcedAll = [&] {
    const auto streamed = streamedTxIds(*check);
    return std::all_of(expected.begin(), expected.end(), [&](const std::string& t) { return streamed.count(t); });
  };
  EXPECT_TRUE(eventually(announcedAll, seconds(10))) << streamedTxIds(*check).size() << " of "
                                                     << expected.size() << " announced";
  // The scan goes on.
  recordOnChain(trongrid, {"later", payer, a, "3000000", kT0 + 60000, 0});
  expected.push_back("later");
  EXPECT_TRUE(eventually(announcedAll, seconds(5)));
  ASSERT_TRUE(awaitPasses(port));  // a repeat would show by now

  const auto streamed = streamedTxIds(*check);
  EXPECT_EQ(streamed.size(), expected.size());
  size_t missing = 0, repeated = 0;
  for (const std::string& t : expected) {
    const auto it = streamed.find(t);
    if (it == streamed.end()) ++missing;
    else if (it->second != 1) ++repeated;
  }
  EXPECT_EQ(missing, 0u) << "e.g. crowd-" << std::min(p.crowded - 1, 499);
  EXPECT_EQ(repeated, 0u);
  EXPECT_TRUE(service.running()) << service.stderrText();
}

INSTANTIATE_TEST_SUITE_P(
    BothModes, CrowdedBlockTime,
    ::testing::Values(Crowd{"contract", 450, true, {{"SCAN_PAGES", "1"}}}, Crowd{"address", 600, false, {}}),
    [](const auto& info) { return info.param.mode; });

// One malformed or foreign entry of the table, made from a valid one.
struct Entry {
  const char* txId;
  // Alters the entry as each mode's endpoint lists it (nullptr: left as made).
  std::function<void(boost::json::object&)> alter;
  std::optional<std::string> announcedValue;  // nullopt: not announced
  // The skip reason in address mode and in contract mode; "" for none.
  const char* addressReason;
  const char* contractReason;
  bool foreignTo = false;  // paid to an unwatched address
};

class MalformedEntries : public ::testing::TestWithParam<std::string> {};

// Beside valid transfers: amounts that are not a whole number of the
// smallest unit, a number where TronGrid writes text (readable), a foreign
// recipient, a foreign token, an Approval. Each mode announces the same.
TEST_P(MalformedEntries, ValidOnesAreAnnouncedAndEachBadOneLoggedAndCounted) {
  const bool addressMode = GetParam() == "address";
  const std::string a = numberedAddress(1), other = numberedAddress(9), payer = numberedAddress(7),
                    otherToken = numberedAddress(77);
  const auto value = [](boost::json::value v) {
    return [v](boost::json::object& o) {
      if (o.contains("result")) {
        o["result"].as_object()["value"] = v;
        o["result"].as_object()["2"] = v;
      } else {
        o["value"] = v;
      }
    };
  };
  const std::vector<Entry> table = {
      {"ok-first", nullptr, "1.000000", "", ""},
      {"bad-minus", value("-5"), std::nullopt, "amount", "amount"},
      {"bad-exponent", value("1e6"), std::nullopt, "amount", "amount"},
      {"bad-hex", value("0x10"), std::nullopt, "amount", "amount"},
      {"bad-empty", value(""), std::nullopt, "amount", "amount"},
      {"bad-null", value(nullptr), std::nullopt, "amount", "amount"},
      {"ok-number", value(2000000), "2.000000", "", ""},
      {"ok-text-time", [](boost::json::object& o) {
         o["block_timestamp"] = std::to_string(o["block_timestamp"].as_int64());
       }, "1.000000", "", ""},
      // Address mode: listed under the watched address, naming another;
      // contract mode: an event paying another address, nothing to say.
      {"bad-recipient", [&](boost::json::object& o) {
         if (!o.contains("result")) o["to"] = other;
       }, std::nullopt, "recipient", "", true},
      {"bad-token", [&](boost::json::object& o) {
         if (o.contains("result")) {
           o["contract_address"] = otherToken;
           o["caller_contract_address"] = otherToken;
         } else {
           o["token_info"].as_object()["address"] = otherToken;
         }
       }, std::nullopt, "contract", "contract"},
      {"bad-approval", [](boost::json::object& o) {
         if (o.contains("result")) {
           o["event_name"] = "Approval";
           o["event"] = "Approval(address indexed owner, address indexed spender, uint256 value)";
           boost::json::object& r = o["result"].as_object();
           r["owner"] = r["from"];
           r["spender"] = r["to"];
           r.erase("from");
           r.erase("to");
         } else {
           o["type"] = "Approval";
         }
       }, std::nullopt, "type", "type"},
      {"ok-last", nullptr, "1.000000", "", ""},
  };

  RedisServer redis;
  auto check = redis.client();
  TronGridStandIn trongrid;
  ASSERT_TRUE(check->sadd("vostrel:addresses", {a}).ok());
  setCursors(*check, {a}, kT0);
  std::vector<Fields> expectedStream;
  for (size_t i = 0; i < table.size(); ++i) {
    const Entry& e = table[i];
    const int64_t ts = kT0 + 1000 * static_cast<int64_t>(i + 1);
    StandInTransfer t;
    t.txId = e.txId;
    t.from = payer;
    t.to = a;
    t.blockTs = ts;
    boost::json::object listed = transferEntry(t);
    if (e.alter) e.alter(listed);
    t.raw = boost::json::serialize(listed);
    trongrid.addTransfer(t);
    StandInEvent ev;
    ev.txId = e.txId;
    ev.from = payer;
    ev.to = e.foreignTo ? other : a;
    ev.blockTs = ts;
    boost::json::object event = eventEntry(ev);
    if (e.alter) e.alter(event);
    ev.raw = boost::json::serialize(event);
    trongrid.events().add(ev);
    if (e.announcedValue) expectedStream.push_back(Announced{a, payer, e.txId, *e.announcedValue, ts, 0}.streamFields());
  }

  const int port = freePort();
  ServiceProcess service(serviceEnv(redis.addr(), port, trongrid, GetParam()));
  EXPECT_TRUE(eventually([&] { return streamEntries(*check).size() >= expectedStream.size(); }));
  ASSERT_TRUE(awaitPasses(port));
  std::vector<Fields> stream = streamEntries(*check);
  std::sort(stream.begin(), stream.end());
  std::sort(expectedStream.begin(), expectedStream.end());
  EXPECT_EQ(stream, expectedStream);

  const std::string log = service.stderrText();
  const std::optional<HttpAnswer> metrics = httpCall(port, "GET", "/metrics");
  ASSERT_TRUE(metrics && metrics->status == 200);
  std::map<std::string, int> counted;
  for (const Entry& e : table) {
    SCOPED_TRACE(e.txId);
    const std::string reason = addressMode ? e.addressReason : e.contractReason;
    if (!reason.empty()) ++counted[reason];
    // Each skip names its transaction on one line.
    if (!reason.empty()) {
      EXPECT_EQ(linesWith(log, e.txId), 1u);
    } else if (e.foreignTo) {
      EXPECT_EQ(linesWith(log, e.txId), 0u);
    }
  }
  for (const char* reason : {"unreadable", "amount", "address", "recipient", "contract", "type", "failed"}) {
    SCOPED_TRACE(reason);
    const std::string series = std::string("vostrel_entries_skipped_total{reason=\"") + reason + "\"}";
    const std::optional<double> n = metricSample(metrics->body, series);
    if (counted.count(reason)) {
      EXPECT_EQ(n, std::optional<double>(counted[reason])) << series;
    } else {
      EXPECT_EQ(n.value_or(0), 0) << series;
    }
  }
  EXPECT_TRUE(service.running());
  if (HasFailure()) {
    const std::string tail = log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
    ADD_FAILURE() << "service log (the last 3000 bytes):\n" << tail;
  }
}

INSTANTIATE_TEST_SUITE_P(BothModes, MalformedEntries, ::testing::Values("address", "contract"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace vostrel::testing
