// TRON account addresses: the 20-byte account id as events carry it in hex,
// and the base58check text ("T...") that operators and the address set use.
// The check form is base58(0x41 || id || checksum), the checksum being the
// first 4 bytes of SHA-256(SHA-256(0x41 || id)).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vostrel {

// The T-address for "0x" + 40 hex digits or "41" + 40 hex digits (either
// case). nullopt for any other form.
std::optional<std::string> tronAddressFromHex(std::string_view hex);

// The "41" + 40 lower-case hex digits form of a T-address; nullopt when the
// text is not base58check of 25 bytes with version byte 0x41 and a matching
// checksum.
std::optional<std::string> tronAddressToHex(std::string_view address);

}  // namespace vostrel
