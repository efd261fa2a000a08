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

// A duration such as "500ms", "10s", "1m30s" or "1.5h": a sequence of
// decimal numbers, each with a unit (ns, us, µs, ms, s, m, h). nullopt when
// the text is not of that form or does not fit.
std::optional<std::chrono::nanoseconds> parseDuration(std::string_view text);

}  // namespace vostrel::service
