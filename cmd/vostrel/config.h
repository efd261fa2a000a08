// Reading the service's settings from the environment.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vostrel::service {

// The variable's value; def when it is unset or empty. Nothing is trimmed.
std::string getEnv(const char* name, std::string def);

std::string boolStr(bool b);

// Go's time.ParseDuration: an optional sign, then one or more decimal
// numbers, each with an optional fraction and a unit (ns, us, \u00b5s,
// \u03bcs, ms, s, m, h), such as "300ms", "1.5h" or "2h45m"; fractions exact
// to the nanosecond; "0" alone needs no unit. nullopt, with Go's error text
// in *error, when the text is not of that form or leaves the int64 range.
std::optional<std::chrono::nanoseconds> parseDuration(std::string_view text,
                                                      std::string* error = nullptr);

inline constexpr std::chrono::nanoseconds kMaxPollInterval = std::chrono::hours(24);

// The POLL_INTERVAL value as the poll period: a duration above 0 and at most
// kMaxPollInterval. nullopt otherwise, with the fatal line in *error, which
// names the variable.
std::optional<std::chrono::nanoseconds> pollIntervalSetting(std::string_view text,
                                                           std::string* error);

}  // namespace vostrel::service
