// Test access to the watcher's store operations.
#pragma once

#include "vostrel/watcher.h"

namespace vostrel {

class VostrelTestPeer {
 public:
  explicit VostrelTestPeer(Vostrel& w) : w_(w) {}
  std::optional<std::vector<std::string>> getAddresses() { return w_.getAddresses(); }
  int64_t getLastTs(const std::string& a) { return w_.getLastTs(a); }
  void setLastTs(const std::string& a, int64_t ts) { w_.setLastTs(a, ts); }
  bool seen(const std::string& a, const std::string& tx) { return w_.seen(a, tx); }
  void markSeen(const std::string& a, const std::string& tx) { w_.markSeen(a, tx); }
  bool claimNotify(const std::string& tx) { return w_.claimNotify(tx); }
  static int64_t getLastTsMem(const std::string& a) { return Vostrel::getLastTsMem(a); }
  static void setLastTsMem(const std::string& a, int64_t ts) { Vostrel::setLastTsMem(a, ts); }
  static bool seenMem(const std::string& a, const std::string& tx) { return Vostrel::seenMem(a, tx); }
  static void markSeenMem(const std::string& a, const std::string& tx) { Vostrel::markSeenMem(a, tx); }

 private:
  Vostrel& w_;
};

}  // namespace vostrel
