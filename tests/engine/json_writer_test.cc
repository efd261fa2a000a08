// The string writer copies unescaped bytes in whole runs; it must write
// exactly what a character-at-a-time writer of the same rules writes.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

#include "vostrel/base/json.h"

namespace vostrel::json {
namespace {

// The rules one character at a time, decoding UTF-8 by its definition.
std::string referenceQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto escape = [](std::string& out, unsigned code) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xf];
  };
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = byte(i);
    if (c < 0x80) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c == '\b') {
        out += "\\b";
      } else if (c == '\f') {
        out += "\\f";
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
        escape(out, c);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // Decode one sequence; any fault makes this one byte U+FFFD.
    const size_t length = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
    unsigned code = length == 4 ? c & 0x07 : length == 3 ? c & 0x0f : c & 0x1f;
    bool valid = length > 0 && i + length <= s.size();
    for (size_t k = 1; valid && k < length; ++k) {
      valid = (byte(i + k) & 0xc0) == 0x80;
      code = (code << 6) | (byte(i + k) & 0x3f);
    }
    const unsigned minimum = length == 4 ? 0x10000 : length == 3 ? 0x800 : 0x80;
    valid = valid && code >= minimum && code <= 0x10ffff && !(code >= 0xd800 && code <= 0xdfff);
    if (!valid) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (code == 0x2028 || code == 0x2029) {
      escape(out, code);
    } else {
      out.append(s.substr(i, length));
    }
    i += length;
  }
  return out + "\"";
}

TEST(JsonString, RunsAreWrittenAsOneCharacterAtATimeWouldBe) {
  // Mostly plain text with every kind of byte mixed in.
  static constexpr std::string_view kPieces[] = {
      "T", "abc", " ", "\"", "\\", "<", ">", "&", "\n", "\x01", "\x7f", "\xc3\xa9", "\xe2\x80\xa8",
      "\xe2\x80\xa9", "\xe6\x9a\x82", "\xf0\x9f\x98\x80", "\xff", "\xc3", "\xe2\x80", "\xed\xa0\x80",
      "\xc0\xaf", "\xf4\x90\x80\x80", "\x80", "\xe0\x9f\xbf"};
  std::mt19937 random(42);
  std::uniform_int_distribution<size_t> piece(0, std::size(kPieces) - 1);
  std::uniform_int_distribution<size_t> count(0, 24);
  std::uniform_int_distribution<int> anyByte(0, 255);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const size_t pieces = count(random);
    for (size_t k = 0; k < pieces; ++k) text += kPieces[piece(random)];
    if (round % 2 == 1) text += static_cast<char>(anyByte(random));
    SCOPED_TRACE(text);
    ASSERT_EQ(quote(text), referenceQuote(text));
    std::string appended = "[";  // after text already there
    appendString(appended, text);
    ASSERT_EQ(appended, "[" + referenceQuote(text));
  }
}

}  // namespace
}  // namespace vostrel::json
