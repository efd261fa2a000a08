#include "vostrel/tron/trongrid.h"

#include "vostrel/base/text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/stub_http_server.h"
#include "tests/support/trongrid_standin.h"

namespace {

using vostrel::Result;
using vostrel::TransferPage;
using vostrel::kTronGridApiError;
using vostrel::TronGridSettings;
using vostrel::testing::StandInTransfer;
using vostrel::testing::StubHttpServer;
using vostrel::testing::StubRequest;
using vostrel::testing::StubResponse;
using vostrel::testing::TronGridStandIn;

// The fixed part of the query. Targets are compared as whole strings, so the order of these
// parameters matters as much as their values.
const std::string kQuery =
    "only_confirmed=true&only_to=true&contract_address=TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6t";

// Joins the fields with bars so that a mismatch prints as one readable line. The value is the
// decoded amount with six decimals, not the raw integer: a raw "15" shows as 0.000015.
std::string describe(const vostrel::Transfer& t) {
  return t.from + "|" + t.to + "|" + t.value + "|" + t.txId + "|" + std::to_string(t.blockTs) +
         "|" + (t.confirmed ? "confirmed" : "unconfirmed");
}

// Reads through the result without checking it, so callers assert r.ok() first. Page order is
// kept, and the expectations depend on it.
std::vector<std::string> describeAll(const Result<TransferPage>& r) {
  std::vector<std::string> out;
  for (const auto& t : r->transfers) out.push_back(describe(t));
  return out;
}

// The transfers, then each skip as "skip|<reason>|<tx id>".
std::vector<std::string> describeWithSkips(const Result<TransferPage>& r) {
  // Skips follow the transfers even when the skipped entry stood between them in the page, so
  // expected lists are written in that order.
  std::vector<std::string> out = describeAll(r);
  for (const auto& s : r->skipped)
    out.push_back("skip|" + std::string(vostrel::skipReasonName(s.reason)) + "|" + s.txId);
  return out;
}

// Enough for the paging test, where which transfers arrive and in what order is the point. Skipped
// entries do not show here.
std::vector<std::string> txIds(const Result<TransferPage>& r) {
  std::vector<std::string> out;
  for (const auto& t : r->transfers) out.push_back(t.txId);
  return out;
}

// An empty key stands for no key, and the request then goes out without the key header.
TronGridSettings settingsFor(const std::string& baseUrl, std::string apiKey = "") {
  TronGridSettings settings;
  settings.baseUrl = baseUrl;
  settings.apiKey = std::move(apiKey);
  return settings;
}

// A positive sinceTs adds ascending order and min_timestamp together; 0 and -7 both leave the two
// out. The limit is passed on as given, even -3, so the client does no clamping of its own.
TEST(TronGrid, SendsTheRequestLineOfEachQueryForm) {
  TronGridStandIn standIn;
  const TronGridSettings settings = settingsFor(standIn.baseUrl());
  const std::string addr = "TTAWELC9oU76gfM8Zm6Em2C37uzMtQyYYi";
  const std::string path = "/v1/accounts/" + addr + "/transactions/trc20?";
  // Address and fingerprint are percent-encoded byte by byte, with only unreserved characters such
  // as "-._~" left alone. A slash in the address becomes %2F and so cannot open a new path
  // segment, a space becomes %20 rather than a plus, and the two UTF-8 bytes of an accented letter
  // become %C3%A9.
  struct Case {
    std::string address;
    int64_t sinceTs, limit;
    std::string fingerprint, target;
  } cases[] = {
      {addr, 0, 50, "", path + kQuery + "&limit=50"},
      {addr, -7, 50, "", path + kQuery + "&limit=50"},
      {addr, 1, 50, "", path + kQuery + "&limit=50&order_by=block_timestamp,asc&min_timestamp=1"},
      {addr, 1618301214000, 200, "",
       path + kQuery + "&limit=200&order_by=block_timestamp,asc&min_timestamp=1618301214000"},
      {addr, 0, -3, "", path + kQuery + "&limit=-3"},
      {addr, 5, 50, "a+b=/c",
       path + kQuery +
           "&limit=50&order_by=block_timestamp,asc&min_timestamp=5&fingerprint=a%2Bb%3D%2Fc"},
      {addr, 0, 50, "x y", path + kQuery + "&limit=50&fingerprint=x%20y"},
      {"a/b?c#d%e f", 0, 50, "",
       "/v1/accounts/a%2Fb%3Fc%23d%25e%20f/transactions/trc20?" + kQuery + "&limit=50"},
      {"-._~\xC3\xA9+", 0, 50, "",
       "/v1/accounts/-._~%C3%A9%2B/transactions/trc20?" + kQuery + "&limit=50"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    standIn.clearRequests();
    // The result is dropped on purpose: only the request that reached the server is under test,
    // whatever the answer was.
    vostrel::fetchIncoming(*vostrel::defaultHttpClient(), settings, c.address, c.sinceTs, c.limit,
                           c.fingerprint);
    std::vector<StubRequest> got = standIn.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "GET");
    EXPECT_EQ(got[0].target, c.target);
    EXPECT_EQ(got[0].body, "");
  }
}

TEST(TronGrid, SendsAcceptAndTheApiKeyOnlyWhenSet) {
  TronGridStandIn standIn;
  for (std::string key : {"", "k-123"}) {
    SCOPED_TRACE("key '" + key + "'");
    standIn.clearRequests();
    Result<TransferPage> r = vostrel::fetchIncoming(*vostrel::defaultHttpClient(),
                                           settingsFor(standIn.baseUrl(), key), "TAddr", 0, 50);
    ASSERT_TRUE(r.ok()) << r.reason();
    std::vector<StubRequest> got = standIn.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].headerCount("Accept"), 1u);
    EXPECT_EQ(got[0].header("Accept"), "application/json");
    // The count tells a header that was left out from one sent with an empty value; comparing the
    // value alone could not, as both would read as an empty string.
    EXPECT_EQ(got[0].headerCount("TRON-PRO-API-KEY"), key.empty() ? 0u : 1u);
    EXPECT_EQ(got[0].header("TRON-PRO-API-KEY"), key);
  }
}

