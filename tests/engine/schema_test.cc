#include "vostrel/redis/schema.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vostrel::records {
namespace {

const OrderInfo kOrder{"TFrom", "TTo", "12.500000", "tx1", 1700000000000};
constexpr char kOrderJson[] =
    R"({"from":"TFrom","to":"TTo","value":"12.500000","tx_id":"tx1","block_ts":1700000000000})";

TEST(Schema, PaymentRoundTrip) {
  const std::string text = encodePayment("TA\"<", kOrder);
  EXPECT_EQ(text, std::string(R"({"address":"TA\"\u003c","order":)") + kOrderJson + "}");
  const std::optional<Payment> p = decodePayment(text);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->address, "TA\"<");
  EXPECT_EQ(p->order.jsonText(), kOrderJson);
  EXPECT_EQ(notifyStreamFields("TA", kOrder),
            (Fields{{"address", "TA"}, {"data", encodePayment("TA", kOrder)}}));
  for (const char* bad : {R"({"address":"TA"})", R"({"address":1,"order":{}})", "[]", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(decodePayment(bad));
  }
}

TEST(Schema, QueuedDeliveryFieldsAndTheirReading) {
  EXPECT_EQ(
      encodeQueuedDelivery({"tx1", "TA", kOrderJson}),
      (Fields{{"tx_id", "tx1"}, {"address", "TA"}, {"order", kOrderJson}, {"attempts", "0"}}));
  EXPECT_EQ(encodeQueuedDelivery({"tx1", "TA", "{}", 3, true}), (Fields{{"tx_id", "tx1"},
                                                                        {"address", "TA"},
                                                                        {"order", "{}"},
                                                                        {"attempts", "3"},
                                                                        {"resend", "1"}}));

  struct Case {
    const char* attempts;
    int64_t want;
  };
  for (const Case& c : {Case{"7", 7}, Case{"", 0}, Case{"-1", 0}, Case{"+1", 0}, Case{"x", 0},
                        Case{"999999999", 999999999}, Case{"0000000001", 0}}) {
    SCOPED_TRACE(c.attempts);
    const auto entry = decodeQueuedDelivery(
        {{"tx_id", "t"}, {"address", "a"}, {"order", "{}"}, {"attempts", c.attempts}});
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->attempts, c.want);
    EXPECT_FALSE(entry->resend);
  }
  const auto resent =
      decodeQueuedDelivery({{"tx_id", "t"}, {"address", "a"}, {"order", "1"}, {"resend", "1"}});
  ASSERT_TRUE(resent);
  EXPECT_TRUE(resent->resend);

  for (const Fields& bad : {Fields{{"address", "a"}, {"order", "{}"}},
                            Fields{{"tx_id", "t x"}, {"address", "a"}, {"order", "{}"}},
                            Fields{{"tx_id", "t"}, {"address", "a"}, {"order", "{} {}"}},
                            Fields{{"tx_id", "t"}, {"order", "{}"}}}) {
    EXPECT_FALSE(decodeQueuedDelivery(bad));
  }
}

TEST(Schema, FailedDeliveryRoundTrip) {
  FailedDelivery f;
  f.txId = "tx1";
  f.address = "TA";
  f.error = "Post \"http://r/\": refused";
  f.attempts = 2;
  f.failedAt = 1700000000123;
  f.orderJson = kOrderJson;
  const std::string text = encodeFailedDelivery(f);
  EXPECT_EQ(text,
            std::string(R"({"address":"TA","attempts":2,"error":"Post \"http://r/\": refused",)") +
                R"("failed_at":1700000000123,"order":)" + kOrderJson + R"(,"tx_id":"tx1"})");
  const std::optional<FailedDelivery> back = decodeFailedDelivery(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->txId, f.txId);
  EXPECT_EQ(back->address, f.address);
  EXPECT_EQ(back->error, f.error);
  EXPECT_EQ(back->attempts, f.attempts);
  EXPECT_EQ(back->failedAt, f.failedAt);
  EXPECT_EQ(back->orderJson, kOrderJson);
  EXPECT_EQ(failedDeliveryJson(*back).text(), text);

  // An order that is not an order object, or a member of another type.
  f.orderJson = "{}";
  EXPECT_FALSE(decodeFailedDelivery(encodeFailedDelivery(f)));
  EXPECT_FALSE(decodeFailedDelivery(R"({"address":"TA","attempts":"2"})"));
}

}  // namespace
}  // namespace vostrel::records
