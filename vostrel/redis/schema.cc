/*
 * Turns payments, webhook deliveries and delivery settings into Redis keys, stream fields and JSON
 * text, and reads the records back. A payment becomes a QueuedDelivery in newDelivery(), travels
 * as fields, may end as a failed-delivery record and returns to the queue form through
 * resentDelivery(). Its id and body are carried along; where a stored form leaves them out, the
 * decoders can rebuild them, mostly with deliveryId() and encodeWebhookBody(), so those two must
 * keep giving the same bytes for the same input. The encoders write a place only when it is above
 * 0.
 */
#include "vostrel/redis/schema.h"

#include <algorithm>
#include <array>
#include <initializer_list>

#include "vostrel/base/json.h"
#include "vostrel/base/text.h"

namespace vostrel::keys {

std::string seenMember(std::string_view txId, int place) {
  std::string member(txId);
  if (place > 0) member += ":" + std::to_string(place);
  return member;
}

// The address is part of the key, so one tx id has a separate key for each address: ("ab", "T1",
// 2) gives vostrel:notified:ab:T1:2.
std::string claim(std::string_view txId, std::string_view address, int place) {
  std::string key = "vostrel:notified:";
  key.append(txId);
  key += ':';
  key.append(address);
  if (place > 0) key += ":" + std::to_string(place);
  return key;
}

}  // namespace vostrel::keys

namespace vostrel::records {
namespace {

// The largest place a record may carry (nine digits).
constexpr int kMaxPlace = 999999999;

// Strict field reads for the records this system writes itself: the value
// must be of the field's JSON type (null is refused too). *seen is set.
bool textField(json::Reader& r, std::string* out, bool* seen) {
  // The kind is checked before the read, so a wrong type leaves both *out and *seen untouched. The
  // member loops below ignore the result and look at r.ok() once at the end.
  if (r.peek() != json::Reader::Kind::kString) return r.fail();
  *seen = true;
  return r.readString(out);
}

bool intField(json::Reader& r, int64_t* out, bool* seen) {
  if (r.peek() != json::Reader::Kind::kNumber) return r.fail();
  *seen = true;
  return json::readInt64(r, out);
}

bool allSeen(std::initializer_list<bool> seen) {
  return std::all_of(seen.begin(), seen.end(), [](bool s) { return s; });
}

// An order object as written by the per-transfer step; false when a field
// is missing or of another type.
bool readOrder(json::Reader& r, OrderInfo* order) {
  if (!r.enterObject()) return false;
  bool from = false, to = false, value = false, txId = false, blockTs = false;
  std::string name;
  while (r.nextMember(&name)) {
    if (name == "from")
      textField(r, &order->from, &from);
    else if (name == "to")
      textField(r, &order->to, &to);
    else if (name == "value")
      textField(r, &order->value, &value);
    else if (name == "tx_id")
      textField(r, &order->txId, &txId);
    else if (name == "block_ts")
      intField(r, &order->blockTs, &blockTs);
    else
      r.skipValue();
  }
  // Unknown members are skipped and the order of members does not matter; all five named ones must
  // be there.
  return r.ok() && allSeen({from, to, value, txId, blockTs});
}

// A place member: a whole number from 0 to kMaxPlace.
bool placeField(json::Reader& r, int* out) {
  int64_t place = -1;
  bool seen = false;
  if (!intField(r, &place, &seen)) return false;
  if (place < 0 || place > kMaxPlace) return r.fail();
  *out = static_cast<int>(place);
  return true;
}

bool orderField(json::Reader& r, OrderInfo* out, bool* seen) {
  if (r.peek() != json::Reader::Kind::kObject) return r.fail();
  *seen = true;
  // readOrder() returns false for a missing member even when the JSON itself is well formed.
  // Failing the reader passes that on to callers that only test r.ok().
  return readOrder(r, out) || r.fail();
}

// The order text is pasted unquoted into the webhook body, so it must be one whole value: {}
// passes, {}{} does not. The kind of value is not checked.
bool isOneJsonValue(std::string_view text) {
  json::Reader reader(text);
  return reader.skipValue() && reader.atEnd();
}

bool isVisibleAscii(char c) { return c > 0x20 && c < 0x7f; }

// A header value: visible ASCII only, never empty.
bool usableHeaderValue(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), isVisibleAscii);
}

