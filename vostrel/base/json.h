// JSON text for everything the system writes (stream entries, webhook bodies,
// API answers), and the reader for what it is given (API bodies, TronGrid
// pages).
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

// Reading, the way Go's encoding/json decodes into typed records.
//
// Reader is a cursor over JSON text. Strings come out as valid UTF-8: each
// byte that is not part of valid UTF-8 becomes U+FFFD, and so does each
// \u escape of a surrogate that does not pair up. Containers nest at most
// kMaxDepth levels, the outer value included. Any syntax error, or a value
// of a type its field cannot take, fails the reader for good; the readers
// below then return false.
//
// A record is read member by member, in the text's order, so a member that
// appears twice is decoded twice and the last occurrence wins:
//
//   if (!r.enterObject()) ...;
//   std::string name;
//   while (r.nextMember(&name)) {
//     if (nameMatches(name, "url")) readString(r, &url); else r.skipValue();
//   }
//   if (!r.ok()) ...;
class Reader {
 public:
  static constexpr size_t kMaxDepth = 10000;

  enum class Kind { kEnd, kInvalid, kNull, kBool, kNumber, kString, kArray, kObject };

  explicit Reader(std::string_view text) : text_(text) {}

  bool ok() const { return ok_; }
  // Marks the reader failed (a type error found by the caller).
  bool fail() {
    ok_ = false;
    return false;
  }

  // The kind of the next value, judged by its first byte after white space;
  // kEnd when only white space is left. Consumes nothing.
  Kind peek();

  // Each reads one value of its kind.
  bool readNull();
  bool readBool(bool* out);
  // A number; *literal is its text, which follows the JSON grammar.
  bool readNumber(std::string_view* literal);
  bool readString(std::string* out);
  // Any one value, however deep (up to kMaxDepth), checked and dropped.
  bool skipValue();

  // '{' then, per member, nextMember() true with the decoded name and the
  // cursor at its value, which the caller must read or skip. nextMember()
  // is false after the closing '}' and on error (see ok()). Arrays alike.
  bool enterObject();
  bool nextMember(std::string* name);
  bool enterArray();
  bool nextElement();

  // True when nothing but white space is left after the values read.
  bool atEnd();

 private:
  void skipSpace();
  bool scanString(std::string* out);  // out may be null: check only
  bool open(char c);
  bool close(char c);
  bool literal(std::string_view word);

  const std::string_view text_;
  size_t pos_ = 0;
  bool ok_ = true;
  bool first_ = false;  // just inside a container: no comma before the next item
  std::string open_;    // the open containers, '{' or '['
};

// Whether a member name read from the text selects the field called name,
// as Go matches them: exactly, or equal under Unicode simple case folding
// (so "ADDRESSES" and "addre\u017fses" select "addresses"). name must be
// ASCII, as every field name of this system is.
bool nameMatches(std::string_view key, std::string_view name);

// Field reads, as Go fills a field of that type: null leaves the field as
// it was (a list field becomes empty); a value of another JSON type fails
// the reader.
bool readString(Reader& r, std::string* field);
bool readBool(Reader& r, bool* field);
// An integer in the signed 64-bit range: no fraction, no exponent.
bool readInt64(Reader& r, int64_t* field);
// A list of texts; a null entry reads as the empty text.
bool readStringList(Reader& r, std::vector<std::string>* field);

}  // namespace vostrel::json
