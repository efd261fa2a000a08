#include "vostrel/redis/schema.h"

#include <algorithm>
#include <initializer_list>

#include "vostrel/base/json.h"
#include "vostrel/base/text.h"

namespace vostrel::records {
namespace {

// Strict field reads for the records this system writes itself: the value
// must be of the field's JSON type (null is refused too). *seen is set.
bool textField(json::Reader& r, std::string* out, bool* seen) {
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
  return r.ok() && allSeen({from, to, value, txId, blockTs});
}

bool orderField(json::Reader& r, OrderInfo* out, bool* seen) {
  if (r.peek() != json::Reader::Kind::kObject) return r.fail();
  *seen = true;
  return readOrder(r, out) || r.fail();
}

bool isOneJsonValue(std::string_view text) {
  json::Reader reader(text);
  return reader.skipValue() && reader.atEnd();
}

// A transaction id goes into a header line: visible ASCII only.
bool usableTxId(const std::string& tx) {
  if (tx.empty()) return false;
  return std::all_of(tx.begin(), tx.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

const std::string* field(const Fields& fields, std::string_view name) {
  for (const auto& [f, v] : fields)
    if (f == name) return &v;
  return nullptr;
}

}  // namespace

std::string encodePayment(std::string_view address, const OrderInfo& order) {
  // A text-keyed table: members sorted by key, so "address" comes first.
  return json::Value(
             json::Value::Table{{"address", std::string(address)}, {"order", order.toJson()}})
      .text();
}

std::optional<Payment> decodePayment(std::string_view text) {
  json::Reader r(text);
  Payment p;
  bool hasAddress = false, hasOrder = false;
  if (!r.enterObject()) return std::nullopt;
  std::string name;
  while (r.nextMember(&name)) {
    if (name == "address")
      textField(r, &p.address, &hasAddress);
    else if (name == "order")
      orderField(r, &p.order, &hasOrder);
    else
      r.skipValue();
  }
  if (!r.ok() || !r.atEnd() || !allSeen({hasAddress, hasOrder})) return std::nullopt;
  return p;
}

Fields notifyStreamFields(std::string_view address, const OrderInfo& order) {
  return {{"address", std::string(address)}, {"data", encodePayment(address, order)}};
}

std::string encodeWebhookBody(std::string_view address, std::string_view orderJson) {
  // The members of a text-keyed table, in byte order: address, event, order.
  std::string body = "{\"address\":";
  json::appendString(body, address);
  body += ",\"event\":\"usdt.received\",\"order\":";
  body.append(orderJson);
  body += '}';
  return body;
}

Fields encodeQueuedDelivery(const QueuedDelivery& entry) {
  Fields fields{{"tx_id", entry.txId},
                {"address", entry.address},
                {"order", entry.orderJson},
                {"attempts", std::to_string(entry.attempts)}};
  if (entry.resend) fields.emplace_back("resend", "1");
  return fields;
}

std::optional<QueuedDelivery> decodeQueuedDelivery(const Fields& fields) {
  const std::string* txId = field(fields, "tx_id");
  const std::string* address = field(fields, "address");
  const std::string* order = field(fields, "order");
  if (txId == nullptr || address == nullptr || order == nullptr || !usableTxId(*txId) ||
      !isOneJsonValue(*order))
    return std::nullopt;
  QueuedDelivery entry{*txId, *address, *order};
  if (const std::string* attempts = field(fields, "attempts"); attempts && attempts->size() <= 9)
    entry.attempts = parseInteger<int64_t>(*attempts, 0).value_or(0);
  const std::string* resend = field(fields, "resend");
  entry.resend = resend != nullptr && *resend == "1";
  return entry;
}

std::string encodeFailedDelivery(const FailedDelivery& failed) {
  std::string text = "{\"address\":";
  json::appendString(text, failed.address);
  text += ",\"attempts\":" + std::to_string(failed.attempts) + ",\"error\":";
  json::appendString(text, failed.error);
  text += ",\"failed_at\":" + std::to_string(failed.failedAt) + ",\"order\":";
  text += failed.orderJson;
  text += ",\"tx_id\":";
  json::appendString(text, failed.txId);
  text += '}';
  return text;
}

std::optional<FailedDelivery> decodeFailedDelivery(std::string_view text) {
  json::Reader r(text);
  FailedDelivery f;
  bool txId = false, address = false, error = false, attempts = false, failedAt = false,
       order = false;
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
    else
      r.skipValue();
  }
  if (!r.ok() || !r.atEnd() || !allSeen({txId, address, error, attempts, failedAt, order}))
    return std::nullopt;
  f.orderJson = f.order.jsonText();
  return f;
}

json::Value failedDeliveryJson(const FailedDelivery& f) {
  return json::Value::Table{{"address", f.address},      {"attempts", f.attempts},
                            {"error", f.error},          {"failed_at", f.failedAt},
                            {"order", f.order.toJson()}, {"tx_id", f.txId}};
}

}  // namespace vostrel::records
