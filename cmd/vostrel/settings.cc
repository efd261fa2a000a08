/*
 * Turns environment text into checked integers and a scan mode. A table pairs each numeric
 * variable with its range and its destination field; one loop parses and stores them in table
 * order, and the mode comes last. The first bad value ends the read with an error line, by which
 * time the good values before it are already in *out.
 */
#include "cmd/vostrel/settings.h"

#include <optional>
#include <string_view>

namespace vostrel::service {
namespace {

// Plain decimal digits within [lo, hi]; no sign, no space.
std::optional<int> parseWhole(std::string_view s, int lo, int hi) {
  // The cap of nine digits keeps v at 999999999 or below, so the multiplication cannot overflow a
  // 32-bit int. Leading zeros count towards the nine.
  if (s.empty() || s.size() > 9) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v < lo || v > hi) return std::nullopt;
  return v;
}

std::string invalid(const char* name, const std::string& value, const std::string& want) {
  return std::string("invalid ") + name + " \"" + value + "\": want " + want;
}

}  // namespace

std::string readScaleSettings(const std::function<std::string(const char*)>& env,
                              ScaleOptions* out) {
  const struct {
    const char* name;
    int lo, hi;
    int* field;
  } wholes[] = {
      {"FETCH_CONCURRENCY", 1, kMaxFetchConcurrency, &out->fetchConcurrency},
      {"TRONGRID_RPS", 0, kMaxTronGridRps, &out->trongridRps},
      {"SCAN_PAGES", 1, kMaxScanPages, &out->scanPages},
      {"TOKEN_DECIMALS", 0, kMaxTokenDecimals, &out->tokenDecimals},
  };
  for (const auto& w : wholes) {
    const std::string text = env(w.name);
    if (text.empty()) continue;
    const std::optional<int> v = parseWhole(text, w.lo, w.hi);
    if (!v) {
      return invalid(w.name, text,
                     "a whole number from " + std::to_string(w.lo) + " to " + std::to_string(w.hi));
    }
    *w.field = *v;
  }
  const std::string mode = env("SCAN_MODE");
  if (mode == "contract") {
    out->scanMode = ScanMode::kContract;
  } else if (mode.empty() || mode == "address") {
    out->scanMode = ScanMode::kAddress;
  } else {
    return invalid("SCAN_MODE", mode, "\"address\" or \"contract\"");
  }
  return "";
}

}  // namespace vostrel::service
