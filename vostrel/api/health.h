// The operator's probes: GET /healthz for load balancers and GET /metrics
// for Prometheus, and the request counter around the whole router.
//
// /healthz answers 200 {"ok":true,...} when Redis answers PING and the last
// poll pass ended within three poll intervals (or the service started less
// than three intervals ago), else 503 {"ok":false,...}. The body, members in
// this order:
//   {"ok":B,"redis":B,"started_at":<unix ms>,
//    "last_pass":{"start":<unix ms>,"end":<unix ms>,"duration_ms":N,
//                 "addresses":N,"trongrid_failures":N} or null before the first,
//    "rate_limit_pauses":N,"delivery_queue":N,
//    "version":"0.1.0 (git abc1234)","network":"mainnet","scan_mode":"address"}
// and a line feed. delivery_queue is 0 while Redis does not answer. The
// last three name what runs, for the console's header: they are in this
// answer because it is given while Redis is down.
//
// /metrics answers the process-wide registry (vostrel/metrics.h) in the
// Prometheus text format 0.0.4, with the process's resident memory read at
// scrape time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vostrel/api/health_component.h"
#include "vostrel/http/message.h"
#include "vostrel/http/worker_pool.h"
#include "vostrel/watch/pass_report.h"
#include "vostrel/redis/client.h"

namespace vostrel::service {

class Router;

struct HealthOptions {
  // Its own client with short time-outs, so that a stalled Redis makes the
  // probe answer 503 soon rather than the prober give up.
  std::shared_ptr<RedisClient> redis;
  std::chrono::nanoseconds pollInterval{std::chrono::seconds(10)};
  // Shown as they are: networkName(TRONGRID_URL) and SCAN_MODE.
  std::string network;
  std::string scanMode;
  // The parts of the service that report their own health (health_component.h).
  std::vector<HealthComponent> components;
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
};

class Health {
 public:
  // The service counts as started now.
  explicit Health(HealthOptions options);

  // For WatcherOptions::onPassEnd; any thread.
  void passEnded(const PassReport& report);

  HttpResponse handleHealthz(const HttpRequest& r);  // GET /healthz
  HttpResponse handleMetrics(const HttpRequest& r);  // GET /metrics

  // Where the routes (routes.h) run the handlers: /healthz waits on Redis.
  WorkerPool& pool() { return pool_; }

 private:
  // Constant after construction.
  const HealthOptions options_;
  const std::chrono::system_clock::time_point startedAt_;

  std::mutex mu_;
  std::optional<PassReport> lastPass_;  // guarded by mu_

  // Last, so that it goes first: its threads finish before what they use.
  WorkerPool pool_{4};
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
