#include "vostrel/delivery/queue.h"

#include <algorithm>
#include <utility>

#include "vostrel/base/metrics.h"
#include "vostrel/base/text.h"

namespace vostrel::service {
namespace {

// The finishing scripts acknowledge the entry and record what follows in
// one step, and record it only when this acknowledgement took the entry off
// the pending list: an entry that two consumers both attempted (one of them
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

// KEYS[2] the failed list; ARGV[3] the record; ARGV[4] the list's cap.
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

// Takes each failed record named in ARGV off the failed list (KEYS[1]) and,
// when one was still there, queues the delivery again (KEYS[2]). ARGV holds
// one group per transaction id:
//   n, tx_id, m, field_1 .. field_m, record_1 .. record_n
// (the m texts are the entry's names and values; the records are every
// failed record of that id). Answers the ids queued.
constexpr char kResendScript[] = R"lua(
local resent = {}
local i = 1
while i <= #ARGV do
  local n = tonumber(ARGV[i])
  local m = tonumber(ARGV[i + 2])
  local removed = 0
  for j = 1, n do
    removed = removed + redis.call('LREM', KEYS[1], 1, ARGV[i + 2 + m + j])
  end
  if removed > 0 then
    redis.call('XADD', KEYS[2], '*', unpack(ARGV, i + 3, i + 2 + m))
    resent[#resent + 1] = ARGV[i + 1]
  end
  i = i + 3 + m + n
end
return resent
)lua";

// The delivery settings check (settings.h), in one step so that two
// instances starting at once cannot both record theirs. KEYS[1] the
// settings hash; ARGV[1] the step (start, check, restore, replace); ARGV[2]
// n, the count of the texts that follow for this instance's own settings
// (names and values); ARGV[3..2+n] those; for restore, the rest are the
// fields to put back when the hash is gone. Answers the outcome, then the
// hash's fields and values as they stand after the step:
//   recorded, replaced, restored, rotated, rotation_ended: written, in force
//   in_force           the same secret and retries
//   in_force_previous  this instance's secret is the one a rotation
//                      replaces: still accepted until the rotation ends
//   retries, secret    differ: this instance takes no deliveries
//   missing            no hash, and the step may not write one
constexpr char kSettingsScript[] = R"lua(
local step = ARGV[1]
local n = tonumber(ARGV[2])
local own = {}
for i = 3, 2 + n, 2 do own[ARGV[i]] = ARGV[i + 1] end
local function record(previous)
  redis.call('DEL', KEYS[1])
  redis.call('HSET', KEYS[1], 'secret', own.secret, 'retries', own.retries, 'set_at', own.set_at,
             'set_by', own.set_by)
  if previous then redis.call('HSET', KEYS[1], 'previous', previous) end
end
local function answer(outcome)
  local out = redis.call('HGETALL', KEYS[1])
  table.insert(out, 1, outcome)
  return out
end
if step == 'replace' then
  record(own.previous)
  return answer('replaced')
end
local restored = false
if redis.call('EXISTS', KEYS[1]) == 0 then
  if step == 'start' then
    record(own.previous)
    return answer('recorded')
  end
  if step ~= 'restore' or #ARGV <= 2 + n then return answer('missing') end
  redis.call('HSET', KEYS[1], unpack(ARGV, 3 + n))
  restored = true
end
local cur = redis.call('HGET', KEYS[1], 'secret')
local prev = redis.call('HGET', KEYS[1], 'previous')
if redis.call('HGET', KEYS[1], 'retries') ~= own.retries then return answer('retries') end
if cur == own.secret then
  if step == 'start' and not own.previous and prev then
    record(nil)
    return answer('rotation_ended')
  end
  return answer(restored and 'restored' or 'in_force')
end
if prev and prev == own.secret then return answer(restored and 'restored' or 'in_force_previous') end
if step == 'start' and own.previous and own.previous == cur then
  record(cur)
  return answer('rotated')
end
return answer('secret')
)lua";

Status unexpected(const char* command) {
  return Status::error(std::string(command) + ": unexpected reply");
}

// One entry from an array [id, [field, value, ...]] (fields nil: deleted);
// nullopt when it is not of that form.
std::optional<DeliveryQueue::Entry> readEntry(const RedisReply& r) {
  if (r.kind != RedisReply::Kind::kArray || r.elements.size() != 2 ||
      r.elements[0].kind != RedisReply::Kind::kString)
    return std::nullopt;
  DeliveryQueue::Entry entry;
  entry.id = r.elements[0].str;
  const RedisReply& f = r.elements[1];
  if (f.kind == RedisReply::Kind::kNil) {
    entry.deleted = true;
    return entry;
  }
  if (f.kind != RedisReply::Kind::kArray || f.elements.size() % 2 != 0) return std::nullopt;
  for (size_t i = 0; i < f.elements.size(); i += 2)
    entry.fields.emplace_back(f.elements[i].str, f.elements[i + 1].str);
  return entry;
}

// [[stream, [[id, fields], ...]]], or nil when nothing came.
Result<std::optional<DeliveryQueue::Entry>> readReply(const Result<RedisReply>& r) {
  using Read = std::optional<DeliveryQueue::Entry>;
  if (!r) return r.status();
  if (r->kind != RedisReply::Kind::kArray || r->elements.empty()) return Read();
  const RedisReply& stream = r->elements[0];
  if (stream.kind != RedisReply::Kind::kArray || stream.elements.size() != 2 ||
      stream.elements[1].kind != RedisReply::Kind::kArray || stream.elements[1].elements.empty())
    return Read();
  return readEntry(stream.elements[1].elements[0]);
}

}  // namespace

