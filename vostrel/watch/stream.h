// The texts of an announced payment as the notify stream and the recent
// list carry them.
#pragma once

#include <string>

#include "vostrel/watch/order.h"

namespace vostrel {

// The notify-stream entry's data field: {"address":..,"order":{..}},
// compact, no line feed at the end.
std::string streamData(const std::string& addr, const OrderInfo& order);

}  // namespace vostrel
