// Watcher: holds what a running watch needs and owns the poll
// loop, which runs one poll pass per interval on a thread of its own.
//
// Thread safety: every public method may be called from any thread at any
// time. The order hook runs on the pass's thread with no lock of the
// watcher's state held, so it may call back into the watcher; calls of the
// hook never overlap.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vostrel/base/clock.h"
#include "vostrel/base/log.h"
#include "vostrel/http/client.h"
#include "vostrel/watch/order.h"
#include "vostrel/watch/pass_report.h"
#include "vostrel/watch/quota.h"
#include "vostrel/tron/node_source.h"
#include "vostrel/tron/rate_budget.h"
#include "vostrel/watch/scale_options.h"
#include "vostrel/tron/trongrid.h"
#include "vostrel/watch/store.h"

namespace vostrel {

inline constexpr std::chrono::nanoseconds pollDefault = std::chrono::seconds(10);
inline constexpr int64_t kPageSize = 50;
// Pages read per address and pass, at most, when resuming from a cursor.
inline constexpr int kMaxPagesPerAddress = 10;

using OrderHook = std::function<void(const std::string& address, OrderInfo order)>;

struct WatcherOptions {
  // What the watcher remembers between passes: newRedisStore(redis) for the
  // service, newMemoryStore() (the default when null) for a process alone.
  std::shared_ptr<WatchStore> store;
  std::chrono::nanoseconds pollInterval = pollDefault;
  TronGridSettings trongrid;
  // The client for TronGrid; the process-wide one when null.
  std::shared_ptr<HttpClient> http;
  // The webhook delivery queue (keys::kDeliveryStream for the service): each
  // claimed payment gets an entry there, in the same atomic step, while a
  // callback URL is stored. Empty: no queue. Only the Redis store writes it.
  std::string deliveryStream;
  // The time and waits of the loop and of the TronGrid rate budget; the
  // process's steady clock when null.
  std::shared_ptr<Clock> clock;
  // Receives each log line of the engine (a record: level, message,
  // fields); outside text in a message is quoted (goQuote). May be called
  // from several threads at once. No logging when empty. A failure line that
  // comes again unchanged is let through once a minute, with its count
  // (service::LogLimiter).
  service::Logger log;
  // Receives one info line per announced payment, "[vostrel] payment
  // announced" with the fields address, tx, place (when not the first),
  // amount and block_time; none when empty. Apart from log, so that the
  // story of the payments may go where the failures do not.
  service::Logger paymentLog;
  // Called on the pass's thread when a pass ends, however it ended.
  std::function<void(const PassReport&)> onPassEnd;
  // Progress of the pass under way, from any of its threads: address mode,
  // (0, addresses) once the set is read, then (done, addresses) as each
  // address is seen through; contract mode, (pages read, 0) per page.
  std::function<void(size_t done, size_t total)> onProgress;
  // Concurrency, TronGrid rate, address or contract mode (scale_options.h).
  // Its tokenDecimals replaces trongrid.tokenDecimals.
  ScaleOptions scale;
  // The pause of every TronGrid request after a rate-limit answer without
  // Retry-After. Shorter in tests.
  std::chrono::milliseconds rateLimitPause{30000};
  // The bounds of each TronGrid request.
  HttpLimits trongridLimits = kTronGridLimits;
  // Told what each pass ran and cost, and asked by SCAN_MODE=auto for the
  // mode (quota.h). None: no plan, and auto runs address mode.
  std::shared_ptr<QuotaPlan> quota;
  // SOURCE=node: the operator's node replaces TronGrid as the source of the
  // contract's transfers (scanNode). Null: TronGrid.
  std::shared_ptr<NodeSource> node;
};

class Watcher {
 public:
  // Issues no command and starts no thread.
  explicit Watcher(WatcherOptions options = {});
  ~Watcher();  // raises the stop signal and joins the loop thread
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Replaces the order hook; an empty function removes it. Takes effect with
  // the next pass. It is called after the step that claimed the payment
  // succeeded (see pollAddress).
  void onOrderComplete(OrderHook fn);
  // Replaces the notify stream's name; empty turns publication off.
  void setNotifyStream(std::string stream);
  // Starts the poll loop once; later calls do nothing.
  void start();

  // The address set. A failure carries the store's reason (never in memory
  // mode).
  Status addAddresses(const std::vector<std::string>& addrs);
  Status removeAddresses(const std::vector<std::string>& addrs);
  Result<std::vector<std::string>> addresses();

  // Raises the stop signal: the loop ends after the pass under way, if any.
  void stop();
  // stop(), then waits up to bound for a running pass to end. True when no
  // pass runs any more.
  bool shutdown(std::chrono::milliseconds bound);

  // One poll pass. Public for tests; in the service only the loop calls it.
  void pollOnce();

 private:
  friend class WatcherTestPeer;

