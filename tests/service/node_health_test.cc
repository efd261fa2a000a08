// The `node` health component: red while the node's requests fail or its
// head falls behind wall time.

#include "vostrel/api/node_health.h"

#include <gtest/gtest.h>

namespace vostrel::service {
namespace {

// A fixed wall time, so that the lag in seconds does not depend on when the test runs.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000100000));

// A healthy view for the tests to spoil one field at a time. Its head is 3000 ms older than kNow,
// hence lag_seconds 3, and 120 - 101 gives lag_blocks 19.
NodeView synced() {
  NodeView v;
  v.known = true;
  v.head = 120;
  v.headTimeMs = 1700000097000;
  v.confirmed = 101;
  v.finalizedTag = true;
  v.handled = 101;
  return v;
}

TEST(NodeHealth, SyncedAndAnsweringIsOk) {
  const HealthState s = nodeHealthState(synced(), kNow);
  EXPECT_EQ(s.level, HealthLevel::kOk);
  EXPECT_EQ(s.reason, "");
  EXPECT_EQ(s.details.text(),
            R"({"head":120,"head_time":1700000097000,"confirmed":101,"finalized_tag":true,"handled":101,)"
            R"("lag_blocks":19,"lag_seconds":3})");
}

TEST(NodeHealth, AHeadFarBehindWallTimeIsRed) {
  NodeView v = synced();
  // 3600 s before kNow, the age the reason must name; the head's number stays 120.
  v.headTimeMs = 1700000100000 - 3600 * 1000;
  const HealthState s = nodeHealthState(v, kNow);
  EXPECT_EQ(s.level, HealthLevel::kRed);
  EXPECT_EQ(s.reason, "the node is not synced: its head block 120 is 3600 s old");
}

TEST(NodeHealth, FailingRequestsAreRed) {
  NodeView v = synced();
  v.failingPasses = 2;
  v.lastFailure = "eth_getLogs: Connection refused";
  const HealthState s = nodeHealthState(v, kNow);
  EXPECT_EQ(s.level, HealthLevel::kRed);
  EXPECT_EQ(s.reason, "the node's requests fail (2 pass(es) in a row): eth_getLogs: Connection refused");
  // Nothing but the failure is set here, and one failed pass is enough for red. The untouched view
  // after it is ok, so missing head data alone raises no alarm.
  NodeView unknown;
  unknown.failingPasses = 1;
  unknown.lastFailure = "x";
  EXPECT_EQ(nodeHealthState(unknown, kNow).level, HealthLevel::kRed);
  EXPECT_EQ(nodeHealthState(NodeView{}, kNow).level, HealthLevel::kOk);
}

}  // namespace
}  // namespace vostrel::service
