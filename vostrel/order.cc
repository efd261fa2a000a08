/*
 * Builds an order's JSON record; members are written in the order listed.
 */
#include "vostrel/order.h"

namespace vostrel {

json::Value OrderInfo::toJson() const {
  return json::Value::Record{
      {"from", From}, {"to", To}, {"value", Value}, {"tx_id", TxID}, {"block_ts", BlockTs}};
}

}  // namespace vostrel
