// JSON text for everything the system writes (stream entries, webhook bodies,
// API answers), and small reading helpers over Boost.JSON.
//
// Writing rules: compact; record members in the order given; table members
// sorted byte-wise by key; strings escaped as below. Thread-compatible.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

namespace vostrel::json {

// Appends s as a JSON string: quotation mark and backslash escaped; \b \f \n
// \r \t; other characters below U+0020, '<', '>', '&', U+2028 and U+2029 as
// \u00xx escapes with lower-case hex; each byte that is not part of valid
// UTF-8 as \ufffd; everything else as its own UTF-8 bytes.
void appendString(std::string& out, std::string_view s);
std::string quote(std::string_view s);

// A value to be written. Records keep their members in insertion order;
// tables are text-keyed and written sorted by key.
class Value {
 public:
  using Array = std::vector<Value>;
  using Record = std::vector<std::pair<std::string, Value>>;
  using Table = std::map<std::string, Value>;

  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int v) : v_(static_cast<int64_t>(v)) {}
  Value(int64_t v) : v_(v) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::make_shared<Array>(std::move(a))) {}
  Value(Record r) : v_(std::make_shared<Record>(std::move(r))) {}
  Value(Table t) : v_(std::make_shared<Table>(std::move(t))) {}

  // A list of texts, or null when absent.
  static Value strings(const std::optional<std::vector<std::string>>& list);

  void writeTo(std::string& out) const;
  std::string text() const;

 private:
  std::variant<std::monostate, bool, int64_t, std::string, std::shared_ptr<Array>,
               std::shared_ptr<Record>, std::shared_ptr<Table>>
      v_;
};

// Reading. Both parsers accept bytes that are not valid UTF-8 inside strings.
//
// parseExactlyOne: the whole input must be one JSON value with only white
// space around it. parseFirst: reads the first JSON value and ignores whatever
// follows it. Both return nullopt on a syntax error or empty input.
std::optional<boost::json::value> parseExactlyOne(std::string_view text);
std::optional<boost::json::value> parseFirst(std::string_view text);

// The member of obj whose name equals name regardless of ASCII letter case;
// when several match, the last one. nullptr when none.
const boost::json::value* findMember(const boost::json::object& obj, std::string_view name);

// Typed reads of an optional member: missing or null leaves *out unchanged
// and succeeds; a value of another JSON type fails.
bool readString(const boost::json::value* v, std::string* out);
bool readInt64(const boost::json::value* v, int64_t* out);
bool readBool(const boost::json::value* v, bool* out);
// A list of texts; null entries read as empty text.
bool readStringList(const boost::json::value* v, std::vector<std::string>* out);

}  // namespace vostrel::json
