// The watch state: the address set, per address a cursor and a seen set, per
// transaction id a notification claim. Redis mode keeps it in the shared
// server; memory mode (a watcher without a Redis client) in this process.

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <map>
#include <shared_mutex>

#include "vostrel/watcher.h"

namespace vostrel {
namespace {

const std::string kAddressesKey = "vostrel:addresses";
std::string lastTsKey(const std::string& addr) { return "vostrel:last_ts:" + addr; }
std::string seenKey(const std::string& addr) { return "vostrel:seen:" + addr; }
std::string claimKey(const std::string& txID) { return "vostrel:notified:" + txID; }

// A signed 64-bit decimal with an optional sign; text that does not parse is
// 0, a number out of range the nearest bound.
int64_t parseCursor(const std::string& text) {
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  if (i == text.size()) return 0;
  for (size_t k = i; k < text.size(); ++k)
    if (text[k] < '0' || text[k] > '9') return 0;
  errno = 0;
  const long long v = std::strtoll(text.c_str(), nullptr, 10);
  return static_cast<int64_t>(v);  // strtoll clamps to the bounds on ERANGE
}

// Memory mode's per-address state, one record for the whole process.
struct AddrState {
  int64_t lastTs = 0;
  std::map<std::string, bool> seen;
};

struct MemState {
  std::shared_mutex mu;
  std::map<std::string, std::shared_ptr<AddrState>> m;  // guarded by mu
};

MemState& memState() {
  static MemState* state = new MemState();  // never freed: lives as long as the process
  return *state;
}

// The entry for addr, created when missing. Caller holds the write lock.
AddrState& entryLocked(MemState& s, const std::string& addr) {
  auto& slot = s.m[addr];
  if (!slot) slot = std::make_shared<AddrState>();
  return *slot;
}

}  // namespace

bool Vostrel::AddPaymentAddress(const std::vector<std::string>& addrs) {
  if (addrs.empty()) return true;
  if (redis_) {
    std::vector<std::string> members;
    members.reserve(addrs.size());
    for (const auto& a : addrs)
      if (!a.empty()) members.push_back(a);
    if (members.empty()) return true;
    return redis_->sadd(kAddressesKey, members).has_value();
  }
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& a : addrs)
    if (!a.empty()) memAddrs_.insert(a);
  return true;
}

bool Vostrel::RemovePaymentAddress(const std::vector<std::string>& addrs) {
  if (addrs.empty()) return true;
  if (redis_) return redis_->srem(kAddressesKey, addrs);
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& a : addrs) memAddrs_.erase(a);
  return true;
}

std::optional<std::vector<std::string>> Vostrel::ListPaymentAddresses() { return getAddresses(); }

std::optional<std::vector<std::string>> Vostrel::getAddresses() {
  if (redis_) return redis_->smembers(kAddressesKey);
  std::lock_guard<std::mutex> lock(mu_);
  return std::vector<std::string>(memAddrs_.begin(), memAddrs_.end());
}

int64_t Vostrel::getLastTs(const std::string& addr) {
  if (!redis_) return 0;
  return parseCursor(redis_->get(lastTsKey(addr)).value_or(""));
}

void Vostrel::setLastTs(const std::string& addr, int64_t ts) {
  if (!redis_) return;
  redis_->set(lastTsKey(addr), std::to_string(ts));
}

Vostrel::SeenAnswer Vostrel::seenTest(const std::string& addr, const std::string& txID) {
  if (!redis_) return SeenAnswer::kNew;
  const std::optional<long long> added = redis_->sadd(seenKey(addr), {txID});
  if (!added) return SeenAnswer::kFailed;
  return *added == 0 ? SeenAnswer::kAlreadySeen : SeenAnswer::kNew;
}

bool Vostrel::seen(const std::string& addr, const std::string& txID) {
  return seenTest(addr, txID) != SeenAnswer::kNew;
}

void Vostrel::renewSeen(const std::string& addr) {
  if (!redis_) return;
  redis_->expire(seenKey(addr), kSeenTtlSeconds);
}

void Vostrel::markSeen(const std::string& addr, const std::string& txID) {
  if (!redis_) return;
  redis_->sadd(seenKey(addr), {txID});
  redis_->expire(seenKey(addr), kSeenTtlSeconds);
}

bool Vostrel::claimNotify(const std::string& txID) {
  if (!redis_) return true;
  return redis_->setNxEx(claimKey(txID), "1", kSeenTtlSeconds).value_or(false);
}

int64_t Vostrel::getLastTsMem(const std::string& addr) {
  MemState& s = memState();
  std::shared_lock<std::shared_mutex> lock(s.mu);
  const auto it = s.m.find(addr);
  return it == s.m.end() ? 0 : it->second->lastTs;
}

void Vostrel::setLastTsMem(const std::string& addr, int64_t ts) {
  MemState& s = memState();
  std::unique_lock<std::shared_mutex> lock(s.mu);
  entryLocked(s, addr).lastTs = ts;
}

bool Vostrel::seenMem(const std::string& addr, const std::string& txID) {
  MemState& s = memState();
  std::unique_lock<std::shared_mutex> lock(s.mu);
  const AddrState& e = entryLocked(s, addr);
  return e.seen.count(txID) != 0;
}

void Vostrel::markSeenMem(const std::string& addr, const std::string& txID) {
  MemState& s = memState();
  std::unique_lock<std::shared_mutex> lock(s.mu);
  entryLocked(s, addr).seen[txID] = true;
}

}  // namespace vostrel
