// SHA-256 (FIPS 180-4) of a byte string, for the checksum of TRON addresses
// (a setting's at start, each address added) and the admin page's
// Content-Security-Policy hashes. OpenSSL's would do, but its first digest
// starts its provider machinery, which then keeps about 2 MiB resident:
// this way OpenSSL starts only once the process needs an HMAC (webhook
// signatures).
#pragma once

#include <array>
#include <string_view>

namespace vostrel {

using Sha256Digest = std::array<unsigned char, 32>;

Sha256Digest sha256(std::string_view bytes);

}  // namespace vostrel
