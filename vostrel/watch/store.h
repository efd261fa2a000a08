// WatchStore: what the watcher remembers between passes. The address set;
// per address a cursor (the block time up to which its transfers are
// handled) and a seen set (the transaction ids already handled); per
// transaction id a notification claim (the once-only right to announce it,
// shared by every address and every instance).
//
// Two implementations, chosen once when the watcher is built: Redis (the
// state is shared by every instance on that server and outlives the
// process) and memory (this process only).
//
// Redis keys, values and expiries, which instances of earlier versions on
// the same server share:
//   vostrel:addresses          set of watched addresses
//   vostrel:last_ts:<address>  the cursor, decimal text, no expiry
//   vostrel:seen:<address>     set of transaction ids, expiry 604800 s, renewed
//                              whenever the step finds or adds an id
//   vostrel:notified:<tx id>   "1", expiry 604800 s from the claim
//   vostrel:scan_ts:<contract> the contract scan's cursor, decimal text, no expiry
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vostrel/watch/order.h"
#include "vostrel/redis/client.h"

namespace vostrel {

// Lifetime of a seen set after its last write, and of a notification claim.
inline constexpr int64_t kSeenTtlSeconds = 604800;

// Where a claimed payment is announced, besides the order hook.
struct StepTargets {
  std::string notifyStream;    // the notify stream; empty: none
  std::string deliveryStream;  // the webhook delivery queue; empty: none
};

// What the per-transfer step did.
enum class StepResult {
  kAnnounced,  // new: recorded seen, claimed, and written to the targets
  kSeen,       // already in the address's seen set: nothing done
  kLost,       // new to this address but claimed before: recorded seen only
  kFailed,     // the store could not be reached or refused; nothing is known
};

// Every `error` argument may be null.
class WatchStore {
 public:
  virtual ~WatchStore() = default;

  // The address set. Empty texts are never added. Add and remove answer
  // whether the change was carried out; addresses() gives nullopt (and the
  // reason in *error) when the set could not be read.
  virtual bool addAddresses(const std::vector<std::string>& addrs) = 0;
  virtual bool removeAddresses(const std::vector<std::string>& addrs) = 0;
  virtual std::optional<std::vector<std::string>> addresses(std::string* error) = 0;

  // The cursor: 0 when none is stored or the stored text is not a decimal
  // integer; nullopt (and the reason) when it could not be read.
  virtual std::optional<int64_t> cursor(const std::string& addr, std::string* error) = 0;
  // Replaces the cursor, without comparing it with the stored one.
  virtual bool setCursor(const std::string& addr, int64_t ts) = 0;

  // The contract scan's cursor, read and written as the cursor above: the
  // block time up to which the contract's events are handled; 0 when none.
  virtual std::optional<int64_t> scanCursor(const std::string& contract, std::string* error) = 0;
  virtual bool setScanCursor(const std::string& contract, int64_t ts) = 0;

  // The once-only step for one confirmed transfer, all or nothing: the
  // seen-set test and add (renewing the set's expiry), the claim, and, when
  // claimed, the entries on the targets (Redis only). kFailed leaves the
  // reason in *error; the step may or may not have happened, and a later
  // step for the same transfer tells which (kSeen).
  virtual StepResult step(const std::string& addr, const OrderInfo& order,
                          const StepTargets& targets, std::string* error) = 0;
};

std::unique_ptr<WatchStore> newRedisStore(std::shared_ptr<RedisClient> redis);
// The address set belongs to the store; cursors and seen sets are shared by
// every memory store of the process and never expire.
std::unique_ptr<WatchStore> newMemoryStore();

}  // namespace vostrel
