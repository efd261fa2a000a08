#include "vostrel/watcher.h"

namespace vostrel {

std::unique_ptr<Vostrel> Vostrel::New(std::shared_ptr<RedisClient> redis, WatcherOptions options) {
  return std::unique_ptr<Vostrel>(new Vostrel(std::move(redis), std::move(options)));
}

Vostrel::Vostrel(std::shared_ptr<RedisClient> redis, WatcherOptions options)
    : redis_(std::move(redis)),
      pollInterval_(options.pollInterval),
      trongrid_(std::move(options.trongrid)),
      http_(options.http ? std::move(options.http) : defaultHttpClient()) {}

Vostrel::~Vostrel() {
  std::thread loop;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    loop = std::move(loop_);
  }
  stopCv_.notify_all();
  if (loop.joinable()) loop.join();
}

void Vostrel::OnOrderComplete(OrderHook fn) {
  std::lock_guard<std::mutex> lock(mu_);
  onComplete_ = std::move(fn);
}

void Vostrel::SetNotifyStream(std::string stream) {
  std::lock_guard<std::mutex> lock(mu_);
  notifyStream_ = std::move(stream);
}

void Vostrel::Start() {
  std::lock_guard<std::mutex> lock(mu_);
  if (started_) return;
  started_ = true;
  loop_ = std::thread([this] { pollLoop(); });
}

void Vostrel::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
  }
  stopCv_.notify_all();
}

// Ticks fall on a fixed grid, one interval apart, the first one interval
// after the loop begins. At most one tick is held while a pass runs; further
// ones are dropped, so an overrunning pass is followed at once by exactly one
// more and the grid never shifts.
void Vostrel::pollLoop() {
  using Clock = std::chrono::steady_clock;
  const auto interval = std::chrono::duration_cast<Clock::duration>(pollInterval_);
  const Clock::time_point origin = Clock::now();
  Clock::time_point next = origin + interval;  // the next tick not yet delivered
  // The first grid point strictly after t.
  const auto gridAfter = [&](Clock::time_point t) {
    return origin + ((t - origin) / interval + 1) * interval;
  };
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      stopCv_.wait_until(lock, next, [&] { return stopped_ || Clock::now() >= next; });
      if (stopped_) return;
    }
    // Deliver the tick due at `next`; every later one up to now is dropped.
    next = gridAfter(Clock::now());
    pollOnce();
  }
}

void Vostrel::pollOnce() {
  const std::optional<std::vector<std::string>> addrs = getAddresses();
  if (!addrs || addrs->empty()) return;

  OrderHook hook;
  std::string stream;
  {
    std::lock_guard<std::mutex> lock(mu_);
    hook = onComplete_;
    stream = notifyStream_;
  }
  if (!hook && stream.empty()) return;

  for (const std::string& addr : *addrs) pollAddress(addr, hook, stream);
}

std::optional<std::vector<Transfer>> Vostrel::fetchPages(const std::string& addr, int64_t lastTs) {
  FetchResult first = fetchIncoming(*http_, trongrid_, addr, lastTs, kPageSize);
  if (!first.ok()) return std::nullopt;
  std::vector<Transfer> all = std::move(first.page->transfers);
  // Without a cursor the one page of the newest transfers is all; with one,
  // the pages run oldest first and are followed until the burst is read.
  if (lastTs <= 0) return all;
  std::string fingerprint = std::move(first.page->fingerprint);
  size_t lastCount = all.size();
  for (int pages = 1; pages < kMaxPagesPerAddress; ++pages) {
    if (lastCount != static_cast<size_t>(kPageSize) || fingerprint.empty()) break;
    FetchResult more = fetchIncoming(*http_, trongrid_, addr, lastTs, kPageSize, fingerprint);
    if (!more.ok()) return std::nullopt;
    lastCount = more.page->transfers.size();
    for (Transfer& t : more.page->transfers) all.push_back(std::move(t));
    fingerprint = std::move(more.page->fingerprint);
  }
  return all;
}

void Vostrel::pollAddress(const std::string& addr, const OrderHook& hook,
                          const std::string& stream) {
  const bool redisMode = redis_ != nullptr;
  const int64_t lastTs = redisMode ? getLastTs(addr) : getLastTsMem(addr);

  const std::optional<std::vector<Transfer>> transfers = fetchPages(addr, lastTs);
  if (!transfers) return;  // left alone for this pass; the cursor stays

  int64_t maxTs = 0;
  for (const Transfer& t : *transfers) {
    if (!t.Confirmed) continue;
    bool already;
    if (redisMode) {
      const SeenAnswer answer = seenTest(addr, t.TxID);
      already = answer != SeenAnswer::kNew;
      // The newest transfer comes back on every pass (the query's lower
      // bound is the cursor itself): keep its seen set from expiring while
      // the address is quiet.
      if (answer == SeenAnswer::kAlreadySeen) renewSeen(addr);
    } else {
      already = seenMem(addr, t.TxID);
    }
    if (already) {
      if (t.BlockTs > maxTs) maxTs = t.BlockTs;
      continue;
    }
    if (redisMode) markSeen(addr, t.TxID); else markSeenMem(addr, t.TxID);
    if (t.BlockTs > maxTs) maxTs = t.BlockTs;
    if (!claimNotify(t.TxID)) continue;

    OrderInfo order{t.From, t.To, t.Value, t.TxID, t.BlockTs};
    if (!stream.empty() && redisMode) publishOrder(stream, addr, order);
    if (hook) hook(addr, order);
  }
  if (maxTs > 0) {
    if (redisMode) setLastTs(addr, maxTs); else setLastTsMem(addr, maxTs);
  }
}

}  // namespace vostrel
