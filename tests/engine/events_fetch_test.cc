// The contract events query against the stand-in's events endpoint.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/trongrid_standin.h"
#include "vostrel/tron/events.h"
#include "vostrel/tron/address.h"
#include "vostrel/base/metrics.h"

namespace {

using namespace std::chrono_literals;
using vostrel::EventPage;
using vostrel::Result;
using vostrel::fetchEvents;
using vostrel::HttpLimits;
using vostrel::TronGridSettings;
using vostrel::testing::StandInEvent;
using vostrel::testing::TronGridStandIn;

// A valid T-address for each n.
std::string addressFor(int n) {
  // The 43 bytes hold "0x", forty zero-padded hex digits and the terminating null, so n = 10 gives
  // thirty-nine zeros and an "a". The result is dereferenced unchecked, which relies on the
  // converter accepting that form.
  char hex[43];
  std::snprintf(hex, sizeof hex, "0x%040x", n);
  return *vostrel::tronAddressFromHex(hex);
}

// The raw value is fixed at "7", which six decimals turn into the 0.000007 checked in the
// newest-page test.
StandInEvent ev(std::string tx, int from, int to, int64_t ts, std::string name = "Transfer") {
  StandInEvent e;
  e.txId = std::move(tx);
  e.from = addressFor(from);
  e.to = addressFor(to);
  e.value = "7";
  e.blockTs = ts;
  e.eventName = std::move(name);
  return e;
}

// Only the base URL changes. The contract in the expected request targets therefore comes from the
// default settings.
TronGridSettings settingsFor(const TronGridStandIn& s) {
  TronGridSettings settings;
  settings.baseUrl = s.baseUrl();
  return settings;
}

TEST(EventsFetch, PagesOldestFirstFromTheBoundByFingerprint) {
  TronGridStandIn trongrid;
  for (int i = 0; i < 450; ++i) {
    StandInEvent e;
    e.txId = "tx" + std::to_string(i);
    e.from = addressFor(1);
    e.to = addressFor(100 + i % 7);
    e.value = std::to_string(i + 1);
    // Integer division makes tx30 the first event at block time 1010 and puts tx449 at 1149, so a
    // bound of 1010 leaves 450 - 30 = 420 events.
    e.blockTs = 1000 + i / 3;  // three events per block time
    e.longHex = i % 2 == 1;
    trongrid.events().add(e);
  }
  // Block time 1100 lies inside the bound, so this event would raise the count to 421 if the event
  // name were not filtered.
  trongrid.events().add(ev("approval", 1, 2, 1100, "Approval"));
  const TronGridSettings settings = settingsFor(trongrid);
  HttpLimits limits;

  std::vector<std::string> ids;
  std::string fingerprint;
  int pages = 0;
  // An empty fingerprint asks for the first page, and an empty one in the answer ends the loop.
  // The ASSERT leaves the test on a failed fetch, so an error cannot loop forever.
  do {
    const Result<EventPage> r = fetchEvents(*vostrel::defaultHttpClient(), settings, 1010, fingerprint, limits);
    ASSERT_TRUE(r.ok()) << r.reason();
    for (const auto& t : r->transfers) ids.push_back(t.txId);
    fingerprint = r->fingerprint;
    ++pages;
  } while (!fingerprint.empty());
  EXPECT_EQ(pages, 3);  // 420 events from block time 1010: 200 + 200 + 20
  ASSERT_EQ(ids.size(), 420u);
  EXPECT_EQ(ids.front(), "tx30");
  EXPECT_EQ(ids.back(), "tx449");

  const auto requests = trongrid.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target,
            "/v1/contracts/TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6t/events?event_name=Transfer&only_confirmed=true"
            "&order_by=block_timestamp,asc&min_block_timestamp=1010&limit=200");
  EXPECT_EQ(requests[1].target, requests[0].target + "&fingerprint=eV%2F200%2B%3D%3D");
}

// A bound of 0 turns the order round: of the block times 5000 to 5249 the page holds the 200
// newest, starting with tx249.
TEST(EventsFetch, NewestPageWithoutABound) {
  TronGridStandIn trongrid;
  for (int i = 0; i < 250; ++i)
    trongrid.events().add(ev("tx" + std::to_string(i), 1, 2, 5000 + i));
  const Result<EventPage> r = fetchEvents(*vostrel::defaultHttpClient(), settingsFor(trongrid), 0, "");
  ASSERT_TRUE(r.ok()) << r.reason();
  ASSERT_EQ(r->transfers.size(), 200u);
  EXPECT_EQ(r->transfers.front().txId, "tx249");
  EXPECT_EQ(r->maxBlockTs, 5249);
  EXPECT_EQ(r->transfers.front().to, addressFor(2));
  EXPECT_EQ(r->transfers.front().value, "0.000007");
}

