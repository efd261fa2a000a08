// The Vostrel service: reads its settings, proves Redis, starts the watcher
// and serves the HTTP API and the admin page until serving fails.

#include <algorithm>
#include <csignal>
#include <memory>
#include <optional>
#include <string>

#include "cmd/vostrel/admin.h"
#include "cmd/vostrel/api.h"
#include "cmd/vostrel/config.h"
#include "cmd/vostrel/console_api.h"
#include "cmd/vostrel/delivery.h"
#include "cmd/vostrel/log.h"
#include "cmd/vostrel/router.h"
#include "cmd/vostrel/server.h"
#include "cmd/vostrel/settings.h"
#include "vostrel/http_client.h"
#include "vostrel/keys.h"
#include "vostrel/quote.h"
#include "vostrel/redis.h"
#include "vostrel/watcher.h"

using namespace vostrel;
using namespace vostrel::service;

int main() {
  // Writes to a peer that has gone away must fail, not end the process.
  std::signal(SIGPIPE, SIG_IGN);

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

  // Process-wide objects: set here before any other thread exists, only read
  // afterwards, never freed.
  RedisOptions redisOptions;
  // Every fetch thread may hold a connection, beside the HTTP handlers.
  redisOptions.maxIdle = std::max<size_t>(redisOptions.maxIdle, 2 * scale.fetchConcurrency + 16);
  const auto rdb = std::make_shared<RedisClient>(redisAddr, redisOptions);
  if (const std::string err = rdb->ping(); !err.empty()) logFatal("Redis: " + err);

  if (const std::string cb = getEnv("CALLBACK_URL", ""); !cb.empty()) rdb->set(kCallbackUrlKey, cb);

  // Webhooks go through the delivery queue, which the per-transfer step
  // fills; the worker's blocking reads use a client of their own.
  options.deliveryStream = keys::kDeliveryStream;
  auto* deliveries = new DeliveryWorker(std::make_shared<RedisClient>(redisAddr), delivery);
  deliveries->start();

  Vostrel* cm = Vostrel::New(rdb, options).release();
  if (!notifyStream.empty()) cm->SetNotifyStream(notifyStream);
  cm->Start();

  auto* router = new Router();
  auto* api = new Api(*cm, rdb);
  registerApiRoutes(*router, *api);
  registerConsoleRoutes(*router,
                        *new ConsoleApi(rdb, {explorerTxUrl(getEnv("EXPLORER_TX_URL", ""))}),
                        [](AsyncHandler h) { return cors(std::move(h)); });
  router->handle("/admin", handleAdmin);

  logLine("vostrel listen " + listenAddr + " (REDIS=" + redisAddr +
          ", STREAM=" + boolStr(!notifyStream.empty()) + ")");

  auto* server = new HttpServer([router](HttpRequest r, Respond respond) {
    router->serve(std::move(r), std::move(respond));
  });
  if (const std::string err = server->listen(listenAddr); !err.empty()) logFatal(err);
  const std::string err = server->serve();
  logFatal(err.empty() ? "http: server closed" : err);
}
