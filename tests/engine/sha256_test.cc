#include "vostrel/base/sha256.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstddef>
#include <string>

namespace {

using vostrel::Sha256Digest;
using vostrel::sha256;

std::string hex(const unsigned char* bytes, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xf];
  }
  return out;
}

std::string sha256Hex(const std::string& bytes) {
  const Sha256Digest digest = sha256(bytes);
  return hex(digest.data(), digest.size());
}

std::string opensslSha256Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr), 1);
  return hex(digest, length);
}

// Every byte value, in an order that does not repeat every 64 bytes.
std::string bytesOfLength(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

TEST(Sha256, KnownAnswer) {
  // FIPS 180-4's example of one block, "abc".
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The lengths where the padding moves to a second block, whole blocks, and
// one long enough that its bit count needs more than two bytes.
TEST(Sha256, MatchesOpenSslAtEveryPaddingBoundary) {
  for (const size_t n : {0u, 1u, 21u, 32u, 55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 127u, 128u, 129u, 1000u,
                         54796u, 1u << 20}) {
    SCOPED_TRACE(n);
    const std::string bytes = bytesOfLength(n);
    EXPECT_EQ(sha256Hex(bytes), opensslSha256Hex(bytes));
  }
}

}  // namespace
