#include "vostrel/api/envelope.h"

#include <memory>
#include <string>
#include <utility>

#include "vostrel/base/quote.h"

namespace vostrel::service {
namespace {

constexpr std::pair<const char*, const char*> kCorsHeaders[] = {
    {"Access-Control-Allow-Origin", "*"},
    {"Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS"},
    {"Access-Control-Allow-Headers", "Content-Type"},
};

void setCorsHeaders(HttpResponse& w, bool allowAuthorization) {
  for (const auto& [name, value] : kCorsHeaders) w.setHeader(name, value);
  if (allowAuthorization) w.setHeader("Access-Control-Allow-Headers", "Content-Type, Authorization");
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
  log.log(path, "[vostrel] " + std::string(path) + ": redis error: " + goQuote(reason));
  return envelope(false, kRedisError);
}

Handler cors(Handler h) {
  return [h = std::move(h)](const HttpRequest& r) {
    HttpResponse w;
    if (r.method != "OPTIONS") w = h(r);
    setCorsHeaders(w, false);
    return w;
  };
}

AsyncHandler cors(AsyncHandler h, bool allowAuthorization) {
  return [h = std::move(h), allowAuthorization](HttpRequest r, Respond respond) {
    if (r.method == "OPTIONS") {
      HttpResponse w;
      setCorsHeaders(w, allowAuthorization);
      return respond(std::move(w));
    }
    h(std::move(r), [respond = std::move(respond), allowAuthorization](HttpResponse w) {
      setCorsHeaders(w, allowAuthorization);
      respond(std::move(w));
    });
  };
}

AsyncHandler offload(WorkerPool& pool, Handler handler) {
  auto shared = std::make_shared<const Handler>(std::move(handler));
  return [&pool, shared](HttpRequest r, Respond respond) {
    pool.run([shared, r = std::move(r), respond = std::move(respond)] { respond((*shared)(r)); });
  };
}

}  // namespace vostrel::service