DeliveryQueue::DeliveryQueue(std::shared_ptr<RedisClient> redis)
    : redis_(std::move(redis)),
      ackScript_(kAckScript),
      retryScript_(kRetryScript),
      failScript_(kFailScript),
      promoteScript_(kPromoteScript),
      forgetScript_(kForgetScript),
      resendScript_(kResendScript),
      settingsScript_(kSettingsScript) {}

Status DeliveryQueue::ensureGroup() {
  const Result<RedisReply> r = redis_->command(
      {"XGROUP", "CREATE", keys::kDeliveryStream, keys::kDeliveryGroup, "0", "MKSTREAM"});
  if (!r && r.reason().rfind("BUSYGROUP", 0) != 0) return r.status();
  return Status();
}

Result<std::optional<DeliveryQueue::Entry>> DeliveryQueue::readOwnPending(
    const std::string& consumer) {
  return readReply(redis_->command({"XREADGROUP", "GROUP", keys::kDeliveryGroup, consumer, "COUNT",
                                    "1", "STREAMS", keys::kDeliveryStream, "0"}));
}

Result<std::optional<DeliveryQueue::Entry>> DeliveryQueue::readNew(
    const std::string& consumer, std::chrono::milliseconds block) {
  return readReply(
      redis_->command({"XREADGROUP", "GROUP", keys::kDeliveryGroup, consumer, "COUNT", "1", "BLOCK",
                       std::to_string(block.count()), "STREAMS", keys::kDeliveryStream, ">"}));
}

// [next cursor, [[id, fields], ...], [deleted ids]].
Result<DeliveryQueue::Claim> DeliveryQueue::claimIdle(const std::string& consumer,
                                                      std::chrono::milliseconds idle,
                                                      const std::string& cursor) {
  const Result<RedisReply> r =
      redis_->command({"XAUTOCLAIM", keys::kDeliveryStream, keys::kDeliveryGroup, consumer,
                       std::to_string(idle.count()), cursor, "COUNT", "1"});
  if (!r) return r.status();
  Claim claim;
  if (r->kind != RedisReply::Kind::kArray || r->elements.size() < 2 ||
      r->elements[0].kind != RedisReply::Kind::kString)
    return claim;
  claim.cursor = r->elements[0].str;
  const RedisReply& claimed = r->elements[1];
  if (claimed.kind == RedisReply::Kind::kArray && !claimed.elements.empty())
    claim.entry = readEntry(claimed.elements[0]);
  return claim;
}

