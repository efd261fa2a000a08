// DeliverySettingsGate: keeps this instance's webhooks to the delivery
// settings in force for every instance sharing its Redis. Those are
// recorded in keys::kDeliverySettings (schema.h): the fingerprint of the
// secret (never the secret), that of the previous secret during a
// rotation, and the retry count. The delivery worker asks admits() before
// it reads the queue; while this instance's CALLBACK_SECRET or
// CALLBACK_RETRIES differ from the ones in force it reads nothing, so it
// never sends a webhook signed or retried otherwise than the others do, and
// they deliver its share.
//
// The first check is the start-up step (queue.h checkSettings "start"):
//   - nothing recorded: this instance's settings are recorded;
//   - CALLBACK_SECRET_PREVIOUS equal to the secret in force: a rotation
//     starts, CALLBACK_SECRET becomes the secret in force and the previous
//     one stays accepted, so instances not yet given the new secret go on;
//   - the secret in force with no CALLBACK_SECRET_PREVIOUS while a rotation
//     is under way: the rotation ends, the previous secret is no longer
//     accepted;
//   - CALLBACK_SETTINGS=replace: this instance's settings are recorded
//     whatever was there (changing CALLBACK_RETRIES, or starting or stopping
//     signing).
// Later checks, every `recheck` while the worker asks, only compare; an
// instance whose settings were in force puts the record it saw back when
// it is gone (Redis lost its data), and one that was refused stays refused.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vostrel/api/health_component.h"
#include "vostrel/delivery/queue.h"
#include "vostrel/delivery/webhook.h"
#include "vostrel/redis/client.h"
#include "vostrel/redis/schema.h"

namespace vostrel::service {

struct DeliverySettingsOptions {
  std::string secret;          // CALLBACK_SECRET; "" for unsigned webhooks
  std::string previousSecret;  // CALLBACK_SECRET_PREVIOUS; "" for none
  int retries = 0;             // CALLBACK_RETRIES
  bool replace = false;        // CALLBACK_SETTINGS=replace
  // Recorded as set_by; "" makes one: "<hostname>-<pid>".
  std::string instance;
  // How often admits() checks the record again.
  std::chrono::milliseconds recheck{1000};
  // Wall clock, for set_at. System clock when null.
  std::function<std::chrono::system_clock::time_point()> clock;
  // logLine when null.
  Logger log;
};

// This instance's own settings as the record holds them (set_at and set_by
// aside): the fingerprints of the secrets (records::kUnsigned without one)
// and the retries.
records::DeliverySettings ownDeliverySettings(const DeliverySettingsOptions& options);

class DeliverySettingsGate {
 public:
  // Issues no command.
  DeliverySettingsGate(std::shared_ptr<RedisClient> redis, DeliverySettingsOptions options);

  // Checks the record now; whether this instance may take deliveries after
  // it. A failed command keeps what the last check found (before any
  // succeeded: no deliveries). Logs one line when this instance starts or
  // stops being refused, and one for each planned change it makes.
  bool check();
  // For DeliveryOptions::admits: what the last check found, after checking
  // again when `recheck` has passed since it.
  bool admits();

  // Red with the reason while this instance takes no deliveries. Its
  // details: {"signed":B,"retries":N,"rotating":B} of the settings in force,
  // once known. Reads what the last check found; no command.
  HealthState state() const;
  // "delivery_settings", reading state().
  HealthComponent component();

 private:
  enum class Verdict { kUnchecked, kInForce, kRefused };

  // Constant after construction.
  DeliveryQueue queue_;
  const DeliverySettingsOptions options_;
  const Logger log_;

  std::mutex checkMu_;  // one check at a time

  mutable std::mutex mu_;
  Verdict verdict_ = Verdict::kUnchecked;                // guarded by mu_
  bool started_ = false;                                 // guarded by mu_: the start step ran
  std::string reason_;                                   // guarded by mu_
  std::optional<records::DeliverySettings> inForce_;     // guarded by mu_
  std::chrono::steady_clock::time_point lastCheck_{};    // guarded by mu_
};

}  // namespace vostrel::service