TEST(TronGrid, TransportErrorComesBackWithoutTheKey) {
  std::string base;
  {
    // The server lives only inside this block. Its address is kept after it is gone, which gives a
    // base URL where nothing answers any more.
    StubHttpServer gone([](const StubRequest&) { return StubResponse{}; });
    base = gone.baseUrl();
  }
  const std::string key = "secret-key-4711";
  Result<TransferPage> r =
      vostrel::fetchIncoming(*vostrel::defaultHttpClient(), settingsFor(base, key), "TAddr", 0, 50);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().code(), 0);  // no answer came
  // The reason must differ from the API error, so that a caller can tell an unreachable service
  // from one that answered badly.
  EXPECT_NE(r.reason(), kTronGridApiError);
  EXPECT_EQ(r.reason().find(key), std::string::npos) << r.reason();
}

// The two entries differ in more than their data: this one names its type, the next leaves it out,
// and both count as transfers. Their raw values 2000000 and 15 become 2.000000 and 0.000015 in the
// expected lines.
const std::string kEntry1 =
    R"({"transaction_id":"t1","block_timestamp":1618301214000,"from":"F1","to":"T1",)"
    R"("type":"Transfer","value":"2000000"})";
const std::string kEntry2 =
    R"({"transaction_id":"t2","block_timestamp":1618301211000,"from":"F2","to":"T1","value":"15"})";
const std::string kTransfer1 = "F1|T1|2.000000|t1|1618301214000|confirmed";
const std::string kTransfer2 = "F2|T1|0.000015|t2|1618301211000|confirmed";

