// The lines the watcher writes about payments and TronGrid failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/trongrid_standin.h"
#include "vostrel/watch/watcher.h"

namespace vostrel {
namespace {

using service::LogRecord;
using testing::StandInTransfer;
using testing::TronGridStandIn;

// Collects log records for a test to read back. The sink holds a pointer to this object, so a
// Records must be declared before the Watcher that logs to it and thus outlive it. The mutex lets
// lines arrive on another thread while texts() reads.
struct Records {
  std::mutex mu;
  std::vector<LogRecord> got;
  service::Logger sink() {
    return [this](const LogRecord& r) {
      std::lock_guard<std::mutex> lock(mu);
      got.push_back(r);
    };
  }
  std::vector<std::string> texts() {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<std::string> out;
    for (const LogRecord& r : got) out.push_back(r.text());
    return out;
  }
};

// A file that cannot be opened or is empty leaves body empty, and the built-in reply is used.
// Either way the message must be "ApiKey not exists", because the expected log line spells it out.
std::string badKeyBody() {
  std::ifstream in("/work/shared/trongrid/bad-key.json");
  std::stringstream body;
  body << in.rdbuf();
  return body.str().empty() ? R"({"Error":"ApiKey not exists"})" : body.str();
}

// A 401 names its status and what TronGrid said; the refused-key line comes
// only when a key was sent.
TEST(LogStory, TronGridRefusalCarriesItsStatusAndMessage) {
  const struct {
    const char* name;
    std::string apiKey;
    bool wantKeyLine;
  } cases[] = {{"with a key", "wrong", true}, {"without a key", "", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TronGridStandIn standIn;
    standIn.failAddress("TKey", 401, badKeyBody());
    Records log;
    WatcherOptions options;
    options.trongrid.baseUrl = standIn.baseUrl();
    options.trongrid.apiKey = c.apiKey;
    options.scale.trongridRps = 0;
    options.log = log.sink();
    Watcher w(options);
    w.onOrderComplete([](const std::string&, OrderInfo) {});
    ASSERT_TRUE(w.addAddresses({"TKey"}));
    w.pollOnce();
    const std::vector<std::string> lines = log.texts();
    // The counts matter as much as the wording check in the loop, which would pass unnoticed if no
    // line matched.
    size_t failures = 0;
    size_t keyLines = 0;
    for (const std::string& line : lines) {
      if (line.find("TronGrid request(s) failed") != std::string::npos) {
        ++failures;
        EXPECT_EQ(line,
                  "[vostrel] poll: 1 TronGrid request(s) failed, the last: \"TKey\": \"trongrid api err\" "
                  "status=401 trongrid=\"ApiKey not exists\"");
      }
      // Compares the whole line, so this one must come without the [vostrel] prefix or any fields.
      if (line == "TronGrid refused the API key") ++keyLines;
    }
    EXPECT_EQ(failures, 1u) << ::testing::PrintToString(lines);
    EXPECT_EQ(keyLines, c.wantKeyLine ? 1u : 0u) << ::testing::PrintToString(lines);
  }
}

// One line per announced payment, with its place when it is not the first
// transfer of its transaction to the address.
TEST(LogStory, EachAnnouncedPaymentHasItsLine) {
  // Two transfers share transaction, address and block time, and must still be announced
  // separately. Raw values are in millionths: 1500000 reads as 1.500000 and 250000 as 0.250000.
  // The transfer added second is the one without a place, so place does not follow the order of
  // the addTransfer calls.
  TronGridStandIn standIn;
  Records payments;
  WatcherOptions options;
  options.trongrid.baseUrl = standIn.baseUrl();
  options.scale.trongridRps = 0;
  // Payment lines have a sink of their own, apart from options.log, so the exact comparison below
  // sees no poll messages.
  options.paymentLog = payments.sink();
  Watcher w(options);
  w.onOrderComplete([](const std::string&, OrderInfo) {});
  ASSERT_TRUE(w.addAddresses({"TPay"}));
  for (int i = 0; i < 2; ++i) {
    StandInTransfer t;
    t.txId = "tx-split";
    t.from = "TFrom";
    t.to = "TPay";
    t.value = i == 0 ? "1500000" : "250000";
    t.blockTs = 1777629600123;
    standIn.addTransfer(t);
  }
  w.pollOnce();
  std::vector<std::string> lines = payments.texts();
  // Sorting frees the check from the order of announcement. Both lines agree up to the
  // transaction, then "amount" sorts before "place", which puts the line without a place first.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[vostrel] payment announced address=TPay tx=tx-split amount=0.250000 "
                       "block_time=2026-05-01T10:00:00.123Z",
                       "[vostrel] payment announced address=TPay tx=tx-split place=1 amount=1.500000 "
                       "block_time=2026-05-01T10:00:00.123Z"}))
      << ::testing::PrintToString(lines);
}

}  // namespace
}  // namespace vostrel
