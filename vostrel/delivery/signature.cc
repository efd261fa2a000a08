#include "vostrel/delivery/signature.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace vostrel::service {

std::string hmacSha256Hex(std::string_view key, std::string_view message) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  // HMAC() only fails when it cannot allocate; an empty MAC then matches no
  // receiver's check, which is the safe way to fail.
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac,
           &macLen) == nullptr)
    return std::string();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(macLen * 2);
  for (unsigned int i = 0; i < macLen; ++i) {
    hex += kHex[mac[i] >> 4];
    hex += kHex[mac[i] & 0xf];
  }
  return hex;
}

std::vector<std::string> signatureHeaders(std::string_view secret, int64_t unixSeconds,
                                          std::string_view body) {
  const std::string timestamp = std::to_string(unixSeconds);
  std::string message = timestamp;
  message += '.';
  message.append(body);
  return {"X-Vostrel-Timestamp: " + timestamp,
          "X-Vostrel-Signature: sha256=" + hmacSha256Hex(secret, message)};
}

}  // namespace vostrel::service
