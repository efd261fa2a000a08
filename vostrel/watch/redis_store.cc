// The watch state in Redis. The per-transfer step is one Lua script, so it
// happens whole or not at all, and two instances never both announce a
// transfer: the seen-set test and add of its member happen in one step
// (an instance of an earlier version that makes its writes one command at a
// time tests with SADD, which is atomic too).

#include <cerrno>
#include <cstdlib>

#include "vostrel/redis/schema.h"
#include "vostrel/watch/store.h"

namespace vostrel {
namespace {

// KEYS: 1 seen set, 2 claim, 3 callback URL, 4 recent list, then the notify
//       stream and the delivery queue, each only when set.
// ARGV: 1 seen-set member, 2 expiry seconds, 3 last index kept in the
//       recent list, 4 the payment's text (recent element), 5 the count of
//       notify-stream fields that follow, 6 the count of delivery-queue
//       fields after those, then the fields (name, value, ...) of each, as
//       schema.h's codecs make them; a count of 0: no such target.
// Redis does not undo a script's writes when a later command fails, so all
// that may refuse (a stream or queue key of another type) is asked before
// the first write: nothing is claimed without its stream entry. Only the
// recent list is best effort.
const char kStepScript[] = R"lua(
if redis.call('SISMEMBER', KEYS[1], ARGV[1]) == 1 then
  redis.call('EXPIRE', KEYS[1], ARGV[2])
  return 'seen'
end
local streamFields = tonumber(ARGV[5])
local queueFields = tonumber(ARGV[6])
local next = 5
local stream = false
if streamFields > 0 then stream = KEYS[next]; next = next + 1 end
local queue = false
if queueFields > 0 then queue = KEYS[next] end
if stream then
  local t = redis.call('TYPE', stream)['ok']
  if t ~= 'stream' and t ~= 'none' then
    return redis.error_reply('WRONGTYPE notify stream ' .. stream .. ' holds a ' .. t)
  end
end
local url = false
if queue then
  local t = redis.call('TYPE', queue)['ok']
  if t ~= 'stream' and t ~= 'none' then
    return redis.error_reply('WRONGTYPE delivery queue ' .. queue .. ' holds a ' .. t)
  end
  url = redis.call('GET', KEYS[3])
end
redis.call('SADD', KEYS[1], ARGV[1])
redis.call('EXPIRE', KEYS[1], ARGV[2])
if not redis.call('SET', KEYS[2], '1', 'EX', ARGV[2], 'NX') then
  return 'lost'
end
if stream then
  redis.call('XADD', stream, '*', unpack(ARGV, 7, 6 + streamFields))
end
if url and url ~= '' then
  redis.call('XADD', queue, '*', unpack(ARGV, 7 + streamFields, 6 + streamFields + queueFields))
end
pcall(redis.call, 'LPUSH', KEYS[4], ARGV[4])
pcall(redis.call, 'LTRIM', KEYS[4], 0, ARGV[3])
return 'new'
)lua";

// A cursor as stored: a signed 64-bit decimal with an optional sign ('+'
// too, unlike parseInteger); text that does not parse is 0, a number out of
// range the nearest bound. Earlier versions and operators may have written
// any of these, so the clamping stays.
int64_t parseCursor(const std::string& text) {
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  if (i == text.size()) return 0;
  for (size_t k = i; k < text.size(); ++k)
    if (text[k] < '0' || text[k] > '9') return 0;
  errno = 0;
  return static_cast<int64_t>(std::strtoll(text.c_str(), nullptr, 10));  // clamps on ERANGE
}

class RedisStore : public WatchStore {
 public:
  explicit RedisStore(std::shared_ptr<RedisClient> redis) : redis_(std::move(redis)) {}

  Status addAddresses(const std::vector<std::string>& addrs) override {
    std::vector<std::string> members;
    for (const auto& a : addrs)
      if (!a.empty()) members.push_back(a);
    if (members.empty()) return Status();
    const Result<long long> added = redis_->sadd(keys::kAddresses, members);
    return added ? Status() : added.status();
  }

