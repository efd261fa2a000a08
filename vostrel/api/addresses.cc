#include "vostrel/api/addresses.h"

#include <array>
#include <optional>
#include <utility>

#include "vostrel/api/auth.h"
#include "vostrel/http/router.h"

namespace vostrel::service {
namespace {

constexpr std::pair<const char*, const char*> kCorsHeaders[] = {
    {"Access-Control-Allow-Origin", "*"},
    {"Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS"},
    {"Access-Control-Allow-Headers", "Content-Type"},
};

constexpr char kMethodNotAllowed[] = "Method not allowed";
constexpr char kInvalidJson[] = "invalid json";
constexpr char kAddressesRequired[] = "addresses required";
constexpr char kRedisError[] = "redis error";

// The UTF-8 forms of the Unicode white space characters: ASCII \t \n \v \f
// \r and space, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029,
// U+202F, U+205F and U+3000. Each begins with a lead byte and is a whole
// character, so matching bytes at either end of a text matches characters.
constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\t", "\n", "\v", "\f", "\r", " ",
    "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80",
    "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84",
    "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89",
    "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f",
    "\xe3\x80\x80",
};

size_t leadingSpace(std::string_view s) {
  for (std::string_view w : kWhiteSpace)
    if (s.starts_with(w)) return w.size();
  return 0;
}

size_t trailingSpace(std::string_view s) {
  for (std::string_view w : kWhiteSpace)
    if (s.ends_with(w)) return w.size();
  return 0;
}

HttpResponse envelope(bool ok, std::string_view msg, json::Value data = {}) {
  HttpResponse w;
  jsonResp(w, ok, msg, std::move(data));
  return w;
}

HttpResponse callbackUrlAnswer(std::string url) {
  return envelope(true, "ok", json::Value::Table{{"callback_url", std::move(url)}});
}

// Reads the first value of a request body into a record whose one field is
// read by field(); the rest of the body is not looked at.
template <class Field>
bool readRequest(std::string_view body, std::string_view member, Field field) {
  json::Reader r(body);
  if (r.peek() == json::Reader::Kind::kNull) return r.readNull();
  if (!r.enterObject()) return false;
  std::string name;
  while (r.nextMember(&name)) {
    if (json::nameMatches(name, member)) {
      field(r);
    } else {
      r.skipValue();
    }
  }
  return r.ok();
}

}  // namespace

std::optional<std::vector<std::string>> readAddressRequest(std::string_view body) {
  std::vector<std::string> addresses;
  if (!readRequest(body, "addresses",
                   [&](json::Reader& r) { return json::readStringList(r, &addresses); }))
    return std::nullopt;
  return addresses;
}

std::optional<std::string> readCallbackRequest(std::string_view body) {
  std::string url;
  if (!readRequest(body, "callback_url", [&](json::Reader& r) { return json::readString(r, &url); }))
    return std::nullopt;
  return url;
}

namespace {

void setCorsHeaders(HttpResponse& w) {
  for (const auto& [name, value] : kCorsHeaders) w.setHeader(name, value);
}

}  // namespace

Handler cors(Handler h) {
  return [h = std::move(h)](const HttpRequest& r) {
    HttpResponse w;
    if (r.method != "OPTIONS") w = h(r);
    setCorsHeaders(w);
    return w;
  };
}

AsyncHandler cors(AsyncHandler h) {
  return [h = std::move(h)](HttpRequest r, Respond respond) {
    if (r.method == "OPTIONS") {
      HttpResponse w;
      setCorsHeaders(w);
      return respond(std::move(w));
    }
    h(std::move(r), [respond = std::move(respond)](HttpResponse w) {
      setCorsHeaders(w);
      respond(std::move(w));
    });
  };
}

void jsonResp(HttpResponse& w, bool ok, std::string_view msg, json::Value data) {
  w.setHeader("Content-Type", "application/json");
  w.body += json::Value(json::Value::Table{{"data", std::move(data)}, {"msg", msg}, {"ok", ok}}).text();
  w.body += '\n';
}

std::string trimSpace(std::string_view s) {
  while (size_t n = leadingSpace(s)) s.remove_prefix(n);
  while (size_t n = trailingSpace(s)) s.remove_suffix(n);
  return std::string(s);
}

