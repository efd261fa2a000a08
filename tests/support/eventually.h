// Waiting in tests for something another thread or process brings about:
// the condition is asked again after a short sleep until it holds or the
// time-out has passed. Tests write ASSERT_TRUE(eventually(...)) and keep
// their time-outs generous; a condition that holds at once costs nothing.
#pragma once

#include <chrono>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace vostrel::testing {

inline constexpr std::chrono::milliseconds kEventuallyTimeout{10000};
inline constexpr std::chrono::milliseconds kEventuallyStep{10};

// Whether condition() held within timeout; it is asked once more at the end,
// so a condition that holds right at the time-out still counts.
template <typename Condition>
bool eventually(Condition&& condition, std::chrono::milliseconds timeout = kEventuallyTimeout,
                std::chrono::milliseconds step = kEventuallyStep) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(step);
  }
  return static_cast<bool>(condition());
}

// The first value of probe() that satisfies accept, or the last one seen
// when none did within timeout, for a failure message that shows it.
template <typename Probe, typename Accept>
auto eventuallyValue(Probe&& probe, Accept&& accept,
                     std::chrono::milliseconds timeout = kEventuallyTimeout,
                     std::chrono::milliseconds step = kEventuallyStep) {
  using Value = std::decay_t<decltype(probe())>;
  std::optional<Value> last;
  eventually(
      [&] {
        last.emplace(probe());
        return static_cast<bool>(accept(*last));
      },
      timeout, step);
  return std::move(*last);
}

}  // namespace vostrel::testing
