#include "vostrel/watch/stream.h"

namespace vostrel {

std::string streamData(const std::string& addr, const OrderInfo& order) {
  // A text-keyed table: members sorted by key, so "address" comes first.
  return json::Value(json::Value::Table{{"address", addr}, {"order", order.toJson()}}).text();
}

}  // namespace vostrel
