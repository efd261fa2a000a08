#include "vostrel/api/addresses.h"

#include <array>
#include <optional>
#include <utility>

namespace vostrel::service {
namespace {

constexpr char kAddressesRequired[] = "addresses required";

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

Api::Api(Watcher& watcher, std::shared_ptr<RedisClient> redis, size_t maxThreads, LogLimiter::Sink log)
    : watcher_(watcher), redis_(std::move(redis)), redisFailures_(std::chrono::minutes(1), std::move(log)),
      pool_(maxThreads) {}

HttpResponse Api::handleStart(const HttpRequest& r) {
  if (auto refusal = refuseOtherMethods(r, "POST")) return *refusal;
  watcher_.start();
  return envelope(true, "started");
}

HttpResponse Api::handleAddresses(const HttpRequest& r) {
  if (auto refusal = refuseOtherMethods(r, "GET")) return *refusal;
  return listAddresses();
}

HttpResponse Api::listAddresses() {
  const Result<std::vector<std::string>> list = watcher_.addresses();
  if (!list) return redisError(redisFailures_, "/addresses", list.reason());
  return envelope(true, "ok", json::Value::Table{{"addresses", json::Value::strings(*list)}});
}

void Api::serveAddresses(HttpRequest r, Respond respond) {
  if (auto refusal = refuseOtherMethods(r, "GET")) return respond(std::move(*refusal));
  addressReads_.get(std::move(respond));
}

HttpResponse Api::handleAddressesAdd(const HttpRequest& r) {
  return changeAddresses(r, AddressChange::kAdd);
}

HttpResponse Api::handleAddressesRemove(const HttpRequest& r) {
  return changeAddresses(r, AddressChange::kRemove);
}

HttpResponse Api::changeAddresses(const HttpRequest& r, AddressChange change) {
  if (auto refusal = refuseOtherMethods(r, "POST")) return *refusal;
  const std::optional<std::vector<std::string>> requested = readAddressRequest(r.body);
  if (!requested) return envelope(false, kInvalidJson);
  const std::vector<std::string> addrs = trimAddrs(*requested);
  if (addrs.empty()) return envelope(false, kAddressesRequired);
  const Status carriedOut = change == AddressChange::kAdd ? watcher_.addAddresses(addrs)
                                                           : watcher_.removeAddresses(addrs);
  const char* path = change == AddressChange::kAdd ? "/addresses/add" : "/addresses/remove";
  if (!carriedOut) return redisError(redisFailures_, path, carriedOut.reason());
  const char* member = change == AddressChange::kAdd ? "added" : "removed";
  return envelope(true, "ok", json::Value::Table{{member, json::Value::strings(addrs)}});
}

HttpResponse Api::handleConfigCallback(const HttpRequest& r) {
  if (r.method == "GET") {
    Result<std::string> url = redis_->get(keys::kCallbackUrl);
    if (!url) return redisError(redisFailures_, "/config/callback", url.reason());
    return callbackUrlAnswer(std::move(*url));
  }
  if (auto refusal = refuseOtherMethods(r, "POST")) return *refusal;
  const std::optional<std::string> requested = readCallbackRequest(r.body);
  if (!requested) return envelope(false, kInvalidJson);
  std::string url = trimSpace(*requested);
  const Status carriedOut =
      url.empty() ? redis_->del(keys::kCallbackUrl) : redis_->set(keys::kCallbackUrl, url);
  if (!carriedOut) return redisError(redisFailures_, "/config/callback", carriedOut.reason());
  return callbackUrlAnswer(std::move(url));
}

}  // namespace vostrel::service
