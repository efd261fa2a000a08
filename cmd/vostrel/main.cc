// The Vostrel service: answers --help and --version, else reads its
// settings, proves Redis, starts the watcher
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
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cmd/vostrel/command_line.h"
#include "cmd/vostrel/config.h"
#include "vostrel/api/addresses.h"
#include "vostrel/api/console.h"
#include "vostrel/api/health.h"
#include "vostrel/api/quota_health.h"
#include "vostrel/api/node_health.h"
#include "vostrel/api/routes.h"
#include "vostrel/base/heartbeat.h"
#include "vostrel/base/log.h"
#include "vostrel/base/metrics.h"
#include "vostrel/base/quote.h"
#include "vostrel/delivery/settings.h"
#include "vostrel/delivery/worker.h"
#include "vostrel/http/client.h"
#include "vostrel/http/listener.h"
#include "vostrel/http/router.h"
#include "vostrel/redis/check.h"
#include "vostrel/redis/client.h"
#include "vostrel/redis/schema.h"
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

std::string environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string yesNo(bool b) { return b ? "yes" : "no"; }

// Whether a webhook URL is stored (set through the API at an earlier run).
bool hasStoredCallback(RedisClient& redis) {
  const Result<std::string> url = redis.get(keys::kCallbackUrl);
  return url && !url->empty();
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + std::min(argc, 1), argv + argc);
  if (const std::optional<CommandLineAnswer> answer = answerCommandLine(args)) {
    std::fputs(answer->out.c_str(), stdout);
    std::fputs(answer->err.c_str(), stderr);
    return answer->exitStatus;
  }

  // Writes to a peer that has gone away must fail, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Before any thread exists, so that all of them inherit the mask. The
  // dispositions are reset first: a shell starts background jobs with
  // SIGINT ignored, and an ignored signal never reaches sigwait.
  std::signal(SIGTERM, SIG_DFL);
  std::signal(SIGINT, SIG_DFL);
  const sigset_t signals = stopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  Result<Config> loaded = loadConfig(environmentValue);
  if (!loaded) logFatal(loaded.reason());
  const Config config = std::move(loaded).value();
  setLogFormat(config.logFormat);

  WatcherOptions options;
  options.pollInterval = config.pollInterval;
  options.trongrid = config.trongrid;
  options.scale = config.scale;
  const std::shared_ptr<HttpClient> http = defaultHttpClient();
  options.http = http;
  options.log = processLog();
  options.paymentLog = processLog();

  DeliveryOptions delivery;
  delivery.retries = config.callbackRetries;
  delivery.concurrency = config.callbackConcurrency;
  delivery.secret = config.callbackSecret;
  delivery.previousSecret = config.callbackSecretPrevious;
  delivery.http = http;

  RedisOptions redisOptions;
  redisOptions.username = config.redisUsername;
  redisOptions.password = config.redisPassword;
  // Every fetch thread may hold a connection, beside the HTTP handlers.
  redisOptions.maxIdle =
      std::max<size_t>(redisOptions.maxIdle, 2 * static_cast<size_t>(config.scale.fetchConcurrency) + 16);

  // Process-wide objects: made here before any other thread exists and kept
  // until the process ends (it ends by _exit, never by returning).
  const auto redis = std::make_shared<RedisClient>(config.redisAddr, redisOptions);
  if (const Status pong = redis->ping(); !pong) logFatal("Redis: " + pong.reason());
  if (!config.notifyStream.empty()) {
    // Every announcement goes on it, so a key of another type ends the start
    // here rather than failing every payment's step.
    const Result<RedisReply> type = redis->command({"TYPE", config.notifyStream});
    if (!type) logFatal("Redis: " + type.reason());
    if (type->str != "stream" && type->str != "none")
      logFatal("NOTIFY_STREAM " + goQuote(config.notifyStream) + " holds a " + type->str + ", not a stream");
  }

  if (!config.callbackUrl.empty()) redis->set(keys::kCallbackUrl, config.callbackUrl);

  // Every instance on this Redis signs and retries alike: this one takes
  // deliveries only while its settings are the ones in force.
  DeliverySettingsOptions settings;
  settings.secret = config.callbackSecret;
  settings.previousSecret = config.callbackSecretPrevious;
  settings.retries = config.callbackRetries;
  settings.replace = config.callbackSettingsReplace;
  const auto deliverySettings = std::make_unique<DeliverySettingsGate>(redis, settings);
  deliverySettings->check();
  delivery.admits = [gate = deliverySettings.get()] { return gate->admits(); };

  RedisOptions probeOptions = redisOptions;
  probeOptions.connectTimeout = std::chrono::milliseconds(1000);
  probeOptions.commandTimeout = std::chrono::milliseconds(1000);
  probeOptions.maxIdle = 4;
  const auto probeRedis = std::make_shared<RedisClient>(config.redisAddr, probeOptions);

  // Redis is checked, not trusted: an evicting server ends the start here;
  // lost data found later stores CALLBACK_URL again.
  RedisCheckOptions checkOptions;
  checkOptions.redis = probeRedis;
  checkOptions.checkEvery = std::chrono::duration_cast<std::chrono::steady_clock::duration>(config.redisCheckInterval);
  checkOptions.onDataLost = [redis, url = config.callbackUrl] {
    if (url.empty()) return;
    if (const Status stored = redis->set(keys::kCallbackUrl, url); stored)
      logLine("[vostrel] CALLBACK_URL stored again");
  };
  const auto redisCheck = std::make_shared<RedisCheck>(checkOptions);
  if (const Status checked = redisCheck->startUp(); !checked) logFatal(checked.reason());

  TronGridHealth::Options trongridHealth;
  trongridHealth.pollInterval = options.pollInterval;
  trongridHealth.downAfter = std::chrono::duration_cast<std::chrono::milliseconds>(config.trongridDownAfter);
  trongridHealth.defaultPause = options.rateLimitPause;
  const auto trongrid = std::make_shared<TronGridHealth>(trongridHealth);
  options.http = trongrid->observe(http);

  HealthOptions healthOptions;
  healthOptions.redis = probeRedis;
  healthOptions.pollInterval = options.pollInterval;
  healthOptions.network = networkName(config.trongrid.baseUrl);
  healthOptions.scanMode = std::string(scanModeName(config.scale.scanMode));
  healthOptions.redisCheck = redisCheck;
  healthOptions.trongrid = trongrid;
  const auto quota = std::make_shared<QuotaPlan>(QuotaPlanOptions{
      .dailyQuota = config.scale.trongridDailyQuota,
      .pollInterval = config.pollInterval,
      .trongridRps = config.scale.trongridRps,
      .scanMode = config.scale.scanMode,
      .log = [](std::string_view line) { logLine(line); },
  });
  healthOptions.components.push_back(quotaHealthComponent(quota));
  options.quota = quota;
  healthOptions.components.push_back(deliverySettings->component());
  if (config.nodeSource) {
    // SOURCE=node: the operator's node replaces TronGrid; its state is a
    // health component of its own.
    NodeSource::Options node;
    node.settings = config.node;
    node.contract = config.trongrid.contract;
    node.tokenDecimals = config.scale.tokenDecimals;
    node.http = http;
    options.node = std::make_shared<NodeSource>(std::move(node));
    healthOptions.components.push_back(nodeHealthComponent(options.node));
  }
  const auto health = std::make_unique<Health>(healthOptions);
  describeMetrics();
  // TronGrid requests that failed, for the heartbeat.
  static std::atomic<uint64_t> trongridFailures{0};
  options.onPassEnd = [health = health.get()](const PassReport& report) {
    trongridFailures += report.trongridFailures;
    health->passEnded(report);
  };
  options.onProgress = [health = health.get()](size_t done, size_t total) { health->passProgress(done, total); };

  // Webhooks go through the delivery queue, which the per-transfer step
  // fills; the worker's blocking reads use a client of their own.
  options.deliveryStream = keys::kDeliveryStream;
  const auto deliveries =
      std::make_unique<DeliveryWorker>(std::make_shared<RedisClient>(config.redisAddr, redisOptions), delivery);
  deliveries->start();

  options.store = newRedisStore(redis);
  const auto watcher = std::make_unique<Watcher>(options);
  if (!config.notifyStream.empty()) watcher->setNotifyStream(config.notifyStream);
  watcher->start();

  const auto api = std::make_unique<Api>(*watcher, redis);
  const auto console = std::make_unique<ConsoleApi>(redis, ConsoleOptions{config.explorerTxUrl});
  const auto router = std::make_unique<Router>();
  registerRoutes(*router, {.api = api.get(), .console = console.get(), .health = health.get()}, config.tokens,
                 CorsPolicy{config.corsAllowOrigins});

  // What the operator set, and whether each secret is set; never their values.
  logInfo("vostrel listen " + config.listenAddr + " (REDIS=" + redis->displayAddr() +
              ", STREAM=" + yesNo(!config.notifyStream.empty()) + ")",
          {{"version", versionNumber()},
           {"mode", healthOptions.scanMode},
           {"poll_interval", describeInterval(config.pollInterval)},
           {"trongrid_rps", config.scale.trongridRps},
           {"trongrid_url", config.trongrid.baseUrl},
           {"stream", config.notifyStream.empty() ? "-" : config.notifyStream},
           {"webhook", yesNo(!config.callbackUrl.empty() || hasStoredCallback(*redis))},
           {"signing_secret", yesNo(!config.callbackSecret.empty())},
           {"api_token", yesNo(!config.tokens.api.empty())},
           {"trongrid_api_key", yesNo(!config.trongrid.apiKey.empty())}});
  for (const std::string& warning : startupWarnings(config)) logLine(warning);
  // The quota's warning line at start, when the projection is over it.
  if (const Result<RedisReply> watched = redis->command({"SCARD", keys::kAddresses}))
    quota->plan(watched->integer);

  HeartbeatOptions heartbeatOptions;
  heartbeatOptions.log = processLog();
  heartbeatOptions.totals = [] {
    const auto deliveries = [](const char* outcome) {
      return static_cast<uint64_t>(metrics::value("vostrel_webhook_deliveries_total", {{"outcome", outcome}}));
    };
    return HeartbeatCounts{
        .passes = static_cast<uint64_t>(metrics::value("vostrel_passes_total")),
        .payments = static_cast<uint64_t>(metrics::value("vostrel_announcements_total")),
        .deliveries = deliveries("delivered"),
        .failures = trongridFailures + deliveries("retried") + deliveries("failed")};
  };
  const auto heartbeat = std::make_unique<Heartbeat>(heartbeatOptions);
  heartbeat->start();

  ServerOptions serverOptions;
  // Handlers never block the I/O threads: a few carry any load this
  // process can serve, and each one more costs memory while idle.
  serverOptions.threads =
      config.httpThreads > 0 ? config.httpThreads
                             : static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
  const auto server = std::make_unique<HttpServer>(countRequests(*router), serverOptions);
  if (const std::string err = server->listen(config.listenAddr); !err.empty()) logFatal(err);

  static std::atomic<bool> stopping{false};
  std::thread([signals, server = server.get(), watcher = watcher.get()] {
    int sig = 0;
    sigwait(&signals, &sig);
    stopping = true;
    watcher->stop();                  // the pass under way, if any, is the last one
    server->shutdown(kRequestGrace);  // serve() returns once the answers are out
    sigwait(&signals, &sig);
    _exit(128 + sig);
  }).detach();

  const std::string err = server->serve();
  if (!stopping) logFatal(err.empty() ? "http: server closed" : err);

  if (!watcher->shutdown(kPassBound))
    logLine("vostrel: the poll pass did not end within " + std::to_string(kPassBound.count() / 1000) +
            "s; stopping without it");
  // After the pass: what it queued stays queued for the next start.
  deliveries->stop();
  logLine("vostrel stopped");
  std::fflush(stderr);
  _exit(0);
}
