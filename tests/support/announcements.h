// What black-box tests of the announcements share: a payment recorded in
// both of the TronGrid stand-in's endpoints at once (the address's transfer
// list and the contract's event log), so that either scan mode finds it;
// the service's environment for a mode; and what it announced, read back
// as it was written (stream entries with their fields in order, webhook
// requests by X-Vostrel-Delivery).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/stub_http_server.h"
#include "tests/support/trongrid_standin.h"
#include "vostrel/redis/client.h"

namespace vostrel::testing {

inline constexpr char kUsdt[] = "TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6t";
inline constexpr char kNotifyStream[] = "orders";

// A valid T-address (base58check) made from a number: its 20 bytes are n.
std::string numberedAddress(int n);

// One token transfer on the chain, as both endpoints list it.
struct ChainTransfer {
  std::string txId, from, to;
  std::string value = "1000000";  // raw amount, smallest unit
  int64_t blockTs = 0;
  int eventIndex = 0;  // its place in the transaction's log
};
// Adds t to the address list of t.to and to the contract's event log.
void recordOnChain(TronGridStandIn& trongrid, const ChainTransfer& t);

// The service's environment: Redis, its port on 127.0.0.1, the stand-in,
// SCAN_MODE=mode, NOTIFY_STREAM=kNotifyStream, POLL_INTERVAL=200ms, no
// TronGrid rate limit; extra entries added or replacing.
std::map<std::string, std::string> serviceEnv(const std::string& redisAddr, int port,
                                              const TronGridStandIn& trongrid, const std::string& mode,
                                              const std::map<std::string, std::string>& extra = {});

// Starts every scan where the tests' payments begin: the cursor of each
// address (address mode) and the contract's (contract mode) at ts.
void setCursors(RedisClient& client, const std::vector<std::string>& addrs, int64_t ts);

using Fields = std::vector<std::pair<std::string, std::string>>;

// The fields of every entry of a stream, in stream order.
std::vector<Fields> streamEntries(RedisClient& client, const std::string& key = kNotifyStream);

// The stream entry and the webhook body of a payment as announced today:
// {"address":..,"order":{"from":..,"to":..,"value":..,"tx_id":..,"block_ts":N}}
// with a place of 0, and the place as a member and a stream field otherwise.
// value is the announced text ("25.000000"). Texts go in as JSON strings
// without escapes, so they must hold none of '"', '\\' or control bytes.
struct Announced {
  std::string address, from, txId, value;
  int64_t blockTs = 0;
  int place = 0;
  std::string orderJson() const;
  Fields streamFields() const;
  std::string webhookBody() const;
  std::string deliveryId() const;  // <tx id>:<address>[:<place>]
};

// The webhook bodies the receiver got, by X-Vostrel-Delivery, each in
// arrival order.
std::map<std::string, std::vector<std::string>> webhooksById(const StubHttpServer& receiver);

// How many lines of log contain needle.
size_t linesWith(const std::string& log, const std::string& needle);

}  // namespace vostrel::testing
