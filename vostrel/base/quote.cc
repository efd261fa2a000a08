/*
 * Walks the text one UTF-8 sequence at a time and appends each one raw, as a short escape or as a
 * hexadecimal one. decodeUtf8 sets the step: its length moves the index on, and a length of 0
 * escapes just that one byte before decoding resumes at the next. Quotation mark and backslash are
 * tested before printable(), which would otherwise let them through raw.
 */
#include "vostrel/base/quote.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "vostrel/base/utf8.h"

namespace vostrel {
namespace {

struct Range {
  uint32_t lo, hi;
};

constexpr Range kPrintable[] = {
#include "vostrel/base/print_table.inc"
};

// Go's strconv.IsPrint: letters, marks, numbers, punctuation, symbols and
// the ASCII space. Everything else (controls, format characters, other
// spaces, separators, private use, surrogates, unassigned) is escaped.
bool printable(uint32_t r) {
  const Range* end = std::end(kPrintable);
  // upper_bound finds the first range that starts after r, so only the one before it can hold r.
  // This needs kPrintable sorted by lo, without overlaps.
  const Range* it = std::upper_bound(std::begin(kPrintable), end, r,
                                     [](uint32_t v, const Range& range) { return v < range.lo; });
  return it != std::begin(kPrintable) && r <= (it - 1)->hi;
}

void appendHex(std::string& out, uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Highest digit first, leading zeros kept: 7 with 2 digits uses shifts 4 and 0 and gives "07".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xf];
}

}  // namespace

std::string goQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    uint32_t r = 0;
    const size_t n = decodeUtf8(s, i, &r);
    if (n == 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (printable(r)) {
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7f) {
            out += "\\x";
            appendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            appendHex(out, r, 4);
          } else {
            out += "\\U";
            appendHex(out, r, 8);
          }
      }
    }
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace vostrel