  // What one pass shares between its addresses.
  struct Pass {
    OrderHook hook;
    StepTargets targets;
    std::atomic<size_t> announced{0};
    std::atomic<size_t> trongridFailures{0};
    std::mutex mu;
    std::string lastFailure;  // guarded by mu: the last TronGrid failure, for the log
    long lastCode = 0;        // guarded by mu: its HTTP status, 0 when none came
    std::string lastDetail;   // guarded by mu: what TronGrid said of it
  };

  void pollLoop();
  // The mode this pass runs in, chosen here and nowhere else (see watcher.cc).
  ScanMode chooseMode();
  // Carries the cursors over into mode `to` before its first pass; false
  // (logged) when a store step failed.
  bool handOver(ScanMode to);
  // Address mode: the addresses shared out among scale_.fetchConcurrency
  // threads; answers how many were covered.
  size_t pollAddresses(const std::vector<std::string>& addrs, Pass& pass);
  // Everything the pass does for one address. Safe to run for different
  // addresses on different threads at once.
  void pollAddress(const std::string& addr, Pass& pass);
  // Contract mode: the contract's Transfer events since the scan cursor,
  // those to watched addresses (asked of the store per page) through the
  // per-transfer step. Answers how many addresses are watched.
  size_t scanContract(Pass& pass);
  // Node source: the contract's Transfer logs of the blocks after the block
  // cursor up to the node's confirmed block, those to watched addresses
  // (asked of the store per range) through the per-transfer step. Answers
  // how many addresses are watched.
  size_t scanNode(Pass& pass);
  // One transfer to a watched address through the step, then the hook.
  // False when the step failed (and was logged).
  bool handleTransfer(const std::string& addr, const Transfer& t, Pass& pass);
  // The once-a-minute line of a pass that outlasted the interval.
  void noteOverrun(Clock::TimePoint start, Clock::TimePoint end, size_t addresses);
  // What one pass read of an address's list.
  struct AddressRead {
    std::vector<Transfer> transfers;  // oldest first, each transaction's in log order
    int64_t maxBlockTs = 0;           // of every entry read, skipped ones too
    bool full = false;                // the first page was full, with more behind it
    bool failed = false;              // a later page failed: those before it are here
  };
  // The transfers of one address for this pass: nullopt when the first page
  // failed. Each skipped entry goes to noteSkipped.
  std::optional<AddressRead> fetchPages(const std::string& addr, int64_t lastTs, Pass& pass);
  // The line (through skipLog_) and the count of an entry left out; `where`
  // opens the line: poll and the address, or scan and the contract.
  void noteSkipped(const std::string& where, const SkippedEntry& skip);
  // A line of the engine, through repeatLog_: identical lines once a
  // minute, with their count.
  void logLine(const std::string& line, service::LogLevel level = service::LogLevel::kWarn,
               service::LogFields fields = {});
  // Straight to log_.
  void writeLog(const service::LogRecord& record) const;

  // Constant after construction.
  const std::shared_ptr<WatchStore> store_;
  const std::chrono::nanoseconds pollInterval_;
  const TronGridSettings trongrid_;
  const std::shared_ptr<HttpClient> http_;
  const std::string deliveryStream_;
  const std::shared_ptr<Clock> clock_;
  const service::Logger log_;
  const service::Logger paymentLog_;
  const std::function<void(const PassReport&)> onPassEnd_;
  const std::function<void(size_t, size_t)> onProgress_;
  const std::shared_ptr<StopSignal> stop_ = std::make_shared<StopSignal>();
  const ScaleOptions scale_;
  const HttpLimits trongridLimits_;
  const std::shared_ptr<NodeSource> node_;  // null: TronGrid is the source
  // Every TronGrid request of the watcher; stopped only by the destructor,
  // so that stop() lets the pass under way finish.
  const std::shared_ptr<RateBudget> budget_;
  const std::shared_ptr<CountingHttpClient> countedHttp_;  // http_ under budget_, counted
  const std::shared_ptr<HttpClient> trongridHttp_;         // countedHttp_
  const std::shared_ptr<QuotaPlan> quota_;
  // One line per skipped entry (reason, transaction, recipient) a minute at
  // most: a pass re-reads its cursor's block time.
  service::LogLimiter skipLog_;  // internally locked
  // Every other line of the engine but the announcements: a failure that
  // comes back every pass is logged once, then counted once a minute.
  service::LogLimiter repeatLog_;  // internally locked

  mutable std::mutex logMu_;  // held across each call of log_, so lines never overlap

  // Touched only by the pass, and passes never overlap.
  std::optional<Clock::TimePoint> lastOverrunLog_;
  std::optional<ScanMode> lastMode_;  // the mode the last pass ran in

  std::mutex hookMu_;  // held across each call of the order hook, and nothing else

  std::mutex mu_;
  std::condition_variable passDone_;  // notified when a pass ends
  OrderHook onComplete_;              // guarded by mu_
  std::string notifyStream_;          // guarded by mu_
  bool started_ = false;              // guarded by mu_
  bool passRunning_ = false;          // guarded by mu_
  std::thread loop_;                  // guarded by mu_; set once by start()
};

}  // namespace vostrel
