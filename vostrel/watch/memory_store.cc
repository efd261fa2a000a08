// The watch state in process memory, for a watcher without Redis. All of it
// belongs to the store object: two stores share nothing. Nothing expires; a
// claim always succeeds, since no other instance can share it. Nothing is
// announced on streams.

#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "vostrel/watch/store.h"

namespace vostrel {
namespace {

// An entry appears with the address's first setCursor or step, whichever comes first, so seen can
// hold members while lastTs is still 0.
struct AddrState {
  int64_t lastTs = 0;
  std::set<std::string> seen;
};

// Readers share mu_ and writers hold it alone; each method locks it once and returns copies, so no
// caller keeps a reference into the maps. std::shared_mutex is not recursive: a method holding it
// must not call another that locks.
class MemoryStore : public WatchStore {
 public:
  Status addAddresses(const std::vector<std::string>& addrs) override {
    std::unique_lock<std::shared_mutex> lock(mu_);
    for (const auto& a : addrs)
      if (!a.empty()) addrs_.insert(a);
    return Status();
  }

  Status removeAddresses(const std::vector<std::string>& addrs) override {
    std::unique_lock<std::shared_mutex> lock(mu_);
    // Erasing an absent address does nothing. Its entry in state_ stays, so an address added again
    // resumes with its old cursor and seen set.
    for (const auto& a : addrs) addrs_.erase(a);
    return Status();
  }

  Result<std::vector<std::string>> addresses() override {
    std::shared_lock<std::shared_mutex> lock(mu_);
    return std::vector<std::string>(addrs_.begin(), addrs_.end());
  }

  Result<int64_t> cursor(const std::string& addr) override {
    std::shared_lock<std::shared_mutex> lock(mu_);
    // find, not operator[]: under the shared lock other readers may be in the map, and operator[]
    // would insert a missing key.
    const auto it = state_.find(addr);
    return it == state_.end() ? 0 : it->second.lastTs;
  }

  Status setCursor(const std::string& addr, int64_t ts) override {
    std::unique_lock<std::shared_mutex> lock(mu_);
    state_[addr].lastTs = ts;
    return Status();
  }

  Result<int64_t> scanCursor(const std::string& contract) override {
    std::shared_lock<std::shared_mutex> lock(mu_);
    const auto it = scanCursors_.find(contract);
    return it == scanCursors_.end() ? 0 : it->second;
  }

  Status setScanCursor(const std::string& contract, int64_t ts) override {
    std::unique_lock<std::shared_mutex> lock(mu_);
    scanCursors_[contract] = ts;
    return Status();
  }

  Result<std::string> scanModeMark() override {
    std::shared_lock<std::shared_mutex> lock(mu_);
    // Empty until the first setScanModeMark, which the interface reads as not known.
    return scanMode_;
  }

  Status setScanModeMark(const std::string& mode) override {
    std::unique_lock<std::shared_mutex> lock(mu_);
    scanMode_ = mode;
    return Status();
  }

  Result<int64_t> blockCursor(const std::string& contract) override {
    std::shared_lock<std::shared_mutex> lock(mu_);
    const auto it = blockCursors_.find(contract);
    return it == blockCursors_.end() ? 0 : it->second;
  }

  Status setBlockCursor(const std::string& contract, int64_t block) override {
    std::unique_lock<std::shared_mutex> lock(mu_);
    blockCursors_[contract] = block;
    return Status();
  }

  Result<StepResult> step(const std::string& addr, const OrderInfo& order,
                          const StepTargets&) override {
    std::unique_lock<std::shared_mutex> lock(mu_);
    // insert reports whether the member was new, so test and record are one action under the
    // exclusive lock: of two threads stepping the same transfer, one gets kAnnounced and the other
    // kSeen.
    const bool added = state_[addr].seen.insert(keys::seenMember(order.txId, order.place)).second;
    return added ? StepResult::kAnnounced : StepResult::kSeen;
  }

 private:
  std::shared_mutex mu_;
  std::set<std::string> addrs_;                 // guarded by mu_
  std::map<std::string, AddrState> state_;      // guarded by mu_; by address, never removed
  std::map<std::string, int64_t> scanCursors_;  // guarded by mu_; by contract
  std::string scanMode_;                        // guarded by mu_
  std::map<std::string, int64_t> blockCursors_;  // guarded by mu_; by contract

 public:
  Result<std::vector<bool>> watchedAmong(const std::vector<std::string>& addrs) override {
    std::shared_lock<std::shared_mutex> lock(mu_);
    std::vector<bool> out;
    out.reserve(addrs.size());
    // One lock spans the whole list, so the answers describe a single moment. out[i] answers
    // addrs[i]: with only A watched, {A, B, A} gives {true, false, true}.
    for (const auto& a : addrs) out.push_back(addrs_.count(a) != 0);
    return out;
  }

  Result<int64_t> addressCount() override {
    std::shared_lock<std::shared_mutex> lock(mu_);
    return static_cast<int64_t>(addrs_.size());
  }
};

}  // namespace

std::unique_ptr<WatchStore> newMemoryStore() { return std::make_unique<MemoryStore>(); }

}  // namespace vostrel