const std::string* field(const Fields& fields, std::string_view name) {
  for (const auto& [f, v] : fields)
    if (f == name) return &v;
  return nullptr;
}

}  // namespace

// isCanonicalPayment() spells out this layout by hand, so the two must change together.
std::string encodePayment(std::string_view address, const OrderInfo& order) {
  // A text-keyed table: members sorted by key, so "address" comes first.
  json::Value::Table payment{{"address", std::string(address)}, {"order", order.toJson()}};
  if (order.place > 0) payment.emplace("place", order.place);
  return json::Value(std::move(payment)).text();
}

std::optional<Payment> decodePayment(std::string_view text) {
  json::Reader r(text);
  Payment p;
  bool hasAddress = false, hasOrder = false;
  // Kept apart until the end, so a place member counts wherever it stands, before or after order.
  int place = 0;
  if (!r.enterObject()) return std::nullopt;
  std::string name;
  while (r.nextMember(&name)) {
    if (name == "address")
      textField(r, &p.address, &hasAddress);
    else if (name == "order")
      orderField(r, &p.order, &hasOrder);
    else if (name == "place")
      placeField(r, &place);
    else
      r.skipValue();
  }
  if (!r.ok() || !r.atEnd() || !allSeen({hasAddress, hasOrder})) return std::nullopt;
  p.order.place = place;
  return p;
}

namespace {

// Reads what isCanonicalPayment expects, in order, from text.
// The bytes that appendString writes as they are: printable ASCII but for
// the quotation mark, the backslash and the three it escapes for HTML.
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c <= 0x7e; ++c) plain[c] = true;
  for (const char c : {'"', '\\', '<', '>', '&'}) plain[static_cast<unsigned char>(c)] = false;
  return plain;
}();

// A cursor over the text. A literal that fails leaves it in place, which lets a caller try an
// optional part; plainString() and integer() may have moved it, so after their failure the scan
// must be given up.
class CanonicalScan {
 public:
  explicit CanonicalScan(std::string_view text) : text_(text) {}

  bool literal(std::string_view s) {
    if (text_.substr(at_, s.size()) != s) return false;
    at_ += s.size();
    return true;
  }
  // A string that appendString writes as it is: printable ASCII, nothing
  // it escapes.
  bool plainString() {
    if (!literal("\"")) return false;
    while (at_ < text_.size() && kPlainByte[static_cast<unsigned char>(text_[at_])]) ++at_;
    return literal("\"");
  }
  // A whole number as Value writes an int64: no sign but a minus, no
  // leading zero, no -0; at most maxDigits digits.
  bool integer(bool negativeAllowed, size_t maxDigits) {
    if (negativeAllowed && at_ < text_.size() && text_[at_] == '-') {
      ++at_;
      // Refuses -0 and -07 here; 07 falls to the last line of the method, and a lone minus to the
      // digit count.
      if (at_ < text_.size() && text_[at_] == '0') return false;
    }
    const size_t start = at_;
    while (at_ < text_.size() && isDigit(text_[at_])) ++at_;
    const size_t digits = at_ - start;
    // The caller's limit bounds the value: any 18 digits fit an int64.
    if (digits == 0 || digits > maxDigits) return false;
    return digits == 1 || text_[start] != '0';
  }
  bool atEnd() const { return at_ == text_.size(); }

 private:
  std::string_view text_;
  size_t at_ = 0;
};

}  // namespace