TEST(EventsFetch, FailingHangingAndMalformedEntries) {
  TronGridStandIn trongrid;
  for (int i = 0; i < 300; ++i)
    trongrid.events().add(ev("tx" + std::to_string(i), 1, 2, 5000 + i));
  // Sharing block time 5000 with tx0 puts this event among the oldest, so it falls on the first
  // page. That page's 200 entries then split into 199 transfers and one skipped.
  StandInEvent bad = ev("bad", 1, 2, 5000);
  bad.rawTo = "0x1234";
  trongrid.events().add(bad);
  const TronGridSettings settings = settingsFor(trongrid);
  auto http = vostrel::defaultHttpClient();

  Result<EventPage> first = fetchEvents(*http, settings, 5000, "");
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->skipped.size(), 1u);
  EXPECT_EQ(first->skipped[0].reason, vostrel::SkipReason::kAddress);
  EXPECT_EQ(first->skipped[0].txId, "bad");
  EXPECT_EQ(first->transfers.size(), 199u);

  // Pages count from 0, so page 1 is the one that the first answer's fingerprint leads to. Asking
  // again without a fingerprint reads page 0, which still answers.
  trongrid.events().failPage(1, 503, R"({"success":false})");
  EXPECT_FALSE(fetchEvents(*http, settings, 5000, first->fingerprint).ok());
  EXPECT_TRUE(fetchEvents(*http, settings, 5000, "").ok());  // only that page

  trongrid.events().clearFailures();
  trongrid.events().hangPage(1);
  HttpLimits shortWait;
  // The limit covers the whole request, so a page that never answers ends as an error after about
  // 200 ms instead of blocking the test.
  shortWait.totalTimeout = 200ms;
  EXPECT_FALSE(fetchEvents(*http, settings, 5000, first->fingerprint, shortWait).ok());
  trongrid.events().clearFailures();
  // The same fingerprint works once the hang is cleared, so a failed page can be asked for again
  // without starting over.
  EXPECT_TRUE(fetchEvents(*http, settings, 5000, first->fingerprint).ok());
}

// Every events request counts in vostrel_trongrid_requests_total, as the
// per-address ones do: by status, or "error" when no answer came.
TEST(EventsFetch, EveryRequestIsCountedByStatus) {
  TronGridStandIn trongrid;
  trongrid.events().add(ev("tx", 1, 2, 5000));
  const TronGridSettings settings = settingsFor(trongrid);
  const auto count = [](const char* code) {
    return vostrel::metrics::value("vostrel_trongrid_requests_total", {{"code", code}});
  };
  // The counters are read before the first request and compared by difference, since earlier tests
  // in the same process may already have raised them.
  const double ok = count("200"), unavailable = count("503"), error = count("error");
  auto http = vostrel::defaultHttpClient();

  const Result<EventPage> first = fetchEvents(*http, settings, 5000);
  ASSERT_TRUE(first.ok()) << first.reason();
  EXPECT_EQ(count("200"), ok + 1);

  trongrid.events().failPage(0, 503, R"({"success":false})");
  const Result<EventPage> refused = fetchEvents(*http, settings, 5000);
  EXPECT_EQ(refused.reason(), vostrel::kTronGridApiError);
  // The reason is the general API error, while the HTTP status stays readable in the code. Below,
  // code 0 marks a request that got no answer.
  EXPECT_EQ(refused.status().code(), 503);
  EXPECT_EQ(count("503"), unavailable + 1);

  TronGridSettings nowhere = settings;
  nowhere.baseUrl = "nowhere";  // no scheme: no request leaves
  const Result<EventPage> failed = fetchEvents(*http, nowhere, 5000);
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.status().code(), 0);
  EXPECT_EQ(count("error"), error + 1);
  // Neither failure may add to the "200" count, which still stands one above its start.
  EXPECT_EQ(count("200"), ok + 1);
}

TEST(EventsFetch, AnswerDelayHoldsEveryAnswer) {
  TronGridStandIn trongrid;
  trongrid.delayAnswers(150ms);
  // The clock starts after the delay is set and before the request. Only a lower bound is checked,
  // because a busy machine may take longer.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(fetchEvents(*vostrel::defaultHttpClient(), settingsFor(trongrid), 0, "").ok());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
}

}  // namespace
