/*
 * Turns one snapshot of the node into a level, a reason and details. The component's callback
 * takes a fresh view and the wall time on each call, while the function that judges them reads no
 * clock, so it can be run with fixed times.
 */
#include "vostrel/api/node_health.h"

#include <algorithm>


namespace vostrel::service {

HealthState nodeHealthState(const NodeView& view, std::chrono::system_clock::time_point now) {
  HealthState state;
  const int64_t nowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // A head stamped ahead of the local clock counts as age 0 instead of negative.
  const int64_t ageMs = view.known ? std::max<int64_t>(0, nowMs - view.headTimeMs) : 0;
  if (view.known) {
    json::Value::Record details{
        {"head", view.head},
        {"head_time", view.headTimeMs},
        {"confirmed", view.confirmed},
        {"finalized_tag", view.finalizedTag},
        {"handled", view.handled >= 0 ? json::Value(view.handled) : json::Value()},
        {"lag_blocks", view.handled >= 0 ? json::Value(std::max<int64_t>(0, view.head - view.handled))
                                         : json::Value()},
        {"lag_seconds", ageMs / 1000},
    };
    state.details = json::Value(std::move(details));
  }
  // Failing requests are judged before the head's age, so the reason names the cause. While no
  // view is known, this is the only way to red.
  if (view.failingPasses > 0) {
    state.level = HealthLevel::kRed;
    state.reason = "the node's requests fail (" + std::to_string(view.failingPasses) +
                   " pass(es) in a row): " + view.lastFailure;
  } else if (view.known && ageMs > std::chrono::duration_cast<std::chrono::milliseconds>(kNodeSyncLag).count()) {
    state.level = HealthLevel::kRed;
    state.reason = "the node is not synced: its head block " + std::to_string(view.head) + " is " +
                   std::to_string(ageMs / 1000) + " s old";
  }
  return state;
}

HealthComponent nodeHealthComponent(std::shared_ptr<NodeSource> node) {
  return {"node", [node = std::move(node)] { return nodeHealthState(node->view(), std::chrono::system_clock::now()); }};
}

}  // namespace vostrel::service
