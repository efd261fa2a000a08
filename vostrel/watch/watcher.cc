#include "vostrel/watch/watcher.h"

#include <algorithm>
#include <cstdio>
#include <future>
#include <unordered_set>

#include "vostrel/tron/events.h"

#include "vostrel/base/metrics.h"
#include "vostrel/base/quote.h"

namespace vostrel {
namespace {

std::shared_ptr<RateBudget> makeBudget(const WatcherOptions& o, std::shared_ptr<Clock> clock,
                                       std::function<void(std::string_view)> log) {
  RateBudget::Options b;
  b.requestsPerSecond = o.scale.trongridRps;
  b.defaultPause = o.rateLimitPause;
  b.clock = std::move(clock);
  b.log = std::move(log);
  return std::make_shared<RateBudget>(std::move(b));
}

TronGridSettings withDecimals(TronGridSettings s, int decimals) {
  s.tokenDecimals = decimals;
  return s;
}

std::string seconds(Clock::TimePoint::duration d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1fs", std::chrono::duration<double>(d).count());
  return text;
}

}  // namespace

Watcher::Watcher(WatcherOptions options)
    : store_(options.store ? std::move(options.store) : newMemoryStore()),
      pollInterval_(options.pollInterval),
      trongrid_(withDecimals(std::move(options.trongrid), options.scale.tokenDecimals)),
      http_(options.http ? std::move(options.http) : defaultHttpClient()),
      deliveryStream_(std::move(options.deliveryStream)),
      clock_(options.clock ? std::move(options.clock) : systemClock()),
      log_(std::move(options.log)),
      onPassEnd_(std::move(options.onPassEnd)),
      scale_(options.scale),
      trongridLimits_(options.trongridLimits),
      budget_(makeBudget(options, clock_,
                         [this](std::string_view line) { logLine(std::string(line)); })),
      trongridHttp_(std::make_shared<BudgetedHttpClient>(http_, budget_)) {
}

Watcher::~Watcher() {
  stop_->raise();
  budget_->stop();  // a pass under way fails its remaining requests at once
  std::thread loop;
  {
    std::lock_guard<std::mutex> lock(mu_);
    loop = std::move(loop_);
  }
  if (loop.joinable()) loop.join();
}

void Watcher::onOrderComplete(OrderHook fn) {
  std::lock_guard<std::mutex> lock(mu_);
  onComplete_ = std::move(fn);
}

void Watcher::setNotifyStream(std::string stream) {
  std::lock_guard<std::mutex> lock(mu_);
  notifyStream_ = std::move(stream);
}

void Watcher::start() {
  std::lock_guard<std::mutex> lock(mu_);
  if (started_) return;
  started_ = true;
  loop_ = std::thread([this] { pollLoop(); });
}

void Watcher::stop() { stop_->raise(); }

bool Watcher::shutdown(std::chrono::milliseconds bound) {
  stop_->raise();
  std::unique_lock<std::mutex> lock(mu_);
  return passDone_.wait_for(lock, bound, [this] { return !passRunning_; });
}

Status Watcher::addAddresses(const std::vector<std::string>& addrs) {
  if (addrs.empty()) return Status();
  return store_->addAddresses(addrs);
}

Status Watcher::removeAddresses(const std::vector<std::string>& addrs) {
  if (addrs.empty()) return Status();
  return store_->removeAddresses(addrs);
}

Result<std::vector<std::string>> Watcher::addresses() { return store_->addresses(); }

void Watcher::logLine(const std::string& line) const {
  if (!log_) return;
  std::lock_guard<std::mutex> lock(logMu_);
  log_(line);
}

// Ticks fall on a fixed grid, one interval apart, the first one interval
// after the loop begins. At most one tick is held while a pass runs; further
// ones are dropped, so an overrunning pass is followed at once by exactly one
// more and the grid never shifts.
void Watcher::pollLoop() {
  const auto interval = std::chrono::duration_cast<Clock::TimePoint::duration>(pollInterval_);
  const Clock::TimePoint origin = clock_->now();
  Clock::TimePoint next = origin + interval;  // the next tick not yet delivered
  // The first grid point strictly after t.
  const auto gridAfter = [&](Clock::TimePoint t) {
    return origin + ((t - origin) / interval + 1) * interval;
  };
  for (;;) {
    if (clock_->waitUntil(stop_, next)) return;
    // Deliver the tick due at `next`; every later one up to now is dropped.
    next = gridAfter(clock_->now());
    pollOnce();
  }
}

void Watcher::pollOnce() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    passRunning_ = true;
  }
  PassReport report;
  report.start = std::chrono::system_clock::now();
  const Clock::TimePoint start = clock_->now();

  // The address set, once per pass.
  const auto readAddresses = [this]() -> std::optional<std::vector<std::string>> {
    Result<std::vector<std::string>> addrs = store_->addresses();
    if (!addrs) {
      logLine("[vostrel] poll: cannot read the address set: " + goQuote(addrs.reason()));
      return std::nullopt;
    }
    metrics::gauge("vostrel_watched_addresses", static_cast<double>(addrs->size()));
    return std::move(*addrs);
  };

  Pass pass;
  {
    std::lock_guard<std::mutex> lock(mu_);
    pass.hook = onComplete_;
    pass.targets.notifyStream = notifyStream_;
  }
  pass.targets.deliveryStream = deliveryStream_;
  const bool announcing = pass.hook || !pass.targets.notifyStream.empty() ||
                          !pass.targets.deliveryStream.empty();
  budget_->startPass();
  if (scale_.scanMode == ScanMode::kContract) {
    if (announcing) report.addresses = scanContract(readAddresses, pass);
  } else {
    const std::optional<std::vector<std::string>> addrs = readAddresses();
    if (addrs && announcing) report.addresses = pollAddresses(*addrs, pass);
  }
  if (pass.trongridFailures > 0) {
    std::lock_guard<std::mutex> lock(pass.mu);
    logLine("[vostrel] poll: " + std::to_string(pass.trongridFailures) +
            " TronGrid request(s) failed, the last: " + pass.lastFailure);
  }

  report.end = std::chrono::system_clock::now();
  report.trongridFailures = pass.trongridFailures;
  report.announced = pass.announced;
  const Clock::TimePoint end = clock_->now();
  noteOverrun(start, end, report.addresses);
  metrics::count("vostrel_passes_total");
  metrics::observe("vostrel_pass_duration_seconds",
                   std::chrono::duration<double>(end - start).count());
  if (onPassEnd_) onPassEnd_(report);
  {
    std::lock_guard<std::mutex> lock(mu_);
    passRunning_ = false;
  }
  passDone_.notify_all();
}

