/*
 * Checks how the events query URL is written and how a JSON answer becomes an EventPage, without
 * any server. Small helpers build the bodies as text, the decoder reads them, and the decoded
 * transfers are flattened to one string each for comparison. The cases draw the line between a bad
 * entry, which is set aside with a reason while its neighbours are kept, and a bad answer, which
 * fails as a whole. Amounts are also checked against different token decimals, for this page and
 * for the per-address listing.
 */
#include "vostrel/tron/events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vostrel::decodeEventsPage;
using vostrel::EventPage;
using vostrel::eventsUrl;
using vostrel::Result;
using vostrel::kTronGridApiError;
using vostrel::TronGridSettings;

// Writes each of the three values twice, under its position ("0", "1", "2") and under its name.
// The arguments go in unescaped, so a quote or backslash in one would break the JSON. The block
// time is always a number and the value always text; tests that need another form write the entry
// by hand.
std::string entry(const std::string& tx, int64_t ts, const std::string& from, const std::string& to,
                  const std::string& value, const std::string& name = "Transfer") {
  return R"({"block_number":78000001,"block_timestamp":)" + std::to_string(ts) +
         R"(,"contract_address":"TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6t","event_index":0,"event_name":")" +
         name + R"(","result":{"0":")" + from + R"(","1":")" + to + R"(","2":")" + value +
         R"(","from":")" + from + R"(","to":")" + to + R"(","value":")" + value +
         R"("},"transaction_id":")" + tx + R"("})";
}

// Joins the entries as raw text, so a case may also pass something that is no event, such as null
// or [1,2].
std::string page(const std::vector<std::string>& entries, const std::string& fingerprint = "") {
  std::string data;
  for (const auto& e : entries) data += (data.empty() ? "" : ",") + e;
  // The meta object is left open here so that the fingerprint can still be added. The final "}}"
  // closes first meta, then the whole answer. An empty fingerprint leaves the member out instead
  // of writing an empty string.
  std::string meta = R"({"at":1766200030000,"page_size":)" + std::to_string(entries.size());
  if (!fingerprint.empty()) meta += R"(,"fingerprint":")" + fingerprint + R"(")";
  return R"({"data":[)" + data + R"(],"success":true,"meta":)" + meta + "}}";
}

// Reads through the result without checking it, so callers assert ok() first. Skipped entries do
// not appear in the output.
std::vector<std::string> describe(const Result<EventPage>& r) {
  std::vector<std::string> out;
  for (const auto& t : r->transfers)
    out.push_back(t.txId + "|" + t.from + "|" + t.to + "|" + t.value + "|" +
                  std::to_string(t.blockTs) + (t.confirmed ? "|confirmed" : "|unconfirmed"));
  return out;
}

constexpr char kPayer[] = "0x34110178c021cf10c81f73a2e6b2db048cbe22db";
constexpr char kShop[] = "0x7044e64993676796387d0e8a35e1e96118a4c82d";
// Uses the 41 prefix in place of 0x, so this address has 42 hex digits where the others have 40
// after their 0x. The literal is split only to set the prefix apart.
constexpr char kOther[] = "41" "6ddf5b5d81170ef1eeb47b5ec5792955d476c0d7";

TEST(EventsUrl, ExactQueryForEachKindOfPage) {
  TronGridSettings s;
  s.baseUrl = "https://tg.example";
  const std::string events = "https://tg.example/v1/contracts/TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6t/events";
  EXPECT_EQ(eventsUrl(s, 1766200000000),
            events + "?event_name=Transfer&only_confirmed=true&order_by=block_timestamp,asc"
                     "&min_block_timestamp=1766200000000&limit=200");
  // The fingerprint is percent-encoded: plus becomes %2B, slash %2F and equals %3D.
  EXPECT_EQ(eventsUrl(s, 1766200000000, "6MX1+j/L=="),
            events + "?event_name=Transfer&only_confirmed=true&order_by=block_timestamp,asc"
                     "&min_block_timestamp=1766200000000&limit=200&fingerprint=6MX1%2Bj%2FL%3D%3D");
  // A bound of 0 drops both the order and the minimum block time, which leaves the order of the
  // page to the server.
  EXPECT_EQ(eventsUrl(s, 0), events + "?event_name=Transfer&only_confirmed=true&limit=200");
}

