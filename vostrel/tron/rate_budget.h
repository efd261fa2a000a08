// RateBudget: one budget for every TronGrid request of the process. Request
// starts are spaced evenly, so that no one-second window ever holds more than
// the set number of them; a rate-limit answer pauses every request for the
// time TronGrid asks (Retry-After) or a default of 30 s.
//
// BudgetedHttpClient puts an HttpClient's GETs (the TronGrid requests) under
// a budget and shows it every answer.
//
// Thread safety: every member may be called from any thread at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vostrel/base/clock.h"
#include "vostrel/base/log.h"
#include "vostrel/http/client.h"

namespace vostrel {

inline constexpr int kDefaultTronGridRps = 10;
inline constexpr char kRefusedKeyLine[] = "TronGrid refused the API key";

class RateBudget {
 public:
  using TimePoint = Clock::TimePoint;

  struct Options {
    int requestsPerSecond = kDefaultTronGridRps;  // 0: no limit on the rate
    std::chrono::milliseconds defaultPause{30000};  // without a Retry-After
    std::chrono::milliseconds maxPause{3600000};    // a longer Retry-After is cut to this
    std::shared_ptr<Clock> clock;                   // systemClock() when null
    // Raising it ends every wait for good; the budget's own when null.
    std::shared_ptr<StopSignal> stop;
    // Where the pause and refused-key lines go; nowhere when empty.
    service::Logger log;
    // Whether requests carry an API key: without one a 401 is no refused
    // key, and writes no kRefusedKeyLine.
    bool keySet = true;
  };

  enum class Verdict { kOk, kRateLimited, kRefusedKey };

  explicit RateBudget(Options options);
  RateBudget(const RateBudget&) = delete;
  RateBudget& operator=(const RateBudget&) = delete;

  // Waits until one more request may start and counts it as started at the
  // time it returns. nullopt once stop() was called: the request must not be
  // made.
  std::optional<TimePoint> acquire();

  // Classifies an answer. 403, 429 and 503, and any body that names the
  // frequency limit, are rate-limit answers: they start a pause of
  // retryAfterSeconds (when above 0) or the default, and the first one of a
  // pause writes one log line. A 401 writes kRefusedKeyLine once per pass, when a key is set.
  Verdict note(long status, long retryAfterSeconds, std::string_view body);

  // A new poll pass begins: the next refused key is logged again.
  void startPass();

  // Raises the stop signal: every wait ends, acquire() answers nullopt from
  // now on.
  void stop();

  // When the current pause ends (in the past when there is none).
  TimePoint pausedUntil() const;

 private:
  // Constant after construction.
  const Options options_;
  const std::shared_ptr<Clock> clock_;
  const std::shared_ptr<StopSignal> stop_;
  const TimePoint::duration gap_;  // least time between two starts; 0: no limit

  mutable std::mutex mu_;
  TimePoint nextStart_{};          // guarded by mu_
  TimePoint pausedUntil_{};        // guarded by mu_
  bool keyRefusalLogged_ = false;  // guarded by mu_; for the pass under way
};

class BudgetedHttpClient final : public HttpClient {
 public:
  BudgetedHttpClient(std::shared_ptr<HttpClient> inner, std::shared_ptr<RateBudget> budget);

  // Waits for the budget, then sends; the answer comes back as it came (a
  // rate-limit or refused-key body holds no page, so the query fails).
  Result<HttpReply> get(const std::string& url, const std::vector<std::string>& headers,
                        const HttpLimits& limits) override;
  // Not a TronGrid request: passed through.
  Result<HttpReply> post(const std::string& url, const std::vector<std::string>& headers,
                         const std::string& body, const HttpLimits& limits) override;

 private:
  // Constant after construction.
  const std::shared_ptr<HttpClient> inner_;
  const std::shared_ptr<RateBudget> budget_;
};

}  // namespace vostrel
