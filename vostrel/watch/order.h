// OrderInfo: one detected incoming transfer, as announced on the notify
// stream and in webhook bodies.
#pragma once

#include <cstdint>
#include <string>

#include "vostrel/base/json.h"

namespace vostrel {

struct OrderInfo {
  std::string from;   // sender address, as TronGrid reports it
  std::string to;     // receiving address, as TronGrid reports it
  std::string value;  // amount, formatAmount text (six decimals for USDT)
  std::string txId;   // transaction id
  int64_t blockTs = 0;  // block time, as TronGrid reports it
  // The transfer's place among the token's transfers to `to` in its
  // transaction, in log order: 0 for the first. Not part of toJson().
  int place = 0;

  // {"from":..,"to":..,"value":..,"tx_id":..,"block_ts":N}, always all five.
  json::Value toJson() const;
  std::string jsonText() const { return toJson().text(); }
};

}  // namespace vostrel
