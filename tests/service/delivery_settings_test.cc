// The delivery settings check against a real Redis: which instance's
// settings are in force, who is refused and why, the planned changes, and
// the record when Redis loses it.

#include "vostrel/delivery/settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/redis_server.h"
#include "vostrel/delivery/signature.h"
#include "vostrel/redis/schema.h"

namespace vostrel::service {
namespace {

using testing::RedisServer;

// The constructor's defaults let a case row name only what matters: {"s"} is signed with "s",
// {"s", "", 2} adds two retries, and {""} is an unsigned instance without retries.
struct Instance {
  Instance(std::string s = "", std::string p = "", int r = 0, bool rep = false)
      : secret(std::move(s)), previous(std::move(p)), retries(r), replace(rep) {}
  std::string secret;
  std::string previous;
  int retries;
  bool replace;
};

class DeliverySettingsTest : public ::testing::Test {
 protected:
  // Stands in for one started instance, with `name` as what the record's set_by will hold. The
  // tests call check() on the result themselves, so the order of those calls is the order in which
  // the instances start.
  std::unique_ptr<DeliverySettingsGate> gate(const Instance& i, const std::string& name = "test") {
    DeliverySettingsOptions o;
    o.secret = i.secret;
    o.previousSecret = i.previous;
    o.retries = i.retries;
    o.replace = i.replace;
    o.instance = name;
    o.recheck = std::chrono::hours(1);  // every check here is asked for
    // The fixed clock makes set_at a known value, so whole records can be compared.
    o.clock = [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000000)); };
    // Every gate of a test appends to the same lines_, so the order of lines from different
    // instances can be checked too.
    o.log = [this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(line);
    };
    return std::make_unique<DeliverySettingsGate>(redis_.client(), std::move(o));
  }

  // The record's fields, by name.
  std::vector<std::pair<std::string, std::string>> record() {
    std::vector<std::pair<std::string, std::string>> out;
    const RedisReply r = client_->command({"HGETALL", keys::kDeliverySettings}).valueOr(RedisReply());
    // HGETALL answers with field and value in turn, so each step takes two elements; the i + 1
    // bound keeps a field without a value from being read past the end. A missing key gives an
    // empty list.
    for (size_t i = 0; i + 1 < r.elements.size(); i += 2) out.emplace_back(r.elements[i].str, r.elements[i + 1].str);
    // Redis promises no order for a hash's fields; both this list and recordOf()'s are sorted so
    // that they compare equal.
    std::sort(out.begin(), out.end());
    return out;
  }
  // The record expected for the given settings. Secrets appear as fingerprints, an unset one as
  // "none", and the previous field exists only during a rotation: recordOf("s", "", 2, "i0") has
  // the four fields retries, secret, set_at and set_by.
  std::vector<std::pair<std::string, std::string>> recordOf(const std::string& secret, const std::string& previous,
                                                            int retries, const std::string& by) {
    std::vector<std::pair<std::string, std::string>> want{
        {"retries", std::to_string(retries)},
        {"secret", secret.empty() ? "none" : secretFingerprint(secret)},
        {"set_at", "1700000000000"},
        {"set_by", by}};
    if (!previous.empty()) want.emplace_back("previous", secretFingerprint(previous));
    std::sort(want.begin(), want.end());
    return want;
  }

  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

