// How the watcher covers many addresses: how many it works on at once, the
// TronGrid request rate, and whether it asks per address or reads the token
// contract's whole event log.
#pragma once

#include "vostrel/tron/events.h"
#include "vostrel/tron/rate_budget.h"

namespace vostrel {

enum class ScanMode {
  kAddress,   // one query (or more pages) per watched address and pass
  kContract,  // the contract's Transfer events since a cursor, filtered by the address set
  kAuto,      // address mode while it fits the daily quota with a margin, else contract (quota.h)
};

inline constexpr int kDefaultFetchConcurrency = 8;
inline constexpr int kMaxFetchConcurrency = 256;
inline constexpr int kMaxTronGridRps = 1000;
inline constexpr int kDefaultScanPages = 50;
inline constexpr int kMaxScanPages = 10000;
inline constexpr int kDefaultTronGridDailyQuota = 100000;
inline constexpr int kMaxTronGridDailyQuota = 2000000000;

struct ScaleOptions {
  int fetchConcurrency = kDefaultFetchConcurrency;  // addresses in work at once, address mode
  int trongridRps = kDefaultTronGridRps;            // request starts per second; 0: no limit
  ScanMode scanMode = ScanMode::kAddress;
  int scanPages = kDefaultScanPages;        // event pages per pass, contract mode
  int trongridDailyQuota = kDefaultTronGridDailyQuota;  // requests a day the key allows; 0: unknown
  int tokenDecimals = kDefaultTokenDecimals;  // decimals of the contract's raw amounts
};

}  // namespace vostrel
