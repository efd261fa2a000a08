/*
 * Collects signs of life from the rest of the service and turns them into the probe answers. The
 * HTTP client wrapped by observe() feeds TronGridHealth, and the watcher's passes report through
 * passEnded and passProgress. refresh() asks Redis and the components, renders their states as
 * JSON text and publishes the result as an immutable Snapshot, which handleHealthz joins with the
 * pass state it works out per request. In Health, mu_ guards what the threads exchange, and runMu_
 * serves only to stop the background thread.
 */
#include "vostrel/api/health.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

#include "vostrel/http/router.h"
#include "vostrel/base/json.h"
#include "vostrel/delivery/queue.h"
#include "vostrel/base/metrics.h"
#include "vostrel/base/text.h"
#include "vostrel_version.h"

namespace vostrel::service {
namespace {

using std::chrono::system_clock;

// Counted by the TronGrid rate budget.
constexpr char kRateLimitPauses[] = "vostrel_trongrid_pauses_total";

int64_t unixMs(system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The resident set of this process, from /proc; nullopt where there is none.
std::optional<double> residentBytes() {
  // The first two fields of statm are the total and the resident size in pages, hence the
  // multiplication: 2560 pages of 4096 bytes give 10485760.
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return std::nullopt;
  unsigned long long size = 0, resident = 0;
  const int n = std::fscanf(f, "%llu %llu", &size, &resident);
  std::fclose(f);
  if (n != 2) return std::nullopt;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

HttpResponse methodNotAllowed() {
  HttpResponse w = plainTextResponse(405, "405 method not allowed\n");
  w.setHeader("Allow", "GET, HEAD");
  return w;
}

bool isGet(const HttpRequest& r) { return r.method == "GET" || r.method == "HEAD"; }

const char* levelName(HealthLevel level) {
  switch (level) {
    case HealthLevel::kOk:
      return "ok";
    case HealthLevel::kDegraded:
      return "degraded";
    case HealthLevel::kRed:
      return "red";
  }
  // Reached only by a value outside the enumerators, which is shown as the worst level.
  return "red";
}

// Compares the enumerators' numbers, so HealthLevel must stay declared from best to worst.
HealthLevel worse(HealthLevel a, HealthLevel b) { return static_cast<int>(a) >= static_cast<int>(b) ? a : b; }

// One member of "components": "name":{"status":..,"reason":.., details...}.
void appendComponent(std::string& out, const std::string& name, const HealthState& state) {
  json::appendString(out, name);
  out += ":{\"status\":\"";
  out += levelName(state.level);
  out += '"';
  // An ok state that brings a reason shows it as well; a state that is not ok has the member even
  // when the reason is empty.
  if (state.level != HealthLevel::kOk || !state.reason.empty()) {
    out += ",\"reason\":";
    json::appendString(out, state.reason);
  }
  // details is a record: its members follow.
  const std::string details = state.details.text();
  // Splices the record's members in without its braces: {"failing_ms":0} adds ,"failing_ms":0. An
  // empty record "{}" has size 2 and a null does not start with a brace, so neither leaves a stray
  // comma.
  if (details.size() > 2 && details.front() == '{') {
    out += ',';
    out.append(details, 1, details.size() - 2);
  }
  out += '}';
}

// Rounds down: 1999 ms reads "1s". A caller that wants to round up adds 999 ms first.
std::string secondsText(std::chrono::nanoseconds d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + "s";
}

// A request to TronGrid, through TronGridHealth.
class ObservedHttpClient final : public HttpClient {
 public:
  ObservedHttpClient(std::shared_ptr<HttpClient> inner, TronGridHealth& health)
      : inner_(std::move(inner)), health_(health) {}
  Result<HttpReply> get(const std::string& url, const std::vector<std::string>& headers,
                        const HttpLimits& limits) override {
    // The reply goes back to the caller unchanged; health_ only takes note of how it ended.
    Result<HttpReply> reply = inner_->get(url, headers, limits);
    if (reply) {
      health_.answered(reply->status, reply->retryAfter);
    } else {
      health_.failed(reply.reason());
    }
    return reply;
  }
  Result<HttpReply> post(const std::string& url, const std::vector<std::string>& headers,
                         const std::string& body, const HttpLimits& limits) override {
    return inner_->post(url, headers, body, limits);
  }

 private:
  const std::shared_ptr<HttpClient> inner_;
  TronGridHealth& health_;
};

}  // namespace

TronGridHealth::TronGridHealth(Options options) : options_(std::move(options)) {}

std::shared_ptr<HttpClient> TronGridHealth::observe(std::shared_ptr<HttpClient> inner) {
  // The client keeps a reference to this object, which must therefore outlive it.
  return std::make_shared<ObservedHttpClient>(std::move(inner), *this);
}

void TronGridHealth::answered(long status, long retryAfterSeconds) {
  std::lock_guard<std::mutex> lock(mu_);
  if (status >= 200 && status < 300) {
    // A success ends the failing run at once but leaves a running pause alone. lastFailure_ may
    // keep its old text, since state() reads it only while failingSince_ is set.
    failingSince_.reset();
    ++answered_;
    return;
  }
  // A rate-limit answer neither starts nor ends a failing run: with failures at 0 s and 60 s and a
  // 429 between them, the run still counts from 0 s.
  if (status == 403 || status == 429 || status == 503) {
    const auto pause = retryAfterSeconds > 0 ? std::chrono::milliseconds(retryAfterSeconds * 1000)
                                             : options_.defaultPause;
    // A later answer can lengthen the pause but not shorten it: after a 30 s pause set at 0 s, a
    // Retry-After of 5 at 10 s leaves the end at 30 s.
    pausedUntil_ = std::max(pausedUntil_, options_.now() + pause);
    return;
  }
  // Only the first failure of a run sets the time, whereas the text below is replaced by each one,
  // so state() can give the run's length and its latest cause.
  if (!failingSince_) failingSince_ = options_.now();
  lastFailure_ = "status " + std::to_string(status);
}

void TronGridHealth::failed(const std::string& reason) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!failingSince_) failingSince_ = options_.now();
  lastFailure_ = reason;
}

std::chrono::steady_clock::time_point TronGridHealth::pausedUntil() {
  std::lock_guard<std::mutex> lock(mu_);
  return pausedUntil_;
}

HealthState TronGridHealth::state() {
  std::lock_guard<std::mutex> lock(mu_);
  const TimePoint now = options_.now();
  // With the defaults this is 60 s, as three polls take only 30 s; a poll interval of 30 s would
  // make it 90 s.
  const auto window = std::max<std::chrono::nanoseconds>(3 * options_.pollInterval, options_.downAfter);
  HealthState state;
  const int64_t failingMs =
      failingSince_ ? std::chrono::duration_cast<std::chrono::milliseconds>(now - *failingSince_).count() : 0;
  state.details = json::Value::Record{{"failing_ms", failingMs}};
  // Tested before the pause, so that a long failing run shows red even while a pause lasts.
  if (failingSince_ && now - *failingSince_ >= window) {
    state.level = HealthLevel::kRed;
    state.reason = "every TronGrid request has failed for " + secondsText(now - *failingSince_) +
                   ", the last: " + lastFailure_;
  } else if (now < pausedUntil_) {
    state.level = HealthLevel::kDegraded;
    // The 999 ms round the remaining time up: with 1 ms left the text says "1s", not "0s".
    state.reason = "TronGrid rate limit: every request paused for another " +
                   secondsText(pausedUntil_ - now + std::chrono::milliseconds(999));
  }
  return state;
}

Health::Health(HealthOptions options) : options_(std::move(options)), startedAt_(options_.now()) {
  // Runs before the thread exists, so that the first probe already finds a filled snapshot. The
  // constructor therefore waits for Redis to answer or time out, and options.redis must not be
  // null.
  refresh();
  if (options_.refreshEvery.count() > 0) thread_ = std::thread([this] { run(); });
}

Health::~Health() {
  {
    // The flag is set under runMu_ so that run() cannot test it, find it false and then miss the
    // notification on its way to sleep.
    std::lock_guard<std::mutex> lock(runMu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Health::run() {
  std::unique_lock<std::mutex> lock(runMu_);
  // Returns false when the interval has passed and true once stopping_ is set. The flag is tested
  // before each wait, so a stop requested during a refresh ends the loop without another interval.
  while (!wake_.wait_for(lock, options_.refreshEvery, [this] { return stopping_; })) {
    // Released during the refresh so that the destructor can set stopping_ without waiting for
    // Redis; its join still waits until this refresh ends.
    lock.unlock();
    refresh();
    lock.lock();
  }
}

void Health::passEnded(const PassReport& report) {
  std::lock_guard<std::mutex> lock(mu_);
  lastPass_ = report;
  // No progress time means that no pass is running, which is how handleHealthz reads it. The
  // counts go back to 0 so that the next pass is not held up to this one's.
  progressAt_.reset();
  progressDone_ = progressTotal_ = 0;
}

void Health::passProgress(size_t done, size_t total) {
  const auto now = options_.now();
  std::lock_guard<std::mutex> lock(mu_);
  progressAt_ = now;
  // Reports from several threads may arrive out of order, so within one total the count never
  // falls: 12 of 50 followed by 11 of 50 stays 12. A different total starts afresh from done.
  progressDone_ = std::max(done, total == progressTotal_ ? progressDone_ : 0);
  progressTotal_ = total;
}

// Everything slow, the Redis round trips and the components' own functions, happens on a local
// Snapshot without mu_, so probes are not held up. The lock is taken only to swap the pointer at
// the end.
void Health::refresh() {
  Snapshot next;
  const Status pong = options_.redis->ping();
  next.redisUp = pong.ok();

  HealthState redis;
  if (!next.redisUp) {
    redis = {HealthLevel::kRed, "Redis does not answer: " + pong.reason(), {}};
  } else if (options_.redisCheck) {
    redis = options_.redisCheck->state();
  }
  next.level = worse(next.level, redis.level);
  appendComponent(next.before, "redis", redis);

  if (options_.trongrid) {
    const HealthState trongrid = options_.trongrid->state();
    next.level = worse(next.level, trongrid.level);
    // redis always comes first and without a comma, so each later member of before brings its own
    // in front.
    next.before += ',';
    appendComponent(next.before, "trongrid", trongrid);
  }

  HealthState delivery;
  if (next.redisUp) {
    DeliveryQueue queue(options_.redis);
    const Result<long long> queued = queue.length();
    const Result<long long> retrying = queue.retryPending();
    const Result<long long> failed = queue.failedTotal();
    const Result<std::optional<int64_t>> oldest = queue.oldestQueuedMillis();
    // A count that could not be read shows as 0, here and in the details; the level set further
    // down tells it from a true 0.
    next.queued = queued.valueOr(0);
    json::Value oldestAge;
    int64_t ageMs = 0;
    // Two layers: the read may have failed, or the queue may be empty. Both leave the age null,
    // but only the failed read degrades the component.
    if (oldest && *oldest) {
      // Kept at 0 or above in case the queued time lies ahead of this clock.
      ageMs = std::max<int64_t>(0, unixMs(options_.now()) - **oldest);
      oldestAge = ageMs;
    }
    delivery.details = json::Value::Record{
        {"queued", static_cast<int64_t>(next.queued)},
        {"retry_waiting", static_cast<int64_t>(retrying.valueOr(0))},
        {"failed", static_cast<int64_t>(failed.valueOr(0))},
        {"oldest_queued_ms", std::move(oldestAge)},
    };
    if (!queued || !retrying || !failed || !oldest) {
      delivery.level = HealthLevel::kDegraded;
      delivery.reason = "the delivery queue could not be read";
    } else if (ageMs > options_.deliveryLate.count()) {
      delivery.level = HealthLevel::kDegraded;
      delivery.reason = "the oldest queued delivery has waited " + secondsText(std::chrono::milliseconds(ageMs));
    }
  } else {
    delivery.level = HealthLevel::kDegraded;
    delivery.reason = "not known while Redis does not answer";
  }
  next.level = worse(next.level, delivery.level);
  next.before += ',';
  appendComponent(next.before, "delivery", delivery);

  for (const HealthComponent& component : options_.components) {
    // A component registered without a function gets the default state. The functions run one
    // after another here, so a slow one delays the whole refresh.
    const HealthState state = component.state ? component.state() : HealthState{};
    next.level = worse(next.level, state.level);
    next.after += ',';
    appendComponent(next.after, component.name, state);
  }
  // Stamped after the reads, so state_age_ms counts from the end of the refresh, not its start.
  next.at = options_.now();
  auto fresh = std::make_shared<const Snapshot>(std::move(next));
  std::lock_guard<std::mutex> lock(mu_);
  snapshot_ = std::move(fresh);
}

HttpResponse Health::handleHealthz(const HttpRequest& r) {
  if (!isGet(r)) return methodNotAllowed();
  const system_clock::time_point now = options_.now();
  // What the answer needs of the shared state, taken at once; the rest is
  // built without the lock, which every I/O thread's probes share.
  std::optional<PassReport> last;
  std::optional<system_clock::time_point> progressAt;
  size_t progressDone = 0, progressTotal = 0;
  std::shared_ptr<const Snapshot> snapshot;
  {
    std::lock_guard<std::mutex> lock(mu_);
    last = lastPass_;
    progressAt = progressAt_;
    progressDone = progressDone_;
    progressTotal = progressTotal_;
    snapshot = snapshot_;
  }

  // A pass counts as running while it makes progress, and a rate-limit
  // pause holds every pass back without anything being broken.
  const auto window = std::chrono::duration_cast<system_clock::duration>(3 * options_.pollInterval);
  bool paused = false;
  // Asked outside mu_, as TronGridHealth takes a lock of its own. Its times are on the steady
  // clock and cannot be compared with now.
  if (options_.trongrid) paused = options_.trongrid->pausedUntil() > std::chrono::steady_clock::now();
  // The time since the start counts as a sign of life too, which gives the first pass a whole
  // window before its absence turns the probe red.
  const bool running = now - startedAt_ < window || (last && now - last->end <= window) ||
                       (progressAt && now - *progressAt <= window) || paused;
  // The latest of start, pass end and progress, for the reason text: with a start at 0 s, a pass
  // ended at 40 s and now at 75 s, a 30 s window is exceeded and the text says "35s".
  system_clock::time_point lastSign = startedAt_;
  if (last) lastSign = std::max(lastSign, last->end);
  if (progressAt) lastSign = std::max(lastSign, *progressAt);
  HealthState pass;
  if (progressAt) {
    // A "contract" scan that reports no total has its count shown as pages read; otherwise the
    // count is of addresses.
    pass.details = progressTotal > 0 || options_.scanMode != "contract"
                       ? json::Value::Record{{"running", true},
                                             {"addresses_done", static_cast<int64_t>(progressDone)},
                                             {"addresses", static_cast<int64_t>(progressTotal)}}
                       : json::Value::Record{{"running", true}, {"pages_read", static_cast<int64_t>(progressDone)}};
  } else {
    pass.details = json::Value::Record{{"running", false}};
  }
  if (!running) {
    pass.level = HealthLevel::kRed;
    pass.reason = "no poll pass has ended or made progress for " +
                  secondsText(std::chrono::duration_cast<std::chrono::nanoseconds>(now - lastSign));
  }

  const Snapshot& state = *snapshot;
  // now was read before the snapshot was taken, so a refresh in between can carry a later time;
  // the age is then 0. The limit for stale is five refreshes but at least 5000 ms: 5000 for an
  // interval of 1000 ms, 10000 for 2000 ms.
  const int64_t ageMs = std::max<int64_t>(0, unixMs(now) - unixMs(state.at));
  // A state the background task has not refreshed for a while shows
  // nothing current.
  const bool stale = options_.refreshEvery.count() > 0 &&
                     ageMs > std::max<int64_t>(5000, 5 * options_.refreshEvery.count());
  HealthLevel level = worse(state.level, pass.level);
  // Staleness turns only the overall level red; the components below keep the status they were
  // last read with.
  if (stale || !state.redisUp) level = HealthLevel::kRed;
  const bool ok = level != HealthLevel::kRed;

  json::Value lastPass;
  if (last) {
    lastPass = json::Value::Record{
        {"start", unixMs(last->start)},
        {"end", unixMs(last->end)},
        {"duration_ms", unixMs(last->end) - unixMs(last->start)},
        {"addresses", static_cast<int64_t>(last->addresses)},
        {"trongrid_failures", static_cast<int64_t>(last->trongridFailures)},
    };
  }
  const json::Value head = json::Value::Record{
      {"ok", ok},
      {"redis", state.redisUp},
      {"started_at", unixMs(startedAt_)},
      {"last_pass", std::move(lastPass)},
      {"rate_limit_pauses", static_cast<int64_t>(metrics::value(kRateLimitPauses))},
      {"delivery_queue", static_cast<int64_t>(state.redisUp ? state.queued : 0)},
      {"version", serviceVersion()},
      {"network", options_.network},
      {"scan_mode", options_.scanMode},
      {"status", levelName(level)},
  };
  std::string body = head.text();
  // The components are already JSON text, so the record is reopened and they are appended as they
  // are. This relies on head having members, since a comma follows.
  body.pop_back();  // the record's '}'
  body += ",\"components\":{";
  body += state.before;
  // before is never empty here, because the constructor has refreshed once and redis is always
  // written. after needs no comma from this function: each of its members starts with one.
  body += ',';
  appendComponent(body, "pass", pass);
  body += state.after;
  body += "},\"state_age_ms\":";
  body += std::to_string(ageMs);
  body += "}\n";

  HttpResponse w;
  // A degraded service still gives 200, so a load balancer keeps sending to it through a
  // rate-limit pause.
  w.status = ok ? 200 : 503;
  w.setHeader("Content-Type", "application/json");
  w.setHeader("Cache-Control", "no-store");
  w.body = std::move(body);
  return w;
}

// Reads no shared state and takes no lock, so neither a Redis outage nor a stuck pass changes the
// answer.
HttpResponse Health::handleLivez(const HttpRequest& r) {
  if (!isGet(r)) return methodNotAllowed();
  HttpResponse w;
  w.setHeader("Content-Type", "application/json");
  w.setHeader("Cache-Control", "no-store");
  w.body = "{\"ok\":true}\n";
  return w;
}

HttpResponse Health::handleMetrics(const HttpRequest& r) {
  if (!isGet(r)) return methodNotAllowed();
  // Set before the exposition is rendered, so that this very scrape shows it. Where the size
  // cannot be read, the gauge is left untouched.
  if (const auto rss = residentBytes()) metrics::gauge("process_resident_memory_bytes", *rss);
  HttpResponse w;
  w.setHeader("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  w.setHeader("Cache-Control", "no-store");
  w.body = metrics::exposition();
  return w;
}

void describeMetrics() {
  // Every family is declared by the registry's table (metrics.h); these
  // are the series known only here.
  metrics::gauge("vostrel_build_info", 1, {{"version", kVostrelVersion}, {"revision", kVostrelRevision}});
  // Takes the time of this call as the process's start, in seconds with a fraction, which is why
  // it belongs at start-up.
  const double start = std::chrono::duration<double>(system_clock::now().time_since_epoch()).count();
  metrics::gauge("process_start_time_seconds", start);
}

std::string serviceVersion() {
  std::string text = kVostrelVersion;
  if (*kVostrelRevision) text += std::string(" (git ") + kVostrelRevision + ")";
  return text;
}

std::string networkName(std::string_view trongridUrl) {
  std::string_view host = trongridUrl;
  if (const size_t scheme = host.find("://"); scheme != std::string_view::npos) host.remove_prefix(scheme + 3);
  // The path, query and fragment go first, so that an '@' in them is not mistaken below for the
  // end of the user part. Without any of them the whole rest is kept.
  host = host.substr(0, host.find_first_of("/?#"));
  // Drops a user name and password, which would otherwise show in the health answer's "network".
  if (const size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  std::string lower;
  for (char c : host) lower += asciiLower(c);
  // Case and the port 443 are set aside for the comparison only: API.TRONGRID.IO:443 gives
  // "mainnet", while an unknown host is returned with both as written.
  if (lower.ends_with(":443")) lower.resize(lower.size() - 4);
  if (lower == "api.trongrid.io") return "mainnet";
  if (lower == "api.shasta.trongrid.io") return "Shasta";
  if (lower == "nile.trongrid.io" || lower == "api.nileex.io") return "Nile";
  return std::string(host);
}

AsyncHandler countRequests(const Router& router) {
  return [&router](HttpRequest r, Respond respond) {
    // Copied out before r is moved to the router, as the label is needed once the answer comes.
    std::string path = r.path();
    if (!router.has(path)) path = "other";
    router.serve(std::move(r), [path = std::move(path), respond = std::move(respond)](HttpResponse w) {
      // Counted here because the status is known only now, and before respond takes w away.
      metrics::count("vostrel_http_requests_total", {{"path", path}, {"code", std::to_string(w.status)}});
      respond(std::move(w));
    });
  };
}

}  // namespace vostrel::service
