#include "cmd/vostrel/config.h"

#include <cstdint>
#include <cstdlib>
#include <utility>

#include "vostrel/base/quote.h"

namespace vostrel::service {

std::string getEnv(const char* name, std::string def) {
  const char* v = std::getenv(name);
  if (!v || !*v) return def;
  return v;
}

std::string boolStr(bool b) { return b ? "yes" : "no"; }

namespace {

// Go's time package quotes a value in its error texts this way: every byte
// of a control or non-ASCII character as \xHH, '"' and '\' backslashed.
std::string timeQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < ' ' || c >= 0x80) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += ch;
  }
  out += '"';
  return out;
}

constexpr uint64_t kHigh = uint64_t{1} << 63;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The leading [0-9]* of s; false when it does not fit in 63 bits.
bool leadingInt(std::string_view& s, uint64_t* x) {
  *x = 0;
  size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    if (*x > kHigh / 10) return false;
    *x = *x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (*x > kHigh) return false;
  }
  s.remove_prefix(i);
  return true;
}

// The leading [0-9]* of a fraction: digits past 63 bits are dropped.
void leadingFraction(std::string_view& s, uint64_t* x, double* scale) {
  *x = 0;
  *scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    if (overflow) continue;
    if (*x > (kHigh - 1) / 10) {
      overflow = true;
      continue;
    }
    const uint64_t y = *x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kHigh) {
      overflow = true;
      continue;
    }
    *x = y;
    *scale *= 10;
  }
  s.remove_prefix(i);
}

}  // namespace

std::optional<std::chrono::nanoseconds> parseDuration(std::string_view text, std::string* error) {
  struct Unit {
    std::string_view name;
    uint64_t ns;
  };
  static constexpr Unit kUnits[] = {
      {"ns", 1},          {"us", 1000},        {"\xc2\xb5s", 1000},     {"\xce\xbcs", 1000},
      {"ms", 1000000},    {"s", 1000000000},   {"m", 60'000'000'000},   {"h", 3'600'000'000'000}};
  const auto invalid = [&](std::string message) -> std::optional<std::chrono::nanoseconds> {
    if (error) *error = std::move(message);
    return std::nullopt;
  };
  const auto invalidDuration = [&] { return invalid("time: invalid duration " + timeQuote(text)); };

  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalidDuration();
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalidDuration();
    uint64_t whole = 0;
    const size_t before = s.size();
    if (!leadingInt(s, &whole)) return invalidDuration();
    const bool pre = s.size() != before;
    uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const size_t at = s.size();
      leadingFraction(s, &frac, &scale);
      post = s.size() != at;
    }
    if (!pre && !post) return invalidDuration();

    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !isDigit(s[i])) ++i;
    if (i == 0) return invalid("time: missing unit in duration " + timeQuote(text));
    const std::string_view name = s.substr(0, i);
    s.remove_prefix(i);
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits)
      if (u.name == name) unit = &u;
    if (!unit) {
      return invalid("time: unknown unit " + timeQuote(name) + " in duration " + timeQuote(text));
    }
    if (whole > kHigh / unit->ns) return invalidDuration();
    uint64_t v = whole * unit->ns;
    if (frac > 0) {
      // Double precision is exact enough here: frac * unit / scale is at
      // most an hour in nanoseconds.
      v += static_cast<uint64_t>(static_cast<double>(frac) *
                                 (static_cast<double>(unit->ns) / scale));
      if (v > kHigh) return invalidDuration();
    }
    total += v;
    if (total > kHigh) return invalidDuration();
  }
  if (negative) return std::chrono::nanoseconds(static_cast<int64_t>(0 - total));
  if (total > kHigh - 1) return invalidDuration();
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

std::optional<std::chrono::nanoseconds> pollIntervalSetting(std::string_view text,
                                                           std::string* error) {
  std::string parseError;
  const std::optional<std::chrono::nanoseconds> d = parseDuration(text, &parseError);
  if (!d) {
    *error = "POLL_INTERVAL: " + parseError;
    return std::nullopt;
  }
  if (d->count() <= 0 || *d > kMaxPollInterval) {
    *error = "POLL_INTERVAL: " + goQuote(text) + " is out of range: want more than 0 and at most 24h";
    return std::nullopt;
  }
  return d;
}

}  // namespace vostrel::service