Result<bool> DeliveryQueue::finish(RedisScript& script, const std::vector<std::string>& keys,
                                   const std::vector<std::string>& args) {
  const Result<RedisReply> r = redis_->evalScript(script, keys, args);
  if (!r) return r.status();
  if (r->kind != RedisReply::Kind::kInteger) return unexpected("EVALSHA");
  return r->integer == 1;
}

Result<bool> DeliveryQueue::ack(const std::string& id) {
  return finish(ackScript_, {keys::kDeliveryStream}, {keys::kDeliveryGroup, id});
}

Result<bool> DeliveryQueue::retry(const std::string& id, const records::QueuedDelivery& entry,
                                  int64_t dueMillis) {
  std::vector<std::string> args{keys::kDeliveryGroup, id, std::to_string(dueMillis)};
  records::appendFields(args, records::encodeQueuedDelivery(entry));
  return finish(retryScript_, {keys::kDeliveryStream, keys::kDeliveryRetry}, args);
}

Result<bool> DeliveryQueue::fail(const std::string& id, const records::FailedDelivery& failed) {
  return finish(failScript_, {keys::kDeliveryStream, keys::kFailedDeliveries},
                {keys::kDeliveryGroup, id, records::encodeFailedDelivery(failed),
                 std::to_string(keys::kFailedDeliveriesCap)});
}

Result<long long> DeliveryQueue::promoteDue(int64_t nowMillis, int batch) {
  const Result<RedisReply> r =
      redis_->evalScript(promoteScript_, {keys::kDeliveryRetry, keys::kDeliveryStream},
                         {std::to_string(nowMillis), std::to_string(batch)});
  if (!r) return r.status();
  if (r->kind != RedisReply::Kind::kInteger) return unexpected("EVALSHA");
  return r->integer;
}

Result<long long> DeliveryQueue::forgetIdleConsumers(const std::string& keep,
                                                     std::chrono::milliseconds idle) {
  const Result<RedisReply> r =
      redis_->evalScript(forgetScript_, {keys::kDeliveryStream},
                         {keys::kDeliveryGroup, keep, std::to_string(idle.count())});
  if (!r) return r.status();
  if (r->kind != RedisReply::Kind::kInteger) return unexpected("EVALSHA");
  return r->integer;
}

Result<std::string> DeliveryQueue::callbackUrl() { return redis_->get(keys::kCallbackUrl); }

Result<long long> DeliveryQueue::length() { return redis_->xlen(keys::kDeliveryStream); }

Result<std::optional<int64_t>> DeliveryQueue::oldestQueuedMillis() {
  const Result<RedisReply> r =
      redis_->command({"XRANGE", keys::kDeliveryStream, "-", "+", "COUNT", "1"}, RedisClient::Resend::kReadOnly);
  if (!r) return r.status();
  if (r->kind != RedisReply::Kind::kArray || r->elements.empty() || r->elements[0].elements.empty())
    return std::optional<int64_t>();
  const std::string& id = r->elements[0].elements[0].str;
  return std::optional<int64_t>(parseInteger<int64_t>(id.substr(0, id.find('-'))));
}

Result<long long> DeliveryQueue::retryPending() {
  const Result<RedisReply> r = redis_->command({"ZCARD", keys::kDeliveryRetry}, RedisClient::Resend::kReadOnly);
  if (!r) return r.status();
  if (r->kind != RedisReply::Kind::kInteger) return Status::error("zcard: unexpected reply");
  return r->integer;
}

Result<long long> DeliveryQueue::failedTotal() { return redis_->llen(keys::kFailedDeliveries); }