// Checks the exact bytes in one pass without building a Payment. False does not mean unreadable:
// decodePayment() also takes members in another order and skips unknown ones.
bool isCanonicalPayment(std::string_view text) {
  // {"address":"..","order":{"from":"..","to":"..","value":"..","tx_id":"..","block_ts":N}[,"place":N]}
  CanonicalScan s(text);
  if (!(s.literal("{\"address\":") && s.plainString() && s.literal(",\"order\":{\"from\":") &&
        s.plainString() && s.literal(",\"to\":") && s.plainString() && s.literal(",\"value\":") &&
        s.plainString() && s.literal(",\"tx_id\":") && s.plainString() && s.literal(",\"block_ts\":") &&
        s.integer(true, 18) && s.literal("}")))
    return false;
  // place 0 is not written; nine digits at most (kMaxPlace).
  if (s.literal(",\"place\":") && !(s.integer(false, 9) && !text.ends_with(":0}"))) return false;
  // The place check above looks at the end of the text: ":0}" matches place 0 but not 10, which
  // ends in "10}". Text after the closing brace fails here.
  return s.literal("}") && s.atEnd();
}

Fields notifyStreamFields(std::string_view address, const OrderInfo& order) {
  Fields fields{{"address", std::string(address)}, {"data", encodePayment(address, order)}};
  if (order.place > 0) fields.emplace_back("place", std::to_string(order.place));
  return fields;
}

// orderJson goes in as it is and must already be valid JSON, while the address is escaped. With
// T1, {} and 2 the result is {"address":"T1","event":"usdt.received","order":{},"place":2}. Failed
// records leave out a body that this function can rebuild, so another layout would change what a
// resend of a stored record carries.
std::string encodeWebhookBody(std::string_view address, std::string_view orderJson, int place) {
  // The members of a text-keyed table, in byte order: address, event, order,
  // place.
  std::string body = "{\"address\":";
  json::appendString(body, address);
  body += ",\"event\":\"usdt.received\",\"order\":";
  body.append(orderJson);
  if (place > 0) body += ",\"place\":" + std::to_string(place);
  body += '}';
  return body;
}

// Bytes outside visible ASCII are percent-escaped, and the percent sign too, so different joined
// texts cannot give the same id. ("ab", "T 1", 2) gives ab:T%201:2.
std::string deliveryId(std::string_view txId, std::string_view address, int place) {
  std::string id(txId);
  id += ':';
  id.append(address);
  if (place > 0) id += ":" + std::to_string(place);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(id.size());
  for (const char c : id) {
    if (isVisibleAscii(c) && c != '%') {
      out += c;
      continue;
    }
    // Unsigned first, since a negative char would give a negative index after the shift: byte 0xC3
    // becomes %C3.
    const auto byte = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 0xf];
  }
  return out;
}

// Id and body are fixed here, once, so later attempts can send the same ones. The body is built
// from the stored orderJson, which keeps the two in step.
QueuedDelivery newDelivery(std::string_view address, const OrderInfo& order) {
  QueuedDelivery entry;
  entry.txId = order.txId;
  entry.address = std::string(address);
  entry.orderJson = order.jsonText();
  entry.place = order.place;
  entry.deliveryId = deliveryId(order.txId, address, order.place);
  entry.body = encodeWebhookBody(address, entry.orderJson, order.place);
  return entry;
}

Fields encodeQueuedDelivery(const QueuedDelivery& entry) {
  Fields fields{{"tx_id", entry.txId},
                {"address", entry.address},
                {"order", entry.orderJson},
                {"attempts", std::to_string(entry.attempts)}};
  if (entry.place > 0) fields.emplace_back("place", std::to_string(entry.place));
  fields.emplace_back("delivery_id", entry.deliveryId);
  fields.emplace_back("body", entry.body);
  if (entry.resend) fields.emplace_back("resend", "1");
  return fields;
}

