// One part of the service's health, as /healthz and the console's status
// strip show it. Each part of the service that can fail in its own way (the
// Redis server's settings, the TronGrid source, the delivery settings, the
// daily quota, a node source) gives a HealthComponent to HealthOptions; the
// probe reads every component's state in the background and answers from
// what it read last.
#pragma once

#include <functional>
#include <string>

#include "vostrel/base/json.h"

namespace vostrel::service {

enum class HealthLevel {
  kOk,        // working as promised
  kDegraded,  // working, with a reason the operator should read (200)
  kRed,       // the promise does not hold (503)
};

struct HealthState {
  HealthLevel level = HealthLevel::kOk;
  std::string reason;   // empty when ok
  json::Value details;  // further members of the component, or null
};

struct HealthComponent {
  std::string name;  // the member of /healthz's "components", e.g. "trongrid"
  // Called from the probe's own thread, about once a second; must not block
  // for long (read state kept in memory, or a command with a short time-out).
  std::function<HealthState()> state;
};

}  // namespace vostrel::service
