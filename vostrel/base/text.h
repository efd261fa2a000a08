// Small text helpers shared by every layer: hexadecimal digits, ASCII case,
// decimal integers and URL percent-coding. Byte-wise, locale-free.
#pragma once

#include <charconv>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace vostrel {

// The value of one hexadecimal digit (either case); -1 for any other byte.
inline int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Equal but for the case of ASCII letters.
bool equalsIgnoreCase(std::string_view a, std::string_view b);
bool startsWithIgnoreCase(std::string_view text, std::string_view prefix);

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }
// One or more decimal digits and nothing else.
bool isDigits(std::string_view s);

// A whole decimal number filling s (a leading '-' only for signed types; no
// '+', no space), within [lo, hi]; nullopt for anything else.
template <class Int>
std::optional<Int> parseInteger(std::string_view s, Int lo = std::numeric_limits<Int>::min(),
                                Int hi = std::numeric_limits<Int>::max()) {
  static_assert(std::is_integral_v<Int>);
  Int v{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v < lo || v > hi)
    return std::nullopt;
  return v;
}

// s without its leading and trailing Unicode white space (ASCII \t \n \v \f
// \r and space, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000).
std::string_view trimWhiteSpace(std::string_view s);

// Whether s holds an ASCII control byte (below 0x20, or 0x7f).
bool hasControlByte(std::string_view s);

// Each %XX becomes its byte; with plusIsSpace (a query) '+' also becomes a
// space. nullopt when a '%' is not followed by two hexadecimal digits.
std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace = false);
// RFC 3986 percent-encoding: unreserved bytes pass, others become %XX.
std::string percentEncode(std::string_view s);

}  // namespace vostrel
