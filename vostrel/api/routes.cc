#include "vostrel/api/routes.h"

#include <utility>

#include "vostrel/api/addresses.h"
#include "vostrel/api/admin.h"
#include "vostrel/api/auth.h"
#include "vostrel/api/console.h"
#include "vostrel/api/envelope.h"
#include "vostrel/api/health.h"
#include "vostrel/http/router.h"

namespace vostrel::service {
namespace {

// handler of target, run on target's pool.
template <class Target>
AsyncHandler onPool(Target& target, HttpResponse (Target::*handler)(const HttpRequest&)) {
  return offload(target.pool(), [&target, handler](const HttpRequest& r) { return (target.*handler)(r); });
}

AsyncHandler atOnce(Handler handler) {
  return [handler = std::move(handler)](HttpRequest r, Respond respond) { respond(handler(r)); };
}

}  // namespace

std::vector<Route> routeTable(const RouteTargets& targets) {
  std::vector<Route> routes;
  if (Api* api = targets.api) {
    routes.push_back({"/start", Gate::kApiToken, true, onPool(*api, &Api::handleStart)});
    routes.push_back({"/addresses", Gate::kApiToken, true, [api](HttpRequest r, Respond respond) {
                        api->serveAddresses(std::move(r), std::move(respond));
                      }});
    routes.push_back({"/addresses/add", Gate::kApiToken, true, onPool(*api, &Api::handleAddressesAdd)});
    routes.push_back({"/addresses/remove", Gate::kApiToken, true, onPool(*api, &Api::handleAddressesRemove)});
    routes.push_back({"/config/callback", Gate::kApiToken, true, onPool(*api, &Api::handleConfigCallback)});
  }
  if (ConsoleApi* console = targets.console) {
    routes.push_back({"/payments", Gate::kApiToken, true, [console](HttpRequest r, Respond respond) {
                        console->servePayments(std::move(r), std::move(respond));
                      }});
    routes.push_back({"/deliveries", Gate::kApiToken, true, onPool(*console, &ConsoleApi::handleDeliveries)});
    routes.push_back(
        {"/deliveries/resend", Gate::kApiToken, true, onPool(*console, &ConsoleApi::handleDeliveriesResend)});
  }
  routes.push_back({"/admin", Gate::kNone, false, atOnce(handleAdmin)});
  if (Health* health = targets.health) {
    // Answered from memory on the connection's own thread: no Redis round
    // trip, no handoff. /livez takes the probes' gate too, so that one token
    // opens every probe.
    routes.push_back({"/healthz", Gate::kProbeToken, false,
                      atOnce([health](const HttpRequest& r) { return health->handleHealthz(r); })});
    routes.push_back({"/livez", Gate::kProbeToken, false,
                      atOnce([health](const HttpRequest& r) { return health->handleLivez(r); })});
    routes.push_back({"/metrics", Gate::kProbeToken, false,
                      atOnce([health](const HttpRequest& r) { return health->handleMetrics(r); })});
  }
  return routes;
}

void registerRoutes(Router& router, const RouteTargets& targets, const AccessTokens& tokens,
                    const CorsPolicy& corsPolicy) {
  const TokenGate open({});
  const TokenGate apiGate({tokens.api});
  // The probes take the metrics token, and the API token beside it, so that
  // the console can show health with the token it already holds.
  const TokenGate probeGate(tokens.metrics.empty() ? std::vector<std::string>{}
                                                   : std::vector<std::string>{tokens.metrics, tokens.api});
  for (Route& route : routeTable(targets)) {
    const TokenGate& gate = route.gate == Gate::kApiToken     ? apiGate
                            : route.gate == Gate::kProbeToken ? probeGate
                                                              : open;
    // The origin check comes before the token: a page on another origin
    // learns nothing from the gate's answer.
    AsyncHandler handler = refuseForeignWrites(gate.guard(std::move(route.handler)), corsPolicy);
    if (route.cors) handler = cors(std::move(handler), gate.enabled(), corsPolicy);
    router.handle(route.path, std::move(handler));
  }
}

}  // namespace vostrel::service
