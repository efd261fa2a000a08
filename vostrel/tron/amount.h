// Token amounts as announced: TronGrid gives the raw integer amount as
// decimal text; the announcement shows it with the token's decimals.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vostrel {

// The raw amount (one or more decimal digits, any length, and nothing else)
// as decimal text with `decimals` digits after the point, leading zeros
// dropped: "25000000" with 6 is "25.000000", with 0 "25000000"; "0042" with 6
// is "0.000042". nullopt for any other text (empty, a sign, an exponent, a
// point, hex, spaces) and for decimals below 0.
std::optional<std::string> formatAmount(std::string_view digits, int decimals);

}  // namespace vostrel
