/*
 * Supplies the closure that turns an order into an outgoing POST. The closure shares ownership of
 * both clients, so they live as long as the hook does, and it keeps its own copy of the limits.
 */
#include "cmd/vostrel/webhook.h"

#include <string>
#include <utility>

#include "cmd/vostrel/api.h"
#include "cmd/vostrel/log.h"
#include "vostrel/json.h"
#include "vostrel/order.h"

namespace vostrel::service {
namespace {

constexpr char kOrderEvent[] = "usdt.received";

std::string webhookBody(const std::string& address, const OrderInfo& order) {
  const json::Value body =
      json::Value::Table{{"address", address}, {"event", kOrderEvent}, {"order", order.toJson()}};
  return body.text();
}

}  // namespace

OrderHook makePostCallback(std::shared_ptr<RedisClient> rdb, std::shared_ptr<HttpClient> http,
                           HttpLimits limits) {
  return [rdb = std::move(rdb), http = std::move(http), limits](const std::string& address,
                                                                OrderInfo order) {
    // A missing value becomes the empty string here, so it takes the same silent return as a
    // stored empty URL.
    const std::string url = rdb->get(kCallbackUrlKey).value_or("");
    if (url.empty()) return;
    const HttpOutcome outcome =
        http->post(url, {"Content-Type: application/json"}, webhookBody(address, order), limits);
    if (!outcome.ok()) {
      logLine("[vostrel] callback err: " + outcome.error);
      return;
    }
    // The reply is dereferenced only once ok() has held.
    logLine("[vostrel] callback -> " + std::to_string(outcome.reply->status));
  };
}

}  // namespace vostrel::service
