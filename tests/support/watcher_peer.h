// Test access to the watcher's store.
#pragma once

#include "vostrel/watcher.h"

namespace vostrel {

class VostrelTestPeer {
 public:
  explicit VostrelTestPeer(Vostrel& w) : w_(w) {}
  WatchStore& store() { return *w_.store_; }

 private:
  Vostrel& w_;
};

}  // namespace vostrel