std::vector<std::string> trimAddrs(const std::vector<std::string>& s) {
  std::vector<std::string> out;
  out.reserve(s.size());
  for (const std::string& entry : s) {
    std::string trimmed = trimSpace(entry);
    if (!trimmed.empty()) out.push_back(std::move(trimmed));
  }
  return out;
}

Api::Api(Watcher& cm, std::shared_ptr<RedisClient> rdb, size_t maxThreads)
    : cm_(cm), rdb_(std::move(rdb)), pool_(maxThreads) {}

HttpResponse Api::handleStart(const HttpRequest& r) {
  if (r.method != "POST") return envelope(false, kMethodNotAllowed);
  cm_.start();
  return envelope(true, "started");
}

HttpResponse Api::handleAddresses(const HttpRequest& r) {
  if (r.method != "GET") return envelope(false, kMethodNotAllowed);
  return listAddresses();
}

HttpResponse Api::listAddresses() {
  const Result<std::vector<std::string>> list = cm_.addresses();
  if (!list) return envelope(false, kRedisError);
  return envelope(true, "ok", json::Value::Table{{"addresses", json::Value::strings(*list)}});
}

void Api::serveAddresses(HttpRequest r, Respond respond) {
  if (r.method != "GET") return respond(envelope(false, kMethodNotAllowed));
  addressReads_.get(std::move(respond));
}

AsyncHandler Api::offload(HttpResponse (Api::*handler)(const HttpRequest&)) {
  return [this, handler](HttpRequest r, Respond respond) {
    pool_.run([this, handler, r = std::move(r), respond = std::move(respond)] { respond((this->*handler)(r)); });
  };
}

HttpResponse Api::handleAddressesAdd(const HttpRequest& r) {
  return changeAddresses(r, AddressChange::kAdd);
}

HttpResponse Api::handleAddressesRemove(const HttpRequest& r) {
  return changeAddresses(r, AddressChange::kRemove);
}

HttpResponse Api::changeAddresses(const HttpRequest& r, AddressChange change) {
  if (r.method != "POST") return envelope(false, kMethodNotAllowed);
  const std::optional<std::vector<std::string>> requested = readAddressRequest(r.body);
  if (!requested) return envelope(false, kInvalidJson);
  const std::vector<std::string> addrs = trimAddrs(*requested);
  if (addrs.empty()) return envelope(false, kAddressesRequired);
  const Status carriedOut = change == AddressChange::kAdd ? cm_.addAddresses(addrs)
                                                          : cm_.removeAddresses(addrs);
  if (!carriedOut) return envelope(false, kRedisError);
  const char* member = change == AddressChange::kAdd ? "added" : "removed";
  return envelope(true, "ok", json::Value::Table{{member, json::Value::strings(addrs)}});
}

HttpResponse Api::handleConfigCallback(const HttpRequest& r) {
  if (r.method == "GET") {
    Result<std::string> url = rdb_->get(keys::kCallbackUrl);
    if (!url) return envelope(false, kRedisError);
    return callbackUrlAnswer(std::move(*url));
  }
  if (r.method != "POST") return envelope(false, kMethodNotAllowed);
  const std::optional<std::string> requested = readCallbackRequest(r.body);
  if (!requested) return envelope(false, kInvalidJson);
  std::string url = trimSpace(*requested);
  const Status carriedOut = url.empty() ? rdb_->del(keys::kCallbackUrl) : rdb_->set(keys::kCallbackUrl, url);
  if (!carriedOut) return envelope(false, kRedisError);
  return callbackUrlAnswer(std::move(url));
}

void registerApiRoutes(Router& router, Api& api) { registerApiRoutes(router, api, TokenGate({})); }

void registerApiRoutes(Router& router, Api& api, const TokenGate& gate) {
  const auto wrap = [&gate](AsyncHandler h) { return gate.apiRoute(std::move(h)); };
  router.handle("/start", wrap(api.offload(&Api::handleStart)));
  router.handle("/addresses", wrap([&api](HttpRequest r, Respond respond) {
                  api.serveAddresses(std::move(r), std::move(respond));
                }));
  router.handle("/addresses/add", wrap(api.offload(&Api::handleAddressesAdd)));
  router.handle("/addresses/remove", wrap(api.offload(&Api::handleAddressesRemove)));
  router.handle("/config/callback", wrap(api.offload(&Api::handleConfigCallback)));
}

}  // namespace vostrel::service
