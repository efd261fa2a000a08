// The one reading of TronGrid amounts, and both scan modes going by it.

#include "vostrel/tron/amount.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "vostrel/base/json.h"
#include "vostrel/tron/events.h"
#include "vostrel/tron/trongrid.h"

namespace vostrel {
namespace {

// One confirmed transfer with this value, as each endpoint lists it.
std::string transferPage(const std::string& value) {
  // The text stops right after "value": so that appendString can add the value as a JSON string.
  // Inputs such as "" or "1 000" thus still make a readable page, and only the amount is in
  // question.
  std::string body = R"({"success":true,"data":[{"transaction_id":"tx","block_timestamp":5,"from":"TF","to":"TT","value":)";
  json::appendString(body, value);
  return body + "}]}";
}

std::string eventsPage(const std::string& value) {
  std::string body =
      R"({"success":true,"data":[{"transaction_id":"tx","block_timestamp":5,"event_name":"Transfer",)"
      R"("result":{"from":"0x34110178c021cf10c81f73a2e6b2db048cbe22db",)"
      R"("to":"0x7044e64993676796387d0e8a35e1e96118a4c82d","value":)";
  json::appendString(body, value);
  // One brace more than in transferPage, because the value sits inside the nested "result" object.
  return body + "}}]}";
}

// The value of the one transfer read; nullopt when it was not read.
std::optional<std::string> valueOf(const std::vector<Transfer>& transfers) {
  // The pages hold a single transfer, so an empty list means that it was skipped.
  if (transfers.empty()) return std::nullopt;
  return transfers.front().value;
}

TEST(Amount, PlainDecimalIntegersOnlyAndTheSameInBothModes) {
  // 200 digits, far beyond any built-in integer type. With 6 decimals, 194 digits stay before the
  // point: the 7 and 193 zeros.
  const std::string longDigits = "7" + std::string(199, '0');
  const struct {
    std::string in;
    int decimals;
    std::optional<std::string> want;
  } cases[] = {
      {"25000000", 6, "25.000000"},
      {"1234567", 6, "1.234567"},
      {"123456", 6, "0.123456"},
      {"1", 6, "0.000001"},
      {"0", 6, "0.000000"},
      {"000025000000", 6, "25.000000"},
      {"0001000000", 6, "1.000000"},
      {"0000", 0, "0"},
      {"42", 0, "42"},
      {"1234567890123456789012345", 36, "0.000000000001234567890123456789012345"},
      {"18446744073709551616", 6, "18446744073709.551616"},  // 2^64
      {"115792089237316195423570985008687907853269984665640564039457584007913129639935", 6,
       "115792089237316195423570985008687907853269984665640564039457584007913129.639935"},  // 2^256-1
      {longDigits, 6, "7" + std::string(193, '0') + "." + std::string(6, '0')},
      {"", 6, std::nullopt},
      {"", 0, std::nullopt},
      {"-5", 6, std::nullopt},
      {"+5", 6, std::nullopt},
      {"1e6", 6, std::nullopt},
      {"0x10", 6, std::nullopt},
      {"1.5", 6, std::nullopt},
      {"abcdefg", 6, std::nullopt},
      {" 1", 6, std::nullopt},
      {"1 ", 6, std::nullopt},
      {"1 000", 6, std::nullopt},
      {"\xef\xbc\x91", 6, std::nullopt},  // a full-width 1
  };
  // Each input goes through formatAmount and then through both page decoders, all held to the same
  // want. With 6 decimals "123456" is padded to "0.123456", and "000025000000" loses its leading
  // zeros and gives "25.000000".
  for (const auto& c : cases) {
    // The quotes make empty inputs and outer spaces visible in a failure message.
    SCOPED_TRACE("\"" + c.in + "\" / " + std::to_string(c.decimals));
    EXPECT_EQ(formatAmount(c.in, c.decimals), c.want);

    const Result<TransferPage> perAddress = decodeTransferPage(transferPage(c.in), c.decimals);
    ASSERT_TRUE(perAddress.ok()) << perAddress.reason();
    // A bad amount does not fail the page. The transfer must turn up in exactly one of the two
    // lists, so it can be neither lost nor counted twice.
    ASSERT_EQ(perAddress->transfers.size() + perAddress->skipped.size(), 1u);
    EXPECT_EQ(valueOf(perAddress->transfers), c.want) << "address mode";

    const Result<EventPage> events = decodeEventsPage(eventsPage(c.in), c.decimals);
    ASSERT_TRUE(events.ok()) << events.reason();
    ASSERT_EQ(events->transfers.size() + events->skipped.size(), 1u);
    EXPECT_EQ(valueOf(events->transfers), c.want) << "contract mode";
  }
  // A negative number of decimals is refused even though the digits themselves are valid.
  EXPECT_EQ(formatAmount("1", -1), std::nullopt);
}

}  // namespace
}  // namespace vostrel
