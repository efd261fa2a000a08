// UTF-8 decoding and encoding, shared by the JSON reader and writer and the
// log quoting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vostrel {

// The length of the valid UTF-8 sequence at s[i] (shortest form, no
// surrogates, at most U+10FFFF) and, when cp is not null, its code point; 0
// when the byte there begins no valid sequence.
size_t decodeUtf8(std::string_view s, size_t i, uint32_t* cp = nullptr);

// Appends code point r (at most U+10FFFF) as UTF-8.
void appendUtf8(std::string& out, uint32_t r);

}  // namespace vostrel
