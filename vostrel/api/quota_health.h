// The `quota` component of the service's health: the TronGrid requests a day
// the running mode implies (watch/quota.h) against TRONGRID_DAILY_QUOTA.
// degraded while the projection is over the quota, with the projection as
// reason and what to change as advice; ok otherwise, and while the quota is
// unknown (0). Its details:
//   {"projected_per_day":N,"quota":N,"mode":"address"|"contract","addresses":N,
//    "advice":"..." (when over)}
#pragma once

#include <memory>

#include "vostrel/api/health_component.h"
#include "vostrel/watch/quota.h"

namespace vostrel::service {

HealthComponent quotaHealthComponent(std::shared_ptr<const QuotaPlan> plan);

// The component's state for one view of the plan.
HealthState quotaHealthState(const QuotaPlan::View& view);

}  // namespace vostrel::service
