// The opt-in webhook signature: with a secret set, every request carries
//   X-Vostrel-Timestamp: <unix seconds>
//   X-Vostrel-Signature: sha256=<lower-case hex of HMAC-SHA256(secret, "<timestamp>.<body>")>
// so a receiver can tell the request came from a holder of the secret and
// refuse old ones.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vostrel::service {

// Lower-case hex of HMAC-SHA256(key, message).
std::string hmacSha256Hex(std::string_view key, std::string_view message);

// The two header lines ("Name: value") for a body sent at unixSeconds.
std::vector<std::string> signatureHeaders(std::string_view secret, int64_t unixSeconds,
                                          std::string_view body);

}  // namespace vostrel::service
