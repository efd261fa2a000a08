// WatchStore: what the watcher remembers between passes. The address set;
// per address a cursor (the block time up to which its transfers are
// handled) and a seen set (the transfers already handled); per transfer a
// notification claim (the once-only right to announce it, shared by every
// instance). A transfer is its transaction id and its place in the
// transaction (OrderInfo::place).
//
// Two implementations, chosen once when the watcher is built: Redis (the
// state is shared by every instance on that server and outlives the
// process) and memory (this store object only).
//
// The Redis keys, values and expiries are schema.h's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vostrel/base/status.h"
#include "vostrel/redis/client.h"
#include "vostrel/redis/schema.h"
#include "vostrel/watch/order.h"

namespace vostrel {

// Lifetime of a seen set after its last write, and of a notification claim.
inline constexpr int64_t kSeenTtlSeconds = keys::kSeenTtlSeconds;

// Where a claimed payment is announced, besides the order hook.
struct StepTargets {
  std::string notifyStream;    // the notify stream; empty: none
  std::string deliveryStream;  // the webhook delivery queue; empty: none
};

// What the per-transfer step did.
enum class StepResult {
  kAnnounced,  // new: recorded seen, claimed, and written to the targets
  kSeen,       // already in the address's seen set: nothing done
  kLost,       // not in the seen set but claimed before: recorded seen only
};

// Every failure carries its reason (the Redis error as it stands).
class WatchStore {
 public:
  virtual ~WatchStore() = default;

  // The address set. Empty texts are never added.
  virtual Status addAddresses(const std::vector<std::string>& addrs) = 0;
  virtual Status removeAddresses(const std::vector<std::string>& addrs) = 0;
  virtual Result<std::vector<std::string>> addresses() = 0;

  // The cursor: 0 when none is stored or the stored text is not a decimal
  // integer.
  virtual Result<int64_t> cursor(const std::string& addr) = 0;
  // Replaces the cursor, without comparing it with the stored one.
  virtual Status setCursor(const std::string& addr, int64_t ts) = 0;

  // The contract scan's cursor, read and written as the cursor above: the
  // block time up to which the contract's events are handled; 0 when none.
  virtual Result<int64_t> scanCursor(const std::string& contract) = 0;
  virtual Status setScanCursor(const std::string& contract, int64_t ts) = 0;

  // The mode whose cursors are current (keys::kScanMode): "address",
  // "contract", or "" when not known. A store that keeps no mark answers ""
  // and drops what it is given.
  virtual Result<std::string> scanModeMark() { return std::string(); }
  virtual Status setScanModeMark(const std::string&) { return Status(); }
  // The node source's cursor: the last block (number) whose Transfer logs
  // of the contract are fully handled; 0 when none. Read and written as the
  // cursor above. A store without one fails both.
  virtual Result<int64_t> blockCursor(const std::string& contract) {
    (void)contract;
    return Status::error("this store keeps no block cursor");
  }
  virtual Status setBlockCursor(const std::string& contract, int64_t block) {
    (void)contract, (void)block;
    return Status::error("this store keeps no block cursor");
  }

  // The once-only step for one confirmed transfer (order.txId and
  // order.place), all or nothing: the seen-set test and add (renewing the
  // set's expiry), the claim, and, when claimed, the entries on the targets
  // (Redis only). A target key of another type fails the step before any
  // write. On a failure (the
  // store could not be reached or refused) the step may or may not have
  // happened, and a later step for the same transfer tells which (kSeen).
  virtual Result<StepResult> step(const std::string& addr, const OrderInfo& order,
                                  const StepTargets& targets) = 0;

  // For each of addrs, in order, whether it is in the address set: one
  // question for any number of them, whatever the size of the set.
  virtual Result<std::vector<bool>> watchedAmong(const std::vector<std::string>& addrs) = 0;
  // The size of the address set.
  virtual Result<int64_t> addressCount() = 0;
};

std::unique_ptr<WatchStore> newRedisStore(std::shared_ptr<RedisClient> redis);
// All its state (addresses, cursors, seen sets) belongs to the store and
// never expires.
std::unique_ptr<WatchStore> newMemoryStore();

}  // namespace vostrel
