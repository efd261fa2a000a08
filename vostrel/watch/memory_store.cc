// The watch state in process memory, for a watcher without Redis. The
// address set belongs to each store; the per-address state is one table for
// the whole process. Nothing expires; a claim always succeeds, since no
// other instance can share it. Nothing is announced on streams.

#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "vostrel/watch/store.h"

namespace vostrel {
namespace {

struct AddrState {
  int64_t lastTs = 0;
  std::set<std::string> seen;
};

struct MemState {
  std::shared_mutex mu;
  std::map<std::string, AddrState> m;  // guarded by mu; entries are never removed
  std::map<std::string, int64_t> scanCursors;  // guarded by mu; by contract
};

MemState& memState() {
  static MemState* state = new MemState();  // never freed: lives as long as the process
  return *state;
}

class MemoryStore : public WatchStore {
 public:
  bool addAddresses(const std::vector<std::string>& addrs) override {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& a : addrs)
      if (!a.empty()) addrs_.insert(a);
    return true;
  }

  bool removeAddresses(const std::vector<std::string>& addrs) override {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& a : addrs) addrs_.erase(a);
    return true;
  }

  std::optional<std::vector<std::string>> addresses(std::string*) override {
    std::lock_guard<std::mutex> lock(mu_);
    return std::vector<std::string>(addrs_.begin(), addrs_.end());
  }

  std::optional<int64_t> cursor(const std::string& addr, std::string*) override {
    MemState& s = memState();
    std::shared_lock<std::shared_mutex> lock(s.mu);
    const auto it = s.m.find(addr);
    return it == s.m.end() ? 0 : it->second.lastTs;
  }

  bool setCursor(const std::string& addr, int64_t ts) override {
    MemState& s = memState();
    std::unique_lock<std::shared_mutex> lock(s.mu);
    s.m[addr].lastTs = ts;
    return true;
  }

  std::optional<int64_t> scanCursor(const std::string& contract, std::string*) override {
    MemState& s = memState();
    std::shared_lock<std::shared_mutex> lock(s.mu);
    const auto it = s.scanCursors.find(contract);
    return it == s.scanCursors.end() ? 0 : it->second;
  }

  bool setScanCursor(const std::string& contract, int64_t ts) override {
    MemState& s = memState();
    std::unique_lock<std::shared_mutex> lock(s.mu);
    s.scanCursors[contract] = ts;
    return true;
  }

  StepResult step(const std::string& addr, const OrderInfo& order, const StepTargets&,
                  std::string*) override {
    MemState& s = memState();
    std::unique_lock<std::shared_mutex> lock(s.mu);
    const bool added = s.m[addr].seen.insert(order.txId).second;
    return added ? StepResult::kAnnounced : StepResult::kSeen;
  }

 private:
  std::mutex mu_;
  std::set<std::string> addrs_;  // guarded by mu_
};

}  // namespace

std::unique_ptr<WatchStore> newMemoryStore() { return std::make_unique<MemoryStore>(); }

}  // namespace vostrel