std::optional<QueuedDelivery> decodeQueuedDelivery(const Fields& fields) {
  const std::string* txId = field(fields, "tx_id");
  const std::string* address = field(fields, "address");
  const std::string* order = field(fields, "order");
  if (txId == nullptr || txId->empty() || address == nullptr || order == nullptr ||
      !isOneJsonValue(*order))
    return std::nullopt;
  QueuedDelivery entry;
  entry.txId = *txId;
  entry.address = *address;
  entry.orderJson = *order;
  if (const std::string* place = field(fields, "place")) {
    // Here 0 is refused, as the encoder does not write it. A bad place rejects the entry instead
    // of being dropped, since a rebuilt body depends on it.
    const std::optional<int> n = isDigits(*place) ? parseInteger<int>(*place, 1, kMaxPlace) : std::nullopt;
    if (!n) return std::nullopt;
    entry.place = *n;
  }
  const std::string* id = field(fields, "delivery_id");
  const std::string* body = field(fields, "body");
  if (id != nullptr) {
    if (!usableHeaderValue(*id)) return std::nullopt;
    entry.deliveryId = *id;
    entry.body = body != nullptr ? *body : encodeWebhookBody(*address, *order, entry.place);
  } else {
    // An earlier version's entry: its tx_id went into the header as it is.
    if (body != nullptr || !usableHeaderValue(*txId)) return std::nullopt;
    entry.deliveryId = *txId;
    entry.body = encodeWebhookBody(*address, *order, entry.place);
  }
  // A malformed count does not reject the entry; it becomes 0, or keeps the default when longer
  // than nine characters.
  if (const std::string* attempts = field(fields, "attempts"); attempts && attempts->size() <= 9)
    entry.attempts = parseInteger<int64_t>(*attempts, 0).value_or(0);
  const std::string* resend = field(fields, "resend");
  entry.resend = resend != nullptr && *resend == "1";
  return entry;
}

namespace {

// The record text, with body and delivery_id members when given.
std::string failedRecord(const FailedDelivery& failed, const std::string* body,
                              const std::string* id) {
  std::string text = "{\"address\":";
  json::appendString(text, failed.address);
  text += ",\"attempts\":" + std::to_string(failed.attempts);
  if (body != nullptr) {
    text += ",\"body\":";
    json::appendString(text, *body);
  }
  if (id != nullptr) {
    text += ",\"delivery_id\":";
    json::appendString(text, *id);
  }
  text += ",\"error\":";
  json::appendString(text, failed.error);
  text += ",\"failed_at\":" + std::to_string(failed.failedAt) + ",\"order\":";
  text += failed.orderJson;
  if (failed.place > 0) text += ",\"place\":" + std::to_string(failed.place);
  text += ",\"tx_id\":";
  json::appendString(text, failed.txId);
  text += '}';
  return text;
}

}  // namespace

std::string encodeFailedDelivery(const FailedDelivery& failed) {
  // A trial: the plain record is decoded to see which id and body a reader would rebuild from it.
  const std::string plain = failedRecord(failed, nullptr, nullptr);
  // What a resend would make of the plain record; the members that would
  // come out otherwise are kept.
  const std::optional<FailedDelivery> back = decodeFailedDelivery(plain);
  // Kept when the rebuilt body differs, for instance when orderJson had a member that readOrder()
  // skips, or when the plain record cannot be read at all. An empty body is not stored.
  const bool keepBody = !failed.body.empty() && (!back || back->body != failed.body);
  // With address T1 and place 0, an entry whose id is the bare tx id ab keeps it, since
  // deliveryId() would give ab:T1.
  const bool keepId = !failed.deliveryId.empty() && (!back || back->deliveryId != failed.deliveryId);
  if (!keepBody && !keepId) return plain;
  return failedRecord(failed, keepBody ? &failed.body : nullptr,
                           keepId ? &failed.deliveryId : nullptr);
}

