// The Redis schema: every key this system reads or writes, named here once,
// and a codec (encode and decode) for every record stored under them. The
// watcher's store, the delivery queue and the console's routes use these and
// build or parse none of these texts themselves. Instances of earlier
// versions on the same server share the keys, so names, values and expiries
// stay as they are. Every key lives under "vostrel:".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vostrel/watch/order.h"

namespace vostrel::keys {

// The watched addresses: a set of address texts, as given (never empty).
inline constexpr char kAddresses[] = "vostrel:addresses";

// Per address, its cursor: the block time (ms) of the newest handled
// transfer, decimal text, no expiry.
inline std::string lastTs(std::string_view address) {
  return "vostrel:last_ts:" + std::string(address);
}

// Per address, the transaction ids already handled: a set, expiring
// kSeenTtlSeconds after the per-transfer step last found or added an id.
inline std::string seen(std::string_view address) { return "vostrel:seen:" + std::string(address); }

// Per transaction id, the once-only claim to announce it: "1", expiring
// kSeenTtlSeconds after the claim (SET NX), shared by every address and
// instance.
inline std::string claim(std::string_view txId) { return "vostrel:notified:" + std::string(txId); }

// Lifetime of a seen set after its last write, and of a claim.
inline constexpr int64_t kSeenTtlSeconds = 604800;

// Per contract, contract mode's cursor: the block time (ms) up to which the
// contract's events are handled, decimal text, no expiry.
inline std::string scanTs(std::string_view contract) {
  return "vostrel:scan_ts:" + std::string(contract);
}

// The webhook target URL (a string, no expiry). Empty or missing: no webhook.
inline constexpr char kCallbackUrl[] = "vostrel:callback_url";

// The webhook delivery queue: a stream read through the consumer group
// kDeliveryGroup, one consumer per service instance. One entry per announced
// payment, written by the per-transfer step when a callback URL is stored;
// its fields are records::QueuedDelivery's.
inline constexpr char kDeliveryStream[] = "vostrel:deliveries";
inline constexpr char kDeliveryGroup[] = "vostrel";

// Deliveries waiting for a retry: a sorted set scored by due time (unix ms);
// each member is the MessagePack array [entry id, field, value, ...] of the
// entry to put back on the stream (the id keeps members apart).
inline constexpr char kDeliveryRetry[] = "vostrel:deliveries:retry";

// Deliveries that used up their attempts: a list, newest first (LPUSH, then
// LTRIM to kFailedDeliveriesCap), of records::FailedDelivery texts.
inline constexpr char kFailedDeliveries[] = "vostrel:deliveries:failed";
inline constexpr long kFailedDeliveriesCap = 10000;

// The most recent announced payments: a list, newest first, of
// records::Payment texts (the notify-stream entry's data text). The
// per-transfer step pushes it (LPUSH, then LTRIM to kRecentCap).
inline constexpr char kRecentPayments[] = "vostrel:recent";
inline constexpr long kRecentCap = 1000;

}  // namespace vostrel::keys

namespace vostrel::records {

using Fields = std::vector<std::pair<std::string, std::string>>;

// An announced payment: the notify stream entry's `data` field and an
// element of keys::kRecentPayments, {"address":..,"order":{..}}, compact.
// The stream entry itself is [address, <address>, data, <this text>].
struct Payment {
  std::string address;
  OrderInfo order;
};
std::string encodePayment(std::string_view address, const OrderInfo& order);
// Strict: both members, each of its JSON type, the order's five fields too.
std::optional<Payment> decodePayment(std::string_view text);
Fields notifyStreamFields(std::string_view address, const OrderInfo& order);

// The webhook body: {"address":..,"event":"usdt.received","order":<orderJson>},
// compact, no line feed at the end; orderJson is used as it is.
std::string encodeWebhookBody(std::string_view address, std::string_view orderJson);

// An entry of the delivery queue. Fields, in this order:
//   tx_id     the transaction id (also sent as X-Vostrel-Delivery)
//   address   the watched address, as stored
//   order     the order's JSON text, as the step wrote it
//   attempts  attempts already made, decimal ("0" when written by the step)
//   resend    present and "1" when put back from the failed list by an
//             operator: exactly one more attempt, whatever the retry setting
struct QueuedDelivery {
  std::string txId;
  std::string address;
  std::string orderJson;
  int64_t attempts = 0;
  bool resend = false;
};
Fields encodeQueuedDelivery(const QueuedDelivery& entry);
// nullopt for an entry that cannot be delivered: tx_id, address or order
// missing, a tx_id that is not visible ASCII (it goes into a header line),
// an order that is not one JSON value. Attempts that do not read as a
// count of at most nine digits are 0.
std::optional<QueuedDelivery> decodeQueuedDelivery(const Fields& fields);

// An element of keys::kFailedDeliveries, with its members in this (byte)
// order:
//   {"address":..,"attempts":N,"error":"..","failed_at":<unix ms>,"order":{..},"tx_id":".."}
struct FailedDelivery {
  std::string txId;
  std::string address;
  std::string error;
  int64_t attempts = 0;
  int64_t failedAt = 0;  // unix ms
  // Encoding: the queue entry's order text, as it stands. Decoding: the
  // order's own text (order.jsonText()).
  std::string orderJson;
  OrderInfo order;  // filled by decoding
};
std::string encodeFailedDelivery(const FailedDelivery& failed);
// Strict, as decodePayment: every member, each of its JSON type.
std::optional<FailedDelivery> decodeFailedDelivery(std::string_view text);
// The record as the console shows it: the members above, the order's in
// field order.
json::Value failedDeliveryJson(const FailedDelivery& failed);

}  // namespace vostrel::records
