#include "vostrel/delivery/worker.h"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <cstdio>
#include <random>

#include "vostrel/base/log.h"
#include "vostrel/base/json.h"
#include "vostrel/redis/schema.h"
#include "vostrel/base/metrics.h"
#include "vostrel/base/quote.h"

namespace vostrel::service {
namespace {

constexpr char kDeliveriesMetric[] = "vostrel_webhook_deliveries_total";
constexpr char kQueueMetric[] = "vostrel_delivery_queue_length";

// Each script acknowledges the entry and records what follows in one step,
// and records it only when this acknowledgement took the entry off the
// pending list: an entry that two consumers both attempted (one of them
// stalled past claimIdle) is followed up once. Each returns XACK's count.
//
// KEYS[1] stream; ARGV[1] group, ARGV[2] entry id.
constexpr char kAckScript[] = R"lua(
local n = redis.call('XACK', KEYS[1], ARGV[1], ARGV[2])
redis.call('XDEL', KEYS[1], ARGV[2])
return n
)lua";

// KEYS[2] the retry set; ARGV[3] due time (unix ms); ARGV[4..] the fields of
// the entry to put back, packed behind the id (which keeps members apart).
constexpr char kRetryScript[] = R"lua(
local n = redis.call('XACK', KEYS[1], ARGV[1], ARGV[2])
if n == 1 then
  local packed = {ARGV[2]}
  for i = 4, #ARGV do packed[#packed + 1] = ARGV[i] end
  redis.call('ZADD', KEYS[2], ARGV[3], cmsgpack.pack(packed))
end
redis.call('XDEL', KEYS[1], ARGV[2])
return n
)lua";

// KEYS[2] the failed list; ARGV[3] the element; ARGV[4] the list's cap.
constexpr char kFailScript[] = R"lua(
local n = redis.call('XACK', KEYS[1], ARGV[1], ARGV[2])
if n == 1 then
  redis.call('LPUSH', KEYS[2], ARGV[3])
  redis.call('LTRIM', KEYS[2], 0, tonumber(ARGV[4]) - 1)
end
redis.call('XDEL', KEYS[1], ARGV[2])
return n
)lua";

// Moves the retries due by ARGV[1] (unix ms), at most ARGV[2] of them, from
// the retry set KEYS[1] back onto the stream KEYS[2]; the ZREM in the same
// step makes sure only one worker moves each.
constexpr char kPromoteScript[] = R"lua(
local due = redis.call('ZRANGEBYSCORE', KEYS[1], '-inf', ARGV[1], 'LIMIT', 0, tonumber(ARGV[2]))
for _, m in ipairs(due) do
  redis.call('ZREM', KEYS[1], m)
  local packed = cmsgpack.unpack(m)
  redis.call('XADD', KEYS[2], '*', unpack(packed, 2))
end
return #due
)lua";

// Removes from group ARGV[1] of stream KEYS[1] every consumer but ARGV[2]
// that holds no entry and has been idle for ARGV[3] ms. In one step, so a
// consumer cannot take an entry between the check and the removal (which
// would drop the entry from the pending list).
constexpr char kForgetScript[] = R"lua(
local removed = 0
for _, c in ipairs(redis.call('XINFO', 'CONSUMERS', KEYS[1], ARGV[1])) do
  local info = {}
  for i = 1, #c, 2 do info[c[i]] = c[i + 1] end
  if info['name'] ~= ARGV[2] and info['pending'] == 0 and info['idle'] >= tonumber(ARGV[3]) then
    redis.call('XGROUP', 'DELCONSUMER', KEYS[1], ARGV[1], info['name'])
    removed = removed + 1
  end
end
return removed
)lua";

bool isOneJsonValue(std::string_view text) {
  json::Reader reader(text);
  return reader.skipValue() && reader.atEnd();
}

// Run by EVALSHA; each is loaded once per server (again after a restart).
RedisScript& script(const char* text) {
  static std::mutex mu;
  static auto* scripts = new std::map<const char*, std::unique_ptr<RedisScript>>();  // never freed
  std::lock_guard<std::mutex> lock(mu);
  auto& slot = (*scripts)[text];
  if (!slot) slot = std::make_unique<RedisScript>(text);
  return *slot;
}

constexpr int kPromoteBatch = 100;

std::string defaultConsumerName() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0')
    std::snprintf(host, sizeof host, "%s", "host");
  std::random_device rd;
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(rd()));
  return std::string(host) + "-" + std::to_string(::getpid()) + "-" + suffix;
}

