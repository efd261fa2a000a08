/*
 * Turns a secret and one request into signature header lines, on top of small HMAC and base64
 * helpers. webhookSignatureHeaders takes the X-Vostrel lines from signatureHeaders, then adds the
 * webhook-* lines for the secrets that standardWebhooksKey can decode. The first kind is keyed
 * with the secret's text and the second with its decoded bytes, so one secret yields two unrelated
 * MACs. No state is kept and the time is passed in, so equal arguments give equal lines.
 */
#include "vostrel/delivery/signature.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace vostrel::service {
namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of one base64 digit; -1 for any other byte.
int base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Keyed with the secret, so the record says nothing of the secret but
// whether two instances hold the same one. Changing it makes every recorded
// fingerprint differ: keep it.
constexpr std::string_view kFingerprintLabel = "vostrel delivery settings: CALLBACK_SECRET";

}  // namespace

std::string hmacSha256(std::string_view key, std::string_view message) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  // The buffer has room for the largest digest OpenSSL knows; macLen receives the length really
  // written, which is why the result is cut to it.
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac,
           &macLen) == nullptr)
    return std::string();
  return std::string(reinterpret_cast<const char*>(mac), macLen);
}

std::string hmacSha256Hex(std::string_view key, std::string_view message) {
  const std::string mac = hmacSha256(key, message);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(mac.size() * 2);
  for (const char ch : mac) {
    // Plain char may be signed, and a byte such as 0xe3 would then shift to a negative index. As
    // unsigned it gives 14 and 3, so "e3".
    const auto c = static_cast<unsigned char>(ch);
    hex += kHex[c >> 4];
    hex += kHex[c & 0xf];
  }
  return hex;
}

std::string base64Encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups of four: a 32-byte MAC needs 34 / 3 * 4 = 44 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form 24 bits, read from the top as four 6-bit digits: "Man" is 0x4d616e and
    // becomes "TWFu".
    const uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                       static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                       static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 2]));
    out += kBase64[v >> 18];
    out += kBase64[(v >> 12) & 63];
    out += kBase64[(v >> 6) & 63];
    out += kBase64[v & 63];
  }
  // 0, 1 or 2 bytes are left. The bits they do not fill stay zero: the single byte 0x4d gives
  // digits 19 and 16, so "TQ==".
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += kBase64[v >> 18];
    out += kBase64[(v >> 12) & 63];
    out += rest == 2 ? kBase64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  // Empty text passes this check and decodes to an empty string, so a caller that needs bytes must
  // test for that.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    // Padding is recognised in the last group only. An '=' anywhere else, as in "A===", reaches
    // base64Digit, which answers -1, and the whole text is refused.
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    uint32_t v = 0;
    for (size_t j = 0; j < 4; ++j) {
      // Padded places count as digit 0, so v is 24 bits wide in each case and the shifts below
      // hold for short groups too.
      const int d = j >= 4 - static_cast<size_t>(pad) ? 0 : base64Digit(text[i + j]);
      if (d < 0) return std::nullopt;
      v = v << 6 | static_cast<uint32_t>(d);
    }
    // The bits the padding leaves out must be zero, so one key has one text.
    if ((pad == 1 && (v & 0xff) != 0) || (pad == 2 && (v & 0xffff) != 0)) return std::nullopt;
    // For "TQ==" v is 0x4d0000 and this is the only byte written. "TR==" would give 0x4d1000 and
    // has been refused by the check above.
    out += static_cast<char>(v >> 16);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(v & 0xff);
  }
  return out;
}

bool isStandardWebhooksSecret(std::string_view secret) { return secret.starts_with(kStandardWebhooksPrefix); }

std::optional<std::string> standardWebhooksKey(std::string_view secret) {
  if (!isStandardWebhooksSecret(secret)) return std::nullopt;
  std::optional<std::string> key = base64Decode(secret.substr(kStandardWebhooksPrefix.size()));
  // The bare prefix decodes to an empty key, which is refused here rather than used to sign.
  if (!key || key->empty()) return std::nullopt;
  return key;
}

std::vector<std::string> signatureHeaders(std::string_view secret, int64_t unixSeconds,
                                          std::string_view body) {
  // The same text goes into the header and the MAC, so a receiver can rebuild the message from
  // what it gets: time 1700000000 and body {} sign "1700000000.{}". The body must be the exact
  // bytes sent.
  const std::string timestamp = std::to_string(unixSeconds);
  std::string message = timestamp;
  message += '.';
  message.append(body);
  return {"X-Vostrel-Timestamp: " + timestamp,
          "X-Vostrel-Signature: sha256=" + hmacSha256Hex(secret, message)};
}

std::vector<std::string> webhookSignatureHeaders(std::string_view secret, std::string_view previous,
                                                 std::string_view deliveryId, int64_t unixSeconds,
                                                 std::string_view body) {
  // An empty current secret turns signing off altogether, even when previous is set.
  if (secret.empty()) return {};
  std::vector<std::string> lines = signatureHeaders(secret, unixSeconds, body);
  const std::string timestamp = std::to_string(unixSeconds);
  std::string signatures;
  // The current secret comes first in the signature list. previous plays no part in the X-Vostrel
  // lines built above.
  for (const std::string_view s : {secret, previous}) {
    const std::optional<std::string> key = standardWebhooksKey(s);
    // Each secret is judged by itself: with a plain current secret and a previous one in the
    // "whsec_" form, the webhook-* lines are still sent, signed with the previous key alone.
    if (!key) continue;
    std::string message(deliveryId);
    message += '.';
    message += timestamp;
    message += '.';
    message.append(body);
    if (!signatures.empty()) signatures += ' ';
    signatures += "v1," + base64Encode(hmacSha256(*key, message));
  }
  if (signatures.empty()) return lines;
  lines.push_back("webhook-id: " + std::string(deliveryId));
  lines.push_back("webhook-timestamp: " + timestamp);
  lines.push_back("webhook-signature: " + signatures);
  return lines;
}

std::string secretFingerprint(std::string_view secret) { return hmacSha256Hex(secret, kFingerprintLabel); }

}  // namespace vostrel::service
