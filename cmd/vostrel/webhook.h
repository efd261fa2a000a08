// The webhook dispatcher: the service's order hook, which POSTs one JSON
// notification per announced payment to the callback URL kept in Redis.
#pragma once

#include <chrono>
#include <memory>

#include "vostrel/http_client.h"
#include "vostrel/redis.h"
#include "vostrel/watcher.h"

namespace vostrel::service {

// The bounds of one webhook request. The body of the answer is not read:
// only its status is logged.
inline constexpr HttpLimits kCallbackLimits{.connectTimeout = std::chrono::seconds(5),
                                            .totalTimeout = std::chrono::seconds(15),
                                            .keepBody = false};

// The order hook. On every call it reads the URL from Redis afresh; when the
// URL is empty, missing or cannot be read, nothing is sent and nothing is
// logged. Otherwise it POSTs {"address":..,"event":"usdt.received","order":{..}}
// (compact, no trailing line feed) with "Content-Type: application/json"
// through http under limits, once, without retry, and logs one line:
// "[vostrel] callback err: <error text>" when no answer arrived, else
// "[vostrel] callback -> <status>". Runs synchronously on the caller's thread
// (the watcher's loop); both clients may be shared with other threads.
OrderHook makePostCallback(std::shared_ptr<RedisClient> rdb, std::shared_ptr<HttpClient> http,
                           HttpLimits limits = kCallbackLimits);

}  // namespace vostrel::service
