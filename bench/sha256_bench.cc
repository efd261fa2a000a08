// vostrel::sha256 against OpenSSL's EVP_Digest(EVP_sha256()), measured in
// the same run: the double hash of a TRON address's 21 bytes (the checksum
// every address conversion computes) and one pass over the admin page's
// size (its Content-Security-Policy hashes). Prints both per call and their
// ratio.

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "vostrel/base/sha256.h"

using Clock = std::chrono::steady_clock;

namespace {

// Where each digest's first byte goes, so that no call is optimised away.
volatile unsigned char gSink;

template <class F>
double perCallNanos(int rounds, F f) {
  const auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) f();
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / rounds;
}

unsigned char opensslDouble(const std::string& bytes) {
  unsigned char first[EVP_MAX_MD_SIZE], second[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), first, &n, EVP_sha256(), nullptr);
  EVP_Digest(first, n, second, &n, EVP_sha256(), nullptr);
  return second[0];
}

unsigned char ownDouble(const std::string& bytes) {
  const vostrel::Sha256Digest first = vostrel::sha256(bytes);
  return vostrel::sha256({reinterpret_cast<const char*>(first.data()), first.size()})[0];
}

unsigned char opensslOnce(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
  return digest[0];
}

unsigned char ownOnce(const std::string& bytes) { return vostrel::sha256(bytes)[0]; }

// Warms both up, then measures each twice, interleaved, and keeps the best.
void compare(const char* what, const std::string& input, int rounds, unsigned char (*own)(const std::string&),
             unsigned char (*reference)(const std::string&)) {
  double o = 1e30, r = 1e30;
  for (int pass = 0; pass < 3; ++pass) {
    const double a = perCallNanos(rounds, [&] { gSink = own(input); });
    const double b = perCallNanos(rounds, [&] { gSink = reference(input); });
    if (pass > 0) {
      o = std::min(o, a);
      r = std::min(r, b);
    }
  }
  std::printf("%s (%zu bytes)\n", what, input.size());
  std::printf("  vostrel::sha256:         %10.0f ns/call\n", o);
  std::printf("  OpenSSL EVP_Digest:      %10.0f ns/call (reference)\n", r);
  std::printf("  ratio own/reference:     %10.2f\n", o / r);
}

}  // namespace

int main() {
  std::string address(21, '\0');
  for (size_t i = 0; i < address.size(); ++i) address[i] = static_cast<char>(0x41 + 7 * i);
  std::string page(54796, '\0');
  for (size_t i = 0; i < page.size(); ++i) page[i] = static_cast<char>(' ' + i % 95);
  compare("address checksum, SHA-256 twice", address, 200000, ownDouble, opensslDouble);
  compare("admin page, SHA-256 once", page, 2000, ownOnce, opensslOnce);
  return 0;
}
