/*
 * Spaces out the starts of requests and pauses them together when an answer reports a rate limit.
 * acquire blocks until both the gap since the last start and any pause are over; note reads the
 * answer and may extend the pause. BudgetedHttpClient::get runs acquire, the request and note in
 * that order. The pause, the next start and the logged flag are shared under mu_, while waiting
 * and logging happen outside it.
 */
#include "vostrel/tron/rate_budget.h"

#include <algorithm>

#include "vostrel/base/metrics.h"
#include "vostrel/base/text.h"

namespace vostrel {
namespace {

// Rounded up, so that rps starts never fit inside one second.
Clock::TimePoint::duration gapFor(int rps) {
  using Duration = Clock::TimePoint::duration;
  // With a zero gap acquire leaves nextStart_ alone, so only a pause can hold a request back.
  if (rps <= 0) return Duration::zero();
  const auto second = std::chrono::duration_cast<Duration>(std::chrono::seconds(1));
  // With nanosecond ticks, 15 per second gives 66666667, so 15 gaps last just over a second;
  // 66666666 would fall short of it.
  return Duration((second.count() + rps - 1) / rps);
}

// TronGrid's rate-limit bodies say "...exceeds the frequency limit(15)...".
bool namesFrequencyLimit(std::string_view body) {
  constexpr std::string_view kPhrase = "frequency limit";
  // Bounds the scan of a large body; a phrase further in is not found.
  body = body.substr(0, 4096);
  auto it = std::search(body.begin(), body.end(), kPhrase.begin(), kPhrase.end(),
                        [](char a, char b) { return asciiLower(a) == b; });
  return it != body.end();
}

std::string describePause(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

}  // namespace

RateBudget::RateBudget(Options options)
    : options_(std::move(options)),
      clock_(options_.clock ? options_.clock : systemClock()),
      stop_(options_.stop ? options_.stop : std::make_shared<StopSignal>()),
      gap_(gapFor(options_.requestsPerSecond)) {}

std::optional<RateBudget::TimePoint> RateBudget::acquire() {
  for (;;) {
    TimePoint allowed;
    {
      std::lock_guard<std::mutex> lock(mu_);
      const TimePoint t = clock_->now();
      allowed = std::max(pausedUntil_, nextStart_);
      if (t >= allowed) {
        // Checked even when no wait is due, so a stop also ends requests that could start at once.
        if (stop_->raised()) return std::nullopt;
        // Counted from the actual start, so idle time is not saved up: after a quiet minute the
        // next two starts are still a gap apart.
        if (gap_ != TimePoint::duration::zero()) nextStart_ = t + gap_;
        return t;
      }
    }
    // Another thread may take this slot first; then the loop waits again.
    if (clock_->waitUntil(stop_, allowed)) return std::nullopt;
  }
}

RateBudget::Verdict RateBudget::note(long status, long retryAfterSeconds, std::string_view body) {
  if (status == 401) {
    bool log = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      log = !keyRefusalLogged_;
      keyRefusalLogged_ = true;
    }
    if (log && options_.keySet) options_.log.error(kRefusedKeyLine);
    return Verdict::kRefusedKey;
  }
  // The body is searched only when the status does not settle it, so a limit named in a 200 answer
  // counts too.
  if (status != 403 && status != 429 && status != 503 && !namesFrequencyLimit(body))
    return Verdict::kOk;

  std::chrono::milliseconds pause = options_.defaultPause;
  if (retryAfterSeconds > 0) {
    pause = std::min<std::chrono::milliseconds>(std::chrono::seconds(retryAfterSeconds),
                                                options_.maxPause);
  }
  bool started = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const TimePoint t = clock_->now();
    started = t >= pausedUntil_;  // answers to requests sent before the pause add no line
    // An answer can lengthen a pause but not shorten it: with a pause to second 10, one of 5 s
    // noted at second 3 would end at 8 and changes nothing.
    pausedUntil_ = std::max(pausedUntil_, t + pause);
  }
  if (started) {
    metrics::count("vostrel_trongrid_pauses_total");
    options_.log.warn("TronGrid rate limit (status " + std::to_string(status) +
                      "): all TronGrid requests paused for " + describePause(pause));
  }
  return Verdict::kRateLimited;
}

void RateBudget::startPass() {
  std::lock_guard<std::mutex> lock(mu_);
  keyRefusalLogged_ = false;
}

// A signal passed in through the options is raised itself, so its other users see the stop as
// well.
void RateBudget::stop() { stop_->raise(); }

RateBudget::TimePoint RateBudget::pausedUntil() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pausedUntil_;
}

BudgetedHttpClient::BudgetedHttpClient(std::shared_ptr<HttpClient> inner,
                                       std::shared_ptr<RateBudget> budget)
    : inner_(std::move(inner)), budget_(std::move(budget)) {}

Result<HttpReply> BudgetedHttpClient::get(const std::string& url,
                                          const std::vector<std::string>& headers,
                                          const HttpLimits& limits) {
  if (!budget_->acquire()) return Status::error("stopped");
  Result<HttpReply> reply = inner_->get(url, headers, limits);
  if (reply) budget_->note(reply->status, reply->retryAfter, reply->body);
  return reply;
}

Result<HttpReply> BudgetedHttpClient::post(const std::string& url,
                                           const std::vector<std::string>& headers,
                                           const std::string& body, const HttpLimits& limits) {
  // A POST neither waits for a slot nor hands its answer to note.
  return inner_->post(url, headers, body, limits);
}

}  // namespace vostrel
