/*
 * Projects how many TronGrid requests a day the current mode will cost, keeps the result in view_,
 * and reports when it crosses the quota. plan and passRan both lock mu_, let planLocked refill
 * view_ and perhaps produce a line, then log that line after unlocking; passRan first records the
 * mode and a contract pass's request count, which later projections use. autoMode and switchLine
 * read only constant options and the caller's numbers, so they take no lock.
 */
#include "vostrel/watch/quota.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "vostrel/base/metrics.h"

namespace vostrel {
namespace {

constexpr double kSecondsPerDay = 86400;

double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// 10s, 0.2s, 1.5s: the way an operator would write it.
std::string secondsText(double s) {
  char text[32];
  // %g keeps six significant digits and drops trailing zeros, so 1234567 would come out as
  // 1.23457e+06s.
  std::snprintf(text, sizeof text, "%gs", s);
  return text;
}

// Passes a day when one starts every max(interval, pass length).
double passesPerDay(std::chrono::nanoseconds interval, double requestsPerPass, int rps) {
  double period = seconds(interval);
  // A pass cannot finish faster than the rate allows: 300 requests at 15 a second take 20 s, so a
  // 10 s interval gives 4320 passes a day, not 8640.
  if (rps > 0) period = std::max(period, requestsPerPass / rps);
  return period > 0 ? kSecondsPerDay / period : 0;
}

}  // namespace

double addressModeProjection(int64_t addresses, std::chrono::nanoseconds interval, int rps) {
  if (addresses <= 0) return 0;
  const double n = static_cast<double>(addresses);
  // Once n / rps exceeds the interval, n cancels out and the projection levels off at rps * 86400.
  return n * passesPerDay(interval, n, rps);
}

double contractModeProjection(double requestsPerPass, std::chrono::nanoseconds interval, int rps) {
  const double r = std::max(1.0, requestsPerPass);
  return r * passesPerDay(interval, r, rps);
}

std::string_view scanModeName(ScanMode mode) {
  switch (mode) {
    case ScanMode::kAddress: return "address";
    case ScanMode::kContract: return "contract";
    case ScanMode::kAuto: return "auto";
  }
  return "address";
}

QuotaPlan::QuotaPlan(QuotaPlanOptions options) : options_(std::move(options)) {
  view_.quota = options_.dailyQuota;
  view_.requestsPerPass = 1;
}

ScanMode QuotaPlan::autoMode(int64_t addresses, ScanMode running) const {
  if (options_.dailyQuota <= 0) return ScanMode::kAddress;
  // Two lines give hysteresis. With quota 100000, a 10 s interval and no rate limit, 5 addresses
  // project 43200: under 50000, so address mode stays, but over 40000, so a running contract mode
  // stays too.
  const double share = running == ScanMode::kContract ? kAutoLeaveContract : kAutoEnterContract;
  const double line = share * static_cast<double>(options_.dailyQuota);
  return addressModeProjection(addresses, options_.pollInterval, options_.trongridRps) <= line
             ? ScanMode::kAddress
             : ScanMode::kContract;
}

std::string QuotaPlan::switchLine(int64_t addresses, ScanMode to) const {
  const auto projected = static_cast<int64_t>(
      std::ceil(addressModeProjection(addresses, options_.pollInterval, options_.trongridRps)));
  const bool toContract = to == ScanMode::kContract;
  const double share = toContract ? kAutoEnterContract : kAutoLeaveContract;
  return "[vostrel] SCAN_MODE=auto: switching to " + std::string(scanModeName(to)) + " mode: " +
         std::to_string(addresses) + " addresses need about " + std::to_string(projected) +
         " TronGrid requests a day in address mode, " + (toContract ? "over " : "at most ") +
         std::to_string(static_cast<int>(share * 100)) + "% of TRONGRID_DAILY_QUOTA " +
         std::to_string(options_.dailyQuota);
}

double QuotaPlan::contractRequestsPerPassLocked() const {
  if (measured_.empty()) return 1;
  std::vector<uint64_t> sorted(measured_.begin(), measured_.end());
  std::sort(sorted.begin(), sorted.end());
  // Samples 1, 2, 4, 9 give index 1, so 2. The empty check above keeps size() - 1 from wrapping,
  // and the floor of 1 covers passes that made no request.
  return static_cast<double>(std::max<uint64_t>(1, sorted[(sorted.size() - 1) / 2]));  // the lower median
}

void QuotaPlan::plan(int64_t addresses) {
  std::string line;
  {
    std::lock_guard<std::mutex> lock(mu_);
    planLocked(addresses, line);
  }
  // Logged after the lock is released, so a log callback may call view() without deadlocking on
  // mu_.
  logLine(line);
}

void QuotaPlan::passRan(ScanMode mode, int64_t addresses, uint64_t requests) {
  std::string line;
  {
    std::lock_guard<std::mutex> lock(mu_);
    running_ = mode;
    if (mode == ScanMode::kContract) {
      measured_.push_back(requests);
      while (measured_.size() > kMeasuredPasses) measured_.pop_front();
    }
    planLocked(addresses, line);
  }
  logLine(line);
}

// Needs mu_ held and view_ already refilled by planLocked, except reason and advice. The
// parenthesis each branch opens is closed by the shared tail.
std::string QuotaPlan::describeLocked() const {
  std::string text = "about " + std::to_string(view_.projected) + " TronGrid requests a day projected";
  if (view_.mode == "contract") {
    char perPass[32];
    std::snprintf(perPass, sizeof perPass, "%g", view_.requestsPerPass);
    text += std::string(" in contract mode (") + perPass + " requests a pass";
  } else {
    text += " for " + std::to_string(view_.addresses) + " addresses in address mode (";
    text += "TRONGRID_RPS " + std::to_string(options_.trongridRps);
  }
  text += ", POLL_INTERVAL " + secondsText(seconds(options_.pollInterval)) + "), over TRONGRID_DAILY_QUOTA " +
          std::to_string(options_.dailyQuota);
  return text;
}

void QuotaPlan::planLocked(int64_t addresses, std::string& line) {
  ScanMode mode = running_.value_or(options_.scanMode);
  if (mode == ScanMode::kAuto) mode = autoMode(addresses, ScanMode::kAddress);
  const double perPass = contractRequestsPerPassLocked();
  const double projected =
      mode == ScanMode::kContract
          ? contractModeProjection(perPass, options_.pollInterval, options_.trongridRps)
          : addressModeProjection(addresses, options_.pollInterval, options_.trongridRps);
  metrics::gauge("vostrel_trongrid_requests_projected_per_day", std::ceil(projected));

  // Saved before view_ is overwritten; the transition test at the end compares against them.
  const bool wasPlanned = view_.planned;
  const bool wasOver = view_.over;
  view_.planned = true;
  view_.mode = std::string(scanModeName(mode));
  view_.addresses = addresses;
  view_.projected = static_cast<int64_t>(std::ceil(projected));
  view_.requestsPerPass = perPass;
  view_.over = options_.dailyQuota > 0 && projected > static_cast<double>(options_.dailyQuota);
  view_.reason.clear();
  view_.advice.clear();
  if (view_.over) {
    view_.reason = describeLocked();
    if (mode == ScanMode::kContract) {
      view_.advice =
          "the contract's own traffic costs this much: use a key with a larger quota (and set "
          "TRONGRID_DAILY_QUOTA to it), or raise POLL_INTERVAL while a pass reads one page";
    } else {
      // Being over implies a quota above 0, so the division is defined. 20 addresses at quota
      // 100000 need 17.28 s, rounded up to 18.
      const double fits = std::ceil(static_cast<double>(addresses) * kSecondsPerDay /
                                    static_cast<double>(options_.dailyQuota));
      view_.advice = "set SCAN_MODE=auto or SCAN_MODE=contract, raise POLL_INTERVAL to at least " +
                     secondsText(fits) + ", or watch fewer addresses";
    }
  }
  // Only a change writes a line; a projection that stays over refreshes reason and advice
  // silently.
  if (view_.over && (!wasPlanned || !wasOver)) {
    line = "[vostrel] warning: " + view_.reason + "; " + view_.advice;
  } else if (!view_.over && wasPlanned && wasOver) {
    line = "[vostrel] TronGrid requests back within TRONGRID_DAILY_QUOTA " + std::to_string(options_.dailyQuota) +
           ": about " + std::to_string(view_.projected) + " a day projected in " + view_.mode + " mode";
  }
}

QuotaPlan::View QuotaPlan::view() const {
  std::lock_guard<std::mutex> lock(mu_);
  return view_;
}

void QuotaPlan::logLine(const std::string& line) const {
  // An empty line means no crossing to report, and calling an empty std::function would throw.
  if (!line.empty() && options_.log) options_.log(line);
}

}  // namespace vostrel