TEST(EventsPage, DecodesTransfersToCheckAddressesAndSkipsOtherEvents) {
  const Result<EventPage> r = decodeEventsPage(
      page({entry("tx1", 1766200002000, kPayer, kShop, "25000000"),
            entry("tx2", 1766200002000, kOther, kShop, "1500000"),
            entry("tx3", 1766200005000, kShop, kOther, "99"),
            entry("tx4", 1766200007000, kPayer, kOther,
                  "115792089237316195423570985008687907853269984665640564039457584007913129639935",
                  "Approval")},
           "6MX1jLpzSmMbTqAEyDNx"));
  ASSERT_TRUE(r.ok()) << r.reason();
  // The address written with 41 is the sender in tx2 and the receiver in tx3, and gives the same
  // T-address on both sides. With six decimals 25000000 reads as 25.000000, and 99 is padded to
  // 0.000099.
  EXPECT_EQ(describe(r), (std::vector<std::string>{
                             "tx1|TEiWWcapjRwwMAUfJqhMe97qb7suKTvkXD|TLCqDmaRcP7stGwY86xovWCQSbLHj2Gw9P|25.000000|1766200002000|confirmed",
                             "tx2|TKzAE5TaeuaXHDirsaBT4V7Y3JZVMt6rQ7|TLCqDmaRcP7stGwY86xovWCQSbLHj2Gw9P|1.500000|1766200002000|confirmed",
                             "tx3|TLCqDmaRcP7stGwY86xovWCQSbLHj2Gw9P|TKzAE5TaeuaXHDirsaBT4V7Y3JZVMt6rQ7|0.000099|1766200005000|confirmed",
                         }));
  // Counts what the page held, not what was kept: three transfers and one skipped event.
  EXPECT_EQ(r->entries, 4u);
  ASSERT_EQ(r->skipped.size(), 1u);
  EXPECT_EQ(r->skipped[0].reason, vostrel::SkipReason::kType);
  EXPECT_EQ(r->skipped[0].txId, "tx4");
  // For an event of another type the detail names that type.
  EXPECT_EQ(r->skipped[0].detail, "Approval");
  EXPECT_EQ(r->maxBlockTs, 1766200007000);  // the skipped event was read all the same
  EXPECT_EQ(r->fingerprint, "6MX1jLpzSmMbTqAEyDNx");
}

