/*
 * Turns one transfer's fields into a JSON record with snake_case names.
 */
#include "vostrel/watch/order.h"

namespace vostrel {

json::Value OrderInfo::toJson() const {
  return json::Value::Record{
      {"from", from}, {"to", to}, {"value", value}, {"tx_id", txId}, {"block_ts", blockTs}};
}

}  // namespace vostrel
