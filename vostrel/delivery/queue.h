// DeliveryQueue: every Redis operation on the webhook delivery queue
// (keys::kDeliveryStream read through keys::kDeliveryGroup, the retry set
// keys::kDeliveryRetry and the failed list keys::kFailedDeliveries), for the
// delivery worker, the console's routes and the health probe, and the step
// of the delivery settings check (keys::kDeliverySettings, settings.h). Its scripts
// are members here, run by EVALSHA; entry fields and failed records come
// from schema.h's codecs. The per-transfer step (redis_store.cc) writes the
// queue's first entry of each payment, atomically with its claim.
//
// Holds no state but its scripts' digests: any number of threads may use
// one queue at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vostrel/base/status.h"
#include "vostrel/redis/client.h"
#include "vostrel/redis/schema.h"

namespace vostrel::service {

class DeliveryQueue {
 public:
  // An entry as read from the stream.
  struct Entry {
    std::string id;
    records::Fields fields;
    bool deleted = false;  // pending, but no longer on the stream
  };
  // What one XAUTOCLAIM step gave: the cursor to go on from ("0-0": the
  // scan came round) and the entry claimed, if any.
  struct Claim {
    std::string cursor = "0-0";
    std::optional<Entry> entry;
  };

  explicit DeliveryQueue(std::shared_ptr<RedisClient> redis);

  // Makes the consumer group (and the stream) unless it is there. From id 0:
  // entries written before any worker made the group are delivered too.
  Status ensureGroup();
  // The oldest entry pending on consumer; nullopt when none is.
  Result<std::optional<Entry>> readOwnPending(const std::string& consumer);
  // A new entry for consumer, waiting up to block for one.
  Result<std::optional<Entry>> readNew(const std::string& consumer,
                                       std::chrono::milliseconds block);
  // Claims for consumer one entry held this long by any consumer, scanning
  // the pending list from cursor.
  Result<Claim> claimIdle(const std::string& consumer, std::chrono::milliseconds idle,
                          const std::string& cursor);

  // Each of these acknowledges and deletes entry id and records what
  // follows, in one step, and records it only when this acknowledgement
  // took the entry off the pending list: the answer says whether it did.
  // Running one again after a lost reply is safe (it then answers false).
  Result<bool> ack(const std::string& id);
  // ... and puts entry on the retry set, due at dueMillis (unix ms).
  Result<bool> retry(const std::string& id, const records::QueuedDelivery& entry,
                     int64_t dueMillis);
  // ... and keeps failed on the failed list (newest first, capped).
  Result<bool> fail(const std::string& id, const records::FailedDelivery& failed);

  // Moves the retries due by nowMillis, at most batch of them, back onto
  // the stream; how many it moved.
  Result<long long> promoteDue(int64_t nowMillis, int batch);
  // Removes from the group every consumer but keep that holds no entry and
  // has been idle for idle; how many it removed.
  Result<long long> forgetIdleConsumers(const std::string& keep, std::chrono::milliseconds idle);

  // The webhook URL (keys::kCallbackUrl), read per delivery; "" when none.
  Result<std::string> callbackUrl();

  // Entries on the stream.
  Result<long long> length();
  // When the oldest entry on the stream was queued (unix ms, from its id);
  // nullopt when the stream is empty.
  Result<std::optional<int64_t>> oldestQueuedMillis();
  // Deliveries on the retry set, waiting for their next attempt.
  Result<long long> retryPending();
  // The failed list: its length, and its first limit records, newest first
  // (elements that do not decode are left out).
  Result<long long> failedTotal();
  Result<std::vector<records::FailedDelivery>> failed(long long limit);
  // Takes every failed record of each transaction id off the failed list
  // and queues each of its deliveries (one per transfer, from the newest
  // record of it, with resend set) again, in one atomic step: ids resent by
  // two callers at once are queued once. The ids queued, each once;
  // vostrel_deliveries_resent_total counts the deliveries. Ids not on the
  // list are left out.
  Result<std::vector<std::string>> resend(const std::vector<std::string>& txIds);

  // What one delivery settings check (settings.h) found: its outcome (see
  // kSettingsScript in queue.cc) and the settings in force after it, if any
  // (nullopt when none are recorded or they do not decode).
  struct SettingsAnswer {
    std::string outcome;
    std::optional<records::DeliverySettings> inForce;
  };
  // Compares own with keys::kDeliverySettings and records own where step
  // allows, in one step. step: "start" (this instance's first check: records
  // own on an empty Redis, starts or ends a rotation), "check", "restore"
  // (puts *restore back when the hash is gone), "replace" (records own,
  // whatever is there).
  Result<SettingsAnswer> checkSettings(std::string_view step, const records::DeliverySettings& own,
                                       const records::DeliverySettings* restore = nullptr);

 private:
  Result<bool> finish(RedisScript& script, const std::vector<std::string>& keys,
                      const std::vector<std::string>& args);

  // Constant after construction.
  const std::shared_ptr<RedisClient> redis_;
  // Internally locked.
  RedisScript ackScript_, retryScript_, failScript_, promoteScript_, forgetScript_, resendScript_,
      settingsScript_;
};

}  // namespace vostrel::service
