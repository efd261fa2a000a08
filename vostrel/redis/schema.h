// The Redis schema: every key this system reads or writes, named here once,
// and a codec (encode and decode) for every record stored under them. The
// watcher's store, the delivery queue and the console's routes use these and
// build or parse none of these texts themselves. Instances of earlier
// versions on the same server share the keys, so names, values and expiries
// stay as they are; where one changed (the claim), its comment says how.
// Every key lives under "vostrel:".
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

// Per address, the transfers already handled: a set of seenMember texts,
// expiring kSeenTtlSeconds after the per-transfer step last found or added
// one.
inline std::string seen(std::string_view address) { return "vostrel:seen:" + std::string(address); }

// A transfer's member of its address's seen set: the transaction id for the
// first transfer to the address in its transaction (place 0, the member
// earlier versions wrote), "<tx id>:<place>" for a further one.
std::string seenMember(std::string_view txId, int place);

// Per transfer, the once-only claim to announce it: "1", expiring
// kSeenTtlSeconds after the claim (SET NX), shared by every instance:
// "vostrel:notified:<tx id>:<address>", and ":<place>" after it from place
// 1 on. Earlier versions claimed "vostrel:notified:<tx id>" for the whole
// transaction; that key is no longer written or read.
std::string claim(std::string_view txId, std::string_view address, int place);

// Lifetime of a seen set after its last write, and of a claim.
inline constexpr int64_t kSeenTtlSeconds = 604800;

// Per contract, contract mode's cursor: the block time (ms) up to which the
// contract's events are handled, decimal text, no expiry.
inline std::string scanTs(std::string_view contract) {
  return "vostrel:scan_ts:" + std::string(contract);
}

// The scan mode whose cursors are current: "address" (the per-address
// cursors) or "contract" (the scan cursor), written by a pass that runs in
// the other mode than the one stored; no expiry. SCAN_MODE=auto reads it to
// carry the cursors over when it switches modes. Missing: not known.
inline constexpr char kScanMode[] = "vostrel:scan_mode";

// The data marker: a counter (decimal text, no expiry) that every instance
// raises at start and at each check of the Redis server's settings. It
// vanishing, or going back below what an instance last saw, means Redis
// lost data: it restarted empty or from an older snapshot, evicted keys, or
// failed over to a replica that was behind.
inline constexpr char kEpoch[] = "vostrel:epoch";
// Per contract, the node source's cursor: the last block (number) whose
// Transfer logs of the contract are fully handled, decimal text, no expiry.
inline std::string blockCursor(std::string_view contract) {
  return "vostrel:block:" + std::string(contract);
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

// The delivery settings in force for every instance sharing this Redis
// (how webhooks are signed and retried): a hash of records::DeliverySettings
// fields, no expiry. Recorded by the first instance that starts on an empty
// Redis and changed only by the planned steps of the delivery settings
// check (queue.h, checkSettings); an instance whose own differ takes no
// deliveries.
inline constexpr char kDeliverySettings[] = "vostrel:delivery_settings";

// The most recent announced payments: a list, newest first, of
// records::Payment texts (the notify-stream entry's data text). The
// per-transfer step pushes it (LPUSH, then LTRIM to kRecentCap).
inline constexpr char kRecentPayments[] = "vostrel:recent";
inline constexpr long kRecentCap = 1000;

}  // namespace vostrel::keys

