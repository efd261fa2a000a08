// Redis keys and entry formats shared by the watcher, the service's delivery
// thread and the console's routes. Every key lives under "vostrel:".
#pragma once

namespace vostrel::keys {

// The webhook target URL (a string, no expiry). Empty or missing: no webhook.
inline constexpr char kCallbackUrl[] = "vostrel:callback_url";

// The webhook delivery queue: a stream read through the consumer group
// kDeliveryGroup, one consumer per service instance. One entry per announced
// payment, written by the per-transfer step when a callback URL is stored.
// Fields:
//   tx_id     the transaction id (also sent as X-Vostrel-Delivery)
//   address   the watched address, as stored
//   order     the order's JSON form ({"from":..,"to":..,"value":..,"tx_id":..,"block_ts":..})
//   attempts  attempts already made, decimal ("0" when written by the step)
//   resend    present and "1" when put back from the failed list by an
//             operator: exactly one more attempt, whatever the retry setting
inline constexpr char kDeliveryStream[] = "vostrel:deliveries";
inline constexpr char kDeliveryGroup[] = "vostrel";

// Deliveries that used up their attempts: a list, newest first (LPUSH, then
// LTRIM to kFailedDeliveriesCap). Each element is the JSON text
//   {"address":..,"attempts":N,"error":"..","failed_at":<unix ms>,"order":{..},"tx_id":".."}
// with its members in this (byte) order.
inline constexpr char kFailedDeliveries[] = "vostrel:deliveries:failed";
inline constexpr long kFailedDeliveriesCap = 10000;

// The most recent announced payments: a list, newest first, each element the
// notify-stream entry's data text {"address":..,"order":{..}}. The
// per-transfer step pushes it (LPUSH, then LTRIM to kRecentCap).
inline constexpr char kRecentPayments[] = "vostrel:recent";
inline constexpr long kRecentCap = 1000;

}  // namespace vostrel::keys