// An entry whose value is no plain decimal integer is set aside, with its
// id and value as given, and the rest of the page is read; an allowance is
// set aside as no transfer, whatever its value.
TEST(TronGrid, EntryWithAnUnreadableValueIsSetAside) {
  // Each member text brings its own leading comma, so the empty string can stand for an absent
  // member and the spliced JSON stays valid. Null and absent both leave an empty detail, the same
  // as an empty string does.
  const std::pair<std::string, std::string> cases[] = {
      {R"(,"value":"-5")", "-5"},
      {R"(,"value":"abcdefg")", "abcdefg"},
      {R"(,"value":"1e6")", "1e6"},
      {R"(,"value":"")", ""},
      {R"(,"value":null)", ""},
      {"", ""},  // absent
  };
  for (const auto& [valueMember, raw] : cases) {
    SCOPED_TRACE(valueMember);
    const std::string bad =
        R"({"transaction_id":"t9","block_timestamp":5,"from":"F9","to":"T1")" + valueMember + "}";
    // The bad entry sits between two good ones, so the check shows both that reading goes on after
    // it and that the earlier transfer is kept.
    Result<TransferPage> r = vostrel::decodeTransferPage(R"({"success":true,"data":[)" + kEntry1 +
                                                         "," + bad + "," + kEntry2 + "]}");
    ASSERT_TRUE(r.ok()) << r.reason();
    EXPECT_EQ(describeAll(r), (std::vector<std::string>{kTransfer1, kTransfer2}));
    ASSERT_EQ(r->skipped.size(), 1u);
    EXPECT_EQ(r->skipped[0].reason, vostrel::SkipReason::kAmount);
    EXPECT_EQ(r->skipped[0].txId, "t9");
    EXPECT_EQ(r->skipped[0].detail, raw);
    EXPECT_EQ(r->skipped[0].blockTs, 5);

    // The same values again under another type. The reason must now be the type, which shows that
    // the type is judged before the amount is parsed.
    const std::string allowance = R"({"transaction_id":"t9","block_timestamp":5,"from":"F9",)"
                                  R"("to":"T1","type":"Approval")" + valueMember + "}";
    r = vostrel::decodeTransferPage(R"({"success":true,"data":[)" + allowance + "]}");
    ASSERT_TRUE(r.ok()) << r.reason();
    EXPECT_EQ(describeWithSkips(r), std::vector<std::string>{"skip|type|t9"});
  }
}

// An entry beside kEntry1 whose block_timestamp is written as given.
std::string withTimestamp(const std::string& ts) {
  // The text goes in unquoted, so a caller who wants a JSON string must bring the quotes along.
  // That lets one helper cover numbers, null and text.
  return R"({"success":true,"data":[)" + kEntry1 +
         R"(,{"transaction_id":"t9","from":"F9","to":"T1","block_timestamp":)" + ts +
         R"(,"value":"1"}]})";
}

// The answer the stub gives; any status.
struct Answer {
  int status;
  std::string body;
};

Result<TransferPage> fetchAnswer(StubHttpServer& server, const Answer& answer) {
  // The answer is captured by value because the responder stays in the server after this call,
  // while the reference may point to a temporary. Setting it anew each time lets one server serve
  // a whole table of cases.
  server.setResponder([answer](const StubRequest&) {
    StubResponse response;
    response.status = answer.status;
    response.body = answer.body;
    return response;
  });
  // T1 is the recipient in kEntry1 and kEntry2, so both pass the screening for the watched
  // address. Entries to other recipients are set aside.
  return vostrel::fetchIncoming(*vostrel::defaultHttpClient(), settingsFor(server.baseUrl()), "T1",
                                0, 50);
}

