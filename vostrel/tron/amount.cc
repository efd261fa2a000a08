/*
 * Places the decimal point by moving text only, so an amount of any length keeps every digit.
 */
#include "vostrel/tron/amount.h"

#include "vostrel/base/text.h"

namespace vostrel {

std::optional<std::string> formatAmount(std::string_view digits, int decimals) {
  if (!isDigits(digits) || decimals < 0) return std::nullopt;
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  const size_t d = static_cast<size_t>(decimals);
  if (d == 0) return std::string(digits);
  std::string out;
  out.reserve(digits.size() + d + 2);
  // With equal lengths the other branch runs and pads nothing: "123456" with 6 gives "0.123456".
  // There d - digits.size() cannot wrap.
  if (digits.size() > d) {
    out.append(digits.substr(0, digits.size() - d));
    out += '.';
    out.append(digits.substr(digits.size() - d));
  } else {
    out = "0.";
    out.append(d - digits.size(), '0');
    out.append(digits);
  }
  return out;
}

}  // namespace vostrel
