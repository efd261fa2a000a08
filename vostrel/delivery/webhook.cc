/*
 * Makes one POST and reduces its outcome to delivered or an error text, with a log line in both
 * cases. The headers are signed over the same body string that is then posted; altering it in
 * between would break the signature. There is no retry here: the caller decides from the result.
 */
#include "vostrel/delivery/webhook.h"

#include <chrono>
#include <vector>

#include "vostrel/delivery/signature.h"
#include "vostrel/base/quote.h"

namespace vostrel::service {

WebhookResult postWebhook(HttpClient& http, const WebhookRequest& request,
                          const HttpLimits& limits, const Logger& log) {
  std::vector<std::string> headers{"Content-Type: application/json",
                                   "X-Vostrel-Delivery: " + request.deliveryId};
  for (std::string& line : webhookSignatureHeaders(request.secret, request.previousSecret, request.deliveryId,
                                                    request.unixSeconds, request.body))
    headers.push_back(std::move(line));
  // The steady clock keeps the measured time right when the wall clock is set during the request.
  const auto started = std::chrono::steady_clock::now();
  const Result<HttpReply> outcome = http.post(request.url, headers, request.body, limits);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  const LogFields fields{{"tx", request.txId},
                         {"attempt", request.attempt},
                         {"took", std::to_string(took.count()) + "ms"},
                         {"url", maskUrlCredentials(request.url)}};
  WebhookResult result;
  // This branch is for a request that got no reply; an error status from the receiver is handled
  // further down.
  if (!outcome.ok()) {
    // As Go's url.Error writes it; the quoting keeps a URL on one line.
    // The text is logged and kept in the failed record: no password in it.
    result.error = maskUrlCredentials("Post " + goQuote(request.url) + ": " + outcome.reason());
    log.warn("[vostrel] callback err: " + result.error, fields);
    return result;
  }
  const long status = outcome->status;
  // Anything outside 200 to 299 is a failure: 204 counts as delivered, a 302 handed back by the
  // client does not.
  result.delivered = status >= 200 && status < 300;
  if (result.delivered) {
    log.info("[vostrel] callback -> " + std::to_string(status), fields);
  } else {
    log.warn("[vostrel] callback -> " + std::to_string(status), fields);
  }
  if (!result.delivered) result.error = "status " + std::to_string(status);
  return result;
}

}  // namespace vostrel::service