// The bad entry sits between two good ones, so a decoder that stopped at it would lose good2. The
// wrong-length addresses are off by a whole byte, 38 or 42 digits, and the non-hex ones keep the
// right length, so each case breaks a single rule. A missing event name counts as unreadable, not
// as another type.
TEST(EventsPage, MalformedEntryIsSkippedWithoutFailingThePage) {
  using vostrel::SkipReason;
  const std::string good1 = entry("good1", 1000, kPayer, kShop, "1");
  const std::string good2 = entry("good2", 3000, kPayer, kShop, "2");
  const struct {
    const char* what;
    std::string entry;
    SkipReason reason;
    // 9000 is the bad entry's own time. 3000 is that of good2, the highest left when the bad
    // entry's time cannot be read.
    int64_t maxBlockTs;  // a skipped entry's block time counts when it can be read
  } cases[] = {
      {"to too short", entry("bad", 9000, kPayer, "0x7044e64993676796387d0e8a35e1e96118a4c8", "5"), SkipReason::kAddress, 9000},
      {"to too long", entry("bad", 9000, kPayer, "0x7044e64993676796387d0e8a35e1e96118a4c82d00", "5"), SkipReason::kAddress, 9000},
      {"to not hex", entry("bad", 9000, kPayer, "0x7044e64993676796387d0e8a35e1e96118a4c8zz", "5"), SkipReason::kAddress, 9000},
      {"to without prefix", entry("bad", 9000, kPayer, "7044e64993676796387d0e8a35e1e96118a4c82d", "5"), SkipReason::kAddress, 9000},
      {"to as T-address", entry("bad", 9000, kPayer, "TLCqDmaRcP7stGwY86xovWCQSbLHj2Gw9P", "5"), SkipReason::kAddress, 9000},
      {"from not hex", entry("bad", 9000, "0x3411017 c021cf10c81f73a2e6b2db048cbe22db", kShop, "5"), SkipReason::kAddress, 9000},
      {"value not digits", entry("bad", 9000, kPayer, kShop, "-5"), SkipReason::kAmount, 9000},
      {"value empty", entry("bad", 9000, kPayer, kShop, ""), SkipReason::kAmount, 9000},
      {"value with a point", entry("bad", 9000, kPayer, kShop, "1.5"), SkipReason::kAmount, 9000},
      {"value an exponent",
       R"({"block_timestamp":9000,"event_name":"Transfer","transaction_id":"bad","result":{"from":")" +
           std::string(kPayer) + R"(","to":")" + kShop + R"(","value":1e6}})", SkipReason::kAmount, 9000},
      {"no transaction id", entry("", 9000, kPayer, kShop, "5"), SkipReason::kUnreadable, 9000},
      {"no result", R"({"block_timestamp":9000,"event_name":"Transfer","transaction_id":"bad"})", SkipReason::kUnreadable, 9000},
      {"block time as signed text",
       R"({"block_timestamp":"-9000","event_name":"Transfer","transaction_id":"bad","result":{}})", SkipReason::kUnreadable, 3000},
      {"block time a fraction",
       R"({"block_timestamp":9000.5,"event_name":"Transfer","transaction_id":"bad","result":{}})", SkipReason::kUnreadable, 3000},
      {"no event name", R"({"block_timestamp":9000,"transaction_id":"bad"})", SkipReason::kUnreadable, 9000},
      {"not an object", "[1,2]", SkipReason::kUnreadable, 3000},
      {"null", "null", SkipReason::kUnreadable, 3000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Result<EventPage> r = decodeEventsPage(page({good1, c.entry, good2}));
    ASSERT_TRUE(r.ok()) << r.reason();
    ASSERT_EQ(r->transfers.size(), 2u);
    EXPECT_EQ(r->transfers[0].txId, "good1");
    EXPECT_EQ(r->transfers[1].txId, "good2");
    EXPECT_EQ(r->entries, 3u);
    ASSERT_EQ(r->skipped.size(), 1u);
    EXPECT_EQ(r->skipped[0].reason, c.reason);
    EXPECT_EQ(r->maxBlockTs, c.maxBlockTs);
  }
}

// TronGrid may write a block time as decimal text and an amount as a JSON
// integer; both read as their usual form. The event index and the contract
// are kept.
TEST(EventsPage, ReadsTextBlockTimesNumericValuesAndEventIndex) {
  // Written by hand because entry() puts the block time as a number and the value as text, the
  // reverse of what is needed here. The result has only the named members, so these are enough
  // without the positional ones.
  const std::string body = page(
      {R"({"block_timestamp":"9000","event_name":"Transfer","event_index":3,)"
       R"("contract_address":"TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6t","transaction_id":"tx","result":{"from":")" +
       std::string(kPayer) + R"(","to":")" + kShop + R"(","value":25000000}})"});
  const Result<EventPage> r = decodeEventsPage(body);
  ASSERT_TRUE(r.ok()) << r.reason();
  EXPECT_EQ(describe(r), std::vector<std::string>{
                             "tx|TEiWWcapjRwwMAUfJqhMe97qb7suKTvkXD|TLCqDmaRcP7stGwY86xovWCQSbLHj2Gw9P|25.000000|9000|confirmed"});
  // at() throws on an empty list, so a skipped entry fails the test instead of reading out of
  // bounds.
  EXPECT_EQ(r->transfers.at(0).eventIndex, 3);
  EXPECT_EQ(r->transfers.at(0).contract, vostrel::kUsdtContract);
}

