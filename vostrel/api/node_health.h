// The `node` health component: how the operator's node (SOURCE=node) looked
// at the last pass. Red while its requests fail, or while its head block is
// older than kNodeSyncLag against wall time (the node is not synced).
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "vostrel/api/health_component.h"
#include "vostrel/tron/node_source.h"

namespace vostrel::service {

// The component's state for a view of the node at wall time now.
HealthState nodeHealthState(const NodeView& view, std::chrono::system_clock::time_point now);

HealthComponent nodeHealthComponent(std::shared_ptr<NodeSource> node);

}  // namespace vostrel::service
