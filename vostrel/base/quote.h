// Quoting of outside text for log lines, as Go's strconv.Quote (and so the
// %q verb) writes it: wrapped in double quotes; quotation mark and backslash
// escaped; \a \b \f \n \r \t \v; other control characters and DEL as \xHH;
// other non-printable characters as \uHHHH or \UHHHHHHHH; each byte that is
// not part of valid UTF-8 as \xHH. So a value can never end a line or fake
// one.
#pragma once

#include <string>
#include <string_view>

namespace vostrel {

std::string goQuote(std::string_view s);

}  // namespace vostrel
