// The operator's probes: GET /healthz for load balancers, GET /livez for
// liveness checks and GET /metrics for Prometheus, and the request counter
// around the whole router.
//
// Both probes answer from memory: a background task (every refreshEvery,
// about a second) pings Redis, reads the delivery queue's counts and asks
// every component for its state; a request costs no Redis round trip and
// says how old the state it shows is (state_age_ms).
//
// /healthz answers 200 {"ok":true,...} unless the service is red: Redis does
// not answer, or a component is red (the poll passes have neither ended nor
// made progress for three poll intervals, every TronGrid request has failed
// for a while, Redis evicts or lost data, or a component registered by
// another part of the service says so), or the state is stale; then 503
// {"ok":false,...}. A degraded component (a rate-limit pause) still answers
// 200. The body, members in this order:
//   {"ok":B,"redis":B,"started_at":<unix ms>,
//    "last_pass":{"start":<unix ms>,"end":<unix ms>,"duration_ms":N,
//                 "addresses":N,"trongrid_failures":N} or null before the first,
//    "rate_limit_pauses":N,"delivery_queue":N,
//    "version":"0.1.0 (git abc1234)","network":"mainnet","scan_mode":"address",
//    "status":"ok"|"degraded"|"red",
//    "components":{"redis":{"status":..,"reason":..,...},"trongrid":{...},
//                  "delivery":{...},"pass":{...}, then the registered ones},
//    "state_age_ms":N}
// and a line feed; "reason" is there when the component is not ok. The
// first nine members are the earlier body's. delivery_queue is 0 while
// Redis does not answer. version, network and scan_mode name what runs, for
// the console's header: they are in this answer because it is given while
// Redis is down.
//
// /metrics answers the process-wide registry (vostrel/metrics.h) in the
// Prometheus text format 0.0.4, with the process's resident memory read at
// scrape time.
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

#include "vostrel/api/health_component.h"
#include "vostrel/http/client.h"
#include "vostrel/http/message.h"
#include "vostrel/redis/check.h"
#include "vostrel/redis/client.h"
#include "vostrel/watch/pass_report.h"

namespace vostrel::service {

class Router;

// What the TronGrid requests of the watcher came back with, for the
// "trongrid" component: observe() wraps the watcher's HTTP client (beneath
// its rate budget, so it sees every request sent).
//
// Red once every request has failed (no answer, or a status other than 2xx
// and the rate-limit ones) for downAfter or three poll intervals, whichever
// is longer, and ok again with the first request that succeeds. While a
// rate-limit answer's pause lasts (403, 429, 503: Retry-After, else
// defaultPause), degraded.
//
// Thread safety: any thread.
class TronGridHealth {
 public:
  struct Options {
    std::chrono::nanoseconds pollInterval{std::chrono::seconds(10)};
    std::chrono::milliseconds downAfter{60000};
    std::chrono::milliseconds defaultPause{30000};
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  };
  explicit TronGridHealth(Options options);

  std::shared_ptr<HttpClient> observe(std::shared_ptr<HttpClient> inner);

  // What one request came back with: an answer's status and Retry-After, or
  // no answer (failure's reason).
  void answered(long status, long retryAfterSeconds);
  void failed(const std::string& reason);

  HealthState state();
  // When the last rate-limit pause ends (in the past when none lasts).
  std::chrono::steady_clock::time_point pausedUntil();

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  const Options options_;

  std::mutex mu_;
  std::optional<TimePoint> failingSince_;  // guarded by mu_: the first failure since the last success
  std::string lastFailure_;                // guarded by mu_
  TimePoint pausedUntil_{};                // guarded by mu_
  uint64_t answered_ = 0;                  // guarded by mu_: successful requests
};

struct HealthOptions {
  // Its own client with short time-outs, so that a stalled Redis shows in
  // the probe within about two refreshes.
  std::shared_ptr<RedisClient> redis;
  std::chrono::nanoseconds pollInterval{std::chrono::seconds(10)};
  // Shown as they are: networkName(TRONGRID_URL) and SCAN_MODE.
  std::string network;
  std::string scanMode;
  // The Redis server's settings and data marker, for the "redis" component;
  // without it the component follows PING alone.
  std::shared_ptr<RedisCheck> redisCheck;
  // The "trongrid" component; left out when null.
  std::shared_ptr<TronGridHealth> trongrid;
  // The parts of the service that report their own health
  // (health_component.h), shown after redis, trongrid, delivery and pass.
  std::vector<HealthComponent> components;
  // How often the background task refreshes the state; 0: never, the
  // owner calls refresh() (tests).
  std::chrono::milliseconds refreshEvery{1000};
  // A queued delivery older than this makes "delivery" degraded.
  std::chrono::milliseconds deliveryLate{60000};
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
};

class Health {
 public:
  // The service counts as started now. Refreshes the state once, then
  // starts the background task.
  explicit Health(HealthOptions options);
  ~Health();  // stops the background task
  Health(const Health&) = delete;
  Health& operator=(const Health&) = delete;

  // For WatcherOptions::onPassEnd and onProgress; any thread.
  void passEnded(const PassReport& report);
  void passProgress(size_t done, size_t total);

  // Reads Redis and the components now; the background task's step.
  void refresh();

  HttpResponse handleHealthz(const HttpRequest& r);  // GET /healthz
  HttpResponse handleLivez(const HttpRequest& r);    // GET /livez
  HttpResponse handleMetrics(const HttpRequest& r);  // GET /metrics

 private:
  // What refresh() read.
  struct Snapshot {
    std::chrono::system_clock::time_point at;
    bool redisUp = false;
    long long queued = 0;
    HealthLevel level = HealthLevel::kOk;  // the worst of the components read
    std::string before;                    // redis, trongrid, delivery: JSON members
    std::string after;                     // the registered ones: ",..." JSON members
  };
  void run();

  // Constant after construction.
  const HealthOptions options_;
  const std::chrono::system_clock::time_point startedAt_;

  std::mutex mu_;
  std::optional<PassReport> lastPass_;                          // guarded by mu_
  std::optional<std::chrono::system_clock::time_point> progressAt_;  // guarded by mu_: during a pass
  size_t progressDone_ = 0, progressTotal_ = 0;                 // guarded by mu_
  // guarded by mu_: replaced whole by each refresh, so that an answer
  // takes it with one pointer copy and is built outside the lock.
  std::shared_ptr<const Snapshot> snapshot_ = std::make_shared<const Snapshot>();

  std::mutex runMu_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by runMu_
  std::thread thread_;     // last: started once the rest is made
};

// vostrel_build_info and process_start_time_seconds (the families and their
// HELP texts are the registry's table). Call once at start-up.
void describeMetrics();

// The version as --version gives it, without the name: "0.1.0", and
// " (git <revision>)" when built from a checkout.
std::string serviceVersion();

// The TRON network a TronGrid URL reaches: "mainnet" (api.trongrid.io),
// "Shasta" (api.shasta.trongrid.io), "Nile" (nile.trongrid.io,
// api.nileex.io), else the URL's host (and port) as written.
std::string networkName(std::string_view trongridUrl);

// The server's handler: router's answers, each counted in
// vostrel_http_requests_total{path,code}; a path without a route of router
// counts as "other", so that the label stays bounded. router must outlive it.
AsyncHandler countRequests(const Router& router);

}  // namespace vostrel::service