TEST(TronGrid, FailsAnswersThatAreNotOneSuccessfulPage) {
  const std::string data1 = R"({"success":true,"data":[)" + kEntry1;
  // The HTTP status does not decide here: several cases fail with 200, because success must be a
  // JSON true, data a list or null, meta an object and the fingerprint text. Nothing but white
  // space may follow the page. The rate limit case uses the raw string delimiter x because its
  // text contains a closing parenthesis followed by a quote, which would end a plain raw string
  // early.
  const std::pair<std::string, Answer> cases[] = {
      {"500 success false", {500, R"({"success":false})"}},
      {"404 html", {404, "<html><body>Not Found</body></html>"}},
      {"success missing", {200, R"({"data":[)" + kEntry1 + "]}"}},
      {"success false with data", {200, R"({"success":false,"data":[)" + kEntry1 + "]}"}},
      {"success as text", {200, R"({"success":"true","data":[]})"}},
      {"success null", {200, R"({"success":null,"data":[]})"}},
      {"rate limited",
       {403, R"x({"Success":false,"Error":"The key exceeds the frequency limit(15)"})x"}},
      {"bad key", {401, R"({"Error":"ApiKey not exists"})"}},
      {"data an object", {200, R"({"success":true,"data":{}})"}},
      {"trailing garbage", {200, R"({"success":true,"data":[]} x)"}},
      {"second value", {200, R"({"success":true,"data":[]}{})"}},
      {"top level array", {200, "[" + kEntry1 + "]"}},
      {"top level true", {200, "true"}},
      {"empty body", {200, ""}},
      {"cut off document", {200, R"({"success":true,"data":[{"transaction_id":"t1")"}},
      {"meta not an object", {200, R"({"success":true,"data":[],"meta":[]})"}},
      {"fingerprint as number", {200, R"({"success":true,"meta":{"fingerprint":5}})"}},
  };
  StubHttpServer server([](const StubRequest&) { return StubResponse{}; });
  for (const auto& [name, answer] : cases) {
    SCOPED_TRACE(name);
    Result<TransferPage> r = fetchAnswer(server, answer);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.reason(), kTronGridApiError);
    // The status is kept beside the fixed reason, so a caller can still tell a 403 from a
    // malformed 200.
    EXPECT_EQ(r.status().code(), answer.status);
  }
}

