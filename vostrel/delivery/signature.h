// The opt-in webhook signatures. With CALLBACK_SECRET set, every request
// carries
//   X-Vostrel-Timestamp: <unix seconds>
//   X-Vostrel-Signature: sha256=<lower-case hex of HMAC-SHA256(secret, "<timestamp>.<body>")>
// keyed with the secret's text as given, whatever its form. When a secret is
// in the Standard Webhooks form ("whsec_" and the base64 of the key), the
// request also carries
//   webhook-id: <the delivery id, as X-Vostrel-Delivery>
//   webhook-timestamp: <the same unix seconds>
//   webhook-signature: v1,<base64 of HMAC-SHA256(key, "<id>.<timestamp>.<body>")>
// keyed with the decoded key bytes, one "v1,..." per secret of that form
// (the current one first), separated by a space: during a rotation
// (CALLBACK_SECRET_PREVIOUS) a receiver holding either secret verifies it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vostrel::service {

// Raw HMAC-SHA256(key, message): 32 bytes ("" only when OpenSSL cannot
// allocate, which matches no receiver's check: the safe way to fail).
std::string hmacSha256(std::string_view key, std::string_view message);
// Lower-case hex of HMAC-SHA256(key, message).
std::string hmacSha256Hex(std::string_view key, std::string_view message);

// Standard base64 (RFC 4648, "+/", padded with "="), no line breaks.
std::string base64Encode(std::string_view bytes);
// Strict: the padded standard alphabet only, a length that is a multiple of
// four, no white space; nullopt otherwise.
std::optional<std::string> base64Decode(std::string_view text);

inline constexpr std::string_view kStandardWebhooksPrefix = "whsec_";
bool isStandardWebhooksSecret(std::string_view secret);
// The HMAC key of a secret in the Standard Webhooks form: the bytes the
// base64 after "whsec_" stands for; nullopt when the secret is not of that
// form or its key is empty or not base64.
std::optional<std::string> standardWebhooksKey(std::string_view secret);

// The two X-Vostrel header lines ("Name: value") for a body sent at
// unixSeconds.
std::vector<std::string> signatureHeaders(std::string_view secret, int64_t unixSeconds,
                                          std::string_view body);

// Every signature header line of one request: none without a secret; the
// X-Vostrel ones keyed with `secret`; the webhook-* ones when secret or
// previous (either may be "") is in the Standard Webhooks form.
std::vector<std::string> webhookSignatureHeaders(std::string_view secret, std::string_view previous,
                                                 std::string_view deliveryId, int64_t unixSeconds,
                                                 std::string_view body);

// What the delivery settings record (schema.h) keeps of a secret, so that
// instances can compare secrets without holding them in Redis: the hex
// HMAC-SHA256 of a fixed label keyed with the secret's text as given.
std::string secretFingerprint(std::string_view secret);

}  // namespace vostrel::service
