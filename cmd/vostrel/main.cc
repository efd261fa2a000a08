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
#include "vostrel/api/node_health.h"
#include "vostrel/api/routes.h"
#include "vostrel/base/log.h"
#include "vostrel/base/quote.h"
#include "vostrel/delivery/worker.h"
#include "vostrel/http/client.h"
#include "vostrel/http/listener.h"
#include "vostrel/http/router.h"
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

  WatcherOptions options;
  options.pollInterval = config.pollInterval;
  options.trongrid = config.trongrid;
  options.scale = config.scale;
  const std::shared_ptr<HttpClient> http = defaultHttpClient();
  options.http = http;
  options.log = [](std::string_view line) { logLine(line); };

  DeliveryOptions delivery;
  delivery.retries = config.callbackRetries;
  delivery.secret = config.callbackSecret;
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

  RedisOptions probeOptions = redisOptions;
  probeOptions.connectTimeout = std::chrono::milliseconds(1000);
  probeOptions.commandTimeout = std::chrono::milliseconds(1000);
  probeOptions.maxIdle = 4;
  HealthOptions healthOptions;
  healthOptions.redis = std::make_shared<RedisClient>(config.redisAddr, probeOptions);
  healthOptions.pollInterval = options.pollInterval;
  healthOptions.network = networkName(config.trongrid.baseUrl);
  healthOptions.scanMode = config.scale.scanMode == ScanMode::kContract ? "contract" : "address";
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
  options.onPassEnd = [health = health.get()](const PassReport& report) { health->passEnded(report); };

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

  logLine("vostrel listen " + config.listenAddr + " (REDIS=" + redis->displayAddr() +
          ", STREAM=" + yesNo(!config.notifyStream.empty()) + ")");
  for (const std::string& warning : startupWarnings(config)) logLine(warning);

  const auto server = std::make_unique<HttpServer>(countRequests(*router));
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
