// The Vostrel service: reads its settings, proves Redis, starts the watcher
// and serves the HTTP API, the admin page and the operator's probes until a
// stop signal (SIGTERM, SIGINT) or until serving fails.
//
// On the first stop signal it stops accepting connections, answers the
// requests in flight, lets the poll pass under way finish (at most
// kPassBound) and the webhook attempt under way end (bounded by its own
// time-out), and exits 0 after "vostrel stopped"; a second signal ends the
// process at once.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "vostrel/api/admin.h"
#include "vostrel/api/addresses.h"
#include "vostrel/api/auth.h"
#include "cmd/vostrel/config.h"
#include "vostrel/api/console.h"
#include "vostrel/delivery/worker.h"
#include "vostrel/api/health.h"
#include "vostrel/base/log.h"
#include "vostrel/http/router.h"
#include "vostrel/http/server.h"
#include "cmd/vostrel/settings.h"
#include "vostrel/http/client.h"
#include "vostrel/redis/schema.h"
#include "vostrel/base/quote.h"
#include "vostrel/redis/client.h"
#include "vostrel/watch/watcher.h"

using namespace vostrel;
using namespace vostrel::service;

namespace {

constexpr std::chrono::milliseconds kPassBound{30000};
// How long requests in flight have to be answered once a stop signal came.
constexpr std::chrono::milliseconds kRequestGrace{10000};

// SIGTERM and SIGINT, blocked in every thread and taken by sigwait on one.
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

int main() {
  // Writes to a peer that has gone away must fail, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Before any thread exists, so that all of them inherit the mask. The
  // dispositions are reset first: a shell starts background jobs with
  // SIGINT ignored, and an ignored signal never reaches sigwait.
  std::signal(SIGTERM, SIG_DFL);
  std::signal(SIGINT, SIG_DFL);
  const sigset_t signals = stopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  const std::string redisAddr = getEnv("REDIS_ADDR", "localhost:6379");
  const std::string notifyStream = getEnv("NOTIFY_STREAM", "");
  const std::string listenAddr = getEnv("PORT", ":16001");

  WatcherOptions options;
  const std::string interval = getEnv("POLL_INTERVAL", "10s");
  std::string intervalError;
  const auto pollInterval = pollIntervalSetting(interval, &intervalError);
  if (!pollInterval) logFatal(intervalError);
  options.pollInterval = *pollInterval;
  ScaleOptions scale;
  if (const std::string err = readScaleSettings([](const char* name) { return getEnv(name, ""); }, &scale);
      !err.empty())
    logFatal(err);
  options.trongrid.baseUrl = getEnv("TRONGRID_URL", kDefaultTronGridUrl);
  options.trongrid.contract = getEnv("USDT_CONTRACT", kUsdtContract);
  options.trongrid.apiKey = getEnv("TRONGRID_API_KEY", "");
  options.scale = scale;
  const std::shared_ptr<HttpClient> http = defaultHttpClient();
  options.http = http;
  options.log = [](std::string_view line) { logLine(line); };

  DeliveryOptions delivery;
  const std::string retries = getEnv("CALLBACK_RETRIES", "0");
  const std::optional<int> retryCount = parseRetryCount(retries);
  if (!retryCount)
    logFatal("invalid CALLBACK_RETRIES " + goQuote(retries) +
             ": want a whole number of retries from 0 to 1000000");
  delivery.retries = *retryCount;
  delivery.secret = getEnv("CALLBACK_SECRET", "");
  delivery.http = http;

  RedisOptions redisOptions;
  redisOptions.username = getEnv("REDIS_USERNAME", "");
  redisOptions.password = getEnv("REDIS_PASSWORD", "");
  // Every fetch thread may hold a connection, beside the HTTP handlers.
  redisOptions.maxIdle = std::max<size_t>(redisOptions.maxIdle, 2 * scale.fetchConcurrency + 16);

  // Process-wide objects: set here before any other thread exists, only read
  // afterwards, never freed.
  const auto rdb = std::make_shared<RedisClient>(redisAddr, redisOptions);
  if (const std::string err = rdb->ping(); !err.empty()) logFatal("Redis: " + err);

  if (const std::string cb = getEnv("CALLBACK_URL", ""); !cb.empty()) rdb->set(kCallbackUrlKey, cb);

  RedisOptions probeOptions = redisOptions;
  probeOptions.connectTimeout = std::chrono::milliseconds(1000);
  probeOptions.commandTimeout = std::chrono::milliseconds(1000);
  probeOptions.maxIdle = 4;
  HealthOptions healthOptions;
  healthOptions.redis = std::make_shared<RedisClient>(redisAddr, probeOptions);
  healthOptions.pollInterval = options.pollInterval;
  auto* health = new Health(healthOptions);
  describeMetrics();
  options.onPassEnd = [health](const PassReport& report) { health->passEnded(report); };

  // Webhooks go through the delivery queue, which the per-transfer step
  // fills; the worker's blocking reads use a client of their own.
  options.deliveryStream = keys::kDeliveryStream;
  auto* deliveries = new DeliveryWorker(std::make_shared<RedisClient>(redisAddr, redisOptions), delivery);
  deliveries->start();

  options.store = newRedisStore(rdb);
  auto* cm = new Watcher(options);
  if (!notifyStream.empty()) cm->setNotifyStream(notifyStream);
  cm->start();

  const auto* apiGate = new TokenGate({getEnv("API_TOKEN", "")});
  // The probes take the metrics token, and the API token beside it, so that
  // the console can show health with the token it already holds.
  const std::string metricsToken = getEnv("METRICS_TOKEN", "");
  const auto* probeGate =
      new TokenGate(metricsToken.empty() ? std::vector<std::string>{}
                                         : std::vector<std::string>{metricsToken, getEnv("API_TOKEN", "")});
  auto* router = new Router();
  auto* api = new Api(*cm, rdb);
  registerApiRoutes(*router, *api, *apiGate);
  registerConsoleRoutes(*router,
                        *new ConsoleApi(rdb, {explorerTxUrl(getEnv("EXPLORER_TX_URL", ""))}),
                        [apiGate](AsyncHandler h) { return apiGate->apiRoute(std::move(h)); });
  router->handle("/admin", handleAdmin);
  registerHealthRoutes(*router, *health, *probeGate);

  logLine("vostrel listen " + listenAddr + " (REDIS=" + rdb->displayAddr() +
          ", STREAM=" + boolStr(!notifyStream.empty()) + ")");

  auto* server = new HttpServer(countRequests(*router));
  if (const std::string err = server->listen(listenAddr); !err.empty()) logFatal(err);

  static std::atomic<bool> stopping{false};
  std::thread([signals, server, cm] {
    int sig = 0;
    sigwait(&signals, &sig);
    stopping = true;
    cm->stop();                       // the pass under way, if any, is the last one
    server->shutdown(kRequestGrace);  // serve() returns once the answers are out
    sigwait(&signals, &sig);
    _exit(128 + sig);
  }).detach();

  const std::string err = server->serve();
  if (!stopping) logFatal(err.empty() ? "http: server closed" : err);

  if (!cm->shutdown(kPassBound))
    logLine("vostrel: the poll pass did not end within " + std::to_string(kPassBound.count() / 1000) +
            "s; stopping without it");
  // After the pass: what it queued stays queued for the next start.
  deliveries->stop();
  logLine("vostrel stopped");
  std::fflush(stderr);
  _exit(0);
}
