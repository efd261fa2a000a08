#include "vostrel/watch/watcher.h"

#include <algorithm>
#include <cstdio>
#include <future>
#include <unordered_map>
#include <unordered_set>

#include "vostrel/tron/events.h"

#include "vostrel/base/metrics.h"
#include "vostrel/base/quote.h"

namespace vostrel {
namespace {

std::shared_ptr<RateBudget> makeBudget(const WatcherOptions& o, std::shared_ptr<Clock> clock,
                                       service::Logger log, bool keySet) {
  RateBudget::Options b;
  b.keySet = keySet;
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
      paymentLog_(std::move(options.paymentLog)),
      onPassEnd_(std::move(options.onPassEnd)),
      onProgress_(std::move(options.onProgress)),
      scale_(options.scale),
      trongridLimits_(options.trongridLimits),
      node_(std::move(options.node)),
      budget_(makeBudget(options, clock_, [this](const service::LogRecord& r) { writeLog(r); },
                         !trongrid_.apiKey.empty())),
      countedHttp_(std::make_shared<CountingHttpClient>(std::make_shared<BudgetedHttpClient>(http_, budget_))),
      trongridHttp_(countedHttp_),
      quota_(std::move(options.quota)),
      skipLog_(std::chrono::minutes(1), [this](const service::LogRecord& r) { writeLog(r); }),
      repeatLog_(std::chrono::minutes(1), [this](const service::LogRecord& r) { writeLog(r); }) {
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

void Watcher::logLine(const std::string& line, service::LogLevel level, service::LogFields fields) {
  if (!log_) return;
  service::LogRecord record{level, line, std::move(fields)};
  const std::string key = record.text();
  repeatLog_.log(key, std::move(record), clock_->now());
}

void Watcher::writeLog(const service::LogRecord& record) const {
  if (!log_) return;
  std::lock_guard<std::mutex> lock(logMu_);
  log_.write(record);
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
      logLine("[vostrel] poll: cannot read the address set: " + goQuote(addrs.reason()), service::LogLevel::kError);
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
  const ScanMode mode = node_ ? scale_.scanMode : chooseMode();
  const uint64_t requestsBefore = countedHttp_->gets();
  std::optional<size_t> watched;  // the address count this pass read
  if (node_) {
    if (announcing) report.addresses = scanNode(pass);
  } else if (mode == ScanMode::kContract) {
    if (announcing) watched = report.addresses = scanContract(pass);
  } else {
    const std::optional<std::vector<std::string>> addrs = readAddresses();
    if (addrs) watched = addrs->size();
    if (addrs && announcing) report.addresses = pollAddresses(*addrs, pass);
  }
  if (quota_ && watched) {
    quota_->passRan(mode, static_cast<int64_t>(*watched), countedHttp_->gets() - requestsBefore);
  }
  if (pass.trongridFailures > 0) {
    std::lock_guard<std::mutex> lock(pass.mu);
    service::LogFields fields;
    if (pass.lastCode != 0) fields.emplace_back("status", pass.lastCode);
    if (!pass.lastDetail.empty()) fields.emplace_back("trongrid", pass.lastDetail);
    logLine("[vostrel] poll: " + std::to_string(pass.trongridFailures) +
                " TronGrid request(s) failed, the last: " + pass.lastFailure,
            service::LogLevel::kError, std::move(fields));
  }
  repeatLog_.flush(clock_->now());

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

// SCAN_MODE=address and contract run as set. auto asks the quota plan which
// mode this address count calls for, given the mode the last pass ran in
// (on the first pass, the mode the store's mark names). A switch carries the
// cursors over first (handOver); when that fails, the pass runs in the mode
// before and the switch is tried again next pass. Every mode writes the mark
// when it is not its own, so that auto, here or after a restart, knows whose
// cursors are current. Without a mark auto takes the cursors as they are.
ScanMode Watcher::chooseMode() {
  std::optional<ScanMode> previous = lastMode_;
  if (!previous) {
    const Result<std::string> mark = store_->scanModeMark();
    if (mark && *mark == "address") previous = ScanMode::kAddress;
    if (mark && *mark == "contract") previous = ScanMode::kContract;
  }
  ScanMode want = scale_.scanMode;
  if (want == ScanMode::kAuto) {
    const ScanMode running = previous.value_or(ScanMode::kAddress);
    const Result<int64_t> count = store_->addressCount();
    if (!count) {
      logLine("[vostrel] poll: cannot read the address set: " + goQuote(count.reason()));
      return running;
    }
    want = quota_ ? quota_->autoMode(*count, running) : ScanMode::kAddress;
    if (previous && *previous != want) {
      if (!handOver(want)) return *previous;
      logLine(quota_->switchLine(*count, want));
    }
  }
  if (!previous || *previous != want) {
    if (const Status marked = store_->setScanModeMark(std::string(scanModeName(want))); !marked) {
      logLine("[vostrel] poll: cannot write the scan mode mark: " + goQuote(marked.reason()));
    }
  }
  lastMode_ = want;
  return want;
}

// Each mode's cursors say what it has handled: an address's cursor, that
// every transfer to it before that block time is; the scan cursor, that
// every event to a watched address before it is. Into contract mode the scan
// cursor goes to the oldest cursor among the watched addresses (those that
// have one): forward when an earlier scan left it behind, back when it ran
// ahead of an address. Into address mode each watched address's cursor goes
// up to the scan cursor when below it. Neither skips a transfer its mode had
// not handled; where one goes back, the transfers read again are held back
// by the seen sets, which both modes share.
bool Watcher::handOver(ScanMode to) {
  const std::string where = "switch to " + std::string(scanModeName(to)) + " mode";
  const auto failed = [&](const std::string& what, const std::string& reason) {
    logLine("[vostrel] " + where + ": " + what + ": " + goQuote(reason) + "; the switch is tried again next pass");
    return false;
  };
  const Result<std::vector<std::string>> addrs = store_->addresses();
  if (!addrs) return failed("cannot read the address set", addrs.reason());
  if (to == ScanMode::kContract) {
    int64_t oldest = 0;
    for (const std::string& addr : *addrs) {
      const Result<int64_t> ts = store_->cursor(addr);
      if (!ts) return failed("cannot read the cursor of " + goQuote(addr), ts.reason());
      if (*ts > 0 && (oldest == 0 || *ts < oldest)) oldest = *ts;
    }
    if (oldest == 0) return true;  // no address has one: the scan cursor stays
    if (const Status set = store_->setScanCursor(trongrid_.contract, oldest); !set)
      return failed("cannot write the scan cursor", set.reason());
    return true;
  }
  const Result<int64_t> scanned = store_->scanCursor(trongrid_.contract);
  if (!scanned) return failed("cannot read the scan cursor", scanned.reason());
  if (*scanned <= 0) return true;
  for (const std::string& addr : *addrs) {
    const Result<int64_t> ts = store_->cursor(addr);
    if (!ts) return failed("cannot read the cursor of " + goQuote(addr), ts.reason());
    if (*ts >= *scanned) continue;
    if (const Status set = store_->setCursor(addr, *scanned); !set)
      return failed("cannot write the cursor of " + goQuote(addr), set.reason());
  }
  return true;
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
  if (onProgress_) onProgress_(0, addrs.size());
  const auto work = [&] {
    for (;;) {
      const size_t i = next++;
      if (i >= addrs.size()) return;
      pollAddress(addrs[i], pass);
      const size_t done = ++covered;
      if (onProgress_) onProgress_(done, addrs.size());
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

std::optional<Watcher::AddressRead> Watcher::fetchPages(const std::string& addr, int64_t lastTs,
                                                       Pass& pass) {
  const auto failed = [&](const Status& status) {
    ++pass.trongridFailures;
    std::lock_guard<std::mutex> lock(pass.mu);
    pass.lastFailure = goQuote(addr) + ": " + goQuote(status.reason());
    pass.lastCode = status.code();
    pass.lastDetail = status.detail();
  };
  Result<TransferPage> first =
      fetchIncoming(*trongridHttp_, trongrid_, addr, lastTs, kPageSize, {}, trongridLimits_);
  if (!first) {
    failed(first.status());
    return std::nullopt;
  }
  AddressRead read;
  read.maxBlockTs = first->maxBlockTs;
  read.full = first->entries == static_cast<size_t>(kPageSize) && !first->fingerprint.empty();
  for (const SkippedEntry& skip : first->skipped) noteSkipped("poll " + goQuote(addr), skip);
  read.transfers = std::move(first->transfers);
  // Without a cursor the one page of the newest transfers is all; it comes
  // newest first, and is turned round (not sorted) so that each
  // transaction's entries keep their log order.
  if (lastTs <= 0) {
    std::reverse(read.transfers.begin(), read.transfers.end());
    return read;
  }
  // With one, the pages run oldest first and are followed until the burst is
  // read, within the page budget; past it while every entry read has the
  // cursor's block time, so that a pass always gets past the block time it
  // started in.
  std::string fingerprint = std::move(first->fingerprint);
  size_t lastCount = first->entries;
  for (int pages = 1;; ++pages) {
    if (lastCount != static_cast<size_t>(kPageSize) || fingerprint.empty()) break;
    if (pages >= kMaxPagesPerAddress && read.maxBlockTs > lastTs) break;
    Result<TransferPage> more = fetchIncoming(*trongridHttp_, trongrid_, addr, lastTs, kPageSize,
                                              fingerprint, trongridLimits_);
    if (!more) {
      // The pages read so far are the oldest: they are handled, and the
      // cursor stops at them, so the failed page is asked for next pass.
      failed(more.status());
      read.failed = true;
      break;
    }
    for (const SkippedEntry& skip : more->skipped) noteSkipped("poll " + goQuote(addr), skip);
    lastCount = more->entries;
    read.maxBlockTs = std::max(read.maxBlockTs, more->maxBlockTs);
    for (Transfer& t : more->transfers) read.transfers.push_back(std::move(t));
    fingerprint = std::move(more->fingerprint);
  }
  return read;
}

namespace {

// Each transfer's place: its ordinal among the transfers to the same
// address in the same transaction, in log order (by event index where the
// page gives one, else in the order read). `transfers` must hold whole
// transactions.
void numberPlaces(std::vector<Transfer>& transfers) {
  std::unordered_map<std::string, std::vector<Transfer*>> byTransfer;
  for (Transfer& t : transfers) {
    std::string key = t.txId;
    key += '\0';
    key += t.to;
    byTransfer[std::move(key)].push_back(&t);
  }
  for (auto& [key, group] : byTransfer) {
    std::stable_sort(group.begin(), group.end(), [](const Transfer* a, const Transfer* b) {
      return a->eventIndex < b->eventIndex;
    });
    for (size_t i = 0; i < group.size(); ++i) group[i]->place = static_cast<int>(i);
  }
}

}  // namespace

void Watcher::noteSkipped(const std::string& where, const SkippedEntry& skip) {
  std::string key(skipReasonName(skip.reason));
  key += '\0';
  key += skip.txId;
  key += '\0';
  key += skip.to;
  const std::string line = "[vostrel] " + where + ": skipped " + goQuote(skip.txId) + ": " +
                           skipText(skip);
  if (skipLog_.log(key, line)) {
    metrics::count("vostrel_entries_skipped_total",
                   {{"reason", std::string(skipReasonName(skip.reason))}});
  }
}

// The once-only rule. Each confirmed transfer goes through the store's step,
// oldest first; only the step that claims a payment announces it (stream and
// delivery queue inside the step, then the hook). The cursor moves to the
// newest block time among the entries read (a skipped one too) when every
// step was carried out (seen, lost or claimed), else to that of the last
// transfer before the first failed step, which stops the address for this
// pass: every later transfer has a block time at or above the cursor
// written, and the query's bound is inclusive, so they all come back next
// pass, where the seen set tells whether a step whose answer was lost had in
// fact run. A pass re-reads the cursor's block time from its start, so a
// transaction is always numbered (numberPlaces) from its first entry.
void Watcher::pollAddress(const std::string& addr, Pass& pass) {
  const Result<int64_t> lastTs = store_->cursor(addr);
  if (!lastTs) {
    logLine("[vostrel] poll " + goQuote(addr) + ": cannot read the cursor: " + goQuote(lastTs.reason()), service::LogLevel::kError);
    return;
  }
  std::optional<AddressRead> read = fetchPages(addr, *lastTs, pass);
  if (!read) return;  // left alone for this pass; the cursor stays
  std::vector<Transfer>& transfers = read->transfers;
  std::stable_sort(transfers.begin(), transfers.end(),
                   [](const Transfer& a, const Transfer& b) { return a.blockTs < b.blockTs; });
  // A full page of the newest transfers may begin inside a block time: that
  // one waits for the next pass, which reads it whole from the cursor.
  int64_t openTs = 0;
  if (*lastTs <= 0 && read->full && !transfers.empty()) openTs = transfers.front().blockTs;
  numberPlaces(transfers);

  int64_t maxTs = 0;
  bool whole = !read->failed;
  for (const Transfer& t : transfers) {
    if (t.blockTs == openTs) continue;
    if (!handleTransfer(addr, t, pass)) {  // the address resumes next pass
      whole = false;
      break;
    }
    maxTs = std::max(maxTs, t.blockTs);
  }
  if (openTs > 0) {
    maxTs = openTs;
  } else if (whole) {
    maxTs = std::max(maxTs, read->maxBlockTs);
  }
  // A lost write costs only repeats next pass, which the seen set holds back.
  if (maxTs > *lastTs && !store_->setCursor(addr, maxTs)) {
    logLine("[vostrel] poll " + goQuote(addr) + ": cannot write the cursor " + std::to_string(maxTs), service::LogLevel::kError);
  }
}

bool Watcher::handleTransfer(const std::string& addr, const Transfer& t, Pass& pass) {
  OrderInfo order{t.from, t.to, t.value, t.txId, t.blockTs};
  order.place = t.place;
  const Result<StepResult> result = store_->step(addr, order, pass.targets);
  if (!result) {
    logLine("[vostrel] poll " + goQuote(addr) + ": step for " + goQuote(t.txId) +
            " failed: " + goQuote(result.reason()) + "; the address resumes next pass", service::LogLevel::kError);
    return false;
  }
  if (*result != StepResult::kAnnounced) return true;
  ++pass.announced;
  metrics::count("vostrel_announcements_total");
  service::LogFields fields{{"address", addr}, {"tx", t.txId}};
  if (t.place > 0) fields.emplace_back("place", t.place);
  fields.emplace_back("amount", t.value);
  fields.emplace_back("block_time", service::formatUtcMillis(t.blockTs));
  paymentLog_.info("[vostrel] payment announced", std::move(fields));
  if (pass.hook) {
    std::lock_guard<std::mutex> lock(hookMu_);
    pass.hook(addr, order);
  }
  return true;
}

// The contract's Transfer events, oldest first from the scan cursor (the
// block time to read from; every event before it is handled), page by page
// along the fingerprints, at most scale_.scanPages pages a pass, and past
// that while no block time has been read to its end. Events are handled a
// block time at a time, once it is read whole (a later block time was read,
// or the list ended), so that each transaction is numbered (numberPlaces)
// from all of its events. An event whose `to` is watched (as stored; asked
// of the store per page, for the page's recipients only) goes through the
// same step as in address mode, under the same seen and claim keys. The
// cursor moves to the oldest block time not yet handled: after the list's
// end, one past the last block time read. Without a cursor, the one newest
// page is read (no backfill): the block times it holds whole are handled,
// and when more events lie before it the cursor starts at its oldest block
// time, which the next pass reads whole.
size_t Watcher::scanContract(Pass& pass) {
  const std::string where = "scan " + goQuote(trongrid_.contract);
  const Result<int64_t> stored = store_->scanCursor(trongrid_.contract);
  if (!stored) {
    logLine("[vostrel] " + where + ": cannot read the cursor: " + goQuote(stored.reason()), service::LogLevel::kError);
    return 0;
  }
  const int64_t since = *stored;
  const auto fetch = [this, since](std::string fingerprint) {
    return std::async(std::launch::async, [this, since, fingerprint = std::move(fingerprint)] {
      return fetchEvents(*trongridHttp_, trongrid_, since, fingerprint, trongridLimits_);
    });
  };
  // The first page is on its way while the watched count is read, and each
  // further page while the one before is handled.
  std::future<Result<EventPage>> pending = fetch("");
  const Result<int64_t> count = store_->addressCount();
  if (!count) {
    logLine("[vostrel] poll: cannot read the address set: " + goQuote(count.reason()), service::LogLevel::kError);
    return 0;
  }
  metrics::gauge("vostrel_watched_addresses", static_cast<double>(*count));
  if (*count == 0) return 0;  // the page is dropped unread

  int64_t cursor = since;            // the oldest block time not yet handled
  std::vector<Transfer> open;        // the events of block time openTs read so far
  int64_t openTs = 0;                // 0: none open yet
  bool dropFirst = false;            // the newest page's oldest block time: maybe not whole
  int64_t pinned = 0;                // that block time, dropped: the cursor starts there
  bool progressed = false;           // a block time was read to its end
  bool stopped = false;              // a step failed: nothing after it is handled this pass
  std::unordered_set<std::string> watchedHere;  // the watched among the open events' recipients
  // The open block time is whole: its watched events through the step.
  const auto close = [&] {
    progressed = true;
    if (dropFirst) {
      dropFirst = false;
      open.clear();
      pinned = openTs;  // read whole next pass
      return;
    }
    numberPlaces(open);
    for (const Transfer& t : open) {
      if (watchedHere.count(t.to) != 0 && !handleTransfer(t.to, t, pass)) {
        stopped = true;  // the cursor stays at this block time
        return;
      }
    }
    open.clear();
    cursor = std::max(cursor, openTs + 1);
  };
  int64_t written = since;
  // Writes the cursor when it moved; false when that failed.
  const auto save = [&] {
    const int64_t next = pinned > 0 ? pinned : cursor;
    if (next <= written) return true;
    if (!store_->setScanCursor(trongrid_.contract, next)) {
      // Only repeats next pass, which the seen sets hold back.
      logLine("[vostrel] " + where + ": cannot write the cursor " + std::to_string(next), service::LogLevel::kError);
      return false;
    }
    written = next;
    return true;
  };
  bool saved = true;
  const int budget = std::max(1, scale_.scanPages);
  for (int page = 0; pending.valid(); ++page) {
    Result<EventPage> r = pending.get();
    if (!r) {
      ++pass.trongridFailures;
      std::lock_guard<std::mutex> lock(pass.mu);
      pass.lastFailure = "events of " + goQuote(trongrid_.contract) + ": " + goQuote(r.reason());
      pass.lastCode = r.status().code();
      pass.lastDetail = r.status().detail();
      break;  // asked for again next pass, from the cursor of the block times handled
    }
    if (onProgress_) onProgress_(static_cast<size_t>(page) + 1, 0);
    EventPage& events = *r;
    const bool end = events.fingerprint.empty();
    if (since <= 0) {
      // The newest page comes newest first; turned round, each transaction
      // keeps its log order.
      std::reverse(events.transfers.begin(), events.transfers.end());
      dropFirst = !end;
    } else if (!end && (page + 1 < budget || !progressed)) {
      pending = fetch(std::move(events.fingerprint));
    }
    std::stable_sort(events.transfers.begin(), events.transfers.end(),
                     [](const Transfer& a, const Transfer& b) { return a.blockTs < b.blockTs; });
    // One question to the store for the page's recipients, while the next
    // page is on its way.
    std::vector<std::string> recipients;
    {
      std::unordered_set<std::string> distinct;
      for (const Transfer& t : events.transfers)
        if (distinct.insert(t.to).second) recipients.push_back(t.to);
      for (const SkippedEntry& skip : events.skipped)
        if (!skip.to.empty() && distinct.insert(skip.to).second) recipients.push_back(skip.to);
    }
    const Result<std::vector<bool>> watched = store_->watchedAmong(recipients);
    if (!watched) {
      logLine("[vostrel] poll: cannot read the address set: " + goQuote(watched.reason()), service::LogLevel::kError);
      break;
    }
    for (size_t i = 0; i < recipients.size(); ++i)
      if ((*watched)[i]) watchedHere.insert(recipients[i]);
    // A skipped event is worth a line when it may be a watched payment.
    for (const SkippedEntry& skip : events.skipped)
      if (skip.to.empty() || watchedHere.count(skip.to) != 0) noteSkipped(where, skip);

    for (Transfer& t : events.transfers) {
      if (t.blockTs < openTs) {
        logLine("[vostrel] " + where + ": event " + goQuote(t.txId) +
                " came after a later block time; the scan resumes before it next pass");
        cursor = std::min(cursor, t.blockTs);
        stopped = true;
        break;
      }
      if (t.blockTs > openTs) {
        if (openTs > 0) close();
        if (stopped) break;
        openTs = t.blockTs;
      }
      open.push_back(std::move(t));
    }
    if (!stopped && events.maxBlockTs > openTs) {  // a later block time of skipped entries only
      if (openTs > 0) close();
      if (!stopped) openTs = events.maxBlockTs;
    }
    // The list's end, and the newest page's newest block time, are whole.
    if (!stopped && !pending.valid() && (end || since <= 0) && openTs > 0) close();
    if (!stopped && openTs > cursor && !open.empty()) cursor = openTs;  // read whole next pass
    if (stopped) break;
    if (!save()) {
      saved = false;
      break;
    }
    if (open.empty()) watchedHere.clear();
  }
  if (saved) save();
  return static_cast<size_t>(*count);
}

// The node's confirmed blocks after the block cursor (the last block whose
// logs are fully handled), in ranges of at most blockRange blocks, in
// order, the next range on its way while one is handled. A range's logs are
// handled a block at a time, each block whole: the logs to watched
// addresses (asked of the store for the range's recipients) are numbered by
// log index (numberPlaces), given their block's time, and go through the
// same step as TronGrid's transfers, under the same seen and claim keys. A
// removed log is never announced. The cursor moves to a range's last block
// once the range is handled; a failed request or step leaves it at the
// last block fully handled. Without a cursor the pass starts at the
// confirmed block (no backfill), or at settings().startBlock when set. A
// run of failing passes logs one line when it starts and one when the node
// answers again; a node whose head falls behind wall time likewise.
size_t Watcher::scanNode(Pass& pass) {
  NodeSource& node = *node_;
  const std::string& contract = node.contract();
  const std::string where = "node " + goQuote(contract);
  const NodeView before = node.view();
  std::string failure;
  const auto endPass = [&](size_t watched) {
    node.notePassEnd(failure);
    if (!failure.empty() && before.failingPasses == 0) {
      logLine("[vostrel] " + where + ": " + goQuote(failure) +
              "; the cursor stays, asked again each pass");
    } else if (failure.empty() && before.failingPasses > 0) {
      logLine("[vostrel] " + where + ": the node answers again after " +
              std::to_string(before.failingPasses) + " failed pass(es)");
    }
    return watched;
  };

  const Result<int64_t> stored = store_->blockCursor(contract);
  if (!stored) {
    logLine("[vostrel] " + where + ": cannot read the cursor: " + goQuote(stored.reason()));
    return 0;
  }
  const Result<NodeSource::Tip> tip = node.tip();
  if (!tip) {
    failure = tip.reason();
    return endPass(0);
  }
  node.noteTip(*tip);
  const NodeView now = node.view();
  if (now.behind && !before.behind) {
    logLine("[vostrel] " + where + ": the node's head block " + std::to_string(tip->head.number) +
            " is " + seconds(std::chrono::system_clock::now().time_since_epoch() -
                             std::chrono::milliseconds(tip->head.timestampMs)) +
            " old: the node is not synced");
  } else if (!now.behind && before.behind) {
    logLine("[vostrel] " + where + ": the node is synced again at block " + std::to_string(tip->head.number));
  }
  const Result<int64_t> count = store_->addressCount();
  if (!count) {
    logLine("[vostrel] poll: cannot read the address set: " + goQuote(count.reason()));
    return endPass(0);
  }
  metrics::gauge("vostrel_watched_addresses", static_cast<double>(*count));
  if (*count == 0) return endPass(0);

  const NodeSettings& settings = node.settings();
  int64_t handled = *stored;  // the last block fully handled
  if (handled <= 0) handled = (settings.startBlock >= 0 ? settings.startBlock : tip->confirmed) - 1;
  node.noteHandled(std::max<int64_t>(handled, 0));
  const int64_t last = tip->confirmed;
  const int64_t range = std::max<int64_t>(1, settings.blockRange);
  const auto fetch = [&node](int64_t from, int64_t to) {
    return std::async(std::launch::async, [&node, from, to] { return node.logs(from, to); });
  };
  int64_t from = handled + 1;
  std::future<Result<noderpc::Logs>> pending;
  int64_t pendingTo = 0;
  if (from <= last) {
    pendingTo = std::min(last, from + range - 1);
    pending = fetch(from, pendingTo);
  }
  bool stopped = false;
  while (pending.valid() && !stopped) {
    Result<noderpc::Logs> r = pending.get();
    const int64_t to = pendingTo;
    if (!r) {
      failure = r.reason();
      break;
    }
    if (to < last && !stop_->raised()) {
      pendingTo = std::min(last, to + range);
      pending = fetch(to + 1, pendingTo);
    }
    noderpc::Logs& logs = *r;
    for (const std::string& tx : logs.removedTx) {
      skipLog_.log("removed\0" + tx, "[vostrel] " + where + ": left out " + goQuote(tx) +
                                         ": its log is marked removed (the block left the chain)");
    }
    std::vector<std::string> recipients;
    {
      std::unordered_set<std::string> distinct;
      for (const noderpc::Log& l : logs.logs)
        if (distinct.insert(l.transfer.to).second) recipients.push_back(l.transfer.to);
      for (const SkippedEntry& skip : logs.skipped)
        if (!skip.to.empty() && distinct.insert(skip.to).second) recipients.push_back(skip.to);
    }
    const Result<std::vector<bool>> watched = store_->watchedAmong(recipients);
    if (!watched) {
      logLine("[vostrel] poll: cannot read the address set: " + goQuote(watched.reason()));
      break;
    }
    std::unordered_set<std::string> watchedHere;
    for (size_t i = 0; i < recipients.size(); ++i)
      if ((*watched)[i]) watchedHere.insert(recipients[i]);
    for (const SkippedEntry& skip : logs.skipped)
      if (skip.to.empty() || watchedHere.count(skip.to) != 0) noteSkipped(where, skip);

    // The watched logs, by block and log index.
    std::vector<noderpc::Log> mine;
    for (noderpc::Log& l : logs.logs)
      if (watchedHere.count(l.transfer.to) != 0) mine.push_back(std::move(l));
    std::stable_sort(mine.begin(), mine.end(), [](const noderpc::Log& a, const noderpc::Log& b) {
      return a.blockNumber != b.blockNumber ? a.blockNumber < b.blockNumber : a.logIndex < b.logIndex;
    });
    for (size_t i = 0; i < mine.size() && !stopped;) {
      const int64_t block = mine[i].blockNumber;
      size_t end = i;
      while (end < mine.size() && mine[end].blockNumber == block) ++end;
      if (block < from || block > to) {  // not asked for: not trusted as confirmed
        logLine("[vostrel] " + where + ": eth_getLogs of blocks " + std::to_string(from) + "-" +
                std::to_string(to) + " answered a log of block " + std::to_string(block) + "; left out");
        i = end;
        continue;
      }
      const Result<int64_t> time = node.blockTime(block);
      if (!time) {
        failure = time.reason();
        handled = block - 1;
        stopped = true;
        break;
      }
      std::vector<Transfer> transfers;
      for (size_t k = i; k < end; ++k) {
        transfers.push_back(std::move(mine[k].transfer));
        transfers.back().blockTs = *time;
      }
      numberPlaces(transfers);
      for (const Transfer& t : transfers) {
        if (!handleTransfer(t.to, t, pass)) {  // the block is read again next pass
          handled = block - 1;
          stopped = true;
          break;
        }
      }
      i = end;
    }
    if (!stopped) handled = to;
    from = to + 1;
    if (handled > *stored) {
      if (!store_->setBlockCursor(contract, handled)) {
        // Only repeats next pass, which the seen sets hold back.
        logLine("[vostrel] " + where + ": cannot write the cursor " + std::to_string(handled));
        break;
      }
      node.noteHandled(handled);
    }
    if (stop_->raised()) break;
  }
  if (pending.valid()) pending.wait();  // a range on its way when the pass stops early
  return endPass(static_cast<size_t>(*count));
}

}  // namespace vostrel