TEST(EventsPage, PositionalMembersStandInForMissingNames) {
  // The result has only "0", "1" and "2", read as sender, receiver and amount. The event index and
  // the contract address are absent too, and the entry still decodes.
  const std::string positional =
      R"({"block_timestamp":7,"event_name":"Transfer","transaction_id":"tx-pos","result":{"0":")" +
      std::string(kPayer) + R"(","1":")" + kShop + R"(","2":"5"}})";
  const Result<EventPage> r = decodeEventsPage(page({positional}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(describe(r), std::vector<std::string>{
                             "tx-pos|TEiWWcapjRwwMAUfJqhMe97qb7suKTvkXD|TLCqDmaRcP7stGwY86xovWCQSbLHj2Gw9P|0.000005|7|confirmed"});
}

TEST(EventsPage, PageFailsWhenItIsNotAnAnswer) {
  // Covers bodies that are not JSON, a success flag that is false or absent, members of the wrong
  // type, a second value after the answer and a missing closing brace. The flag's name is
  // case-sensitive, so an error body with "Success" fails like the rest. All give the same reason,
  // so callers need not tell them apart.
  const char* cases[] = {
      "",
      "<html>503</html>",
      R"({"data":[],"success":false})",
      R"({"data":[]})",
      R"({"Success":false,"Error":"The key exceeds the frequency limit(15), and the query server is suspended for 30s","StatusCode":403})",
      R"({"data":{},"success":true})",
      R"({"data":[],"success":true,"meta":[]})",
      R"({"data":[],"success":true,"meta":{"fingerprint":7}})",
      R"({"data":[],"success":true} {})",
      R"({"data":[],"success":true)",
  };
  for (const char* body : cases) {
    SCOPED_TRACE(body);
    const Result<EventPage> r = decodeEventsPage(body);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.reason(), kTronGridApiError);
  }
  // No events is a valid answer, not an error. The empty fingerprint tells a paging caller to
  // stop.
  const Result<EventPage> empty = decodeEventsPage(R"({"data":[],"success":true,"meta":{"at":1,"page_size":0}})");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->transfers.empty());
  EXPECT_TRUE(empty->fingerprint.empty());
}

TEST(EventsPage, AmountFollowsTheTokenDecimals) {
  // The amount has 25 digits, more than a 64-bit integer can hold, so every digit must come
  // through unrounded.
  const std::string body = page({entry("tx", 1, kPayer, kShop, "1234567890123456789012345")});
  const struct {
    int decimals;
    // With 6 decimals the point goes before the last six digits, and with 0 there is none. With 36
    // the 25 digits are padded with eleven zeros after "0.".
    const char* want;
  } cases[] = {{6, "1234567890123456789.012345"}, {0, "1234567890123456789012345"},
               {18, "1234567.890123456789012345"}, {36, "0.000000000001234567890123456789012345"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.decimals);
    const Result<EventPage> r = decodeEventsPage(body, c.decimals);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->transfers.size(), 1u);
    EXPECT_EQ(r->transfers[0].value, c.want);
  }
}

}  // namespace

namespace {

// The per-address listing formats by the same decimals.
TEST(TransferPage, AmountFollowsTheTokenDecimals) {
  // Here the value and type sit directly in the entry, not under a result. "TA" and "TB" are
  // accepted as addresses, unlike in an events page, where each address must convert.
  const std::string body =
      R"({"data":[{"transaction_id":"tx","block_timestamp":5,"from":"TA","to":"TB","type":"Transfer","value":"1234567890123456789012"}],"success":true})";
  const struct {
    int decimals;
    // The value has 22 digits, so 30 decimals need eight zeros of padding after the point.
    const char* want;
  } cases[] = {{6, "1234567890123456.789012"}, {18, "1234.567890123456789012"}, {0, "1234567890123456789012"},
               {30, "0.000000001234567890123456789012"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.decimals);
    const Result<vostrel::TransferPage> r = vostrel::decodeTransferPage(body, c.decimals);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->transfers.at(0).value, c.want);
  }
}

}  // namespace
