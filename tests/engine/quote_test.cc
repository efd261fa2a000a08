#include "vostrel/base/quote.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace vostrel {
namespace {

// Each want is what Go's strconv.Quote (and so fmt's %q) gives for the same
// bytes.
TEST(GoQuote, EscapesAsStrconvQuote) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"http://h/x?a=1&b=<2> 'q'", R"("http://h/x?a=1&b=<2> 'q'")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1b\x1f\x7f", 5), R"("\x00\x01\x1b\x1f\x7f")"},
      {"u\n2026/12/20 09:00:00 [vostrel] callback -> 200",
       R"("u\n2026/12/20 09:00:00 [vostrel] callback -> 200")"},
      // Bytes that are not UTF-8, one \x each.
      {"a\xffz", R"("a\xffz")"},
      {"\xc3", R"("\xc3")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      // Printable characters stay, marks and symbols included.
      {"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80", "\"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\""},
      {"e\xcc\x80", "\"e\xcc\x80\""},                      // U+0300 combining grave
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                // U+FFFD itself
      {"\xf0\x91\xbc\x80", "\"\xf0\x91\xbc\x80\""},        // U+11F00, new in Unicode 15.0
      // Other characters as \u or \U escapes.
      {"\xc2\x85", R"("\u0085")"},                         // next line
      {"\xc2\xa0", R"("\u00a0")"},                         // no-break space
      {"\xc2\xad", R"("\u00ad")"},                         // soft hyphen
      {"\xcd\xb8", R"("\u0378")"},                         // unassigned
      {"\xe2\x80\x8b", R"("\u200b")"},                     // zero width space
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},   // line and paragraph separators
      {"\xe2\x80\xae", R"("\u202e")"},                     // right-to-left override
      {"\xe3\x80\x80", R"("\u3000")"},                     // ideographic space
      {"\xee\x80\x80", R"("\ue000")"},                     // private use
      {"\xef\xbb\xbf", R"("\ufeff")"},                     // byte order mark
      {"\xef\xbf\xbf", R"("\uffff")"},                     // non-character
      {"\xf0\x9d\x85\xb3", R"("\U0001d173")"},             // musical format character
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},             // language tag
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(goQuote(in), want);
  }
}

}  // namespace
}  // namespace vostrel
