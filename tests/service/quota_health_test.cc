// The `quota` health component: degraded with the projection and the advice
// while the projection is over TRONGRID_DAILY_QUOTA, ok otherwise.

#include "vostrel/api/quota_health.h"

#include <gtest/gtest.h>

#include <memory>

namespace vostrel::service {
namespace {

TEST(QuotaHealth, DegradedWithTheProjectionAndTheAdviceWhileOver) {
  const auto plan = std::make_shared<QuotaPlan>(QuotaPlanOptions{});  // the defaults: 10 s, 10 a second, 100000
  const HealthComponent component = quotaHealthComponent(plan);
  EXPECT_EQ(component.name, "quota");
  const struct {
    // With one pass in 10 s there are 8640 a day, so 5 addresses make 43200 requests and 11 make
    // 95040, still under 100000. For 100 addresses it is 864000, and the advised interval is 100 *
    // 86400 / 100000 = 86.4 s, rounded up to 87.
    int64_t addresses;
    HealthLevel level;
    std::string details;
  } cases[] = {
      {5, HealthLevel::kOk, R"({"projected_per_day":43200,"quota":100000,"mode":"address","addresses":5})"},
      {100, HealthLevel::kDegraded,
       R"({"projected_per_day":864000,"quota":100000,"mode":"address","addresses":100,"advice":"set )"
       R"(SCAN_MODE=auto or SCAN_MODE=contract, raise POLL_INTERVAL to at least 87s, or watch fewer addresses"})"},
      {11, HealthLevel::kOk, R"({"projected_per_day":95040,"quota":100000,"mode":"address","addresses":11})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addresses);
    // The component was made before any plan() call, so state() has to read the plan's latest
    // result each time; the last row shows it going back to ok after a degraded one.
    plan->plan(c.addresses);
    const HealthState state = component.state();
    EXPECT_EQ(state.level, c.level);
    EXPECT_EQ(state.details.text(), c.details);
    if (c.level == HealthLevel::kDegraded) {
      EXPECT_EQ(state.reason,
                "about 864000 TronGrid requests a day projected for 100 addresses in address mode (TRONGRID_RPS "
                "10, POLL_INTERVAL 10s), over TRONGRID_DAILY_QUOTA 100000");
    } else {
      EXPECT_EQ(state.reason, "");
    }
  }
}

TEST(QuotaHealth, UnknownQuotaIsOk) {
  // A dailyQuota of 0 means that no limit is known, so nothing can be over it. The projection is
  // still capped by the rate: 10 requests a second * 86400 s = 864000, however many addresses
  // there are.
  const auto plan = std::make_shared<QuotaPlan>(QuotaPlanOptions{.dailyQuota = 0, .log = {}});
  plan->plan(100000);
  const HealthState state = quotaHealthComponent(plan).state();
  EXPECT_EQ(state.level, HealthLevel::kOk);
  EXPECT_EQ(state.details.text(), R"({"projected_per_day":864000,"quota":0,"mode":"address","addresses":100000})");
}

}  // namespace
}  // namespace vostrel::service
