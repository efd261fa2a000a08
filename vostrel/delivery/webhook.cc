#include "vostrel/delivery/webhook.h"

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
  const Result<HttpReply> outcome = http.post(request.url, headers, request.body, limits);
  WebhookResult result;
  if (!outcome.ok()) {
    // As Go's url.Error writes it; the quoting keeps a URL on one line.
    // The text is logged and kept in the failed record: no password in it.
    result.error = maskUrlCredentials("Post " + goQuote(request.url) + ": " + outcome.reason());
    log("[vostrel] callback err: " + result.error);
    return result;
  }
  const long status = outcome->status;
  log("[vostrel] callback -> " + std::to_string(status));
  result.delivered = status >= 200 && status < 300;
  if (!result.delivered) result.error = "status " + std::to_string(status);
  return result;
}

}  // namespace vostrel::service
