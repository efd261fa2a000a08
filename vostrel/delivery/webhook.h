// One webhook request: the JSON notification of one announced payment,
// POSTed to the callback URL, with one log line per attempt. The body is
// schema.h's webhook record; the delivery worker (worker.h) decides when to
// attempt and what follows a failure.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "vostrel/base/log.h"
#include "vostrel/base/url.h"
#include "vostrel/http/client.h"

namespace vostrel::service {

// The bounds of one webhook request. Only the answer's status is used, so
// reading stops at the end of its headers.
inline constexpr HttpLimits kCallbackLimits{.connectTimeout = std::chrono::seconds(5),
                                            .totalTimeout = std::chrono::seconds(15),
                                            .keepBody = false,
                                            .headersOnly = true};

// The webhook URLs the service takes, from CALLBACK_URL and the API: http or
// https, a query allowed (receivers often key one on a token), no fragment.
inline constexpr HttpUrlForm kWebhookUrlForm{.query = true, .fragment = false, .trailingSlash = true};

struct WebhookRequest {
  std::string url;
  std::string deliveryId;  // sent as X-Vostrel-Delivery: names the transfer
  std::string body;
  std::string secret;       // empty: unsigned
  std::string previousSecret;  // during a rotation: signs too (signature.h)
  int64_t unixSeconds = 0;  // the signature's timestamp
  // For the log line only.
  std::string txId;
  int64_t attempt = 1;  // 1 for the first
};

struct WebhookResult {
  bool delivered = false;  // a 2xx answer
  // Why not: "Post \"<url>\": <client error>" when no answer arrived, with
  // the URL's credentials masked (maskUrlCredentials), or "status <code>".
  std::string error;
};

// POSTs the body with "Content-Type: application/json", the delivery id and,
// with a secret, the signature headers (signature.h); once, under limits. Logs one line:
// "[vostrel] callback -> <status>" when an answer arrived, else
// "[vostrel] callback err: <error>", each with the fields tx, attempt, took
// (milliseconds) and url (credentials masked). The secret never appears in
// either.
WebhookResult postWebhook(HttpClient& http, const WebhookRequest& request,
                          const HttpLimits& limits, const Logger& log);

}  // namespace vostrel::service