TEST(TronGrid, DecodesPagesWhateverTheStatus) {
  const std::string data1 = R"({"success":true,"data":[)" + kEntry1;
  // The body alone decides, so a 403 or 500 with a valid page is read like a 200. In the timestamp
  // cases the value must be a whole number from 1 to 2^63-1, bare or as digits in a string: -2^63
  // fits a signed 64-bit integer but is refused all the same, as is 0. A skip keeps the
  // transaction id where that could be read, so an entry with a numeric id gives
  // "skip|unreadable|" with nothing after the bar.
  struct Case {
    std::string name;
    Answer answer;
    std::vector<std::string> transfers;
    std::string fingerprint;
  } cases[] = {
      {"403, two entries", {403, data1 + "," + kEntry2 + "]}"}, {kTransfer1, kTransfer2}, ""},
      {"500, success true", {500, data1 + "]}"}, {kTransfer1}, ""},
      {"success capitalised",
       {200, R"({"Success":true,"data":[)" + kEntry2 + "]}"},
       {kTransfer2},
       ""},
      {"data missing", {200, R"({"success":true})"}, {}, ""},
      {"data null", {200, R"({"success":true,"data":null})"}, {}, ""},
      {"data empty", {200, R"({"success":true,"data":[],"meta":{"at":1,"page_size":0}})"}, {}, ""},
      {"block_timestamp 2^63-1",
       {200, withTimestamp("9223372036854775807")},
       {kTransfer1, "F9|T1|0.000001|t9|9223372036854775807|confirmed"},
       ""},
      {"block_timestamp as text",
       {200, withTimestamp(R"("1618301214000")")},
       {kTransfer1, "F9|T1|0.000001|t9|1618301214000|confirmed"},
       ""},
      {"value as number",
       {200, data1 + R"(,{"transaction_id":"t3","block_timestamp":5,"from":"F3","to":"T1","value":2000000}]})"},
       {kTransfer1, "F3|T1|2.000000|t3|5|confirmed"},
       ""},
      // One mistyped entry is skipped alone, with its reason; the rest of the
      // page is read.
      {"block_timestamp -2^63", {200, withTimestamp("-9223372036854775808")}, {kTransfer1, "skip|unreadable|t9"}, ""},
      {"block_timestamp 0", {200, withTimestamp("0")}, {kTransfer1, "skip|unreadable|t9"}, ""},
      {"block_timestamp null", {200, withTimestamp("null")}, {kTransfer1, "skip|unreadable|t9"}, ""},
      {"block_timestamp 1.5", {200, withTimestamp("1.5")}, {kTransfer1, "skip|unreadable|t9"}, ""},
      {"block_timestamp 1e3", {200, withTimestamp("1e3")}, {kTransfer1, "skip|unreadable|t9"}, ""},
      {"block_timestamp 2^63", {200, withTimestamp("9223372036854775808")}, {kTransfer1, "skip|unreadable|t9"}, ""},
      {"block_timestamp as signed text", {200, withTimestamp(R"("-5")")}, {kTransfer1, "skip|unreadable|t9"}, ""},
      {"block_timestamp below -2^63", {200, withTimestamp("-9223372036854775809")}, {kTransfer1, "skip|unreadable|t9"}, ""},
      {"transaction_id as number", {200, data1 + R"(,{"transaction_id":3,"block_timestamp":5}]})"}, {kTransfer1, "skip|unreadable|"}, ""},
      {"from as object", {200, data1 + R"(,{"transaction_id":"t3","block_timestamp":5,"from":{},"to":"T1","value":"1"}]})"}, {kTransfer1, "skip|address|t3"}, ""},
      {"contract_ret as number", {200, data1 + R"(,{"transaction_id":"t3","block_timestamp":5,"contract_ret":1}]})"}, {kTransfer1, "skip|unreadable|t3"}, ""},
      {"type as bool", {200, data1 + R"(,{"transaction_id":"t3","block_timestamp":5,"type":true}]})"}, {kTransfer1, "skip|unreadable|t3"}, ""},
      {"members null",
       {200,
        R"({"success":true,"data":[{"transaction_id":null,"from":null,"to":null,"value":"3"}]})"},
       {"skip|unreadable|"},
       ""},
      {"entry not an object", {200, data1 + ",5]}"}, {kTransfer1, "skip|unreadable|"}, ""},
      {"entry null", {200, data1 + ",null]}"}, {kTransfer1, "skip|unreadable|"}, ""},
      // Screened for the watched address and contract.
      {"another recipient", {200, data1 + R"(,{"transaction_id":"t3","block_timestamp":5,"from":"F3","to":"T2","value":"1"}]})"}, {kTransfer1, "skip|recipient|t3"}, ""},
      {"another token",
       {200, data1 + R"(,{"transaction_id":"t3","block_timestamp":5,"from":"F3","to":"T1","value":"1","token_info":{"address":"TXYZ"}}]})"},
       {kTransfer1, "skip|contract|t3"}, ""},
      {"token_info empty",
       {200, data1 + R"(,{"transaction_id":"t3","block_timestamp":5,"from":"F3","to":"T1","value":"1","token_info":{}}]})"},
       {kTransfer1, "F3|T1|0.000001|t3|5|confirmed"}, ""},
      {"white space around", {200, " \r\n\t" + data1 + "]}\n "}, {kTransfer1}, ""},
      {"fingerprint null", {200, R"({"success":true,"meta":{"fingerprint":null}})"}, {}, ""},
      {"extra members everywhere",
       {200,
        R"({"data":[{"transaction_id":"t1","token_info":{"symbol":"USDT","decimals":6},)"
        R"("block_timestamp":1618301214000,"from":"F1","to":"T1","type":"Transfer",)"
        R"("value":"2000000","extra":[1,{"a":null}]}],"success":true,"unknown":{"x":"y"},)"
        R"("meta":{"at":1618301230000,"fingerprint":"2TrN+nbb=","links":{"next":"https://x/"},)"
        R"("page_size":1}})"},
       {kTransfer1},
       "2TrN+nbb="},
  };
  StubHttpServer server([](const StubRequest&) { return StubResponse{}; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<TransferPage> r = fetchAnswer(server, c.answer);
    ASSERT_TRUE(r.ok()) << r.reason();
    // Comparing transfers and skips together also catches an entry that is lost without a trace or
    // reported twice.
    EXPECT_EQ(describeWithSkips(r), c.transfers);
    EXPECT_EQ(r->fingerprint, c.fingerprint);
  }
}

// Both members are optional and null counts as absent, but a value that is present must match
// exactly. "success", " SUCCESS" and an empty string all fail, with no trimming or case folding.
TEST(TronGrid, ConfirmsOnlySuccessfulTransfers) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},  // TronGrid leaves contract_ret out
      {R"(,"contract_ret":null)", true},
      {R"(,"contract_ret":"SUCCESS")", true},
      {R"(,"type":"Transfer","contract_ret":"SUCCESS")", true},
      {R"(,"type":null)", true},
      {R"(,"contract_ret":"success")", false},
      {R"(,"contract_ret":" SUCCESS")", false},
      {R"(,"contract_ret":"SUCCESS ")", false},
      {R"(,"contract_ret":"")", false},
      {R"(,"contract_ret":"REVERT")", false},
      {R"(,"type":"Approval")", false},
      {R"(,"type":"Approval","contract_ret":"SUCCESS")", false},
      {R"(,"type":"transfer")", false},
      {R"(,"type":"")", false},
  };
  for (const auto& [members, confirmed] : cases) {
    SCOPED_TRACE(members);
    Result<TransferPage> r = vostrel::decodeTransferPage(
        R"({"success":true,"data":[{"transaction_id":"t1","block_timestamp":5,"from":"F","to":"T","value":"1")" +
        members + "}]}");
    ASSERT_TRUE(r.ok()) << r.reason();
    // Exactly one of the two lists must hold the entry. This also guards the access to skipped[0]
    // further down.
    ASSERT_EQ(r->transfers.size() + r->skipped.size(), 1u);
    EXPECT_EQ(r->transfers.size(), confirmed ? 1u : 0u);
    if (!confirmed) {
      // Derives the expected reason from the case text: a type member other than "Transfer" means
      // kType, otherwise contract_ret was at fault and kFailed is due. The null type never gets
      // here, as it is a confirmed case.
      const bool approval = members.find("type") != std::string::npos &&
                            members.find(R"("type":"Transfer")") == std::string::npos;
      EXPECT_EQ(r->skipped[0].reason,
                approval ? vostrel::SkipReason::kType : vostrel::SkipReason::kFailed);
    }
  }
}

