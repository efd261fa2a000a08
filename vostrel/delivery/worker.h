// DeliveryWorker: the service's webhook delivery thread. It drains the
// delivery queue (queue.h: the stream keys::kDeliveryStream, read through the
// consumer group keys::kDeliveryGroup as one consumer per instance), so no
// poll pass ever waits on a receiver.
//
// Per entry: read the callback URL (absent or empty: the entry goes to the
// failed list with the error "no callback URL", and one line);
// POST the webhook once (webhook.h); then, in one script, acknowledge and
// delete the entry together with what follows: nothing after a 2xx, a retry
// in keys::kDeliveryRetry while retries are left, else a record on
// keys::kFailedDeliveries. Until that script ran the entry stays pending, so
// a crash or a Redis failure at any point repeats an attempt (delivery is at
// least once) and never loses one. Entries that another consumer has held
// for claimIdle (a crashed or stalled instance) are claimed and delivered
// here.
//
// With concurrency N above 1 the worker runs N lanes, each a thread of its
// own that reads, attempts and finishes one entry at a time as described,
// as a consumer of its own ("<consumer>-2", ... beside "<consumer>"), so that
// an entry one lane holds is never read again by another. A receiver that
// hangs then holds one lane, not the instance. The instance's chores (due
// retries, the queue gauge, forgetting gone consumers) run on the first lane
// only. Entries are delivered in no promised order.
//
// Thread safety: start and stop may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "vostrel/base/status.h"
#include "vostrel/delivery/queue.h"
#include "vostrel/delivery/webhook.h"
#include "vostrel/http/client.h"
#include "vostrel/redis/client.h"

namespace vostrel::service {

// Delays before the first, second, ... retry; the last one repeats.
inline const std::vector<std::chrono::milliseconds> kRetrySchedule = {
    std::chrono::seconds(10), std::chrono::minutes(1), std::chrono::minutes(5),
    std::chrono::minutes(30), std::chrono::hours(2),   std::chrono::hours(6)};

struct DeliveryOptions {
  // The client for the webhook; the process-wide one when null.
  std::shared_ptr<HttpClient> http;
  HttpLimits limits = kCallbackLimits;
  // Retries after a failed attempt (transport error or non-2xx).
  int retries = 0;
  std::vector<std::chrono::milliseconds> retrySchedule = kRetrySchedule;
  // Signs every request when non-empty (signature.h).
  std::string secret;
  // During a rotation, the secret before `secret`: signs too (signature.h).
  std::string previousSecret;
  // Asked before each turn of the loop; while it answers false the worker
  // reads nothing from the queue (this instance's delivery settings are not
  // the ones in force: settings.h) and asks again after `block`. Null: always
  // true.
  std::function<bool()> admits;
  // This instance's consumer name; "" makes one: "<hostname>-<pid>-<random>".
  std::string consumer;
  // Deliveries under way at once (lanes), at least 1.
  int concurrency = 1;
  // How long one read waits for a new entry: bounds how long stop() waits
  // when the queue is idle. Must stay below the Redis client's command
  // time-out.
  std::chrono::milliseconds block{1000};
  // Entries held by any consumer this long without being finished are
  // claimed. Above the longest attempt (limits.totalTimeout plus the Redis
  // steps), so a live attempt is not taken over; with claimEvery and one
  // attempt it stays below 60 s, the bound on picking up a crashed
  // instance's entries.
  std::chrono::milliseconds claimIdle{30000};
  std::chrono::milliseconds claimEvery{5000};  // also refreshes the queue-length gauge
  // Consumers of other (gone) instances that hold nothing and have not read
  // for this long are removed from the group, so restarts do not pile them
  // up. A live worker reads every `block`, and one removed by mistake
  // comes back with its next read.
  std::chrono::milliseconds forgetConsumersAfter{std::chrono::hours(1)};
  // The wait after a failed Redis command before the next one.
  std::chrono::milliseconds redisBackoff{1000};
  // Wall clock: signature timestamps, retry due times, failed_at. System
  // clock when null.
  std::function<std::chrono::system_clock::time_point()> clock;
  // The process log (processLog()) when empty.
  Logger log;
};

// CALLBACK_RETRIES: a decimal count from 0 to 1000000; nullopt otherwise.
std::optional<int> parseRetryCount(std::string_view text);

class DeliveryWorker {
 public:
  // redis: a client for this worker alone, so its blocking reads take no
  // connection from other users. Issues no command and starts no thread.
  DeliveryWorker(std::shared_ptr<RedisClient> redis, DeliveryOptions options);
  ~DeliveryWorker();  // stop()
  DeliveryWorker(const DeliveryWorker&) = delete;
  DeliveryWorker& operator=(const DeliveryWorker&) = delete;

  // Starts the thread once; later calls do nothing.
  void start();
  // Returns once the attempts under way, if any, have finished (bounded by its
  // time-out) and its outcome is recorded; entries not attempted stay
  // queued for this or another instance.
  void stop();

  // The first lane's consumer name.
  const std::string& consumer() const { return consumer_; }

 private:
  struct Lane {};
  // A further lane: a consumer of its own, no chores.
  DeliveryWorker(Lane, std::shared_ptr<RedisClient> redis, DeliveryOptions options,
                 std::shared_ptr<std::atomic<bool>> redisFailing);
  void askStop();
  using Entry = DeliveryQueue::Entry;
  enum class Read { kEntry, kNone, kFailed };

  void run();
  bool ensureGroup();
  Read readOwnPending(Entry* out);
  Read claimOne(Entry* out);
  Read readNew(Entry* out);
  Read readResult(Result<std::optional<Entry>> read, Entry* out);
  void promoteDueRetries();
  void refreshQueueGauge();
  void forgetIdleConsumers();
  void handle(const Entry& entry);
  // Runs one of the queue's finishing steps (ack, retry, fail) until it
  // succeeds or stop is asked; whether this worker's acknowledgement took
  // the entry off.
  std::optional<bool> finish(const std::function<Result<bool>()>& step);
  // Waits for d unless stop is asked; false when it is.
  bool pause(std::chrono::milliseconds d);
  bool stopping();
  int64_t nowMillis() const;
  // Only the first failed Redis command of a run is logged. The run ends
  // with a step that shows the queue working again (a wait for new entries,
  // a URL read, an entry finished), not with any command that happens to
  // succeed, so one lasting fault gives one line.
  void redisFailed(const Status& failure);
  void redisAnswered() { *redisFailing_ = false; }

  // Constant after construction.
  DeliveryQueue queue_;  // internally locked
  const DeliveryOptions options_;
  const std::shared_ptr<HttpClient> http_;
  const std::string consumer_;
  const Logger log_;
  const bool chores_ = true;  // the first lane: due retries, gauge, forgetting
  std::vector<std::unique_ptr<DeliveryWorker>> lanes_;  // the further lanes

  // Used by the worker thread only.
  bool ownPending_ = true;  // entries of this consumer may wait unfinished
  bool groupMissing_ = true;
  std::string claimCursor_ = "0-0";

  // The last Redis command failed, and was logged. One flag for all lanes,
  // so that a fault that every lane meets still gives one line.
  std::shared_ptr<std::atomic<bool>> redisFailing_ = std::make_shared<std::atomic<bool>>(false);

  std::mutex lifecycleMu_;  // held by start and stop throughout
  bool started_ = false;    // guarded by lifecycleMu_
  std::thread thread_;      // guarded by lifecycleMu_

  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mu_
};

}  // namespace vostrel::service