// A transaction id goes into a header line: visible ASCII only.
bool usableTxId(const std::string& tx) {
  if (tx.empty()) return false;
  return std::all_of(tx.begin(), tx.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

int parseAttempts(const std::string* text) {
  if (text == nullptr || text->empty() || text->size() > 9) return 0;
  int n = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

// One entry from an array [id, [field, value, ...]] (fields nil: deleted).
bool readEntry(const RedisReply& r, std::vector<std::pair<std::string, std::string>>* fields,
               std::string* id, bool* deleted) {
  if (r.kind != RedisReply::Kind::kArray || r.elements.size() != 2 ||
      r.elements[0].kind != RedisReply::Kind::kString)
    return false;
  *id = r.elements[0].str;
  const RedisReply& f = r.elements[1];
  if (f.kind == RedisReply::Kind::kNil) {
    *deleted = true;
    return true;
  }
  if (f.kind != RedisReply::Kind::kArray || f.elements.size() % 2 != 0) return false;
  for (size_t i = 0; i < f.elements.size(); i += 2)
    fields->emplace_back(f.elements[i].str, f.elements[i + 1].str);
  return true;
}

void countOutcome(const char* outcome) { metrics::count(kDeliveriesMetric, {{"outcome", outcome}}); }

}  // namespace

std::optional<int> parseRetryCount(std::string_view text) {
  if (text.empty() || text.size() > 7) return std::nullopt;
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n > 1000000) return std::nullopt;
  return n;
}

const std::string* DeliveryWorker::Entry::field(std::string_view name) const {
  for (const auto& [f, v] : fields) {
    if (f == name) return &v;
  }
  return nullptr;
}

DeliveryWorker::DeliveryWorker(std::shared_ptr<RedisClient> redis, DeliveryOptions options)
    : redis_(std::move(redis)),
      options_(std::move(options)),
      http_(options_.http ? options_.http : defaultHttpClient()),
      consumer_(options_.consumer.empty() ? defaultConsumerName() : options_.consumer),
      log_(options_.log ? options_.log : Logger([](std::string_view line) { logLine(line); })) {
  metrics::describe(kDeliveriesMetric,
                    "Webhook deliveries by outcome: delivered, retried, failed, dropped.");
  metrics::describe(kQueueMetric, "Entries on the webhook delivery stream.");
}

DeliveryWorker::~DeliveryWorker() { stop(); }

void DeliveryWorker::start() {
  std::lock_guard<std::mutex> lifecycle(lifecycleMu_);
  if (started_) return;
  started_ = true;
  thread_ = std::thread([this] { run(); });
}

void DeliveryWorker::stop() {
  std::lock_guard<std::mutex> lifecycle(lifecycleMu_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool DeliveryWorker::stopping() {
  std::lock_guard<std::mutex> lock(mu_);
  return stopping_;
}

bool DeliveryWorker::pause(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(mu_);
  return !wake_.wait_for(lock, d, [this] { return stopping_; });
}

int64_t DeliveryWorker::nowMillis() const {
  const auto now = options_.clock ? options_.clock() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
}

void DeliveryWorker::redisFailed(const RedisReply& reply) {
  if (reply.str.rfind("NOGROUP", 0) == 0) groupMissing_ = true;
  if (redisFailing_) return;
  redisFailing_ = true;
  log_("[vostrel] delivery queue: redis: " + goQuote(reply.str));
}

void DeliveryWorker::run() {
  auto nextClaim = std::chrono::steady_clock::now();
  auto nextForget = nextClaim;
  auto nextPromote = nextClaim;
  while (!stopping()) {
    if (groupMissing_ && !ensureGroup()) {
      pause(options_.redisBackoff);
      continue;
    }
    // Due retries are looked for about once per read's wait, not once per
    // entry: the delays they wait are seconds at the least.
    if (std::chrono::steady_clock::now() >= nextPromote) {
      promoteDueRetries();
      nextPromote = std::chrono::steady_clock::now() + options_.block;
    }

    Entry entry;
    Read read = Read::kNone;
    if (ownPending_) {
      read = readOwnPending(&entry);
      if (read == Read::kNone) ownPending_ = false;
    }
    if (read == Read::kNone && std::chrono::steady_clock::now() >= nextClaim) {
      read = claimOne(&entry);
      // A scan of the pending list goes on while it finds work or has not
      // come round; then it rests.
      if (read != Read::kEntry && claimCursor_ == "0-0") {
        nextClaim = std::chrono::steady_clock::now() + options_.claimEvery;
        refreshQueueGauge();
        if (nextClaim >= nextForget) {
          forgetIdleConsumers();
          nextForget = nextClaim + options_.forgetConsumersAfter / 10;
        }
      }
    }
    if (read == Read::kNone) read = readNew(&entry);
    if (read == Read::kFailed) {
      pause(options_.redisBackoff);
      continue;
    }
    if (read == Read::kEntry) handle(entry);
  }
}

bool DeliveryWorker::ensureGroup() {
  // From id 0: entries written before any worker made the group are
  // delivered too (delivered ones are deleted, so 0 means "all that wait").
  const RedisReply r = redis_->command(
      {"XGROUP", "CREATE", keys::kDeliveryStream, keys::kDeliveryGroup, "0", "MKSTREAM"});
  if (r.failed() && r.str.rfind("BUSYGROUP", 0) != 0) {
    redisFailed(r);
    return false;
  }
  groupMissing_ = false;
  return true;
}

DeliveryWorker::Read DeliveryWorker::readOwnPending(Entry* out) {
  const RedisReply r =
      redis_->command({"XREADGROUP", "GROUP", keys::kDeliveryGroup, consumer_, "COUNT", "1",
                       "STREAMS", keys::kDeliveryStream, "0"});
  return readReply(r, out);
}

DeliveryWorker::Read DeliveryWorker::readNew(Entry* out) {
  const RedisReply r = redis_->command(
      {"XREADGROUP", "GROUP", keys::kDeliveryGroup, consumer_, "COUNT", "1", "BLOCK",
       std::to_string(options_.block.count()), "STREAMS", keys::kDeliveryStream, ">"});
  const Read read = readReply(r, out);
  if (read != Read::kFailed) redisAnswered();
  return read;
}

// [[stream, [[id, fields], ...]]], or nil when nothing came.
DeliveryWorker::Read DeliveryWorker::readReply(const RedisReply& r, Entry* out) {
  if (r.failed()) {
    redisFailed(r);
    return Read::kFailed;
  }
  if (r.kind != RedisReply::Kind::kArray || r.elements.empty()) return Read::kNone;
  const RedisReply& stream = r.elements[0];
  if (stream.kind != RedisReply::Kind::kArray || stream.elements.size() != 2 ||
      stream.elements[1].kind != RedisReply::Kind::kArray || stream.elements[1].elements.empty())
    return Read::kNone;
  if (!readEntry(stream.elements[1].elements[0], &out->fields, &out->id, &out->deleted))
    return Read::kNone;
  return Read::kEntry;
}

// [next cursor, [[id, fields], ...], [deleted ids]].
DeliveryWorker::Read DeliveryWorker::claimOne(Entry* out) {
  const RedisReply r = redis_->command(
      {"XAUTOCLAIM", keys::kDeliveryStream, keys::kDeliveryGroup, consumer_,
       std::to_string(options_.claimIdle.count()), claimCursor_, "COUNT", "1"});
  if (r.failed()) {
    redisFailed(r);
    claimCursor_ = "0-0";
    return Read::kFailed;
  }
  if (r.kind != RedisReply::Kind::kArray || r.elements.size() < 2 ||
      r.elements[0].kind != RedisReply::Kind::kString) {
    claimCursor_ = "0-0";
    return Read::kNone;
  }
  claimCursor_ = r.elements[0].str;
  const RedisReply& claimed = r.elements[1];
  if (claimed.kind != RedisReply::Kind::kArray || claimed.elements.empty()) return Read::kNone;
  if (!readEntry(claimed.elements[0], &out->fields, &out->id, &out->deleted)) return Read::kNone;
  return Read::kEntry;
}

void DeliveryWorker::promoteDueRetries() {
  const RedisReply r =
      redis_->evalScript(script(kPromoteScript), {kDeliveryRetryKey, keys::kDeliveryStream},
                         {std::to_string(nowMillis()), std::to_string(kPromoteBatch)});
  if (r.failed()) redisFailed(r);
}

void DeliveryWorker::refreshQueueGauge() {
  const RedisReply r = redis_->command({"XLEN", keys::kDeliveryStream});
  if (r.kind == RedisReply::Kind::kInteger)
    metrics::gauge(kQueueMetric, static_cast<double>(r.integer));
}

void DeliveryWorker::forgetIdleConsumers() {
  const RedisReply r =
      redis_->evalScript(script(kForgetScript), {keys::kDeliveryStream},
                         {keys::kDeliveryGroup, consumer_,
                          std::to_string(options_.forgetConsumersAfter.count())});
  if (r.failed()) redisFailed(r);
}

std::optional<bool> DeliveryWorker::finish(const char* scriptText,
                                           const std::vector<std::string>& keys,
                                           const std::vector<std::string>& args) {
  // Running it again after a lost reply is safe: a second XACK counts 0 and
  // records nothing.
  while (true) {
    const RedisReply r = redis_->evalScript(script(scriptText), keys, args);
    if (r.kind == RedisReply::Kind::kInteger) {
      redisAnswered();
      return r.integer == 1;
    }
    redisFailed(r);
    if (!pause(options_.redisBackoff)) {
      ownPending_ = true;
      return std::nullopt;
    }
  }
}

void DeliveryWorker::handle(const Entry& entry) {
  const auto ack = [&] {
    return finish(kAckScript, {keys::kDeliveryStream},
                  {keys::kDeliveryGroup, entry.id});
  };
  if (entry.deleted) {  // pending, but gone from the stream: nothing to send
    ack();
    return;
  }
  const std::string* txId = entry.field("tx_id");
  const std::string* address = entry.field("address");
  const std::string* order = entry.field("order");
  if (txId == nullptr || address == nullptr || order == nullptr || !usableTxId(*txId) ||
      !isOneJsonValue(*order)) {
    log_("[vostrel] delivery " + goQuote(entry.id) + " dropped: malformed entry");
    if (ack()) countOutcome("dropped");
    return;
  }

  // Read at delivery time, so a URL changed through the API counts from the
  // next delivery on.
  const RedisReply url = redis_->command({"GET", keys::kCallbackUrl});
  if (url.kind != RedisReply::Kind::kNil && url.kind != RedisReply::Kind::kString) {
    // Stays pending on this consumer and is read again after the pause.
    RedisReply failure = url;
    if (!failure.failed()) {
      failure.kind = RedisReply::Kind::kError;
      failure.str = "GET: unexpected reply";
    }
    redisFailed(failure);
    ownPending_ = true;
    pause(options_.redisBackoff);
    return;
  }
  redisAnswered();
  if (url.str.empty()) {  // absent or empty: no webhook wanted
    if (ack()) countOutcome("dropped");
    return;
  }

  WebhookRequest request;
  request.url = url.str;
  request.deliveryId = *txId;
  request.body = webhookBody(*address, *order);
  request.secret = options_.secret;
  request.unixSeconds = nowMillis() / 1000;
  const WebhookResult result = postWebhook(*http_, request, options_.limits, log_);
  const int attempts = parseAttempts(entry.field("attempts")) + 1;
  if (result.delivered) {
    countOutcome("delivered");
    ack();
    return;
  }

  const std::string* resend = entry.field("resend");
  const bool putBack = resend != nullptr && *resend == "1";  // one attempt, whatever the setting
  const int retriesUsed = attempts - 1;
  if (!putBack && retriesUsed < options_.retries) {
    const auto& schedule = options_.retrySchedule;
    const std::chrono::milliseconds delay =
        schedule.empty() ? std::chrono::milliseconds(0)
                         : schedule[std::min<size_t>(retriesUsed, schedule.size() - 1)];
    const std::optional<bool> took = finish(
        kRetryScript, {keys::kDeliveryStream, kDeliveryRetryKey},
        {keys::kDeliveryGroup, entry.id, std::to_string(nowMillis() + delay.count()), "tx_id",
         *txId, "address", *address, "order", *order, "attempts", std::to_string(attempts)});
    if (took.value_or(false)) countOutcome("retried");
    return;
  }

  // {"address":..,"attempts":N,"error":"..","failed_at":<unix ms>,"order":{..},"tx_id":".."}
  std::string failed = "{\"address\":";
  json::appendString(failed, *address);
  failed += ",\"attempts\":" + std::to_string(attempts) + ",\"error\":";
  json::appendString(failed, result.error);
  failed += ",\"failed_at\":" + std::to_string(nowMillis()) + ",\"order\":";
  failed += *order;
  failed += ",\"tx_id\":";
  json::appendString(failed, *txId);
  failed += '}';
  const std::optional<bool> took =
      finish(kFailScript, {keys::kDeliveryStream, keys::kFailedDeliveries},
             {keys::kDeliveryGroup, entry.id, failed, std::to_string(keys::kFailedDeliveriesCap)});
  if (!took.value_or(false)) return;
  countOutcome("failed");
  log_("[vostrel] callback gave up on tx_id " + goQuote(*txId) + " after " +
       std::to_string(attempts) + (attempts == 1 ? " attempt" : " attempts") + ": kept in " +
       keys::kFailedDeliveries);
}

}  // namespace vostrel::service
