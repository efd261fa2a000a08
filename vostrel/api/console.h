// The console's read and repair routes, beside the address API and under the
// same rules (the envelope, cross-origin headers, method checks, the token):
//
//   GET  /payments?limit=N   the latest announced payments, newest first, from
//                            the recent list (N from 1 to 500, default 50),
//                            and the block explorer's transaction link base
//   GET  /deliveries         the webhook queue's length and the failed
//                            deliveries, newest first (?limit=N, 1 to 1000,
//                            default 100)
//   POST /deliveries/resend  {"tx_ids":[..]}: each failed delivery named is
//                            taken off the failed list and queued again for
//                            one more attempt, in one atomic step per id
//
// Failures answered: "Method not allowed", "invalid json", "tx_ids required",
// the limit message and "redis error", whose reason is logged, at most once a
// minute per route. Entries of the Redis lists that cannot be read are left
// out of the answers.
#pragma once

#include <memory>
#include <optional>
#include <variant>
#include <cstdint>
#include <string>
#include <vector>

#include "vostrel/base/log.h"
#include "vostrel/base/status.h"
#include "vostrel/delivery/queue.h"
#include "vostrel/http/message.h"
#include "vostrel/http/worker_pool.h"
#include "vostrel/redis/client.h"
#include "vostrel/redis/lane.h"

namespace vostrel::service {

inline constexpr char kDefaultExplorerTxUrl[] = "https://tronscan.org/#/transaction/";

// The link base the page is given for EXPLORER_TX_URL as read (empty when
// unset): the default when empty, "" (no link) for "off", else the value.
std::string explorerTxUrl(const std::string& setting);

struct ConsoleOptions {
  std::string explorerTxUrl = kDefaultExplorerTxUrl;  // "" shows no link
};

// Holds the process-wide Redis client and no state of its own but the log
// limiter: any number of threads may call the handlers at once. The routes
// (routes.h) run them on pool(), since each waits on Redis.
class ConsoleApi {
 public:
  ConsoleApi(std::shared_ptr<RedisClient> redis, ConsoleOptions options, size_t maxThreads = 64);

  HttpResponse handlePayments(const HttpRequest& r);          // GET /payments
  // GET /payments on the I/O thread's own Redis connection; on the pool when
  // not called on an I/O thread.
  void servePayments(HttpRequest r, Respond respond);
  HttpResponse handleDeliveries(const HttpRequest& r);        // GET /deliveries
  HttpResponse handleDeliveriesResend(const HttpRequest& r);  // POST /deliveries/resend

  WorkerPool& pool() { return pool_; }

 private:
  // GET /payments's answer for the page read and the entries left before it.
  // Carries read-only commands to Redis in one round trip; done gets the
  // replies.
  using PipelineRead = std::function<void(std::vector<RedisLane::Command>, RedisLane::Done)>;
  struct PaymentsQuery {
    int64_t limit;
    std::optional<int64_t> before;
  };
  // The page asked for, or the answer that refuses the request.
  static std::variant<HttpResponse, PaymentsQuery> readPaymentsQuery(const HttpRequest& r);
  void payments(const PaymentsQuery& query, PipelineRead read, std::function<void(HttpResponse)> answer);
  // Reads of the newest page under way at once on one I/O thread; the
  // requests that come meanwhile share the next.
  static constexpr size_t kNewestPageReads = 4;
  HttpResponse pageAnswer(RedisReply& page, int64_t from);
  HttpResponse paymentsAnswer(const std::vector<RedisReply>& entries, int64_t rest) const;
  // The "redis error" answer, its reason logged (rate-limited per route).
  HttpResponse redisError(std::string_view route, const Status& failure);

  // Constant after construction.
  const std::shared_ptr<RedisClient> redis_;
  DeliveryQueue queue_;  // internally locked
  const ConsoleOptions options_;

  LogLimiter redisLog_;  // internally locked

  // Last, so that it goes first: its threads finish what they run before the
  // objects those tasks use are gone.
  WorkerPool pool_;
};

}  // namespace vostrel::service