  Status removeAddresses(const std::vector<std::string>& addrs) override {
    if (addrs.empty()) return Status();
    return redis_->srem(keys::kAddresses, addrs);
  }

  Result<std::vector<std::string>> addresses() override { return redis_->smembers(keys::kAddresses); }

  Result<int64_t> cursor(const std::string& addr) override { return readCursor(keys::lastTs(addr)); }

  Status setCursor(const std::string& addr, int64_t ts) override {
    return redis_->set(keys::lastTs(addr), std::to_string(ts));
  }

  Result<int64_t> scanCursor(const std::string& contract) override {
    return readCursor(keys::scanTs(contract));
  }

  Status setScanCursor(const std::string& contract, int64_t ts) override {
    return redis_->set(keys::scanTs(contract), std::to_string(ts));
  }

  Result<std::string> scanModeMark() override { return redis_->get(keys::kScanMode); }

  Status setScanModeMark(const std::string& mode) override { return redis_->set(keys::kScanMode, mode); }
  Result<int64_t> blockCursor(const std::string& contract) override {
    return readCursor(keys::blockCursor(contract));
  }

  Status setBlockCursor(const std::string& contract, int64_t block) override {
    return redis_->set(keys::blockCursor(contract), std::to_string(block));
  }

  Result<StepResult> step(const std::string& addr, const OrderInfo& order,
                          const StepTargets& targets) override {
    // Only the targets that are set go out as keys, so that an ACL user
    // limited to the system's own keys may run the step.
    std::vector<std::string> stepKeys{keys::seen(addr), keys::claim(order.txId, addr, order.place),
                                      keys::kCallbackUrl, keys::kRecentPayments};
    records::Fields streamFields, queueFields;
    if (!targets.notifyStream.empty()) {
      stepKeys.push_back(targets.notifyStream);
      streamFields = records::notifyStreamFields(addr, order);
    }
    if (!targets.deliveryStream.empty()) {
      stepKeys.push_back(targets.deliveryStream);
      queueFields = records::encodeQueuedDelivery(records::newDelivery(addr, order));
    }
    std::vector<std::string> args{keys::seenMember(order.txId, order.place),
                                  std::to_string(keys::kSeenTtlSeconds),
                                  std::to_string(keys::kRecentCap - 1),
                                  records::encodePayment(addr, order),
                                  std::to_string(2 * streamFields.size()),
                                  std::to_string(2 * queueFields.size())};
    records::appendFields(args, streamFields);
    records::appendFields(args, queueFields);
    const Result<RedisReply> r = redis_->evalScript(script_, stepKeys, args);
    if (!r) return r.status();
    if (r->kind == RedisReply::Kind::kString) {
      if (r->str == "new") return StepResult::kAnnounced;
      if (r->str == "seen") return StepResult::kSeen;
      if (r->str == "lost") return StepResult::kLost;
    }
    return Status::error("EVALSHA: unexpected reply");
  }

 private:
  Result<int64_t> readCursor(const std::string& key) {
    const Result<std::string> text = redis_->get(key);
    if (!text) return text.status();
    return parseCursor(*text);  // a missing key reads as "", which is 0
  }

  // Constant after construction.
  const std::shared_ptr<RedisClient> redis_;
  RedisScript script_{kStepScript};  // internally locked

 public:
  Result<std::vector<bool>> watchedAmong(const std::vector<std::string>& addrs) override {
    if (addrs.empty()) return std::vector<bool>{};
    return redis_->smismember(keys::kAddresses, addrs);
  }

  Result<int64_t> addressCount() override {
    const Result<long long> n = redis_->scard(keys::kAddresses);
    if (!n) return n.status();
    return static_cast<int64_t>(*n);
  }
};

}  // namespace

std::unique_ptr<WatchStore> newRedisStore(std::shared_ptr<RedisClient> redis) {
  return std::make_unique<RedisStore>(std::move(redis));
}

}  // namespace vostrel