void Watcher::noteOverrun(Clock::TimePoint start, Clock::TimePoint end, size_t addresses) {
  if (end - start <= pollInterval_) return;
  if (lastOverrunLog_ && end - *lastOverrunLog_ < std::chrono::minutes(1)) return;
  lastOverrunLog_ = end;
  logLine("[vostrel] poll: a pass over " + std::to_string(addresses) + " addresses took " +
          seconds(end - start) + ", longer than the " +
          seconds(std::chrono::duration_cast<Clock::TimePoint::duration>(pollInterval_)) +
          " poll interval");
}

size_t Watcher::pollAddresses(const std::vector<std::string>& addrs, Pass& pass) {
  std::atomic<size_t> next{0};
  std::atomic<size_t> covered{0};
  // Each thread takes the next address not yet taken and sees it through, so
  // one address's steps stay in order.
  const auto work = [&] {
    for (;;) {
      const size_t i = next++;
      if (i >= addrs.size()) return;
      pollAddress(addrs[i], pass);
      ++covered;
    }
  };
  const size_t threads =
      std::min(addrs.size(), static_cast<size_t>(std::max(1, scale_.fetchConcurrency)));
  std::vector<std::thread> workers;
  for (size_t i = 1; i < threads; ++i) workers.emplace_back(work);
  work();
  for (std::thread& t : workers) t.join();
  return covered;
}

