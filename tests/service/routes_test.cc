// The route table as the service registers it: every path, its gate and
// whether it answers cross-origin, checked through the router built from the
// real table.
#include "vostrel/api/routes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>

#include "tests/support/redis_server.h"
#include "vostrel/api/addresses.h"
#include "vostrel/api/console.h"
#include "vostrel/api/health.h"
#include "vostrel/http/router.h"
#include "vostrel/watch/watcher.h"

namespace vostrel::service {
namespace {

using testing::RedisServer;

// Refusals are compared with this byte for byte, the final newline included.
constexpr char kUnauthorized[] = "{\"data\":null,\"msg\":\"unauthorized\",\"ok\":false}\n";

struct Expected {
  const char* path;
  Gate gate;
  bool cors;
};

// What each path must be, written out apart from the table it checks.
constexpr Expected kExpected[] = {
    {"/start", Gate::kApiToken, true},          {"/addresses", Gate::kApiToken, true},
    {"/addresses/add", Gate::kApiToken, true},  {"/addresses/remove", Gate::kApiToken, true},
    {"/config/callback", Gate::kApiToken, true}, {"/payments", Gate::kApiToken, true},
    {"/deliveries", Gate::kApiToken, true},     {"/deliveries/resend", Gate::kApiToken, true},
    {"/admin", Gate::kNone, false},             {"/healthz", Gate::kProbeToken, false},
    {"/livez", Gate::kProbeToken, false},       {"/metrics", Gate::kProbeToken, false},
};

class RoutesTest : public ::testing::Test {
 protected:
  RoutesTest() {
    WatcherOptions options;
    options.pollInterval = std::chrono::hours(1);     // no pass runs during a test
    options.trongrid.baseUrl = "http://127.0.0.1:9";  // and none would leave loopback
    options.store = newRedisStore(redis_.client());
    watcher_ = std::make_unique<Watcher>(options);
    api_ = std::make_unique<Api>(*watcher_, redis_.client());
    console_ = std::make_unique<ConsoleApi>(redis_.client(), ConsoleOptions{});
    HealthOptions healthOptions;
    healthOptions.redis = redis_.client();
    health_ = std::make_unique<Health>(healthOptions);
  }

  // These are raw pointers to the fixture's objects. A router built from them is local to a test
  // body and is gone before the fixture is.
  RouteTargets targets() { return {.api = api_.get(), .console = console_.get(), .health = health_.get()}; }

  static HttpResponse call(const Router& router, const std::string& method, const std::string& path,
                           const std::string& authorization = "") {
    HttpRequest r;
    r.method = method;
    r.target = path;
    if (!authorization.empty()) r.headers.emplace_back("Authorization", authorization);
    return router(r);
  }

  // Members are destroyed in reverse order, so the Redis server goes last, after the objects that
  // were given its client, and watcher_ goes after api_, which was given a reference to it. Keep
  // this order.
  RedisServer redis_;
  std::unique_ptr<Watcher> watcher_;
  std::unique_ptr<Api> api_;
  std::unique_ptr<ConsoleApi> console_;
  std::unique_ptr<Health> health_;
};

TEST_F(RoutesTest, TheTableHoldsEveryPathOnce) {
  std::set<std::string> want;
  for (const Expected& e : kExpected) want.insert(e.path);
  // A multiset keeps a path that is registered twice. The set comparison finds missing and extra
  // paths, and the size comparison then finds duplicates.
  std::multiset<std::string> got;
  for (const Route& route : routeTable(targets())) got.insert(route.path);
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), want);
  EXPECT_EQ(got.size(), want.size());
}

TEST_F(RoutesTest, EachRouteHasItsGateAndCors) {
  Router router;
  registerRoutes(router, targets(), {.api = "api-token", .metrics = "metrics-token"});
  for (const Expected& e : kExpected) {
    SCOPED_TRACE(e.path);
    const bool apiOpens = e.gate != Gate::kNone;  // the probes take the API token too
    const bool metricsOpens = e.gate == Gate::kProbeToken;
    // A kApiToken route admits the API token alone, a kProbeToken route either of the two tokens,
    // and a kNone route even a wrong one.
    const struct {
      const char* authorization;
      bool admitted;
    } tries[] = {
        {"", e.gate == Gate::kNone},
        {"Bearer wrong", e.gate == Gate::kNone},
        {"Bearer api-token", e.gate == Gate::kNone || apiOpens},
        {"Bearer metrics-token", e.gate == Gate::kNone || metricsOpens},
    };
    for (const auto& t : tries) {
      SCOPED_TRACE(t.authorization);
      const HttpResponse w = call(router, "GET", e.path, t.authorization);
      if (t.admitted) {
        // Whatever else the handler makes of a bare GET is not judged here, just that the gate let
        // it through.
        EXPECT_NE(w.status, 401);
      } else {
        EXPECT_EQ(w.status, 401);
        EXPECT_EQ(w.header("WWW-Authenticate"), "Bearer");
        EXPECT_EQ(w.header("Content-Type"), "application/json");
        EXPECT_EQ(w.body, kUnauthorized);
      }
      // Checked on refusals as well: without these headers a browser would not let a page on
      // another origin read the 401.
      EXPECT_EQ(w.header("Access-Control-Allow-Origin"), e.cors ? "*" : "");
      EXPECT_EQ(w.header("Access-Control-Allow-Headers"), e.cors ? "Content-Type, Authorization" : "");
    }
    // A preflight needs no token where cross-origin requests are answered.
    const HttpResponse preflight = call(router, "OPTIONS", e.path);
    if (e.cors) {
      EXPECT_EQ(preflight.status, 200);
      // The exact count keeps other fields from slipping in beside the cross-origin ones.
      EXPECT_EQ(preflight.headers.size(), 3u);
      EXPECT_EQ(preflight.header("Access-Control-Allow-Methods"), "GET, POST, DELETE, OPTIONS");
      EXPECT_EQ(preflight.header("Access-Control-Allow-Headers"), "Content-Type, Authorization");
      EXPECT_EQ(preflight.body, "");
    } else {
      // Where cross-origin requests are not answered, OPTIONS is an ordinary request: the gate
      // refuses it without a token, and the route without a gate answers 200.
      EXPECT_EQ(preflight.status, e.gate == Gate::kNone ? 200 : 401);
      EXPECT_EQ(preflight.header("Access-Control-Allow-Origin"), "");
    }
  }
}

TEST_F(RoutesTest, WithoutTokensEveryRouteIsOpen) {
  Router router;
  // Default tokens are empty, and an empty token turns its gate off.
  registerRoutes(router, targets(), {});
  for (const Expected& e : kExpected) {
    SCOPED_TRACE(e.path);
    const HttpResponse w = call(router, "GET", e.path);
    EXPECT_NE(w.status, 401);
    // Authorization is offered to cross-origin callers just when there is an API token to send;
    // here it must be left out.
    EXPECT_EQ(w.header("Access-Control-Allow-Headers"), e.cors ? "Content-Type" : "");
  }
}

TEST_F(RoutesTest, AMetricsTokenAloneLeavesTheApiOpen) {
  Router router;
  registerRoutes(router, targets(), {.api = "", .metrics = "metrics-token"});
  for (const Expected& e : kExpected) {
    SCOPED_TRACE(e.path);
    // Comparing two booleans asks for 401 on the kProbeToken routes and for another status on the
    // rest. So the empty API token opens its own routes, but a request without a token does not
    // pass for its holder on the probes.
    EXPECT_EQ(call(router, "GET", e.path).status == 401, e.gate == Gate::kProbeToken);
  }
}

}  // namespace
}  // namespace vostrel::service
