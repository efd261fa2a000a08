/*
 * Builds the JSON envelope the routes answer with and wraps handlers in layers:
 * refuseForeignWrites and cors take a handler and return one that either runs it or answers in its
 * place, while offload turns a blocking Handler into an AsyncHandler. A CorsPolicy is consulted at
 * two points, before the handler to admit a write and after it to name the origin in the answer's
 * headers. The wrappers own their inner handler and policy; the pool given to offload is only
 * referred to.
 */
#include "vostrel/api/envelope.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "vostrel/base/quote.h"
#include "vostrel/base/text.h"

namespace vostrel::service {
namespace {

// An empty list matches no origin, so setCorsHeaders has to test for it before it comes here.
bool listed(const CorsPolicy& policy, std::string_view origin) {
  for (const std::string& allowed : policy.allowOrigins)
    if (equalsIgnoreCase(allowed, origin)) return true;
  return false;
}

void setCorsHeaders(HttpResponse& w, bool allowAuthorization, const CorsPolicy& policy,
                    std::string_view origin) {
  w.headers.reserve(w.headers.size() + 4);
  if (policy.allowOrigins.empty()) {
    w.setHeader("Access-Control-Allow-Origin", "*");
  } else {
    if (listed(policy, origin)) w.setHeader("Access-Control-Allow-Origin", std::string(origin));
    // Set for an unlisted origin too: the answer differs by Origin, and a cache that did not know
    // could give one origin the answer made for another.
    w.setHeader("Vary", "Origin");
  }
  w.setHeader("Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS");
  w.setHeader("Access-Control-Allow-Headers", allowAuthorization ? "Content-Type, Authorization" : "Content-Type");
}

bool changesState(std::string_view method) { return method != "GET" && method != "HEAD" && method != "OPTIONS"; }

// host without the port a URL of scheme need not write.
std::string_view withoutDefaultPort(std::string_view host, bool https) {
  // With https, "a.example:443" becomes "a.example" while "a.example:80" stays as it is.
  const std::string_view port = https ? ":443" : ":80";
  if (host.ends_with(port)) host.remove_suffix(port.size());
  return host;
}

}  // namespace

void writeEnvelope(HttpResponse& w, bool ok, std::string_view msg, json::Value data) {
  w.setHeader("Content-Type", "application/json");
  w.body += json::Value(json::Value::Table{{"data", std::move(data)}, {"msg", msg}, {"ok", ok}}).text();
  w.body += '\n';
}

HttpResponse envelope(bool ok, std::string_view msg, json::Value data) {
  HttpResponse w;
  writeEnvelope(w, ok, msg, std::move(data));
  return w;
}

std::optional<HttpResponse> refuseOtherMethods(const HttpRequest& r, std::string_view method) {
  if (r.method == method) return std::nullopt;
  return envelope(false, kMethodNotAllowed);
}

HttpResponse redisError(LogLimiter& log, std::string_view path, std::string_view reason) {
  // The reason goes to the log only; the client gets the fixed message.
  log.log(path, "[vostrel] " + std::string(path) + ": redis error: " + goQuote(reason));
  return envelope(false, kRedisError);
}

bool sameOrigin(std::string_view origin, std::string_view host) {
  bool https = false;
  if (startsWithIgnoreCase(origin, "https://")) {
    https = true;
    origin.remove_prefix(8);
  } else if (startsWithIgnoreCase(origin, "http://")) {
    origin.remove_prefix(7);
  } else {
    return false;  // "null", or another scheme
  }
  // A bare scheme as origin and a missing Host would otherwise compare equal, both being empty.
  if (origin.empty() || host.empty()) return false;
  // Both sides drop the default port of the origin's scheme: an https origin a.example matches
  // Host "a.example:443", an http one does not.
  return equalsIgnoreCase(withoutDefaultPort(origin, https), withoutDefaultPort(host, https));
}

AsyncHandler refuseForeignWrites(AsyncHandler h, CorsPolicy policy) {
  return [h = std::move(h), policy = std::move(policy)](HttpRequest r, Respond respond) {
    if (changesState(r.method)) {
      // Both pointers reach into r, so they must be used before r is moved to h.
      const std::string* origin = r.findHeader("Origin");
      const std::string* host = r.findHeader("Host");
      if (origin && !sameOrigin(*origin, host ? std::string_view(*host) : std::string_view()) &&
          !listed(policy, *origin)) {
        HttpResponse w;
        w.status = 403;
        writeEnvelope(w, false, kOriginRefused);
        return respond(std::move(w));
      }
    }
    h(std::move(r), std::move(respond));
  };
}

Handler cors(Handler h, CorsPolicy policy) {
  return [h = std::move(h), policy = std::move(policy)](const HttpRequest& r) {
    HttpResponse w;
    // h's answer replaces w whole, so the headers can only be set after it.
    if (r.method != "OPTIONS") w = h(r);
    setCorsHeaders(w, false, policy, r.header("Origin"));
    return w;
  };
}

AsyncHandler cors(AsyncHandler h, bool allowAuthorization, CorsPolicy policy) {
  auto shared = std::make_shared<const CorsPolicy>(std::move(policy));
  return [h = std::move(h), allowAuthorization, shared](HttpRequest r, Respond respond) {
    // The origin is only named back when the policy lists origins.
    std::string origin = shared->allowOrigins.empty() ? "" : r.header("Origin");
    if (r.method == "OPTIONS") {
      HttpResponse w;
      setCorsHeaders(w, allowAuthorization, *shared, origin);
      return respond(std::move(w));
    }
    // The answer may come after this call has returned and r is gone, so the callback carries its
    // own copy of the origin and a share of the policy.
    h(std::move(r), [respond = std::move(respond), allowAuthorization, shared,
                     origin = std::move(origin)](HttpResponse w) {
      setCorsHeaders(w, allowAuthorization, *shared, origin);
      respond(std::move(w));
    });
  };
}

AsyncHandler offload(WorkerPool& pool, Handler handler) {
  // Shared, so that a job still queued keeps the handler alive. Several workers may call it at
  // once, so it must bear concurrent calls.
  auto shared = std::make_shared<const Handler>(std::move(handler));
  return [&pool, shared](HttpRequest r, Respond respond) {
    pool.run([shared, r = std::move(r), respond = std::move(respond)] { respond((*shared)(r)); });
  };
}

}  // namespace vostrel::service
