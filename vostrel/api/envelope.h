// What every JSON route answers with and how it is served: the envelope
// {"data":..,"msg":"..","ok":..} plus a line feed, the method check, the
// cross-origin headers, and the hand-off of a handler that waits on Redis to
// a worker pool.
//
// Every envelope goes out with status 200 unless a gate refuses the request;
// only "ok" tells success from failure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vostrel/base/json.h"
#include "vostrel/base/log.h"
#include "vostrel/http/message.h"
#include "vostrel/http/worker_pool.h"

namespace vostrel::service {

inline constexpr char kMethodNotAllowed[] = "Method not allowed";
inline constexpr char kInvalidJson[] = "invalid json";
inline constexpr char kRedisError[] = "redis error";

// Sets Content-Type "application/json" and appends the envelope to w's body.
// data defaults to null. Leaves the status alone.
void writeEnvelope(HttpResponse& w, bool ok, std::string_view msg, json::Value data = {});
HttpResponse envelope(bool ok, std::string_view msg, json::Value data = {});

// The "Method not allowed" envelope when r's method is not method; nullopt
// when it is.
std::optional<HttpResponse> refuseOtherMethods(const HttpRequest& r, std::string_view method);

// The "redis error" envelope of the route at path. The reason is logged
// through log as "<path>: redis error: <reason>", limited per path, so that a
// Redis that stays down does not flood the log.
HttpResponse redisError(LogLimiter& log, std::string_view path, std::string_view reason);

// Which other origins' pages may use the API. Empty: none may write, and
// every origin may read answers (Access-Control-Allow-Origin "*"). Set: those
// listed may write, and only they may read, their origin named in
// Access-Control-Allow-Origin. Entries are in serializedOrigin form.
struct CorsPolicy {
  std::vector<std::string> allowOrigins;
};

inline constexpr char kOriginRefused[] = "origin not allowed";

// Whether the Origin header value names the origin the request was sent to:
// its host[:port] equals the Host header (ASCII case aside, the scheme's
// default port written or not). The scheme is not compared: behind a proxy
// that ends TLS the service sees plain HTTP.
bool sameOrigin(std::string_view origin, std::string_view host);

// h behind the browser check: a request that may change state (any method
// but GET, HEAD and OPTIONS) with an Origin header that is neither the
// service's own (sameOrigin) nor listed in policy is answered 403 with
// {"data":null,"msg":"origin not allowed","ok":false}; h does not run. A
// request without Origin (curl, servers) passes.
AsyncHandler refuseForeignWrites(AsyncHandler h, CorsPolicy policy);

// Wraps h so that every answer carries the cross-origin headers:
// Access-Control-Allow-Origin as policy says (with a list, the request's
// origin when listed, and "Vary: Origin" on every answer), -Allow-Methods
// "GET, POST, DELETE, OPTIONS" and -Allow-Headers "Content-Type" (with
// allowAuthorization "Content-Type, Authorization", so that a page on another
// origin may send a token). An OPTIONS request is answered right there:
// status 200, those headers, nothing else; h does not run.
Handler cors(Handler h, CorsPolicy policy = {});
AsyncHandler cors(AsyncHandler h, bool allowAuthorization = false, CorsPolicy policy = {});

// handler run on pool, which may block; its answer is given from there.
// pool must outlive every request still in flight.
AsyncHandler offload(WorkerPool& pool, Handler handler);

}  // namespace vostrel::service
