// The watch state in Redis. The per-transfer step is one Lua script, so it
// happens whole or not at all, and two instances (or an instance of an
// earlier version, which makes the same writes one command at a time) never
// both claim a transfer.

#include <cerrno>
#include <cstdlib>

#include "vostrel/redis/schema.h"
#include "vostrel/watch/stream.h"
#include "vostrel/watch/store.h"

namespace vostrel {
namespace {

const std::string kAddressesKey = "vostrel:addresses";
std::string lastTsKey(const std::string& addr) { return "vostrel:last_ts:" + addr; }
std::string seenKey(const std::string& addr) { return "vostrel:seen:" + addr; }
std::string claimKey(const std::string& txID) { return "vostrel:notified:" + txID; }
std::string scanTsKey(const std::string& contract) { return "vostrel:scan_ts:" + contract; }

// KEYS: 1 seen set, 2 claim, 3 callback URL, 4 recent list, then the notify
//       stream and the delivery queue, each only when set.
// ARGV: 1 tx id, 2 expiry seconds, 3 address, 4 stream data text, 5 order
//       JSON text, 6 last index kept in the recent list, 7 "1" when a notify
//       stream follows, 8 "1" when a delivery queue follows.
// Redis does not undo a script's writes when a later command fails, so all
// that may refuse is asked before the first write; the stream entry and the
// recent list are best effort (a key of another type there gets no entry).
const char kStepScript[] = R"lua(
if redis.call('SISMEMBER', KEYS[1], ARGV[1]) == 1 then
  redis.call('EXPIRE', KEYS[1], ARGV[2])
  return 'seen'
end
local next = 5
local stream = false
if ARGV[7] == '1' then stream = KEYS[next]; next = next + 1 end
local queue = false
if ARGV[8] == '1' then queue = KEYS[next] end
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
  pcall(redis.call, 'XADD', stream, '*', 'address', ARGV[3], 'data', ARGV[4])
end
if url and url ~= '' then
  redis.call('XADD', queue, '*', 'tx_id', ARGV[1], 'address', ARGV[3], 'order', ARGV[5],
             'attempts', '0')
end
pcall(redis.call, 'LPUSH', KEYS[4], ARGV[4])
pcall(redis.call, 'LTRIM', KEYS[4], 0, ARGV[6])
return 'new'
)lua";

// A signed 64-bit decimal with an optional sign; text that does not parse is
// 0, a number out of range the nearest bound.
int64_t parseCursor(const std::string& text) {
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  if (i == text.size()) return 0;
  for (size_t k = i; k < text.size(); ++k)
    if (text[k] < '0' || text[k] > '9') return 0;
  errno = 0;
  return static_cast<int64_t>(std::strtoll(text.c_str(), nullptr, 10));  // clamps on ERANGE
}

void setError(std::string* error, const RedisReply& r, const char* what) {
  if (!error) return;
  if (r.failed()) *error = r.str.empty() ? std::string(what) + ": failed" : r.str;
  else *error = std::string(what) + ": unexpected reply";
}

class RedisStore : public WatchStore {
 public:
  explicit RedisStore(std::shared_ptr<RedisClient> redis) : redis_(std::move(redis)) {}

  bool addAddresses(const std::vector<std::string>& addrs) override {
    std::vector<std::string> members;
    for (const auto& a : addrs)
      if (!a.empty()) members.push_back(a);
    if (members.empty()) return true;
    return redis_->sadd(kAddressesKey, members).has_value();
  }

  bool removeAddresses(const std::vector<std::string>& addrs) override {
    if (addrs.empty()) return true;
    return redis_->srem(kAddressesKey, addrs);
  }

  std::optional<std::vector<std::string>> addresses(std::string* error) override {
    RedisReply r = redis_->command({"smembers", kAddressesKey}, RedisClient::Resend::kReadOnly);
    std::vector<std::string> out;
    if (r.kind == RedisReply::Kind::kArray) {
      out.reserve(r.elements.size());
      for (auto& e : r.elements) out.push_back(std::move(e.str));
      return out;
    }
    setError(error, r, "SMEMBERS");
    return std::nullopt;
  }

  std::optional<int64_t> cursor(const std::string& addr, std::string* error) override {
    return readCursor(lastTsKey(addr), error);
  }

  bool setCursor(const std::string& addr, int64_t ts) override {
    return redis_->set(lastTsKey(addr), std::to_string(ts));
  }

  std::optional<int64_t> scanCursor(const std::string& contract, std::string* error) override {
    return readCursor(scanTsKey(contract), error);
  }

  bool setScanCursor(const std::string& contract, int64_t ts) override {
    return redis_->set(scanTsKey(contract), std::to_string(ts));
  }

  StepResult step(const std::string& addr, const OrderInfo& order, const StepTargets& targets,
                  std::string* error) override {
    const std::string orderJson = order.jsonText();
    // Only the targets that are set go out as keys, so that an ACL user
    // limited to the system's own keys may run the step.
    std::vector<std::string> stepKeys{seenKey(addr), claimKey(order.txId), keys::kCallbackUrl,
                                      keys::kRecentPayments};
    const bool toStream = !targets.notifyStream.empty();
    const bool toQueue = !targets.deliveryStream.empty();
    if (toStream) stepKeys.push_back(targets.notifyStream);
    if (toQueue) stepKeys.push_back(targets.deliveryStream);
    const RedisReply r = redis_->evalScript(
        script_, stepKeys,
        {order.txId, std::to_string(kSeenTtlSeconds), addr, streamData(addr, order), orderJson,
         std::to_string(keys::kRecentCap - 1), toStream ? "1" : "0", toQueue ? "1" : "0"});
    if (r.kind == RedisReply::Kind::kString) {
      if (r.str == "new") return StepResult::kAnnounced;
      if (r.str == "seen") return StepResult::kSeen;
      if (r.str == "lost") return StepResult::kLost;
    }
    setError(error, r, "EVALSHA");
    return StepResult::kFailed;
  }

 private:
  std::optional<int64_t> readCursor(const std::string& key, std::string* error) {
    RedisReply r = redis_->command({"get", key}, RedisClient::Resend::kReadOnly);
    if (r.kind == RedisReply::Kind::kNil) return 0;
    if (r.kind == RedisReply::Kind::kString) return parseCursor(r.str);
    setError(error, r, "GET");
    return std::nullopt;
  }

  // Constant after construction.
  const std::shared_ptr<RedisClient> redis_;
  RedisScript script_{kStepScript};  // internally locked
};

}  // namespace

std::unique_ptr<WatchStore> newRedisStore(std::shared_ptr<RedisClient> redis) {
  return std::make_unique<RedisStore>(std::move(redis));
}

}  // namespace vostrel
