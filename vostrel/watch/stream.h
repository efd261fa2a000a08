// The texts of an announced payment as the notify stream and the recent
// list carry them: schema.h's payment record.
#pragma once

#include <string>

#include "vostrel/redis/schema.h"
#include "vostrel/watch/order.h"

namespace vostrel {

// The notify-stream entry's data field: {"address":..,"order":{..}}, with
// "place" after order for a further transfer of its transaction; compact,
// no line feed at the end.
inline std::string streamData(const std::string& addr, const OrderInfo& order) {
  return records::encodePayment(addr, order);
}

}  // namespace vostrel