  RedisServer redis_;
  // Initialised from redis_, so it must stay declared after it.
  std::shared_ptr<RedisClient> client_ = redis_.client();
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A std::string rather than a literal, so that the case tables can join it to literals with +.
const std::string kShared = " for the instances sharing this Redis";

// Starts each case's instances in turn on an empty Redis, judges the last one's start, compares
// the record, then asks every instance again. The second round shows how a later start changes the
// verdict of those admitted before it.
TEST_F(DeliverySettingsTest, InstancesStartingOneAfterAnother) {
  struct Case {
    const char* name;
    std::vector<Instance> instances;  // started in this order
    std::string reason;               // of the last one; "" when its settings are in force
    Instance recorded;                // the settings in force after the last start
    std::vector<bool> afterwards;     // each instance's verdict on its next check
  };
  // In the row that ends the rotation, "new" alone replaces {"new", "old"} in the record: the
  // instance that still signs with "old" is refused on its next check, while the one holding both
  // secrets is still admitted. In the last row the replacing instance records no secret and 3
  // retries, so the first, signed and with 0 retries, is refused.
  const Case cases[] = {
      {"the first records its own", {{"s"}}, "", {"s"}, {true}},
      {"the same settings agree", {{"s", "", 2}, {"s", "", 2}}, "", {"s", "", 2}, {true, true}},
      {"unsigned beside signed", {{"s"}, {""}},
       "CALLBACK_SECRET is unset here, but the webhooks of the instances sharing this Redis are signed", {"s"},
       {true, false}},
      {"signed beside unsigned", {{""}, {"s"}},
       "CALLBACK_SECRET is set here, but the webhooks of the instances sharing this Redis are unsigned", {""},
       {true, false}},
      {"another secret", {{"s"}, {"t"}}, "CALLBACK_SECRET differs from the secret in force" + kShared, {"s"},
       {true, false}},
      {"other retries", {{"s", "", 0}, {"s", "", 3}}, "CALLBACK_RETRIES is 3 here, but 0" + kShared, {"s"},
       {true, false}},
      {"a previous secret not in force is no rotation", {{"s"}, {"new", "t"}},
       "CALLBACK_SECRET differs from the secret in force" + kShared, {"s"}, {true, false}},
      {"a rotation keeps the old secret accepted", {{"old"}, {"new", "old"}}, "", {"new", "old"}, {true, true}},
      {"during a rotation a third secret is refused", {{"old"}, {"new", "old"}, {"x"}},
       "CALLBACK_SECRET is neither of the two secrets in force" + kShared + " (a rotation is under way)",
       {"new", "old"}, {true, true, false}},
      {"the new secret alone ends the rotation", {{"old"}, {"new", "old"}, {"new"}}, "", {"new"},
       {false, true, true}},
      {"replace takes over", {{"s", "", 0}, {"", "", 3, true}}, "", {"", "", 3}, {false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the record of the case before would be in force, and the first instance here
    // would be judged against it.
    ASSERT_TRUE(client_->command({"FLUSHALL"}));
    // Kept for the whole case, because each gate is asked once more after the last start.
    std::vector<std::unique_ptr<DeliverySettingsGate>> gates;
    for (size_t i = 0; i < c.instances.size(); ++i) {
      gates.push_back(gate(c.instances[i], "i" + std::to_string(i)));
      const bool admitted = gates.back()->check();
      if (i + 1 == c.instances.size()) {
        EXPECT_EQ(admitted, c.reason.empty());
        const HealthState state = gates.back()->state();
        EXPECT_EQ(state.level, c.reason.empty() ? HealthLevel::kOk : HealthLevel::kRed);
        EXPECT_EQ(state.reason, c.reason);
      }
    }
    const std::vector<std::pair<std::string, std::string>> got = record();
    // Recorded by the last start that wrote it: compare all but set_by.
    std::string by;
    // If the record has no set_by, `by` stays empty and the comparison still fails, since
    // recordOf() puts the field in regardless.
    for (const auto& [name, value] : got)
      if (name == "set_by") by = value;
    EXPECT_EQ(got, recordOf(c.recorded.secret, c.recorded.previous, c.recorded.retries, by));
    for (size_t i = 0; i < gates.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(gates[i]->check(), c.afterwards[i]);
    }
  }
}

// Both instances have one retry, so the secret is the only difference between them, and signer's
// settings are recorded because it checks first.
TEST_F(DeliverySettingsTest, OneLineWhenRefusedAndWhenInForceAgainNeverTheSecret) {
  auto signer = gate({"hunter2-secret", "", 1}, "signer");
  auto odd = gate({"", "", 1}, "odd");
  ASSERT_TRUE(signer->check());
  // Three refusals in a row must give a single line: the gate logs when the verdict changes, not
  // at each check.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(odd->check());
  const std::string refused =
      "[vostrel] delivery settings: this instance takes no deliveries: CALLBACK_SECRET is unset here, but the "
      "webhooks of the instances sharing this Redis are signed (vostrel:delivery_settings); the other instances "
      "deliver. Give it the settings in force, or start it once with CALLBACK_SETTINGS=replace to make its "
      "own the ones in force";
  EXPECT_EQ(lines(), std::vector<std::string>{refused});
  const HealthState red = odd->state();
  EXPECT_EQ(red.level, HealthLevel::kRed);
  // The details show the settings in force, not the instance's own: odd has no secret, yet signed
  // is true.
  EXPECT_EQ(red.details.text(), R"({"signed":true,"retries":1,"rotating":false})");
  EXPECT_EQ(gate({})->component().name, "delivery_settings");

  // An operator makes unsigned webhooks the ones in force.
  auto replacing = gate({"", "", 1, true}, "replacing");
  ASSERT_TRUE(replacing->check());
  // odd has the same settings as the replacing instance, so its next check admits it without a
  // restart, while signer, admitted until now, is refused.
  EXPECT_TRUE(odd->check());
  EXPECT_FALSE(signer->check());
  const std::vector<std::string> got = lines();
  // In order: odd's refusal, the replacement, odd in force again, signer's refusal. The first was
  // compared in full above.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[1],
            "[vostrel] delivery settings: CALLBACK_SETTINGS=replace: this instance's (unsigned, 1 retry) are now "
            "the ones in force; instances with others take no deliveries");
  EXPECT_EQ(got[2], "[vostrel] delivery settings: this instance's are in force again; it takes deliveries");
  EXPECT_EQ(got[3],
            "[vostrel] delivery settings: this instance takes no deliveries: CALLBACK_SECRET is set here, but the "
            "webhooks of the instances sharing this Redis are unsigned (vostrel:delivery_settings); the other "
            "instances deliver. Give it the settings in force, or start it once with CALLBACK_SETTINGS=replace to "
            "make its own the ones in force");
  EXPECT_EQ(odd->state().level, HealthLevel::kOk);
  // Looks for the beginning of the secret only, so that a shortened form of it in a line or in the
  // record would be caught as well.
  for (const std::string& line : got) EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
  for (const auto& [name, value] : record()) EXPECT_EQ(value.find("hunter2"), std::string::npos);
}

// Only an instance already admitted may write a lost record again. If a refused one could, losing
// the data would put its differing settings in force and shut out the instances that were
// delivering.
TEST_F(DeliverySettingsTest, ARecordLostIsPutBackByAnInstanceInForceNeverByARefusedOne) {
  auto signer = gate({"s", "new-old", 2}, "signer");
  auto odd = gate({"", "", 2}, "odd");
  ASSERT_TRUE(signer->check());
  ASSERT_FALSE(odd->check());
  const auto before = record();

  ASSERT_TRUE(client_->command({"DEL", keys::kDeliverySettings}));
  // odd finds no record, stays refused and writes nothing; only its reason changes.
  EXPECT_FALSE(odd->check());
  EXPECT_EQ(record(), (std::vector<std::pair<std::string, std::string>>{}));
  EXPECT_EQ(odd->state().reason,
            "no delivery settings are recorded in vostrel:delivery_settings (Redis lost its data?): restart this "
            "instance to record its own");

  EXPECT_TRUE(signer->check());
  // Equal in every field, set_at and set_by included, as the clock stands still and the same
  // instance wrote both.
  EXPECT_EQ(record(), before);
  EXPECT_EQ(lines().back(),
            "[vostrel] delivery settings: the record was gone from Redis; put back the settings in force (signed "
            "with two secrets while rotating, 2 retries)");
  EXPECT_FALSE(odd->check());
}

TEST_F(DeliverySettingsTest, NoDeliveriesUntilAFirstCheckSucceeds) {
  auto g = gate({"s"});
  // Stopped before the first check, so the gate has no earlier verdict to fall back on and must
  // refuse.
  redis_.stop();
  EXPECT_FALSE(g->check());
  EXPECT_FALSE(g->admits());
  const HealthState state = g->state();
  EXPECT_EQ(state.level, HealthLevel::kRed);
  // rfind(text, 0) == 0 tests for a prefix; what follows is the Redis client's own error text.
  EXPECT_EQ(state.reason.rfind("the delivery settings in force could not be read (redis: ", 0), 0u) << state.reason;
  redis_.restart();
  // No check() comes before this. With a recheck interval of an hour, admits() has to try again by
  // itself as long as no check has succeeded.
  EXPECT_TRUE(g->admits());
  EXPECT_EQ(g->state().level, HealthLevel::kOk);
}

}  // namespace
}  // namespace vostrel::service
