// Every path the service serves, in one table: its handler, the token that
// opens it, and whether it answers cross-origin requests. The router is built
// from this table and from nothing else.
//
//   path               gate          CORS
//   /start             API token     yes
//   /addresses         API token     yes
//   /addresses/add     API token     yes
//   /addresses/remove  API token     yes
//   /config/callback   API token     yes
//   /payments          API token     yes
//   /deliveries        API token     yes
//   /deliveries/resend API token     yes
//   /admin             none          no
//   /healthz           probe token   no
//   /metrics           probe token   no
//
// A CORS route answers a preflight (OPTIONS) itself, without a token, and
// its refusals carry the cross-origin headers too. On every path a request
// that may change state and comes from a page of another origin, one not
// listed in CORS_ALLOW_ORIGINS, is refused with 403 before its gate
// (refuseForeignWrites, envelope.h).
#pragma once

#include <string>
#include <vector>

#include "vostrel/api/envelope.h"
#include "vostrel/http/message.h"

namespace vostrel::service {

class Api;
class ConsoleApi;
class Health;
class Router;

enum class Gate {
  kNone,        // open to all
  kApiToken,    // API_TOKEN
  kProbeToken,  // METRICS_TOKEN, or API_TOKEN beside it
};

struct Route {
  const char* path;
  Gate gate;
  bool cors;
  AsyncHandler handler;
};

// What the routes serve; each must outlive the router and every request still
// in flight. A part left null has its routes left out, so that a test can
// drive one part alone.
struct RouteTargets {
  Api* api = nullptr;
  ConsoleApi* console = nullptr;
  Health* health = nullptr;
};

// The tokens as configured; empty is unset.
struct AccessTokens {
  std::string api;
  std::string metrics;
};

std::vector<Route> routeTable(const RouteTargets& targets);

// Registers every route of routeTable(targets) on router, each behind the
// origin check and its gate and, where it says so, wrapped by cors.
void registerRoutes(Router& router, const RouteTargets& targets, const AccessTokens& tokens,
                    const CorsPolicy& corsPolicy = {});

}  // namespace vostrel::service
