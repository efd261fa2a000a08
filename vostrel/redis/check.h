// RedisCheck: what the service checks of its Redis server instead of
// trusting it, at start-up and while it runs.
//
// - Its settings (CONFIG GET), at start-up and every checkEvery: a
//   maxmemory-policy other than noeviction lets Redis drop the watched
//   addresses, cursors, claims and queued deliveries, so it ends start-up and,
//   found later, turns the "redis" health component red; no persistence at all
//   (appendonly no and no save rule) gives one warning line and
//   "persistence":"none". A server that refuses CONFIG GET (a managed Redis,
//   an ACL user without it) gives one warning line, and the checks go on
//   without it.
// - Lost data, on every state() call: the marker keys::kEpoch, raised at
//   start and at each settings check, must stay there and never go back
//   below the value this instance last saw. When it does, Redis lost data:
//   one error line, the component red with the reason for the rest of the
//   process's life, and onDataLost (which stores CALLBACK_URL again).
//
// Thread safety: every member may be called from any thread; state() calls
// do not overlap each other's Redis commands (one lock).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vostrel/api/health_component.h"
#include "vostrel/base/status.h"
#include "vostrel/redis/client.h"

namespace vostrel::service {

// The settings of a Redis server that decide whether it keeps what it holds.
struct RedisSettings {
  std::string maxmemoryPolicy;  // "noeviction", "allkeys-lru", ...
  bool appendOnly = false;      // appendonly yes
  bool saveRules = false;       // a non-empty save
};

// CONFIG GET maxmemory-policy, appendonly and save; the failure's reason when
// the server refuses one (a NOPERM or unknown-command error) or does not
// answer.
Result<RedisSettings> readRedisSettings(RedisClient& redis);

// "aof", "rdb", "aof+rdb" or "none".
std::string persistenceName(const RedisSettings& settings);

// The line that ends start-up, or that health shows, for a maxmemory-policy
// other than noeviction; "" for noeviction.
std::string evictionFinding(const RedisSettings& settings);

struct RedisCheckOptions {
  // A client with short time-outs: state() runs on the probe's thread.
  std::shared_ptr<RedisClient> redis;
  std::chrono::steady_clock::duration checkEvery = std::chrono::minutes(1);
  std::function<void(std::string_view)> log;  // logLine when empty
  // Called once when lost data is found, after the error line.
  std::function<void()> onDataLost;
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

class RedisCheck {
 public:
  explicit RedisCheck(RedisCheckOptions options);

  // The check at start-up: the fatal line when the eviction policy is not
  // noeviction (or the marker cannot be written); warning lines for the
  // rest. Writes the marker.
  Status startUp();

  // The "redis" health component's state: checks the marker, and the
  // settings when checkEvery has passed. Red for eviction or lost data, or
  // while Redis does not answer.
  HealthState state();

  // "aof", "rdb", "aof+rdb", "none", or "unknown" (not read, or refused).
  std::string persistence();

 private:
  // Reads the settings and logs what changed. Holds mu_.
  void checkSettings();
  // Raises the marker; false when Redis did not answer. Holds mu_.
  bool raiseMarker();
  void dataLost(const std::string& how);
  void log(const std::string& line) const;

  // Constant after construction.
  const RedisCheckOptions options_;

  std::mutex mu_;
  int64_t markerSeen_ = 0;                                       // guarded by mu_
  std::optional<std::chrono::steady_clock::time_point> nextCheck_;  // guarded by mu_
  std::optional<RedisSettings> settings_;                        // guarded by mu_
  bool refusedLogged_ = false;                                   // guarded by mu_
  bool noPersistenceLogged_ = false;                             // guarded by mu_
  std::string eviction_;                                         // guarded by mu_: the finding, "" when none
  std::string lost_;                                             // guarded by mu_: the reason once data was lost
};

}  // namespace vostrel::service
