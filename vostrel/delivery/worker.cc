/*
 * Runs the delivery loop, one thread per lane. Each turn of run fetches at most one entry, trying
 * this consumer's unfinished entries first, then those idle at other consumers, then new ones.
 * handle sends it with postWebhook and picks ack, retry or fail, which finish repeats until Redis
 * answers or stop is asked. ownPending_, groupMissing_ and claimCursor_ belong to the lane's own
 * thread and need no lock; stopping_ is shared under mu_, and one atomic redisFailing_ serves all
 * lanes.
 */
#include "vostrel/delivery/worker.h"

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <cstdio>
#include <random>

#include "vostrel/base/log.h"
#include "vostrel/base/metrics.h"
#include "vostrel/base/quote.h"
#include "vostrel/base/text.h"
#include "vostrel/redis/schema.h"

namespace vostrel::service {
namespace {

constexpr char kDeliveriesMetric[] = "vostrel_webhook_deliveries_total";
constexpr char kQueueMetric[] = "vostrel_delivery_queue_length";

constexpr int kPromoteBatch = 100;

constexpr char kNoCallbackUrl[] = "no callback URL";

std::string defaultConsumerName() {
  // Zeroed, and gethostname is given one byte less, so the name stays terminated even when it is
  // cut short.
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0')
    std::snprintf(host, sizeof host, "%s", "host");
  // Host name and process id can both recur, for instance across restarted containers; the random
  // part keeps two instances from sharing a consumer name.
  std::random_device rd;
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(rd()));
  return std::string(host) + "-" + std::to_string(::getpid()) + "-" + suffix;
}

void countOutcome(const char* outcome) { metrics::count(kDeliveriesMetric, {{"outcome", outcome}}); }

}  // namespace

std::optional<int> parseRetryCount(std::string_view text) {
  // Seven digits are enough for the upper bound 1000000. The limit counts leading zeros too:
  // "0000005" passes, "00000005" does not.
  if (!isDigits(text) || text.size() > 7) return std::nullopt;  // no sign, at most 7 digits
  return parseInteger<int>(text, 0, 1000000);
}

// The options are moved into options_ early, so the initialisers after it must read options_ and
// not the parameter. This relies on the order in which the members are declared.
DeliveryWorker::DeliveryWorker(std::shared_ptr<RedisClient> redis, DeliveryOptions options)
    : queue_(redis),  // the further lanes below share it
      options_(std::move(options)),
      http_(options_.http ? options_.http : defaultHttpClient()),
      consumer_(options_.consumer.empty() ? defaultConsumerName() : options_.consumer),
      log_(options_.log ? options_.log : processLog()) {
  // This object is lane 1, so the count starts at 2: consumer "a" with concurrency 3 adds "a-2"
  // and "a-3". The lanes share the Redis client and the failure flag.
  for (int lane = 2; lane <= options_.concurrency; ++lane) {
    DeliveryOptions o = options_;
    o.consumer = consumer_ + "-" + std::to_string(lane);
    o.concurrency = 1;
    lanes_.push_back(std::unique_ptr<DeliveryWorker>(new DeliveryWorker(Lane{}, redis, std::move(o), redisFailing_)));
  }
}

// Builds no lanes of its own. The consumer name is taken as given, since the first lane has
// already made it unique.
DeliveryWorker::DeliveryWorker(Lane, std::shared_ptr<RedisClient> redis, DeliveryOptions options,
                               std::shared_ptr<std::atomic<bool>> redisFailing)
    : queue_(std::move(redis)),
      options_(std::move(options)),
      http_(options_.http ? options_.http : defaultHttpClient()),
      consumer_(options_.consumer),
      log_(options_.log ? options_.log : processLog()),
      chores_(false) {
  redisFailing_ = std::move(redisFailing);
}

DeliveryWorker::~DeliveryWorker() { stop(); }

