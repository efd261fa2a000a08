/*
 * Compares, validates, trims and URL-codes text byte by byte, with no mutable state. Trimming goes
 * through a table of UTF-8 sequences, where the length of the match says how many bytes to drop.
 * The other functions look at single bytes, so a non-ASCII character is compared exactly and
 * percent-encoded one byte at a time.
 */
#include "vostrel/base/text.h"

#include <array>

namespace vostrel {
namespace {

// The UTF-8 forms of the Unicode white space characters: ASCII \t \n \v \f
// \r and space, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029,
// U+202F, U+205F and U+3000. Each begins with a lead byte and is a whole
// character, so matching bytes at either end of a text matches characters.
constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\t", "\n", "\v", "\f", "\r", " ",
    "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80",
    "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84",
    "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89",
    "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f",
    "\xe3\x80\x80",
};

// The byte length of one white space character at the front; 0 when there is none, which ends the
// loop in trimWhiteSpace.
size_t leadingSpace(std::string_view s) {
  for (std::string_view w : kWhiteSpace)
    if (s.starts_with(w)) return w.size();
  return 0;
}

size_t trailingSpace(std::string_view s) {
  for (std::string_view w : kWhiteSpace)
    if (s.ends_with(w)) return w.size();
  return 0;
}

}  // namespace

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  // Must come first: the loop indexes b by the length of a.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  return true;
}

bool startsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equalsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

bool isDigits(std::string_view s) {
  // An empty text would pass the loop below.
  if (s.empty()) return false;
  for (char c : s)
    if (!isDigit(c)) return false;
  return true;
}

std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Both digits must lie inside s: "%4" has size 2, so i + 2 = 2 is refused.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // The decoded byte is not scanned again: "%2541" gives "%41", not "A".
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (s[i] == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string percentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // Unsigned, so that b >> 4 stays within 0 to 15 for bytes from 0x80 up: 0xE9 gives "%E9".
    const auto b = static_cast<unsigned char>(c);
    const bool unreserved = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') ||
                            (b >= '0' && b <= '9') || b == '-' || b == '.' || b == '_' || b == '~';
    if (unreserved) {
      out += c;
    } else {
      // A space becomes %20 and '+' becomes %2B, so percentDecode restores the text with either
      // value of plusIsSpace.
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    }
  }
  return out;
}

// Drops one character per turn, so mixed runs go too, and a text of white space alone ends empty.
// The result points into the bytes of s and must not outlive them.
std::string_view trimWhiteSpace(std::string_view s) {
  while (size_t n = leadingSpace(s)) s.remove_prefix(n);
  while (size_t n = trailingSpace(s)) s.remove_suffix(n);
  return s;
}

bool hasControlByte(std::string_view s) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed, and so count as
  // below 0x20.
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  return false;
}

}  // namespace vostrel
