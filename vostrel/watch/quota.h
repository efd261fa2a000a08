// QuotaPlan: the TronGrid requests a day that the running mode, the address
// count, the poll interval and the request rate imply, set against the
// account's daily quota (TRONGRID_DAILY_QUOTA), and the choice SCAN_MODE=auto
// makes from them.
//
// The model, kept simple on purpose:
//   address mode   addresses x passes a day, where a pass starts every
//                  max(interval, addresses / TRONGRID_RPS) (no limit: the
//                  interval alone): 86400 s / that many passes a day. Bursts
//                  of over 50 transfers to one address cost more.
//   contract mode  passes a day x requests a pass, where requests a pass is
//                  the median of the last kMeasuredPasses contract passes
//                  (1 before any was measured: one page of at most 200
//                  events); a pass starts every max(interval, requests / rps).
//
// SCAN_MODE=auto runs address mode while its projection is at most
// kAutoEnterContract of the quota, contract mode above that, and goes back
// to address mode only at kAutoLeaveContract or below, so that an address
// count near the line does not switch modes every pass. With the quota
// unknown (0) it runs address mode.
//
// Thread safety: every member may be called from any thread at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vostrel/http/client.h"
#include "vostrel/watch/scale_options.h"

namespace vostrel {

// Auto's margins, as shares of the quota.
inline constexpr double kAutoEnterContract = 0.5;
inline constexpr double kAutoLeaveContract = 0.4;
// Contract passes whose request counts give the contract projection.
inline constexpr size_t kMeasuredPasses = 9;

// Requests a day in address mode; 0 with no address.
double addressModeProjection(int64_t addresses, std::chrono::nanoseconds interval, int rps);
// Requests a day in contract mode at that many requests a pass.
double contractModeProjection(double requestsPerPass, std::chrono::nanoseconds interval, int rps);

// "address" or "contract" ("auto" for the setting).
std::string_view scanModeName(ScanMode mode);

struct QuotaPlanOptions {
  int64_t dailyQuota = kDefaultTronGridDailyQuota;  // 0: unknown, nothing is compared
  std::chrono::nanoseconds pollInterval{std::chrono::seconds(10)};
  int trongridRps = kDefaultTronGridRps;
  ScanMode scanMode = ScanMode::kAddress;  // as set: auto, or the mode that always runs
  // Where the quota lines go; nowhere when empty.
  std::function<void(std::string_view)> log;
};

class QuotaPlan {
 public:
  explicit QuotaPlan(QuotaPlanOptions options);

  // The mode auto runs with this many addresses, given the mode running now.
  ScanMode autoMode(int64_t addresses, ScanMode running) const;
  // The line of an auto switch into `to` at this address count.
  std::string switchLine(int64_t addresses, ScanMode to) const;

  // Plans for this address count with the mode running (under auto, the
  // mode auto would take from address mode until a pass has run): sets the
  // projection gauge, and logs one warning line when the projection goes
  // over the quota (the first plan included) and one line when it is back
  // within it.
  void plan(int64_t addresses);
  // A pass ran in `mode` over that many addresses and made `requests`
  // TronGrid requests; plans again.
  void passRan(ScanMode mode, int64_t addresses, uint64_t requests);

  struct View {
    int64_t quota = 0;          // 0: unknown
    bool planned = false;       // plan() or passRan() has been called
    std::string mode;           // the mode projected
    int64_t addresses = 0;
    int64_t projected = 0;      // requests a day, rounded up
    double requestsPerPass = 0; // contract mode: as measured (1 before)
    bool over = false;          // projected > quota, with a quota
    std::string reason;         // when over: the projection against the quota
    std::string advice;         // when over: what to change
  };
  View view() const;

 private:
  double contractRequestsPerPassLocked() const;
  void planLocked(int64_t addresses, std::string& line);
  std::string describeLocked() const;
  void logLine(const std::string& line) const;

  // Constant after construction.
  const QuotaPlanOptions options_;

  mutable std::mutex mu_;
  std::optional<ScanMode> running_;  // guarded by mu_; the last pass's mode
  std::deque<uint64_t> measured_;    // guarded by mu_; contract passes' requests, newest last
  View view_;                        // guarded by mu_
};

// An HttpClient that counts the GETs sent through it: the watcher's TronGrid
// requests, for the requests a pass made.
class CountingHttpClient final : public HttpClient {
 public:
  explicit CountingHttpClient(std::shared_ptr<HttpClient> inner) : inner_(std::move(inner)) {}
  Result<HttpReply> get(const std::string& url, const std::vector<std::string>& headers,
                        const HttpLimits& limits) override {
    ++gets_;
    return inner_->get(url, headers, limits);
  }
  Result<HttpReply> post(const std::string& url, const std::vector<std::string>& headers,
                         const std::string& body, const HttpLimits& limits) override {
    return inner_->post(url, headers, body, limits);
  }
  uint64_t gets() const { return gets_; }

 private:
  const std::shared_ptr<HttpClient> inner_;
  std::atomic<uint64_t> gets_{0};
};

}  // namespace vostrel
