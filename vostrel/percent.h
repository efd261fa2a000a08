// Percent-decoding of URL parts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vostrel {

// Each %XX becomes its byte; with plusIsSpace (a query) '+' also becomes a
// space. nullopt when a '%' is not followed by two hexadecimal digits.
std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace = false);

}  // namespace vostrel
