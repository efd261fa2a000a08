/*
 * Pins the exact bytes that payments, queued deliveries and failed-delivery records are stored and
 * sent as, and how strictly each is read back. The tests encode a value, compare the whole text or
 * field list, decode it again, and then feed in malformed input that has to be refused. A
 * transfer's place runs through all of them: 0 is expressed by leaving it out, and a higher number
 * shows up in keys, ids, bodies and fields. Fields missing from an entry or record are worked out
 * from the others, so several tests check that the derived value matches a freshly made one.
 */
#include "vostrel/redis/schema.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vostrel::records {
namespace {

// The place is not given here, and the tests rely on it being 0. A test that needs a further
// transfer copies this and sets the place on the copy.
const OrderInfo kOrder{"TFrom", "TTo", "12.500000", "tx1", 1700000000000};
// Spliced unchanged into the expected texts below, so member order and the lack of spaces matter.
// The value is a string, which keeps its trailing zeros, while block_ts is a number.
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
  EXPECT_EQ(p->order.place, 0);
  // In turn: no order, an address that is not a string, an array instead of an object, and no text
  // at all.
  for (const char* bad : {R"({"address":"TA"})", R"({"address":1,"order":{}})", "[]", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(decodePayment(bad));
  }
}

TEST(Schema, FurtherTransferOfATransactionCarriesItsPlace) {
  OrderInfo second = kOrder;
  second.place = 2;
  const std::string text = encodePayment("TA", second);
  // The place stands beside the order, not inside it, so the order's own text is the same for
  // every transfer of a transaction.
  EXPECT_EQ(text, std::string(R"({"address":"TA","order":)") + kOrderJson + R"(,"place":2})");
  const std::optional<Payment> p = decodePayment(text);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->order.place, 2);
  EXPECT_EQ(p->order.jsonText(), kOrderJson);
  EXPECT_EQ(notifyStreamFields("TA", second),
            (Fields{{"address", "TA"}, {"data", text}, {"place", "2"}}));
  EXPECT_EQ(encodeWebhookBody("TA", kOrderJson, 2),
            std::string(R"({"address":"TA","event":"usdt.received","order":)") + kOrderJson +
                R"(,"place":2})");
  EXPECT_EQ(encodeWebhookBody("TA", kOrderJson, 0),
            std::string(R"({"address":"TA","event":"usdt.received","order":)") + kOrderJson + "}");
  // Leaves the outer object open so that each tail below closes it. A missing place reads as 0,
  // but one that is present has to be a whole, non-negative number: even null is refused.
  const std::string order = std::string(R"({"address":"TA","order":)") + kOrderJson;
  for (const std::string& bad : {order + R"(,"place":-1})", order + R"(,"place":"1"})",
                                 order + R"(,"place":1.5})", order + R"(,"place":null})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(decodePayment(bad));
  }
}

TEST(Schema, TransferKeysAndDeliveryIds) {
  struct Case {
    std::string tx, address;
    int place;
    std::string member, claim, delivery;
  };
  // Place 0 adds no suffix, while place 12 adds ":12" to all three. The seen member and the claim
  // keep raw bytes; only the delivery id is escaped, with its ':' separators left alone. Texts
  // holding a zero byte need an explicit length, or the string would end there: 17 bytes of
  // prefix, 3 of transaction, a colon and 4 of address make 25.
  const Case cases[] = {
      {"tx1", "TA", 0, "tx1", "vostrel:notified:tx1:TA", "tx1:TA"},
      {"tx1", "TA", 1, "tx1:1", "vostrel:notified:tx1:TA:1", "tx1:TA:1"},
      {"tx1", "TB", 12, "tx1:12", "vostrel:notified:tx1:TB:12", "tx1:TB:12"},
      // Header bytes: '%' and all outside visible ASCII, upper-case hex.
      {std::string("t\0x", 3), "T A%", 0, std::string("t\0x", 3),
       std::string("vostrel:notified:t\0x:T A%", 25), "t%00x:T%20A%25"},
      {"\xff\xe2\x80\xa8\r\n", "T\x7f", 3, "\xff\xe2\x80\xa8\r\n:3",
       "vostrel:notified:\xff\xe2\x80\xa8\r\n:T\x7f:3", "%FF%E2%80%A8%0D%0A:T%7F:3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delivery);
    EXPECT_EQ(keys::seenMember(c.tx, c.place), c.member);
    EXPECT_EQ(keys::claim(c.tx, c.address, c.place), c.claim);
    EXPECT_EQ(deliveryId(c.tx, c.address, c.place), c.delivery);
  }
  // Raw texts that look like an escape stay apart from the bytes it names.
  EXPECT_NE(deliveryId("%FF", "TA", 0), deliveryId("\xff", "TA", 0));
}

TEST(Schema, QueuedDeliveryFieldsAndTheirReading) {
  const std::string body =
      std::string(R"({"address":"TA","event":"usdt.received","order":)") + kOrderJson + "}";
  const QueuedDelivery first = newDelivery("TA", kOrder);
  // The comparison covers field order too. Attempts are written even when 0, whereas place and
  // resend are left out at 0 and false.
  EXPECT_EQ(encodeQueuedDelivery(first), (Fields{{"tx_id", "tx1"},
                                                 {"address", "TA"},
                                                 {"order", kOrderJson},
                                                 {"attempts", "0"},
                                                 {"delivery_id", "tx1:TA"},
                                                 {"body", body}}));
  OrderInfo third = kOrder;
  third.place = 2;
  QueuedDelivery again = newDelivery("TA", third);
  again.attempts = 3;
  again.resend = true;
  EXPECT_EQ(encodeQueuedDelivery(again),
            (Fields{{"tx_id", "tx1"},
                    {"address", "TA"},
                    {"order", kOrderJson},
                    {"attempts", "3"},
                    {"place", "2"},
                    {"delivery_id", "tx1:TA:2"},
                    {"body", encodeWebhookBody("TA", kOrderJson, 2)},
                    {"resend", "1"}}));
  const std::optional<QueuedDelivery> back = decodeQueuedDelivery(encodeQueuedDelivery(again));
  ASSERT_TRUE(back);
  // Encoding both again compares every field that reaches the queue without listing them.
  EXPECT_EQ(encodeQueuedDelivery(*back), encodeQueuedDelivery(again));

  // The body and the delivery id go out as they stand, whatever bytes they
  // hold; so may the transaction id, which no longer goes into the header.
  const std::string odd("{\"a\":\"\0\xff\xe2\x80\xa8\"}", 13);
  // The explicit length keeps the zero byte in the transaction id. The entry also has no attempts
  // field, which does not stop it from being read.
  const auto stored = decodeQueuedDelivery({{"tx_id", std::string("t\0\xff", 3)},
                                            {"address", "TA"},
                                            {"order", "{}"},
                                            {"delivery_id", "t%00%FF:TA"},
                                            {"body", odd}});
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->body, odd);
  EXPECT_EQ(stored->deliveryId, "t%00%FF:TA");

  // An earlier version's entry: the body it would have sent, and the
  // transaction id for delivery id.
  const auto old = decodeQueuedDelivery({{"tx_id", "tx1"}, {"address", "TA"}, {"order", kOrderJson}});
  ASSERT_TRUE(old);
  EXPECT_EQ(old->body, body);
  // Not "tx1:TA", which newDelivery would give the same transfer.
  EXPECT_EQ(old->deliveryId, "tx1");
  EXPECT_EQ(old->place, 0);

  struct Case {
    const char* attempts;
    int64_t want;
  };
  // An unreadable count falls back to 0 and the entry is still accepted, unlike a bad place below.
  // Nine digits are read in full; the ten characters of "0000000001" give 0 although their value
  // would be 1.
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

  const Fields good{{"tx_id", "t"}, {"address", "a"}, {"order", "{}"}, {"delivery_id", "t:a"}};
  // The field goes in front because a bad delivery_id added at the end would be hidden behind the
  // good "t:a", and the case would prove nothing.
  const auto with = [&](const std::string& name, const std::string& value) {
    Fields f = good;
    f.emplace(f.begin(), name, value);  // the worker reads the first of a name
    return f;
  };
  // "t x" is refused because, with no delivery_id, the transaction id takes its place and must
  // meet the same rule as "t a". A body without a delivery_id is refused as well, and so is a
  // place of "0", since the first transfer is written without one.
  for (const Fields& bad : {Fields{{"address", "a"}, {"order", "{}"}},
                            Fields{{"tx_id", "t x"}, {"address", "a"}, {"order", "{}"}},
                            Fields{{"tx_id", "t"}, {"address", "a"}, {"order", "{} {}"}},
                            Fields{{"tx_id", "t"}, {"order", "{}"}},
                            Fields{{"tx_id", "t"}, {"address", "a"}, {"order", "{}"}, {"body", "{}"}},
                            with("tx_id", ""), with("delivery_id", ""), with("delivery_id", "t a"),
                            with("delivery_id", "t\r\nX: 1"), with("place", "0"),
                            with("place", "+1"), with("place", "x"), with("place", "1000000000")}) {
    EXPECT_FALSE(decodeQueuedDelivery(bad));
  }
  // Shows that the refusals above come from the field put in front, not from the base entry.
  EXPECT_TRUE(decodeQueuedDelivery(good));
  EXPECT_EQ(decodeQueuedDelivery(with("place", "999999999"))->place, 999999999);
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
  // The record's own members are in alphabetical order, while the order inside keeps its own. The
  // delivery id and body were never set, and neither appears.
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
  // Decoding has filled in the delivery id and body by now, yet the text is unchanged because both
  // follow from the other members.
  EXPECT_EQ(failedDeliveryJson(*back).text(), text);

  EXPECT_EQ(back->place, 0);
  EXPECT_EQ(back->deliveryId, "tx1:TA");
  EXPECT_EQ(back->body, encodeWebhookBody("TA", kOrderJson));

  // A further transfer: its place, and the body and delivery id made again
  // from the record for a resend.
  f.place = 3;
  f.deliveryId = deliveryId("tx1", "TA", 3);
  f.body = encodeWebhookBody("TA", kOrderJson, 3);
  const std::string third = encodeFailedDelivery(f);
  // Cuts the closing tx_id member off the first record and puts it back after the place, so
  // everything before it has to be identical.
  EXPECT_EQ(third, text.substr(0, text.size() - std::string(R"(,"tx_id":"tx1"})").size()) +
                       R"(,"place":3,"tx_id":"tx1"})");
  const std::optional<FailedDelivery> thirdBack = decodeFailedDelivery(third);
  ASSERT_TRUE(thirdBack);
  EXPECT_EQ(thirdBack->place, 3);
  // One side comes from the decoded record and the other from the original, so a resend queues the
  // same entry after a trip through storage.
  EXPECT_EQ(encodeQueuedDelivery(resentDelivery(*thirdBack)),
            encodeQueuedDelivery(resentDelivery(f)));
  EXPECT_EQ(failedDeliveryJson(*thirdBack).text(), third);

  // A delivery id or body the record cannot make again is kept in it.
  f.place = 0;
  f.deliveryId = "tx1";  // an earlier version's entry
  f.body = encodeWebhookBody("TA", kOrderJson);
  const std::string old = encodeFailedDelivery(f);
  // "tx1" differs from the derived "tx1:TA", so it is stored; the body can be derived and stays
  // out.
  EXPECT_EQ(old, std::string(R"({"address":"TA","attempts":2,"delivery_id":"tx1","error":)") +
                     R"("Post \"http://r/\": refused","failed_at":1700000000123,"order":)" +
                     kOrderJson + R"(,"tx_id":"tx1"})");
  EXPECT_EQ(decodeFailedDelivery(old)->deliveryId, "tx1");
  // Unlike encodeFailedDelivery, failedDeliveryJson leaves the kept delivery id out, so its text
  // equals that of the first record.
  EXPECT_EQ(failedDeliveryJson(*decodeFailedDelivery(old)).text(), text);
  f.address = "T\xff";  // not UTF-8: the record's text holds U+FFFD instead
  f.deliveryId = deliveryId("tx1", f.address, 0);
  f.body = encodeWebhookBody(f.address, kOrderJson);
  const std::optional<FailedDelivery> odd = decodeFailedDelivery(encodeFailedDelivery(f));
  ASSERT_TRUE(odd);
  // Deriving the id from the decoded address would escape the replacement character's bytes
  // instead of the original 0xFF, so this value can only come from the stored id.
  EXPECT_EQ(odd->deliveryId, "tx1:T%FF");
  EXPECT_EQ(odd->body, f.body);
  f.address = "TA";

  // An order that is not an order object, or a member of another type.
  f.orderJson = "{}";
  // Encoding does not check the order; the refusal comes on reading. A queued delivery, by
  // contrast, accepts "{}" as its order.
  EXPECT_FALSE(decodeFailedDelivery(encodeFailedDelivery(f)));
  EXPECT_FALSE(decodeFailedDelivery(R"({"address":"TA","attempts":"2"})"));
}

}  // namespace
}  // namespace vostrel::records