std::optional<std::vector<Transfer>> Watcher::fetchPages(const std::string& addr, int64_t lastTs,
                                                         Pass& pass) {
  const auto failed = [&](const Status& status) {
    ++pass.trongridFailures;
    std::lock_guard<std::mutex> lock(pass.mu);
    pass.lastFailure = goQuote(addr) + ": " + goQuote(status.reason());
  };
  // A confirmed transfer whose amount cannot be read is not announced, nor
  // does it move the cursor: each pass names it again until a later one does.
  const auto reportUnreadable = [&](const TransferPage& page) {
    for (const UnreadableTransfer& u : page.unreadable) {
      logLine("[vostrel] poll " + goQuote(addr) + ": skipped " + goQuote(u.txId) +
              ": its value " + goQuote(u.value) + " is not a decimal integer");
    }
  };
  Result<TransferPage> first =
      fetchIncoming(*trongridHttp_, trongrid_, addr, lastTs, kPageSize, {}, trongridLimits_);
  if (!first) {
    failed(first.status());
    return std::nullopt;
  }
  reportUnreadable(*first);
  std::vector<Transfer> all = std::move(first->transfers);
  // Without a cursor the one page of the newest transfers is all; with one,
  // the pages run oldest first and are followed until the burst is read.
  if (lastTs <= 0) return all;
  std::string fingerprint = std::move(first->fingerprint);
  size_t lastCount = all.size() + first->unreadable.size();
  for (int pages = 1; pages < kMaxPagesPerAddress; ++pages) {
    if (lastCount != static_cast<size_t>(kPageSize) || fingerprint.empty()) break;
    Result<TransferPage> more = fetchIncoming(*trongridHttp_, trongrid_, addr, lastTs, kPageSize,
                                              fingerprint, trongridLimits_);
    if (!more) {
      // The pages read so far are the oldest: they are handled, and the
      // cursor stops at them, so the failed page is asked for next pass.
      failed(more.status());
      break;
    }
    reportUnreadable(*more);
    lastCount = more->transfers.size() + more->unreadable.size();
    for (Transfer& t : more->transfers) all.push_back(std::move(t));
    fingerprint = std::move(more->fingerprint);
  }
  return all;
}

// The once-only rule. Each confirmed transfer goes through the store's step,
// oldest first; only the step that claims a payment announces it (stream and
// delivery queue inside the step, then the hook). The cursor moves to the
// newest block time among the transfers whose step was carried out (seen,
// lost or claimed). The first failed step stops the address for this pass:
// every later transfer has a block time at or above the cursor written, and
// the query's bound is inclusive, so they all come back next pass, where the
// seen set tells whether a step whose answer was lost had in fact run.
void Watcher::pollAddress(const std::string& addr, Pass& pass) {
  const Result<int64_t> lastTs = store_->cursor(addr);
  if (!lastTs) {
    logLine("[vostrel] poll " + goQuote(addr) + ": cannot read the cursor: " + goQuote(lastTs.reason()));
    return;
  }
  std::optional<std::vector<Transfer>> transfers = fetchPages(addr, *lastTs, pass);
  if (!transfers) return;  // left alone for this pass; the cursor stays
  // A page without a cursor comes newest first.
  std::stable_sort(transfers->begin(), transfers->end(),
                   [](const Transfer& a, const Transfer& b) { return a.blockTs < b.blockTs; });

  int64_t maxTs = 0;
  for (const Transfer& t : *transfers) {
    if (!t.confirmed) continue;
    if (!handleTransfer(addr, t, pass)) break;  // the address resumes next pass
    if (t.blockTs > maxTs) maxTs = t.blockTs;
  }
  // A lost write costs only repeats next pass, which the seen set holds back.
  if (maxTs > 0 && !store_->setCursor(addr, maxTs)) {
    logLine("[vostrel] poll " + goQuote(addr) + ": cannot write the cursor " + std::to_string(maxTs));
  }
}

