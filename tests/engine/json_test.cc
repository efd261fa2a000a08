#include "vostrel/json.h"

#include <gtest/gtest.h>

#include "vostrel/order.h"

namespace vostrel::json {
namespace {

TEST(JsonString, Escaping) {
  struct Case {
    std::string in;
    std::string want;
  };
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

TEST(OrderInfoJson, FieldOrderEscapesAndNegativeBlockTime) {
  OrderInfo o{"T<from>", "T&to", "0.000001", "", -5};
  EXPECT_EQ(o.jsonText(),
            R"({"from":"T\u003cfrom\u003e","to":"T\u0026to","value":"0.000001","tx_id":"","block_ts":-5})");
}

TEST(JsonRead, FirstValueAndExactlyOne) {
  EXPECT_TRUE(parseFirst(R"({"a":1} trailing)"));
  EXPECT_TRUE(parseFirst("null"));
  EXPECT_TRUE(parseFirst("12"));
  EXPECT_FALSE(parseFirst(""));
  EXPECT_FALSE(parseFirst("  "));
  EXPECT_FALSE(parseFirst("{\"a\":"));
  EXPECT_TRUE(parseExactlyOne(" {\"a\":1}\n"));
  EXPECT_FALSE(parseExactlyOne(R"({"a":1} {})"));
  EXPECT_FALSE(parseExactlyOne(""));
}

TEST(JsonRead, MembersMatchRegardlessOfCaseAndTypesAreChecked) {
  auto v = parseExactlyOne(R"({"Addresses":["a",null],"URL":"x","n":1.5,"big":9223372036854775808})");
  ASSERT_TRUE(v);
  const auto& obj = v->as_object();
  std::vector<std::string> list;
  ASSERT_TRUE(readStringList(findMember(obj, "addresses"), &list));
  EXPECT_EQ(list, (std::vector<std::string>{"a", ""}));
  std::string url;
  EXPECT_TRUE(readString(findMember(obj, "url"), &url));
  EXPECT_EQ(url, "x");
  int64_t n = 7;
  EXPECT_FALSE(readInt64(findMember(obj, "n"), &n));
  EXPECT_FALSE(readInt64(findMember(obj, "big"), &n));
  EXPECT_TRUE(readInt64(findMember(obj, "missing"), &n));
  EXPECT_EQ(n, 7);
  EXPECT_FALSE(readString(findMember(obj, "Addresses"), &url));
}

}  // namespace
}  // namespace vostrel::json
