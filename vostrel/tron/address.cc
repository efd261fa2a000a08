/*
 * Converts account ids between hex and base58check text, both ways through one 25-byte buffer of
 * version, id and checksum. Encoding fills the payload, derives the checksum from it and writes
 * the whole buffer as one base-58 number. Decoding rebuilds the buffer digit by digit, then tests
 * version, checksum and spelling before it gives out hex. Input that fails a test yields nullopt.
 */
#include "vostrel/tron/address.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "vostrel/base/sha256.h"
#include "vostrel/base/text.h"

namespace vostrel {
namespace {

constexpr uint8_t kVersion = 0x41;
constexpr size_t kIdBytes = 20;
constexpr size_t kPayloadBytes = 1 + kIdBytes;  // version + id
constexpr size_t kCheckBytes = 4;
constexpr size_t kRawBytes = kPayloadBytes + kCheckBytes;
constexpr char kAlphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

using Raw = std::array<uint8_t, kRawBytes>;

// The checksum of raw's payload bytes.
void checksum(const uint8_t* payload, uint8_t out[kCheckBytes]) {
  const Sha256Digest first = sha256({reinterpret_cast<const char*>(payload), kPayloadBytes});
  const Sha256Digest second = sha256({reinterpret_cast<const char*>(first.data()), first.size()});
  std::memcpy(out, second.data(), kCheckBytes);
}

std::string base58(const Raw& raw) {
  // Repeated division of the big-endian number by 58; 25 bytes give at most
  // 35 digits.
  std::array<uint8_t, kRawBytes> num = raw;
  char digits[40];
  size_t count = 0;
  size_t start = 0;
  while (start < num.size() && num[start] == 0) ++start;
  const size_t leadingZeros = start;
  while (start < num.size()) {
    unsigned remainder = 0;
    for (size_t i = start; i < num.size(); ++i) {
      // The remainder is at most 57, so acc is at most 57 * 256 + 255 = 14847 and the quotient at
      // most 255, which fits the byte it replaces.
      const unsigned acc = (remainder << 8) | num[i];
      num[i] = static_cast<uint8_t>(acc / 58);
      remainder = acc % 58;
    }
    digits[count++] = kAlphabet[remainder];
    while (start < num.size() && num[start] == 0) ++start;
  }
  // Leading zero bytes add nothing to the number, so each is written as a '1'. The digits were
  // gathered lowest first, hence the reverse order.
  std::string out(leadingZeros, '1');
  while (count > 0) out += digits[--count];
  return out;
}

// The digit's value, 0 to 57, or -1. strchr also finds the terminating NUL, so without the test on
// c a NUL byte would read as 58.
int base58Digit(char c) {
  const char* p = std::strchr(kAlphabet, c);
  return c != '\0' && p != nullptr ? static_cast<int>(p - kAlphabet) : -1;
}

}  // namespace

std::optional<std::string> tronAddressFromHex(std::string_view hex) {
  // Either prefix is two characters, so the size test leaves exactly 40 digits for the loop to
  // index.
  if (hex.size() == 2 + 2 * kIdBytes && (hex.starts_with("0x") || hex.starts_with("0X") ||
                                         hex.starts_with("41"))) {
    hex.remove_prefix(2);
  } else {
    return std::nullopt;
  }
  Raw raw{};
  raw[0] = kVersion;
  for (size_t i = 0; i < kIdBytes; ++i) {
    const int hi = hexValue(hex[2 * i]), lo = hexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    raw[1 + i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  checksum(raw.data(), raw.data() + kPayloadBytes);
  return base58(raw);
}

std::optional<std::string> tronAddressToHex(std::string_view address) {
  // A 25-byte number has at most 35 digits, so the limit of 40 refuses no valid address and bounds
  // the work below.
  if (address.empty() || address.size() > 40) return std::nullopt;
  // Multiply-and-add into a big-endian buffer; anything beyond 25 bytes
  // overflows and is refused.
  Raw raw{};
  for (char c : address) {
    const int digit = base58Digit(c);
    if (digit < 0) return std::nullopt;
    unsigned carry = static_cast<unsigned>(digit);
    for (size_t i = raw.size(); i-- > 0;) {
      const unsigned acc = raw[i] * 58u + carry;
      raw[i] = static_cast<uint8_t>(acc & 0xFF);
      carry = acc >> 8;
    }
    if (carry != 0) return std::nullopt;
  }
  if (raw[0] != kVersion) return std::nullopt;
  uint8_t check[kCheckBytes];
  checksum(raw.data(), check);
  if (std::memcmp(check, raw.data() + kPayloadBytes, kCheckBytes) != 0) return std::nullopt;
  // The canonical text: the same bytes must encode back to the same text
  // (leading '1's stand for zero bytes, which a 0x41 prefix never has).
  if (base58(raw) != address) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * kPayloadBytes);
  for (size_t i = 0; i < kPayloadBytes; ++i) {
    out += kHex[raw[i] >> 4];
    out += kHex[raw[i] & 0x0F];
  }
  return out;
}

}  // namespace vostrel
