// HttpClient: the process-wide outgoing HTTP client, shared by the TronGrid
// fetch and the webhook dispatcher. An interface so a test may substitute its
// own; CurlHttpClient is the product. Safe for use from several threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "vostrel/base/status.h"

namespace vostrel {

struct HttpLimits {
  std::chrono::milliseconds connectTimeout{10000};
  std::chrono::milliseconds totalTimeout{30000};  // the whole exchange
  size_t maxBody = 8 << 20;  // longer bodies fail the request
  bool keepBody = true;      // false: the body is discarded unread
  // true: the exchange ends once the final answer's status line and headers
  // are in (not a 1xx, not a redirect that is followed), and its body is
  // never read; the reply's body is then empty. A 3xx with a Location that
  // is not followed (past the redirect bound) is still read to its end.
  bool headersOnly = false;
};

struct HttpReply {
  long status = 0;
  std::string body;
  long retryAfter = 0;  // seconds a Retry-After header asks for; 0 when none
};

// An answer of any status is a reply; a failure is an exchange that brought
// no answer (the transport's error text, code 0).
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // headers are whole lines, "Name: value".
  virtual Result<HttpReply> get(const std::string& url, const std::vector<std::string>& headers,
                                const HttpLimits& limits) = 0;
  virtual Result<HttpReply> post(const std::string& url, const std::vector<std::string>& headers,
                                 const std::string& body, const HttpLimits& limits) = 0;
};

// The process-wide libcurl client: TLS with certificates verified, the usual
// proxy variables honoured, at most ten redirects, only http and https,
// connections reused. libcurl is loaded by the first request; when it cannot
// be, every request fails with a reason that begins "libcurl: ".
std::shared_ptr<HttpClient> defaultHttpClient();

}  // namespace vostrel
