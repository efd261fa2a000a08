// Test access to the watcher's store.
#pragma once

#include "vostrel/watch/watcher.h"

namespace vostrel {

class WatcherTestPeer {
 public:
  explicit WatcherTestPeer(Watcher& w) : w_(w) {}
  WatchStore& store() { return *w_.store_; }

 private:
  Watcher& w_;
};

}  // namespace vostrel