Result<std::vector<records::FailedDelivery>> DeliveryQueue::failed(long long limit) {
  const Result<std::vector<std::string>> texts =
      redis_->lrange(keys::kFailedDeliveries, 0, limit - 1);
  if (!texts) return texts.status();
  std::vector<records::FailedDelivery> out;
  for (const std::string& text : *texts)
    if (std::optional<records::FailedDelivery> f = records::decodeFailedDelivery(text))
      out.push_back(std::move(*f));
  return out;
}

Result<std::vector<std::string>> DeliveryQueue::resend(const std::vector<std::string>& txIds) {
  const Result<std::vector<std::string>> texts = redis_->lrange(keys::kFailedDeliveries, 0, -1);
  if (!texts) return texts.status();
  // Per requested id and per delivery of it (a transaction may pay several
  // addresses, or one address more than once), every failed record of that
  // delivery (newest first) and the newest one's fields.
  struct Group {
    std::string txId;
    std::string deliveryId;
    records::FailedDelivery newest;
    std::vector<std::string> records;
  };
  std::vector<Group> groups;
  for (const std::string& txId : txIds) {
    const size_t first = groups.size();
    for (const std::string& text : *texts) {
      std::optional<records::FailedDelivery> f = records::decodeFailedDelivery(text);
      if (!f || f->txId != txId) continue;
      auto g = std::find_if(groups.begin() + static_cast<std::ptrdiff_t>(first), groups.end(),
                            [&](const Group& g) { return g.deliveryId == f->deliveryId; });
      if (g == groups.end()) {
        groups.push_back({txId, f->deliveryId, *f, {}});
        g = groups.end() - 1;
      }
      g->records.push_back(text);
    }
  }
  std::vector<std::string> args;
  for (const Group& g : groups) {
    const records::Fields fields = records::encodeQueuedDelivery(records::resentDelivery(g.newest));
    args.insert(args.end(), {std::to_string(g.records.size()), g.txId,
                             std::to_string(2 * fields.size())});
    records::appendFields(args, fields);
    args.insert(args.end(), g.records.begin(), g.records.end());
  }
  if (args.empty()) return std::vector<std::string>();
  Result<RedisReply> r =
      redis_->evalScript(resendScript_, {keys::kFailedDeliveries, keys::kDeliveryStream}, args);
  if (!r) return r.status();
  if (r->kind != RedisReply::Kind::kArray) return unexpected("EVALSHA");
  metrics::count("vostrel_deliveries_resent_total", {}, static_cast<double>(r->elements.size()));
  // An id once, however many of its deliveries went back.
  std::vector<std::string> resent;
  for (RedisReply& e : r->elements)
    if (std::find(resent.begin(), resent.end(), e.str) == resent.end())
      resent.push_back(std::move(e.str));
  return resent;
}

Result<DeliveryQueue::SettingsAnswer> DeliveryQueue::checkSettings(
    std::string_view step, const records::DeliverySettings& own, const records::DeliverySettings* restore) {
  const records::Fields ownFields = records::encodeDeliverySettings(own);
  std::vector<std::string> args{std::string(step), std::to_string(2 * ownFields.size())};
  records::appendFields(args, ownFields);
  if (restore != nullptr) records::appendFields(args, records::encodeDeliverySettings(*restore));
  const Result<RedisReply> r = redis_->evalScript(settingsScript_, {keys::kDeliverySettings}, args);
  if (!r) return r.status();
  if (r->kind != RedisReply::Kind::kArray || r->elements.empty() || r->elements.size() % 2 != 1)
    return unexpected("EVALSHA");
  SettingsAnswer answer;
  answer.outcome = r->elements[0].str;
  records::Fields fields;
  for (size_t i = 1; i + 1 < r->elements.size(); i += 2)
    fields.emplace_back(r->elements[i].str, r->elements[i + 1].str);
  answer.inForce = records::decodeDeliverySettings(fields);
  return answer;
}

}  // namespace vostrel::service