void DeliveryWorker::start() {
  std::lock_guard<std::mutex> lifecycle(lifecycleMu_);
  // started_ is never cleared, so a worker that was stopped cannot be started again.
  if (started_) return;
  started_ = true;
  thread_ = std::thread([this] { run(); });
  for (const auto& lane : lanes_) lane->start();
}

void DeliveryWorker::askStop() {
  {
    // Set under the lock that pause waits with; otherwise the notification could fall between its
    // check and its wait and be missed.
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
}

void DeliveryWorker::stop() {
  std::lock_guard<std::mutex> lifecycle(lifecycleMu_);
  // Every lane is told first, so that their attempts end together.
  askStop();
  for (const auto& lane : lanes_) lane->askStop();
  // After the join the thread is no longer joinable, so a second stop, such as the destructor's,
  // passes straight through.
  if (thread_.joinable()) thread_.join();
  for (const auto& lane : lanes_) lane->stop();
}

bool DeliveryWorker::stopping() {
  std::lock_guard<std::mutex> lock(mu_);
  return stopping_;
}

bool DeliveryWorker::pause(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(mu_);
  // The condition is tested before waiting as well, so a pause begun after stop was asked returns
  // false at once.
  return !wake_.wait_for(lock, d, [this] { return stopping_; });
}

int64_t DeliveryWorker::nowMillis() const {
  const auto now = options_.clock ? options_.clock() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
}

void DeliveryWorker::redisFailed(const Status& failure) {
  // Redis answers NOGROUP when the stream or the group does not exist, for example after its data
  // was lost. The flag makes run create the group before the next read.
  if (failure.reason().rfind("NOGROUP", 0) == 0) groupMissing_ = true;
  // exchange returns the old value, so when several lanes fail together just the one that flips
  // the flag writes the line.
  if (redisFailing_->exchange(true)) return;
  log_.error("[vostrel] delivery queue: redis: " + goQuote(failure.reason()));
}

void DeliveryWorker::run() {
  // All three times start at now, so the first admitted turn does not wait for any of them.
  auto nextClaim = std::chrono::steady_clock::now();
  auto nextForget = nextClaim;
  auto nextPromote = nextClaim;
  while (!stopping()) {
    if (options_.admits && !options_.admits()) {
      // The result is not needed: the loop condition checks for stop right after.
      pause(options_.block);
      continue;
    }
    if (groupMissing_ && !ensureGroup()) {
      pause(options_.redisBackoff);
      continue;
    }
    // Due retries are looked for about once per read's wait, not once per
    // entry: the delays they wait are seconds at the least.
    if (chores_ && std::chrono::steady_clock::now() >= nextPromote) {
      promoteDueRetries();
      nextPromote = std::chrono::steady_clock::now() + options_.block;
    }

    Entry entry;
    Read read = Read::kNone;
    // True at the start, since an earlier run under the same consumer name may have left entries,
    // and again after handle could not finish one. It is cleared only when Redis reports none
    // left, not on a failed read.
    if (ownPending_) {
      read = readOwnPending(&entry);
      if (read == Read::kNone) ownPending_ = false;
    }
    // nextClaim moves only when a scan ends, so while the cursor is under way the next turn goes
    // on scanning. A failed claim resets the cursor and therefore rests too.
    if (read == Read::kNone && std::chrono::steady_clock::now() >= nextClaim) {
      read = claimOne(&entry);
      // A scan of the pending list goes on while it finds work or has not
      // come round; then it rests.
      if (read != Read::kEntry && claimCursor_ == "0-0") {
        nextClaim = std::chrono::steady_clock::now() + options_.claimEvery;
        if (chores_) refreshQueueGauge();
        if (chores_ && nextClaim >= nextForget) {
          forgetIdleConsumers();
          // Checked ten times per forgetting period: every 6 minutes or so with the default hour.
          nextForget = nextClaim + options_.forgetConsumersAfter / 10;
        }
      }
    }
    // The one read here that is given a wait, so it comes last: older work is never held up by it.
    if (read == Read::kNone) read = readNew(&entry);
    if (read == Read::kFailed) {
      pause(options_.redisBackoff);
      continue;
    }
    if (read == Read::kEntry) handle(entry);
  }
}

bool DeliveryWorker::ensureGroup() {
  if (const Status made = queue_.ensureGroup(); !made) {
    redisFailed(made);
    return false;
  }
  groupMissing_ = false;
  return true;
}

DeliveryWorker::Read DeliveryWorker::readResult(Result<std::optional<Entry>> read, Entry* out) {
  // Two layers are unpacked: the outer one says whether the command worked, the inner one whether
  // there was an entry.
  if (!read) {
    redisFailed(read.status());
    return Read::kFailed;
  }
  if (!*read) return Read::kNone;
  *out = std::move(**read);
  return Read::kEntry;
}

DeliveryWorker::Read DeliveryWorker::readOwnPending(Entry* out) {
  return readResult(queue_.readOwnPending(consumer_), out);
}

DeliveryWorker::Read DeliveryWorker::readNew(Entry* out) {
  const Read read = readResult(queue_.readNew(consumer_, options_.block), out);
  if (read != Read::kFailed) redisAnswered();
  return read;
}

DeliveryWorker::Read DeliveryWorker::claimOne(Entry* out) {
  Result<DeliveryQueue::Claim> claim = queue_.claimIdle(consumer_, options_.claimIdle, claimCursor_);
  if (!claim) {
    redisFailed(claim.status());
    // The scan starts over from the beginning of the pending list after a failure.
    claimCursor_ = "0-0";
    return Read::kFailed;
  }
  // Stored even when an entry came back, so the next claim goes on from there rather than
  // rescanning.
  claimCursor_ = claim->cursor;
  if (!claim->entry) return Read::kNone;
  *out = std::move(*claim->entry);
  return Read::kEntry;
}

void DeliveryWorker::promoteDueRetries() {
  if (const Result<long long> moved = queue_.promoteDue(nowMillis(), kPromoteBatch); !moved)
    redisFailed(moved.status());
}

void DeliveryWorker::refreshQueueGauge() {
  // A failure is passed over: the gauge keeps its last value until the next refresh.
  if (const Result<long long> length = queue_.length(); length)
    metrics::gauge(kQueueMetric, static_cast<double>(*length));
}

void DeliveryWorker::forgetIdleConsumers() {
  const Result<long long> removed = queue_.forgetIdleConsumers(consumer_, options_.forgetConsumersAfter);
  if (!removed) redisFailed(removed.status());
}

// Three outcomes: true when this call took the entry off, false when it was no longer there to
// take, nullopt when stop came while Redis was failing. In the last case the entry may still be
// pending, hence ownPending_.
std::optional<bool> DeliveryWorker::finish(const std::function<Result<bool>()>& step) {
  // Running it again after a lost reply is safe: a second XACK counts 0 and
  // records nothing.
  while (true) {
    const Result<bool> took = step();
    if (took) {
      redisAnswered();
      return *took;
    }
    redisFailed(took.status());
    if (!pause(options_.redisBackoff)) {
      ownPending_ = true;
      return std::nullopt;
    }
  }
}

void DeliveryWorker::handle(const Entry& entry) {
  const auto ack = [&] { return finish([&] { return queue_.ack(entry.id); }); };
  if (entry.deleted) {  // pending, but gone from the stream: nothing to send
    ack();
    return;
  }
  const std::optional<records::QueuedDelivery> delivery = records::decodeQueuedDelivery(entry.fields);
  if (!delivery) {
    log_.error("[vostrel] delivery " + goQuote(entry.id) + " dropped: malformed entry");
    if (ack()) countOutcome("dropped");
    return;
  }

  // Read at delivery time, so a URL changed through the API counts from the
  // next delivery on.
  const Result<std::string> url = queue_.callbackUrl();
  // Without the URL nothing can be attempted, and the entry must not be counted as a failed
  // delivery: the fault is in Redis, not at the receiver.
  if (!url) {
    // Stays pending on this consumer and is read again after the pause.
    redisFailed(url.status());
    ownPending_ = true;
    pause(options_.redisBackoff);
    return;
  }
  redisAnswered();
  if (url->empty()) {
    // Queued while a URL was stored, so it was removed since (or Redis lost
    // it): kept on the failed list for a resend, never dropped unseen.
    records::FailedDelivery failed;
    failed.txId = delivery->txId;
    failed.address = delivery->address;
    failed.error = kNoCallbackUrl;
    failed.attempts = delivery->attempts;
    failed.failedAt = nowMillis();
    failed.orderJson = delivery->orderJson;
    failed.place = delivery->place;
    failed.deliveryId = delivery->deliveryId;
    failed.body = delivery->body;
    // On false or nullopt this call did not settle the entry, so it is neither counted nor logged.
    if (!finish([&] { return queue_.fail(entry.id, failed); }).value_or(false)) return;
    countOutcome("failed");
    log_("[vostrel] callback not sent for tx_id " + goQuote(delivery->txId) + ": " + kNoCallbackUrl +
         ": kept in " + keys::kFailedDeliveries);
    return;
  }

  WebhookRequest request;
  request.url = *url;
  request.deliveryId = delivery->deliveryId;
  request.body = delivery->body;
  request.secret = options_.secret;
  request.previousSecret = options_.previousSecret;
  // Taken anew for each attempt, so a retry hours later carries a fresh timestamp and signature,
  // while deliveryId stays the same and lets a receiver recognise a repeat.
  request.unixSeconds = nowMillis() / 1000;
  request.txId = delivery->txId;
  request.attempt = delivery->attempts + 1;
  const WebhookResult result = postWebhook(*http_, request, options_.limits, log_);
  const int64_t attempts = delivery->attempts + 1;
  if (result.delivered) {
    // Counted before the ack, because the receiver has the webhook whatever Redis does next. If
    // the ack never gets through, the entry stays pending and is sent again.
    countOutcome("delivered");
    ack();
    return;
  }

  // Put back by an operator: one attempt, whatever the setting.
  const int64_t retriesUsed = attempts - 1;
  if (!delivery->resend && retriesUsed < options_.retries) {
    const auto& schedule = options_.retrySchedule;
    // The index stops at the last delay: with the default schedule the first retry waits 10
    // seconds, the sixth 6 hours, and the tenth 6 hours as well. An empty schedule is handled
    // first, since size() - 1 would wrap around.
    const std::chrono::milliseconds delay =
        schedule.empty() ? std::chrono::milliseconds(0)
                         : schedule[std::min<size_t>(static_cast<size_t>(retriesUsed), schedule.size() - 1)];
    // The copy keeps the body and delivery id and raises the attempt count, which is how the next
    // attempt knows where it stands.
    records::QueuedDelivery again = *delivery;
    again.attempts = attempts;
    again.resend = false;
    const std::optional<bool> took =
        finish([&] { return queue_.retry(entry.id, again, nowMillis() + delay.count()); });
    if (took.value_or(false)) countOutcome("retried");
    return;
  }

  records::FailedDelivery failed;
  failed.txId = delivery->txId;
  failed.address = delivery->address;
  failed.error = result.error;
  failed.attempts = attempts;
  failed.failedAt = nowMillis();
  failed.orderJson = delivery->orderJson;
  failed.place = delivery->place;
  failed.deliveryId = delivery->deliveryId;
  failed.body = delivery->body;
  const std::optional<bool> took = finish([&] { return queue_.fail(entry.id, failed); });
  // As above, a record this call did not store gives no count and no line.
  if (!took.value_or(false)) return;
  countOutcome("failed");
  log_.error("[vostrel] callback gave up on tx_id " + goQuote(delivery->txId) + " after " +
             std::to_string(attempts) + (attempts == 1 ? " attempt" : " attempts") + ": kept in " +
             keys::kFailedDeliveries);
}

}  // namespace vostrel::service
