/*
 * Answers the HTTP API's requests to start the watcher, to list, add or remove addresses, and to
 * read or set the callback URL. Changes pass through the same steps: check the method, read the
 * JSON body, trim, validate, and only then touch the watcher or Redis. Address lists come either
 * from the watcher or straight from Redis on an I/O thread's own connection, and both ways end in
 * addressListAnswer. Redis failures are reported through redisFailures_, which the handlers share.
 */
#include "vostrel/api/addresses.h"

#include <optional>
#include <utility>

#include "vostrel/api/thread_reads.h"
#include "vostrel/base/quote.h"
#include "vostrel/base/text.h"
#include "vostrel/base/url.h"
#include "vostrel/delivery/webhook.h"
#include "vostrel/http/io_thread.h"
#include "vostrel/redis/schema.h"
#include "vostrel/tron/address.h"

namespace vostrel::service {
namespace {

constexpr char kAddressesRequired[] = "addresses required";
constexpr char kCallbackUrlWanted[] = "callback_url must be an http or https URL";

// The members of the address set, as the store's SMEMBERS gives them.
Result<std::vector<std::string>> addressMembers(Result<std::vector<RedisReply>> replies) {
  // Two levels can fail: the exchange as a whole, here, and the single command, through its reply
  // below. front() relies on the caller having sent exactly one command.
  if (!replies) return replies.status();
  RedisReply& reply = replies->front();
  if (reply.failed()) return Status::error(reply.str);
  if (reply.kind != RedisReply::Kind::kArray) return Status::error("SMEMBERS: unexpected reply");
  std::vector<std::string> members;
  members.reserve(reply.elements.size());
  for (RedisReply& e : reply.elements) {
    // One element of another kind refuses the whole list, so a partial list is never passed on.
    if (e.kind != RedisReply::Kind::kString) return Status::error("SMEMBERS: unexpected reply");
    members.push_back(std::move(e.str));
  }
  return members;
}

std::string notTronAddress(std::string_view entry) { return "not a TRON address: " + goQuote(entry); }

HttpResponse callbackUrlAnswer(std::string url) {
  return envelope(true, "ok", json::Value::Table{{"callback_url", std::move(url)}});
}

// Reads the first value of a request body into a record whose one field is
// read by field(); the rest of the body is not looked at.
template <class Field>
bool readRequest(std::string_view body, std::string_view member, Field field) {
  json::Reader r(body);
  // A body of null counts as a record with nothing set: field() is not called and the caller's
  // value stays empty.
  if (r.peek() == json::Reader::Kind::kNull) return r.readNull();
  if (!r.enterObject()) return false;
  std::string name;
  while (r.nextMember(&name)) {
    if (json::nameMatches(name, member)) {
      // What field() returns is dropped; r.ok() at the end decides whether the body was readable.
      field(r);
    } else {
      // Unknown members are passed over, so a request may carry extra ones.
      r.skipValue();
    }
  }
  return r.ok();
}

}  // namespace

// nullopt means unreadable JSON. A missing member gives an empty list instead, which
// changeAddresses refuses with a different message.
std::optional<std::vector<std::string>> readAddressRequest(std::string_view body) {
  std::vector<std::string> addresses;
  if (!readRequest(body, "addresses",
                   [&](json::Reader& r) { return json::readStringList(r, &addresses); }))
    return std::nullopt;
  return addresses;
}

// A missing callback_url gives "", which handleConfigCallback treats as a wish to remove the URL.
std::optional<std::string> readCallbackRequest(std::string_view body) {
  std::string url;
  if (!readRequest(body, "callback_url", [&](json::Reader& r) { return json::readString(r, &url); }))
    return std::nullopt;
  return url;
}

std::string trimSpace(std::string_view s) { return std::string(trimWhiteSpace(s)); }

// Drops entries that are blank after trimming, and keeps order and duplicates: " a ", "" and "a"
// become "a" and "a".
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

HttpResponse Api::listAddresses() { return addressListAnswer(watcher_.addresses()); }

// Written out as envelope() writes {"addresses":[..]}, without building
// the value first: this answer is the one asked for most.
HttpResponse Api::addressListAnswer(const Result<std::vector<std::string>>& list) {
  if (!list) return redisError(redisFailures_, "/addresses", list.reason());
  HttpResponse w;
  w.setHeader("Content-Type", "application/json");
  // 64 leaves room for the 47 bytes of fixed text; the 3 per address are its quotes and a comma.
  // Two addresses of 34 characters reserve 138 bytes and use 120. Escaped characters can need
  // more, in which case the string simply grows.
  size_t size = 64;
  for (const std::string& address : *list) size += address.size() + 3;
  std::string& out = w.body;
  out.reserve(size);
  out += R"({"data":{"addresses":[)";
  for (size_t i = 0; i < list->size(); ++i) {
    if (i > 0) out += ',';
    json::appendString(out, (*list)[i]);
  }
  // Has to follow envelope() in member order and final newline; a change to the layout there must
  // be repeated here.
  out += "]},\"msg\":\"ok\",\"ok\":true}\n";
  return w;
}

// The answer goes out through respond, possibly after this call has returned, so respond is moved
// along whichever path is taken.
void Api::serveAddresses(HttpRequest r, Respond respond) {
  if (auto refusal = refuseOtherMethods(r, "GET")) return respond(std::move(*refusal));
  IoThread* thread = IoThread::current();
  const std::shared_ptr<RedisLane> lane = threadLane(redis_);
  // Without a lane for the current thread the request goes through addressReads_. thread is not
  // used before this point, so it need not be valid here.
  if (!lane) return addressReads_.get(std::move(respond));
  // On the I/O thread: the set read on the thread's own connection, shared
  // by the requests of the moment.
  BatchedRead& reads = thread->local<BatchedRead>(this, [&] {
    // Made when the thread has none yet for this Api, then found again by later requests. The
    // callback holds its own copy of lane, which keeps the connection object alive as long as the
    // reader.
    return std::make_shared<BatchedRead>(
        thread->context(),
        [this, lane](BatchedRead::Answer answer) {
          // A batch of a single command, as addressMembers expects.
          lane->read({{"smembers", keys::kAddresses}},
                     [this, answer = std::move(answer)](Result<std::vector<RedisReply>> replies) {
                       answer(addressListAnswer(addressMembers(std::move(replies))));
                     });
        },
        kThreadAddressReads);
  });
  reads.get(std::move(respond));
}

HttpResponse Api::handleAddressesAdd(const HttpRequest& r) {
  return changeAddresses(r, AddressChange::kAdd);
}

HttpResponse Api::handleAddressesRemove(const HttpRequest& r) {
  return changeAddresses(r, AddressChange::kRemove);
}

// Shared by adding and removing, which differ in the address check, the watcher call and the
// member name in the answer. Nothing is changed until the whole request has been accepted.
HttpResponse Api::changeAddresses(const HttpRequest& r, AddressChange change) {
  if (auto refusal = refuseOtherMethods(r, "POST")) return *refusal;
  const std::optional<std::vector<std::string>> requested = readAddressRequest(r.body);
  if (!requested) return envelope(false, kInvalidJson);
  const std::vector<std::string> addrs = trimAddrs(*requested);
  // Also reached when every entry was blank, since trimAddrs has removed those.
  if (addrs.empty()) return envelope(false, kAddressesRequired);
  // All or nothing: one bad entry refuses the whole request. Removal takes
  // any text, so that whatever an older version stored can still go.
  if (change == AddressChange::kAdd) {
    // Checks the trimmed text, the same strings that are then handed to the watcher.
    for (const std::string& addr : addrs)
      if (!tronAddressToHex(addr)) return envelope(false, notTronAddress(addr));
  }
  const Status carriedOut = change == AddressChange::kAdd ? watcher_.addAddresses(addrs)
                                                           : watcher_.removeAddresses(addrs);
  const char* path = change == AddressChange::kAdd ? "/addresses/add" : "/addresses/remove";
  if (!carriedOut) return redisError(redisFailures_, path, carriedOut.reason());
  const char* member = change == AddressChange::kAdd ? "added" : "removed";
  // Returns the trimmed list as requested; it does not tell which addresses were new or had been
  // present.
  return envelope(true, "ok", json::Value::Table{{member, json::Value::strings(addrs)}});
}

// GET reads the stored URL, POST replaces or removes it, and other methods are refused.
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
  // An empty URL skips the check because it asks for removal: "  " is trimmed to "" and the key is
  // deleted below. Any other text must pass isHttpUrl before it is stored.
  if (!url.empty() && !isHttpUrl(url, kWebhookUrlForm)) return envelope(false, kCallbackUrlWanted);
  const Status carriedOut =
      url.empty() ? redis_->del(keys::kCallbackUrl) : redis_->set(keys::kCallbackUrl, url);
  if (!carriedOut) return redisError(redisFailures_, "/config/callback", carriedOut.reason());
  // Echoes the trimmed URL that was stored, or "" after a removal.
  return callbackUrlAnswer(std::move(url));
}

}  // namespace vostrel::service
