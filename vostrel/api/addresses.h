// The JSON HTTP API: five handlers that manage the running watcher and the
// callback URL, each answering with the envelope (envelope.h). The failures
// reported are "Method not allowed", "invalid json", "addresses required",
// "not a TRON address: \"<the first bad entry>\"" (an add stores nothing
// then), "callback_url must be an http or https URL" and "redis error" (the
// Redis command behind an accepted request failed).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vostrel/api/envelope.h"
#include "vostrel/http/coalesced_read.h"
#include "vostrel/http/message.h"
#include "vostrel/http/worker_pool.h"
#include "vostrel/base/json.h"
#include "vostrel/base/log.h"
#include "vostrel/redis/schema.h"
#include "vostrel/redis/client.h"
#include "vostrel/watch/watcher.h"

namespace vostrel::service {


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
// handlers at once. The routes (routes.h) run the handlers on pool(), since
// they wait on Redis; concurrent GET /addresses requests share reads.
class Api {
 public:
  // maxThreads bounds the pool: as many Redis commands as the Redis client
  // keeps connections for may wait at once. log takes the reasons of Redis
  // failures, each route's at most once a minute.
  Api(Watcher& watcher, std::shared_ptr<RedisClient> redis, size_t maxThreads = 64,
      LogLimiter::Sink log = processLog());

  HttpResponse handleStart(const HttpRequest& r);            // POST /start
  HttpResponse handleAddresses(const HttpRequest& r);        // GET /addresses
  HttpResponse handleAddressesAdd(const HttpRequest& r);     // POST /addresses/add
  HttpResponse handleAddressesRemove(const HttpRequest& r);  // POST /addresses/remove
  HttpResponse handleConfigCallback(const HttpRequest& r);   // GET and POST /config/callback
  // GET /addresses through the shared reads; answers from the pool.
  void serveAddresses(HttpRequest r, Respond respond);

  WorkerPool& pool() { return pool_; }

 private:
  enum class AddressChange { kAdd, kRemove };
  HttpResponse changeAddresses(const HttpRequest& r, AddressChange change);
  HttpResponse listAddresses();
  HttpResponse addressListAnswer(const Result<std::vector<std::string>>& list);
  // GET /addresses reads running at once. A request waits at most for the
  // next read to begin, so a few overlapping reads answer sooner than one;
  // three measured best (interleaved runs: one read 32-36k requests/s,
  // three 45-52k, four 31-50k).
  static constexpr size_t kConcurrentAddressReads = 3;
  // The same on an I/O thread's own connection, where a read costs no
  // hand-off.
  static constexpr size_t kThreadAddressReads = 4;

  // Constant after construction.
  Watcher& watcher_;
  const std::shared_ptr<RedisClient> redis_;

  LogLimiter redisFailures_;  // guards itself

  CoalescedRead addressReads_{pool_, [this] { return listAddresses(); }, kConcurrentAddressReads};
  // Last, so that it goes first: its threads finish what they run before the
  // objects those tasks use are gone.
  WorkerPool pool_;
};

}  // namespace vostrel::service