std::optional<FailedDelivery> decodeFailedDelivery(std::string_view text) {
  json::Reader r(text);
  FailedDelivery f;
  bool txId = false, address = false, error = false, attempts = false, failedAt = false,
       order = false, body = false, id = false;
  if (!r.enterObject()) return std::nullopt;
  std::string name;
  while (r.nextMember(&name)) {
    if (name == "tx_id")
      textField(r, &f.txId, &txId);
    else if (name == "address")
      textField(r, &f.address, &address);
    else if (name == "error")
      textField(r, &f.error, &error);
    else if (name == "attempts")
      intField(r, &f.attempts, &attempts);
    else if (name == "failed_at")
      intField(r, &f.failedAt, &failedAt);
    else if (name == "order")
      orderField(r, &f.order, &order);
    else if (name == "place")
      placeField(r, &f.place);
    else if (name == "body")
      textField(r, &f.body, &body);
    else if (name == "delivery_id")
      textField(r, &f.deliveryId, &id);
    else
      r.skipValue();
  }
  if (!r.ok() || !r.atEnd() || !allSeen({txId, address, error, attempts, failedAt, order}))
    return std::nullopt;
  // The order of steps counts: the place goes into the order, the order gives orderJson, and the
  // body is built from that. orderJson is written anew, so it can differ from the stored text.
  f.order.place = f.place;
  f.orderJson = f.order.jsonText();
  // Tests the flag and not the text, so a stored empty body stays empty.
  if (!body) f.body = encodeWebhookBody(f.address, f.orderJson, f.place);
  if (!id) f.deliveryId = deliveryId(f.txId, f.address, f.place);
  return f;
}

json::Value failedDeliveryJson(const FailedDelivery& f) {
  json::Value::Table record{{"address", f.address},      {"attempts", f.attempts},
                            {"error", f.error},          {"failed_at", f.failedAt},
                            {"order", f.order.toJson()}, {"tx_id", f.txId}};
  if (f.place > 0) record.emplace("place", f.place);
  return record;
}

// The attempt count goes on from its old value, and id and body are carried over unchanged rather
// than rebuilt.
QueuedDelivery resentDelivery(const FailedDelivery& failed) {
  QueuedDelivery entry;
  entry.txId = failed.txId;
  entry.address = failed.address;
  entry.orderJson = failed.orderJson;
  entry.attempts = failed.attempts;
  entry.resend = true;
  entry.place = failed.place;
  entry.deliveryId = failed.deliveryId;
  entry.body = failed.body;
  return entry;
}

bool DeliverySettings::signedWebhooks() const { return secret != kUnsigned; }

Fields encodeDeliverySettings(const DeliverySettings& settings) {
  Fields fields{{"secret", settings.secret},
                {"retries", std::to_string(settings.retries)},
                {"set_at", std::to_string(settings.setAt)},
                {"set_by", settings.setBy}};
  if (!settings.previous.empty()) fields.emplace_back("previous", settings.previous);
  return fields;
}

std::optional<DeliverySettings> decodeDeliverySettings(const Fields& fields) {
  const std::string* secret = field(fields, "secret");
  const std::string* retries = field(fields, "retries");
  // Seven characters is the length of the limit, 1000000; a value such as 1000001 passes here and
  // fails the range below.
  if (secret == nullptr || secret->empty() || retries == nullptr || !isDigits(*retries) || retries->size() > 7)
    return std::nullopt;
  const std::optional<int> n = parseInteger<int>(*retries, 0, 1000000);
  if (!n) return std::nullopt;
  DeliverySettings settings;
  settings.secret = *secret;
  settings.retries = *n;
  if (const std::string* previous = field(fields, "previous")) settings.previous = *previous;
  // The remaining fields are optional: a malformed set_at is ignored and the settings still load.
  // Eighteen digits fit an int64.
  if (const std::string* setAt = field(fields, "set_at"); setAt && isDigits(*setAt) && setAt->size() <= 18)
    settings.setAt = parseInteger<int64_t>(*setAt, 0).value_or(0);
  if (const std::string* setBy = field(fields, "set_by")) settings.setBy = *setBy;
  return settings;
}

}  // namespace vostrel::records