bool Watcher::handleTransfer(const std::string& addr, const Transfer& t, Pass& pass) {
  const OrderInfo order{t.from, t.to, t.value, t.txId, t.blockTs};
  const Result<StepResult> result = store_->step(addr, order, pass.targets);
  if (!result) {
    logLine("[vostrel] poll " + goQuote(addr) + ": step for " + goQuote(t.txId) +
            " failed: " + goQuote(result.reason()) + "; the address resumes next pass");
    return false;
  }
  if (*result != StepResult::kAnnounced) return true;
  ++pass.announced;
  metrics::count("vostrel_announcements_total");
  if (pass.hook) {
    std::lock_guard<std::mutex> lock(hookMu_);
    pass.hook(addr, order);
  }
  return true;
}

// The contract's Transfer events, oldest first from the scan cursor, page by
// page along the fingerprints, at most scale_.scanPages pages a pass. An
// event whose `to` is watched (as stored) goes through the same step as in
// address mode, under the same seen and claim keys. The cursor moves only
// over pages whose every event was handled; the bound is inclusive, so the
// events of its block time come again and the seen sets hold them back.
// Without a cursor, the one newest page is read (no backfill) and the cursor
// starts at its newest block time.
size_t Watcher::scanContract(
    const std::function<std::optional<std::vector<std::string>>()>& readAddresses, Pass& pass) {
  const Result<int64_t> stored = store_->scanCursor(trongrid_.contract);
  if (!stored) {
    logLine("[vostrel] scan " + goQuote(trongrid_.contract) + ": cannot read the cursor: " +
            goQuote(stored.reason()));
    return 0;
  }
  const int64_t since = *stored;
  const auto fetch = [this, since](std::string fingerprint) {
    return std::async(std::launch::async, [this, since, fingerprint = std::move(fingerprint)] {
      return fetchEvents(*trongridHttp_, trongrid_, since, fingerprint, trongridLimits_);
    });
  };
  // The first page is on its way while the watched set is read, and each
  // further page while the one before is handled.
  std::future<Result<EventPage>> pending = fetch("");
  const std::optional<std::vector<std::string>> addrs = readAddresses();
  if (!addrs || addrs->empty()) return 0;  // the page is dropped unread
  const std::unordered_set<std::string> watched(addrs->begin(), addrs->end());

  int64_t cursor = since;
  const int pages = std::max(1, scale_.scanPages);
  for (int page = 0; page < pages && pending.valid(); ++page) {
    Result<EventPage> r = pending.get();
    if (!r) {
      ++pass.trongridFailures;
      std::lock_guard<std::mutex> lock(pass.mu);
      pass.lastFailure = "events of " + goQuote(trongrid_.contract) + ": " + goQuote(r.reason());
      break;  // asked for again next pass, from the cursor of the pages handled
    }
    EventPage& events = *r;
    // Without a cursor the newest page is all; with one, the fingerprints
    // are followed within the page budget.
    if (since > 0 && !events.fingerprint.empty() && page + 1 < pages)
      pending = fetch(std::move(events.fingerprint));
    if (events.malformed > 0) {
      metrics::count("vostrel_scan_malformed_events_total", {}, static_cast<double>(events.malformed));
      logLine("[vostrel] scan " + goQuote(trongrid_.contract) + ": skipped " +
              std::to_string(events.malformed) + " malformed event(s)");
    }
    // The newest page comes newest first.
    std::stable_sort(events.transfers.begin(), events.transfers.end(),
                     [](const Transfer& a, const Transfer& b) { return a.blockTs < b.blockTs; });
    int64_t handledTs = cursor;  // the newest block time handled without a gap
    bool whole = true;
    for (const Transfer& t : events.transfers) {
      if (watched.count(t.to) != 0 && !handleTransfer(t.to, t, pass)) {
        whole = false;
        break;
      }
      handledTs = std::max(handledTs, t.blockTs);
    }
    const int64_t next = whole ? std::max(cursor, events.maxBlockTs) : handledTs;
    if (next > cursor) {
      if (!store_->setScanCursor(trongrid_.contract, next)) {
        // Only repeats next pass, which the seen sets hold back.
        logLine("[vostrel] scan " + goQuote(trongrid_.contract) + ": cannot write the cursor " +
                std::to_string(next));
        break;
      }
      cursor = next;
    }
    if (!whole) break;
  }
  return addrs->size();
}

}  // namespace vostrel
