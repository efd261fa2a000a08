/*
 * Maps one view of the quota plan to a health state, taken anew at each call of the component's
 * callback.
 */
#include "vostrel/api/quota_health.h"

#include <utility>

namespace vostrel::service {

HealthState quotaHealthState(const QuotaPlan::View& view) {
  HealthState state;
  json::Value::Record details{
      {"projected_per_day", view.projected},
      {"quota", view.quota},
      {"mode", view.mode},
      {"addresses", view.addresses},
  };
  if (view.over) {
    state.level = HealthLevel::kDegraded;
    state.reason = view.reason;
    // The advice must join the record before it is moved into the state, two lines below.
    details.emplace_back("advice", view.advice);
  }
  state.details = std::move(details);
  return state;
}

HealthComponent quotaHealthComponent(std::shared_ptr<const QuotaPlan> plan) {
  return {"quota", [plan = std::move(plan)] { return quotaHealthState(plan->view()); }};
}

}  // namespace vostrel::service
