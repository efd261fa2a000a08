// Publication of orders to the notify stream.

#include "vostrel/watcher.h"

namespace vostrel {

// One XADD per order; the reply and any failure are ignored: the claim is
// already taken, so the entry is never sent again.
void Vostrel::publishOrder(const std::string& stream, const std::string& addr,
                           const OrderInfo& order) {
  if (!redis_) return;
  const std::string data = json::Value(json::Value::Table{{"address", addr}, {"order", order.toJson()}}).text();
  redis_->xadd(stream, {{"address", addr}, {"data", data}});
}

}  // namespace vostrel
