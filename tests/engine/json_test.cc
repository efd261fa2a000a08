/*
 * Checks the JSON code in both directions: quote, Value::text and OrderInfo::jsonText build text,
 * while Reader walks over one text for readString, readInt64, readBool, readStringList, skipValue
 * and the enterObject/nextMember loop. Nearly every test is a table of inputs and exact results,
 * and no state passes from one test to another. A read that fails is remembered by its Reader, so
 * callers may check ok() once at the end. Text left after a good value is a separate matter, which
 * is why most helpers here also ask atEnd(). The reading tables follow Go's behaviour, including
 * where it is lenient.
 */
#include "vostrel/base/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vostrel/watch/order.h"

namespace vostrel::json {
namespace {

TEST(JsonString, Escaping) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The control-byte entry passes its length of 3 because a plain literal would end at its leading
  // zero byte.
  const Case cases[] = {
      {"", R"("")"},
      {"plain ASCII ~", R"("plain ASCII ~")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"<a>&b", R"("\u003ca\u003e\u0026b")"},
      {"/\x7f", "\"/\x7f\""},                                   // slash and DEL as they are
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xe6\x9a\x82\xe6\x97\xa0 \xf0\x9f\x98\x80 \xc3\xa9", "\"\xe6\x9a\x82\xe6\x97\xa0 \xf0\x9f\x98\x80 \xc3\xa9\""},
      {"a\xffz", R"("a\ufffdz")"},                             // stray byte
      {"\xc3", R"("\ufffd")"},                                 // cut sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                       // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},             // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},   // above U+10FFFF
      {"\xe2\x80", R"("\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(quote(c.in), c.want);
  }
}

// Table keys are ordered as unsigned bytes: B (0x42), data, msg, ok, then 0xc3, which a signed
// comparison would put first. The Record inside keeps z before a. An absent string list is written
// as null, an empty one as [].
TEST(JsonValue, CompactRecordsKeepOrderTablesSortBytewise) {
  Value v = Value::Table{
      {"ok", true},
      {"data", Value::Record{{"z", int64_t{-42}}, {"a", Value()}, {"list", Value::Array{"x", 1, false}}}},
      {"msg", "ok"},
      {"B", Value::strings(std::nullopt)},
      {"\xc3\xa9", Value::strings(std::vector<std::string>{})},
  };
  EXPECT_EQ(v.text(),
            R"({"B":null,"data":{"z":-42,"a":null,"list":["x",1,false]},"msg":"ok","ok":true,)"
            "\"\xc3\xa9\":[]}");
}

// An empty tx_id is still written, and value stays a quoted string, so its six decimals survive.
TEST(OrderInfoJson, FieldOrderEscapesAndNegativeBlockTime) {
  OrderInfo o{"T<from>", "T&to", "0.000001", "", -5};
  EXPECT_EQ(o.jsonText(),
            R"({"from":"T\u003cfrom\u003e","to":"T\u0026to","value":"0.000001","tx_id":"","block_ts":-5})");
}

// One text read as Go's json.Unmarshal reads it into a string; nullopt when
// Go reports an error.
std::optional<std::string> unmarshalString(std::string_view text) {
  Reader r(text);
  // No case expects this start value, so a read that reports success without storing anything
  // shows as a mismatch.
  std::string s = "unset";
  // Without atEnd, "a" "b" would pass, since its first string is well formed.
  if (!readString(r, &s) || !r.atEnd()) return std::nullopt;
  return s;
}

TEST(JsonRead, StringsComeOutAsValidUtf8AsGoMakesThem) {
  const std::string fffd = "\xef\xbf\xbd";
  // Each want is what Go 1.2x's json.Unmarshal gives for the same bytes.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u4e2D")", "A\xc3\xa9\xe4\xb8\xad"},
      {R"("\u0000")", std::string(1, '\0')},
      {"\"\x7f\xc3\xa9\xf0\x9f\x98\x80\"", "\x7f\xc3\xa9\xf0\x9f\x98\x80"},
      {"\"\xef\xbf\xbd\"", fffd},                                  // a real U+FFFD stays
      // Bytes that are not UTF-8: one U+FFFD per byte, as utf8.DecodeRune steps.
      {"\"a\xffz\"", "a" + fffd + "z"},
      {"\"\xc3\"", fffd},
      {"\"\xc0\xaf\"", fffd + fffd},                               // overlong
      {"\"\xed\xa0\x80\"", fffd + fffd + fffd},                    // encoded surrogate
      {"\"\xf0\x9f\x98\"", fffd + fffd + fffd},                    // cut
      {"\"\xf4\x90\x80\x80\"", fffd + fffd + fffd + fffd},         // above U+10FFFF
      // Surrogate escapes: a pair makes one character, anything else U+FFFD.
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\uD83D\uDE00")", "\xf0\x9f\x98\x80"},
      {R"("\ud800")", fffd},
      {R"("\ud800x")", fffd + "x"},
      {R"("\udc00")", fffd},
      {R"("\udc00\ud800")", fffd + fffd},
      {R"("\ud800\ud83d\ude00")", fffd + "\xf0\x9f\x98\x80"},
      {R"("\ud83d\u0041")", fffd + "A"},
      {R"("\ud83d\n")", fffd + "\n"},
      // Syntax errors.
      {"\"tab\there\"", std::nullopt},
      {"\"nl\n\"", std::nullopt},
      {R"("\x41")", std::nullopt},
      {R"("\u12")", std::nullopt},
      {R"("\ud800\u12G4")", std::nullopt},
      {R"("open)", std::nullopt},
      {R"("a" "b")", std::nullopt},
      {"'a'", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(unmarshalString(text), want);
  }
}

TEST(JsonRead, NestingStopsAtTenThousandLevelsWithTheOuterValue) {
  // Builds depth openings, a 0 and depth closings. An opening such as [{"a": adds two levels, so
  // 5000 of them reach exactly 10000.
  const auto nested = [](size_t depth, std::string_view open, std::string_view close) {
    std::string s;
    for (size_t i = 0; i < depth; ++i) s += open;
    s += "0";
    for (size_t i = 0; i < depth; ++i) s += close;
    return s;
  };
  struct Case {
    std::string text;
    bool ok;  // Go: "exceeded max depth" beyond 10000
  };
  const Case cases[] = {
      {nested(10000, "[", "]"), true},
      {nested(10001, "[", "]"), false},
      {nested(10000, "{\"a\":", "}"), true},
      {nested(10001, "{\"a\":", "}"), false},
      {nested(5000, "[{\"a\":", "}]"), true},
      {nested(5000, "[{\"a\":", "}]") + "x", false},
      {"[" + nested(10000, "[", "]") + "]", false},
  };
  for (const Case& c : cases) {
    // The size stands in for the text, which can run to tens of thousands of characters.
    SCOPED_TRACE(c.text.size());
    Reader r(c.text);
    // skipValue has to come first, as atEnd judges what it left. The case with a trailing x nests
    // within the limit and fails only here.
    EXPECT_EQ(r.skipValue() && r.atEnd(), c.ok);
  }
}

// White space is accepted before, inside and after a value. Inputs such as [1]] and {}{} begin
// with a complete value and are refused for what follows it.
TEST(JsonRead, SkipsAnyWellFormedValueAndRejectsTheRest) {
  const std::pair<std::string, bool> cases[] = {
      {R"({"a":[1,-0,0.5,1e3,-2E-2,1E+2,true,false,null,"x",{},[]],"b":{"c":{}}})", true},
      {" \t\r\n[ 1 , { \"k\" : [ ] } ] \n", true},
      {"", false},
      {" ", false},
      {"[1,]", false},
      {"[,1]", false},
      {R"({"a":1,})", false},
      {R"({"a" 1})", false},
      {R"({1:2})", false},
      {"{\"a\":1", false},
      {"[1 2]", false},
      {"01", false},
      {"[01]", false},
      {"-", false},
      {"1.", false},
      {".5", false},
      {"1e", false},
      {"+1", false},
      {"nul", false},
      {"True", false},
      {"NaN", false},
      {"\xef\xbb\xbf{}", false},  // byte order mark
      {"[1]]", false},
      {"{}{}", false},
      {"\v1", false},             // only space, tab, CR and LF are white space
  };
  for (const auto& [text, ok] : cases) {
    SCOPED_TRACE(text);
    Reader r(text);
    EXPECT_EQ(r.skipValue() && r.atEnd(), ok);
  }
}

TEST(JsonRead, FieldsTakeOnlyTheirTypeAndNullLeavesThem) {
  const auto readInt = [](std::string_view text) -> std::optional<int64_t> {
    Reader r(text);
    // Starting from 7 tells a null that leaves the field alone from one that stores 0.
    int64_t v = 7;
    if (!readInt64(r, &v) || !r.atEnd()) return std::nullopt;
    return v;
  };
  // As Go fills an int64 field: strconv.ParseInt of the number's text.
  const std::pair<std::string, std::optional<int64_t>> ints[] = {
      {"0", 0}, {"-0", 0}, {"12", 12}, {"null", 7},
      {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt}, {"-9223372036854775809", std::nullopt},
      {"1.0", std::nullopt}, {"1e3", std::nullopt}, {"\"1\"", std::nullopt},
      {"true", std::nullopt}, {"[]", std::nullopt},
  };
  // One step past either end of int64 is an error, not a wrapped or clamped value. 1.0 and 1e3 are
  // refused although their values are whole, because the text itself must be an integer.
  for (const auto& [text, want] : ints) {
    SCOPED_TRACE(text);
    EXPECT_EQ(readInt(text), want);
  }

  std::string s = "kept";
  Reader nullText("null");
  EXPECT_TRUE(readString(nullText, &s));
  EXPECT_EQ(s, "kept");
  Reader number("5");
  EXPECT_FALSE(readString(number, &s));
  // The wrong type also marks the Reader as failed, which lets a member loop ignore the result of
  // each read.
  EXPECT_FALSE(number.ok());

  // Starts as true so that a null stored as false would be noticed.
  bool b = true;
  Reader nullBool("null");
  EXPECT_TRUE(readBool(nullBool, &b));
  EXPECT_TRUE(b);
  Reader text("\"false\"");
  EXPECT_FALSE(readBool(text, &b));

  // The old element must disappear: a list read replaces the contents and does not append. A null
  // inside the list gives an empty string, since there is no earlier value for it to keep.
  std::vector<std::string> list = {"old"};
  Reader strings(R"(["a",null,"\u00e9"])");
  ASSERT_TRUE(readStringList(strings, &list));
  EXPECT_EQ(list, (std::vector<std::string>{"a", "", "\xc3\xa9"}));
  Reader nullList("null");
  ASSERT_TRUE(readStringList(nullList, &list));  // Go sets a slice to nil
  EXPECT_TRUE(list.empty());
  // One element of the wrong type fails the whole list, even after a good one.
  for (const char* bad : {R"(["a",1])", R"([["a"]])", R"("a")", R"({})"}) {
    SCOPED_TRACE(bad);
    Reader r(bad);
    EXPECT_FALSE(readStringList(r, &list));
  }
}

// Beyond ASCII case, only U+017F (as s) and U+212A (as k) match here. The long s takes two bytes,
// so a 10-byte key can equal the 9-byte "addresses" and byte lengths cannot be compared up front.
// The pairs @ and `, [ and { differ by 0x20 just as letter cases do, yet must not match.
TEST(JsonRead, MemberNamesMatchAsGoEqualFold) {
  struct Case {
    std::string key, name;
    bool match;  // bytes.EqualFold(key, name) in Go
  };
  const Case cases[] = {
      {"addresses", "addresses", true},
      {"ADDRESSES", "addresses", true},
      {"AddReSSes", "addresses", true},
      {"addre\xc5\xbfses", "addresses", true},       // U+017F long s
      {"\xc5\xbf\xc5\xbf", "SS", true},
      {"\xe2\x84\xaa", "k", true},                   // U+212A Kelvin sign
      {"callback_URL", "callback_url", true},
      {"callback-url", "callback_url", false},
      {"addresse", "addresses", false},
      {"addressess", "addresses", false},
      {"", "addresses", false},
      {"\xc4\xb1", "i", false},                      // U+0131 dotless i folds with nothing
      {"\xc4\xb0", "i", false},                      // U+0130 nor does I with dot
      {"addre\xef\xbf\xbdses", "addresses", false},
      {"addre\xc5\xbfses", "addreses", false},
      {"\xe2\x84\xaa", "K", true},
      {"\xe2\x84\xab", "k", false},                  // U+212B Angstrom sign
      {std::string("a\0", 2), "a", false},
      {"@", "`", false},
      {"[", "{", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " / " + c.name);
    EXPECT_EQ(nameMatches(c.key, c.name), c.match);
  }
}

TEST(JsonRead, MembersAreReadInOrderSoTheLastOccurrenceWins) {
  const auto read = [](std::string_view text) -> std::optional<std::string> {
    Reader r(text);
    std::string url;
    if (!r.enterObject()) return std::nullopt;
    std::string name;
    // The loop ends both at the closing brace and on an error, so ok() below has to tell the two
    // apart.
    while (r.nextMember(&name)) {
      // Each member's value must be consumed, by reading or skipping, before the next name.
      // Skipping takes a nested object whole, which keeps its inner url from being seen.
      if (nameMatches(name, "url")) readString(r, &url); else r.skipValue();
    }
    // Discards what was stored before an error: with a trailing comma, url already holds "b" when
    // the fault is found. Likewise a later good url does not make up for an earlier 5.
    if (!r.ok()) return std::nullopt;
    return url;
  };
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {R"({"url":"a","URL":"b"})", "b"},
      {R"({"url":"a","url":null})", "a"},      // null leaves a string field alone
      {R"({"url":"a","url":5})", std::nullopt},
      {R"({"url":5,"url":"a"})", std::nullopt},
      {R"({"url":"a","x":{"url":"b"}})", "a"},
      {R"({"u\u0072l":"esc"})", "esc"},
      {R"({"url":"a","url":"b",})", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(read(text), want);
  }
}

}  // namespace
}  // namespace vostrel::json