namespace vostrel::records {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Appends each field's name and value to a command's or script's arguments.
inline void appendFields(std::vector<std::string>& args, const Fields& fields) {
  for (const auto& [name, value] : fields) {
    args.push_back(name);
    args.push_back(value);
  }
}

// An announced payment: the notify stream entry's `data` field and an
// element of keys::kRecentPayments, compact, members in byte order:
//   {"address":..,"order":{..}}            the first transfer to the address
//                                          in its transaction (place 0)
//   {"address":..,"order":{..},"place":N}  a further one, N >= 1
// The stream entry itself is [address, <address>, data, <this text>], and
// [place, N] after those from place 1 on. The order's place is the
// payment's.
struct Payment {
  std::string address;
  OrderInfo order;
};
std::string encodePayment(std::string_view address, const OrderInfo& order);
// Strict: both members, each of its JSON type, the order's five fields too;
// place, when there, a whole number of at least 0.
std::optional<Payment> decodePayment(std::string_view text);
// Whether text is, byte for byte, what encodePayment writes for the payment
// decodePayment reads from it, told without decoding it. A quick test that
// may say no to such a text (any escape in a string, for one), never yes to
// another: a text it takes can be copied where its re-encoding would go.
bool isCanonicalPayment(std::string_view text);
Fields notifyStreamFields(std::string_view address, const OrderInfo& order);

// The webhook body, compact, no line feed at the end, orderJson used as it
// is: {"address":..,"event":"usdt.received","order":<orderJson>}, and
// ,"place":N before the closing brace from place 1 on.
std::string encodeWebhookBody(std::string_view address, std::string_view orderJson, int place = 0);

// The X-Vostrel-Delivery value that names one transfer: "<tx id>:<address>",
// and ":<place>" after it from place 1 on, with '%' and every byte outside
// visible ASCII as %XX (upper-case hex), so it fits a header line and two
// transfers never share one.
std::string deliveryId(std::string_view txId, std::string_view address, int place);

// An entry of the delivery queue. Fields, in this order:
//   tx_id        the transaction id
//   address      the watched address, as stored
//   order        the order's JSON text, as the step wrote it
//   attempts     attempts already made, decimal ("0" when written by the
//                step)
//   place        the transfer's place, decimal; only from place 1 on
//   delivery_id  sent as X-Vostrel-Delivery, as it stands
//   body         the webhook body, sent as it stands
//   resend       present and "1" when put back from the failed list by an
//                operator: exactly one more attempt, whatever the retry
//                setting
// Entries of earlier versions have no place, delivery_id or body; they are
// read as place 0 with the body made from address and order and the
// transaction id for delivery id, as those versions sent them.
struct QueuedDelivery {
  std::string txId;
  std::string address;
  std::string orderJson;
  int64_t attempts = 0;
  bool resend = false;
  int place = 0;
  std::string deliveryId;
  std::string body;
};
// The first entry of an announced payment, as the per-transfer step queues
// it.
QueuedDelivery newDelivery(std::string_view address, const OrderInfo& order);
Fields encodeQueuedDelivery(const QueuedDelivery& entry);
// nullopt for an entry that cannot be delivered: tx_id, address or order
// missing, an order that is not one JSON value, a place that is not a
// decimal from 1 to 999999999, a delivery_id that is empty or not visible
// ASCII, a body without a delivery_id, and in an earlier version's entry a
// tx_id that is not visible ASCII (it goes into a header line). Attempts
// that do not read as a count of at most nine digits are 0.
std::optional<QueuedDelivery> decodeQueuedDelivery(const Fields& fields);

// An element of keys::kFailedDeliveries, with its members in this (byte)
// order:
//   {"address":..,"attempts":N,"error":"..","failed_at":<unix ms>,"order":{..},"tx_id":".."}
// and ,"place":N before tx_id from place 1 on. When the body or the delivery
// id made from these members would differ from the ones the entry carried
// (an earlier version's entry, or texts the JSON round trip does not keep
// byte for byte), they follow attempts as "body":".." and
// "delivery_id":"..", so a resend sends what the attempts sent. Empty ones
// count as made from the others.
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
  int place = 0;
  std::string deliveryId;
  std::string body;
};
std::string encodeFailedDelivery(const FailedDelivery& failed);
// Strict, as decodePayment: every member, each of its JSON type. Without
// body or delivery_id members, those are made from the others.
std::optional<FailedDelivery> decodeFailedDelivery(std::string_view text);
// The record as the console shows it: the members of today's record, the
// order's in field order, and place from place 1 on.
json::Value failedDeliveryJson(const FailedDelivery& failed);
// The queue entry that puts a failed delivery back for one more attempt.
QueuedDelivery resentDelivery(const FailedDelivery& failed);

// The fields of keys::kDeliverySettings (and of one instance's own
// settings, as the check compares them), in this order:
//   secret    CALLBACK_SECRET's fingerprint (signature.h secretFingerprint:
//             64 lower-case hex digits), or "none" for unsigned webhooks
//   retries   CALLBACK_RETRIES, decimal
//   set_at    unix ms when they were recorded
//   set_by    the delivery consumer name of the instance that recorded them
//   previous  the fingerprint of CALLBACK_SECRET_PREVIOUS while a rotation
//             is under way; absent otherwise
// Never a secret itself.
struct DeliverySettings {
  std::string secret;    // a fingerprint or kUnsigned
  std::string previous;  // "" when no rotation is under way
  int retries = 0;
  int64_t setAt = 0;
  std::string setBy;
  bool signedWebhooks() const;  // secret is not kUnsigned
};
inline constexpr char kUnsigned[] = "none";
Fields encodeDeliverySettings(const DeliverySettings& settings);
// nullopt without secret and retries, or with retries that are not a
// decimal from 0 to 1000000; set_at and set_by may be missing.
std::optional<DeliverySettings> decodeDeliverySettings(const Fields& fields);

}  // namespace vostrel::records
