// What one poll pass did, handed to WatcherOptions::onPassEnd when it ends.
#pragma once

#include <chrono>
#include <cstddef>

namespace vostrel {

struct PassReport {
  std::chrono::system_clock::time_point start;
  std::chrono::system_clock::time_point end;
  size_t addresses = 0;         // addresses the pass covered
  size_t trongridFailures = 0;  // TronGrid requests of the pass that failed
  size_t announced = 0;         // payments claimed and announced by this pass
};

}  // namespace vostrel