// Go's json.Unmarshal of the page into the response record decides; nullopt
// where it reports an error (or success is not true).
TEST(TronGrid, DecodesPagesAsGoUnmarshals) {
  // The UTF-8 bytes of U+FFFD, the replacement character. One stray byte or one lone surrogate
  // turns into one of these, while a proper surrogate pair joins into a single character.
  const std::string fffd = "\xef\xbf\xbd";
  // The enclosing object adds one level to the brackets: depth 9999 gives 10,000 levels and is
  // still read, depth 10000 gives 10,001 and fails. The limit holds even though the member x is
  // otherwise ignored.
  const auto deep = [](size_t depth) {
    return R"({"success":true,"x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  struct Case {
    std::string name, body;
    // Nullopt means that the page must fail, an empty list that it must decode and hold nothing.
    // The two must not be mixed up, as a null data member gives the second.
    std::optional<std::vector<std::string>> transfers;
  };
  // Member names match without regard to case, including the Unicode folds of long s to s and the
  // Kelvin sign to k, so "Success" and "success" are the same member. When a member repeats, the
  // later one counts: values "1" and then "22" give 0.000022. A later null leaves success as it
  // was but empties data, and a wrong type fails the page even after a good value.
  const Case cases[] = {
      {"bad bytes and lone surrogates become U+FFFD",
       "{\"success\":true,\"data\":[{\"from\":\"F\xff\",\"to\":\"\\ud800T\",\"value\":\"1\","
       "\"block_timestamp\":1,\"transaction_id\":\"t\\ud83d\\ude00\"}]}",
       std::vector<std::string>{"F" + fffd + "|" + fffd + "T|0.000001|t\xf0\x9f\x98\x80|1|confirmed"}},
      {"the last success wins", R"({"success":false,"success":true})", std::vector<std::string>{}},
      {"a later null success leaves true", R"({"success":true,"success":null})",
       std::vector<std::string>{}},
      {"success in one wrong type", R"({"success":true,"Success":1})", std::nullopt},
      {"the last data wins",
       R"({"success":true,"data":[{"transaction_id":"a"}],"DATA":[{"transaction_id":"b","block_timestamp":1,"from":"F","to":"T","value":"2"}]})",
       std::vector<std::string>{"F|T|0.000002|b|1|confirmed"}},
      {"data, then null", R"({"success":true,"data":[{"transaction_id":"a"}],"data":null})",
       std::vector<std::string>{}},
      {"data, then a wrong type", R"({"success":true,"data":[],"data":{}})", std::nullopt},
      {"an entry member twice",
       R"({"success":true,"data":[{"transaction_id":"a","block_timestamp":1,"from":"F","to":"T","value":"1","Value":"22"}]})",
       std::vector<std::string>{"F|T|0.000022|a|1|confirmed"}},
      {"an entry member twice, once a number",
       R"({"success":true,"data":[{"transaction_id":"a","block_timestamp":1,"from":"F","to":"T","value":"1","value":1}]})",
       std::vector<std::string>{"F|T|0.000001|a|1|confirmed"}},
      {"an entry without id or block time", R"({"success":true,"data":[{"value":"1"}]})",
       std::vector<std::string>{"skip|unreadable|"}},
      {"long s and Kelvin sign in names",
       "{\"\xc5\xbfuccess\":true,\"data\":[{\"transaction_id\":\"a\",\"from\":\"F\",\"to\":\"T\","
       "\"bloc\xe2\x84\xaa_timestamp\":5,\"value\":\"3\"}]}",
       std::vector<std::string>{"F|T|0.000003|a|5|confirmed"}},
      {"an ignored member 10,000 deep with the page", deep(9999), std::vector<std::string>{}},
      {"an ignored member 10,001 deep", deep(10000), std::nullopt},
      {"null page", "null", std::nullopt},
      {"page, then a space and garbage", R"({"success":true} ])", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<TransferPage> r = vostrel::decodeTransferPage(c.body);
    if (!c.transfers) {
      EXPECT_FALSE(r.ok());
      EXPECT_EQ(r.reason(), kTronGridApiError);
      // A failed result has no page to read, so the case ends here.
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.reason();
    EXPECT_EQ(describeWithSkips(r), *c.transfers);
  }
}

TEST(TronGrid, PagesThroughTheStandIn) {
  TronGridStandIn standIn;
  // Slash, question mark, hash, percent and space would each change the URL if they were sent raw,
  // and then no transfer would be found for this address.
  const std::string addr = "a/b?c#d%e f";  // must survive the round trip as one segment
  auto add = [&standIn](std::string txId, std::string from, std::string to, int64_t ts) {
    StandInTransfer t;
    t.txId = std::move(txId);
    t.from = std::move(from);
    t.to = std::move(to);
    t.blockTs = ts;
    standIn.addTransfer(std::move(t));
  };
  // Five transfers at 100 to 104, and one more that shares 102 with t2, make six incoming ones.
  // The last two added here must not turn up: one leaves the address, the other never touches it.
  for (int i = 0; i < 5; ++i) add("t" + std::to_string(i), "F", addr, 100 + i);
  add("tie", "F", addr, 102);
  add("outgoing", addr, "G", 103);
  add("other", "F", "G", 103);
  const TronGridSettings settings = settingsFor(standIn.baseUrl());

  // With sinceTs 0 pages run from newest to oldest, with a positive one from oldest to newest; t2
  // comes before tie either way. Six transfers at limit 2 fill three pages exactly. The explicit
  // inner vector in the last case means one empty page; bare braces could be taken for no pages at
  // all, and the loop would then check nothing.
  struct Case {
    int64_t sinceTs, limit;
    std::vector<std::vector<std::string>> pages;
  } cases[] = {
      {0, 2, {{"t4", "t3"}, {"t2", "tie"}, {"t1", "t0"}}},
      {1, 2, {{"t0", "t1"}, {"t2", "tie"}, {"t3", "t4"}}},
      {102, 50, {{"t2", "tie", "t3", "t4"}}},  // min_timestamp inclusive
      {104, 1, {{"t4"}}},
      {105, 50, {std::vector<std::string>{}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("since " + std::to_string(c.sinceTs) + " limit " + std::to_string(c.limit));
    // Starts empty for the first page and is then carried from answer to request. It is declared
    // inside the case loop so that no case starts from another one's position.
    std::string fingerprint;
    for (size_t p = 0; p < c.pages.size(); ++p) {
      SCOPED_TRACE("page " + std::to_string(p));
      standIn.clearRequests();
      Result<TransferPage> r = vostrel::fetchIncoming(*vostrel::defaultHttpClient(), settings, addr,
                                             c.sinceTs, c.limit, fingerprint);
      ASSERT_TRUE(r.ok()) << r.reason();
      EXPECT_EQ(txIds(r), c.pages[p]);
      if (p > 0) {
        const std::string target = standIn.requests().at(0).target;
        // The fingerprint is the last parameter, so comparing the end of the target is enough. The
        // length check before it keeps the subtraction from wrapping around.
        const std::string tail = "&fingerprint=" + vostrel::percentEncode(fingerprint);
        ASSERT_GE(target.size(), tail.size());
        EXPECT_EQ(target.substr(target.size() - tail.size()), tail);
        EXPECT_NE(vostrel::percentEncode(fingerprint), fingerprint);  // encoding was needed
      }
      fingerprint = r->fingerprint;
      // The end is told by an empty fingerprint, not by a short page: at limit 2 the last page is
      // full and still has none.
      EXPECT_EQ(fingerprint.empty(), p + 1 == c.pages.size());
    }
  }
}

TEST(TronGrid, HangingAnswerFailsWithinTheBound) {
  TronGridStandIn standIn;
  standIn.hangAddress("TSlow");
  // A copy of the client's own limits with just the total time shortened, so the other bounds stay
  // as in normal use.
  vostrel::HttpLimits limits = vostrel::kTronGridLimits;
  limits.totalTimeout = std::chrono::seconds(1);
  const auto start = std::chrono::steady_clock::now();
  Result<TransferPage> r = vostrel::fetchIncoming(
      *vostrel::defaultHttpClient(), settingsFor(standIn.baseUrl()), "TSlow", 0, 50, "", limits);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.reason(), kTronGridApiError);
  EXPECT_EQ(r.status().code(), 0);
  // Six seconds for a one second limit leaves room for a slow machine while still catching a call
  // that ignores the limit.
  EXPECT_LT(elapsed, std::chrono::seconds(6));
  // One request also shows that a timeout is not followed by another try.
  EXPECT_EQ(standIn.requestCount(), 1u);
}

// A valid answer of exactly that many bytes.
std::string paddedAnswer(size_t size) {
  const std::string head = R"({"success":true,"data":[],"pad":")";
  const std::string tail = R"("})";
  // The size must be at least the 35 bytes of head and tail together, or the unsigned subtraction
  // wraps. For 8 MiB, 8388608 - 35 = 8388573 filler characters are added.
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// Tries both sides of the limit: 8388608 bytes must pass and 8388609 must fail. Both bodies are
// valid pages, so size is the only thing that can make the second one fail.
TEST(TronGrid, BodyIsBoundedToEightMebibytes) {
  StubHttpServer server([](const StubRequest&) { return StubResponse{}; });
  for (size_t size : {size_t{8} << 20, (size_t{8} << 20) + 1}) {
    SCOPED_TRACE(size);
    server.setResponder([size](const StubRequest&) {
      StubResponse response;
      response.body = paddedAnswer(size);
      return response;
    });
    Result<TransferPage> r = vostrel::fetchIncoming(*vostrel::defaultHttpClient(),
                                           settingsFor(server.baseUrl()), "T1", 0, 50);
    const bool withinBound = size <= (size_t{8} << 20);
    ASSERT_EQ(r.ok(), withinBound) << r.reason();
    if (!withinBound) {
      // An oversized body has to be reported differently from a malformed page, since its JSON was
      // never at fault.
      EXPECT_NE(r.reason(), kTronGridApiError);
    }
  }
}

TEST(TronGrid, CutOffBodyFails) {
  // Declared before the server because the responder holds a reference to it. Locals are destroyed
  // in reverse order, so the text outlives the server.
  const std::string whole = R"({"success":true,"data":[)" + kEntry1 + "]}";
  StubHttpServer server([&whole](const StubRequest&) {
    StubResponse response;  // announces the whole answer, sends half, closes
    response.headers = {{"Content-Length", std::to_string(whole.size())}};
    response.body = whole.substr(0, whole.size() / 2);
    return response;
  });
  Result<TransferPage> r = vostrel::fetchIncoming(*vostrel::defaultHttpClient(),
                                         settingsFor(server.baseUrl()), "T1", 0, 50);
  EXPECT_FALSE(r.ok());
  // Code 0 although a status line was sent: an answer that breaks off counts as no answer, and its
  // half page is not handed on.
  EXPECT_EQ(r.status().code(), 0);
}

}  // namespace
