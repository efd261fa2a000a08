// The JSON HTTP API: five handlers that manage the running watcher and the
// callback URL, the cross-origin wrapper around them, and the one answer
// format, the JSON envelope {"data":..,"msg":..,"ok":..} plus a line feed.
//
// Every envelope goes out with status 200; only "ok" tells success from
// failure. The failures reported are "Method not allowed", "invalid json",
// "addresses required" and "redis error" (the Redis command behind an
// accepted request failed).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vostrel/http/coalesced_read.h"
#include "vostrel/http/message.h"
#include "vostrel/http/worker_pool.h"
#include "vostrel/base/json.h"
#include "vostrel/redis/schema.h"
#include "vostrel/redis/client.h"
#include "vostrel/watch/watcher.h"

namespace vostrel::service {

class Router;
class TokenGate;

// Wraps h so that every answer carries Access-Control-Allow-Origin "*",
// -Allow-Methods "GET, POST, DELETE, OPTIONS" and -Allow-Headers
// "Content-Type". An OPTIONS request is answered right there: status 200,
// those headers, nothing else; h does not run.
Handler cors(Handler h);
AsyncHandler cors(AsyncHandler h);

// Sets Content-Type "application/json" and writes the envelope to w's body.
// data defaults to null. Leaves the status alone.
void jsonResp(HttpResponse& w, bool ok, std::string_view msg, json::Value data = {});

// Each entry with leading and trailing Unicode white space removed; entries
// left empty are dropped; order and duplicates are kept.
std::vector<std::string> trimAddrs(const std::vector<std::string>& s);

// Leading and trailing Unicode white space removed (the set trimAddrs uses).
std::string trimSpace(std::string_view s);

// Request bodies, read as Go's json.Decoder reads the first value of a body
// into a record: members matched by name under case folding, the last of
// several occurrences winning, others ignored; null gives an empty record.
// nullopt when the body is empty, not JSON, not an object or null, or gives
// the member a value of another type.
std::optional<std::vector<std::string>> readAddressRequest(std::string_view body);  // addresses
std::optional<std::string> readCallbackRequest(std::string_view body);              // callback_url

// The five handlers. Holds references to the process-wide watcher and Redis
// client, which guard themselves, so any number of threads may call the
// handlers at once. The routes run the handlers on a pool of their own,
// since they wait on Redis; concurrent GET /addresses requests share reads.
class Api {
 public:
  // maxThreads bounds the pool: as many Redis commands as the Redis client
  // keeps connections for may wait at once.
  Api(Watcher& cm, std::shared_ptr<RedisClient> rdb, size_t maxThreads = 64);

  HttpResponse handleStart(const HttpRequest& r);            // POST /start
  HttpResponse handleAddresses(const HttpRequest& r);        // GET /addresses
  HttpResponse handleAddressesAdd(const HttpRequest& r);     // POST /addresses/add
  HttpResponse handleAddressesRemove(const HttpRequest& r);  // POST /addresses/remove
  HttpResponse handleConfigCallback(const HttpRequest& r);   // GET and POST /config/callback

 private:
  enum class AddressChange { kAdd, kRemove };
  HttpResponse changeAddresses(const HttpRequest& r, AddressChange change);
  HttpResponse listAddresses();
  // Runs handler on the pool and answers from there.
  AsyncHandler offload(HttpResponse (Api::*handler)(const HttpRequest&));
  // GET /addresses through the shared reads.
  void serveAddresses(HttpRequest r, Respond respond);

  friend void registerApiRoutes(Router& router, Api& api, const TokenGate& gate);

  // GET /addresses reads running at once. A request waits at most for the
  // next read to begin, so a few overlapping reads answer sooner than one;
  // three measured best (interleaved runs: one read 32-36k requests/s,
  // three 45-52k, four 31-50k).
  static constexpr size_t kConcurrentAddressReads = 3;

  // Constant after construction.
  Watcher& cm_;
  const std::shared_ptr<RedisClient> rdb_;

  CoalescedRead addressReads_{pool_, [this] { return listAddresses(); }, kConcurrentAddressReads};
  // Last, so that it goes first: its threads finish what they run before the
  // objects those tasks use are gone.
  WorkerPool pool_;
};

// Registers the five API routes, each wrapped by cors, in the order /start,
// /addresses, /addresses/add, /addresses/remove, /config/callback. api must
// outlive the router and every request still in flight.
void registerApiRoutes(Router& router, Api& api);
// The same, each route behind gate inside cors: a preflight needs no token,
// and a refusal carries the cross-origin headers.
void registerApiRoutes(Router& router, Api& api, const TokenGate& gate);

}  // namespace vostrel::service
