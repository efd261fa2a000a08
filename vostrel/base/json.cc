/*
 * Writes JSON from a tree of values and reads it by pulling. Writing appends to one string all the
 * way down the tree. Reading moves a single position through the text: the caller peeks at the
 * kind, then reads a scalar or enters a container and steps through it. The stack of open
 * containers and the flag for "no member read yet" decide where a comma is due. Stepping answers
 * false both at a container's end and on failure, so callers tell the two apart by the reader's ok
 * state. The field readers at the end build on this for single values.
 */
#include "vostrel/base/json.h"

#include "vostrel/base/text.h"
#include "vostrel/base/utf8.h"

#include <array>
#include <charconv>
#include <cstdint>

namespace vostrel::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly four hex digits, so code must be at most 0xffff.
void appendEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xf];
  out += kHex[(code >> 8) & 0xf];
  out += kHex[(code >> 4) & 0xf];
  out += kHex[code & 0xf];
}

}  // namespace

namespace {

// The ASCII bytes written as they are: U+0020 to DEL, but for " \\ < > &.
constexpr std::array<bool, 128> kPlainAscii = [] {
  std::array<bool, 128> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = true;
  // With < > & escaped, a string holding "</script>" can't close the script element of a page the
  // JSON is embedded in.
  for (char c : {'"', '\\', '<', '>', '&'}) plain[static_cast<unsigned char>(c)] = false;
  return plain;
}();

}  // namespace

// Valid UTF-8 outside ASCII is copied as it is, but for the two line separators below. For a,
// newline, b the run "a" is copied, the escape is written, and a new run starts at index 2.
void appendString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  // Bytes that need no escape are copied in whole runs.
  size_t run = 0;
  size_t i = 0;
  // Each branch that writes something in place of the input must call this first and then set run
  // past the bytes it replaced, or bytes would be lost or written twice.
  const auto endRun = [&] { out.append(s.data() + run, i - run); };
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (kPlainAscii[c]) {
        ++i;
        continue;
      }
      endRun();
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: appendEscape(out, c);  // other controls, < > &
      }
      run = ++i;
      continue;
    }
    const size_t n = decodeUtf8(s, i);
    // Only one byte is given up when nothing decodes here, so reading resumes at the next byte and
    // two bad bytes give two replacements.
    if (n == 0) {
      endRun();
      out += "\\ufffd";
      run = ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 / E2 80 A9.
    if (n == 3 && c == 0xe2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xfe) == 0xa8) {
      endRun();
      // The low bit of the last byte picks between the two. Older JavaScript takes both as line
      // ends, which would break a string literal.
      appendEscape(out, 0x2028 | (static_cast<unsigned char>(s[i + 2]) & 1));
      i += n;
      run = i;
      continue;
    }
    i += n;
  }
  endRun();
  out += '"';
}

std::string quote(std::string_view s) {
  std::string out;
  appendString(out, s);
  return out;
}

// No list gives null, while an empty list gives [].
Value Value::strings(const std::optional<std::vector<std::string>>& list) {
  if (!list) return Value();
  Array a;
  a.reserve(list->size());
  for (const auto& s : *list) a.emplace_back(s);
  return Value(std::move(a));
}

namespace {

// Members are written in the container's own order and names are not compared, so a name repeated
// in a Record is written twice.
template <class Members>
void writeMembers(std::string& out, const Members& members) {
  out += '{';
  bool first = true;
  for (const auto& [k, v] : members) {
    if (!first) out += ',';
    first = false;
    appendString(out, k);
    out += ':';
    v.writeTo(out);
  }
  out += '}';
}

}  // namespace

void Value::writeTo(std::string& out) const {
  if (std::holds_alternative<std::monostate>(v_)) {
    out += "null";
  } else if (const bool* b = std::get_if<bool>(&v_)) {
    out += *b ? "true" : "false";
  } else if (const int64_t* i = std::get_if<int64_t>(&v_)) {
    out += std::to_string(*i);
  } else if (const std::string* s = std::get_if<std::string>(&v_)) {
    appendString(out, *s);
  } else if (const auto* a = std::get_if<std::shared_ptr<Array>>(&v_)) {
    out += '[';
    for (size_t k = 0; k < (*a)->size(); ++k) {
      if (k) out += ',';
      (**a)[k].writeTo(out);
    }
    out += ']';
  } else if (const auto* r = std::get_if<std::shared_ptr<Record>>(&v_)) {
    writeMembers(out, **r);
  } else if (const auto* t = std::get_if<std::shared_ptr<Table>>(&v_)) {
    writeMembers(out, **t);  // std::map: byte-wise key order
  }
}

std::string Value::text() const {
  std::string out;
  writeTo(out);
  return out;
}

namespace {

constexpr std::string_view kReplacement = "\xef\xbf\xbd";  // U+FFFD

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The code unit of the escape "\uXXXX" at s[i], or -1 when there is none.
int unicodeEscape(std::string_view s, size_t i) {
  // The length is checked first, so an escape cut off by the end of the text gives -1 and no byte
  // past it is read.
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    const int h = hexValue(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

}  // namespace

void Reader::skipSpace() {
  while (pos_ < text_.size() && isSpace(text_[pos_])) ++pos_;
}

// Skips white space but leaves the value unread. The kind is judged by the first byte alone, so
// "nul" is kNull here and fails only when it is read.
Reader::Kind Reader::peek() {
  skipSpace();
  if (pos_ >= text_.size()) return Kind::kEnd;
  switch (text_[pos_]) {
    case 'n': return Kind::kNull;
    case 't': case 'f': return Kind::kBool;
    case '"': return Kind::kString;
    case '[': return Kind::kArray;
    case '{': return Kind::kObject;
    case '-': return Kind::kNumber;
    default: return isDigit(text_[pos_]) ? Kind::kNumber : Kind::kInvalid;
  }
}

// What follows the word is not looked at: in "nullx" the x is left for the next step or atEnd to
// refuse.
bool Reader::literal(std::string_view word) {
  if (text_.substr(pos_, word.size()) != word) return fail();
  pos_ += word.size();
  return true;
}

bool Reader::readNull() {
  if (!ok_ || peek() != Kind::kNull) return fail();
  return literal("null");
}

bool Reader::readBool(bool* out) {
  if (!ok_ || peek() != Kind::kBool) return fail();
  *out = text_[pos_] == 't';
  return literal(*out ? "true" : "false");
}

// Checks the grammar without converting. The result is a view into the text being read and must
// not outlive it. A leading zero ends the integer part, so "01" reads as "0" and the 1 is left
// over.
bool Reader::readNumber(std::string_view* literalText) {
  if (!ok_ || peek() != Kind::kNumber) return fail();
  const size_t begin = pos_;
  const auto digits = [&] {
    const size_t from = pos_;
    while (pos_ < text_.size() && isDigit(text_[pos_])) ++pos_;
    // At least one digit is needed, which is what refuses "-", "1." and "1e".
    return pos_ > from;
  };
  if (text_[pos_] == '-') ++pos_;
  if (pos_ < text_.size() && text_[pos_] == '0') {
    ++pos_;
  } else if (!digits()) {
    return fail();
  }
  if (pos_ < text_.size() && text_[pos_] == '.') {
    ++pos_;
    if (!digits()) return fail();
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (!digits()) return fail();
  }
  *literalText = text_.substr(begin, pos_ - begin);
  return true;
}

bool Reader::readString(std::string* out) {
  if (!ok_ || peek() != Kind::kString) return fail();
  out->clear();
  return scanString(out);
}

// The position must be on the opening quotation mark. With out null the string is checked but not
// kept, as skipValue needs. After a failure out may hold the part read so far.
bool Reader::scanString(std::string* out) {
  ++pos_;  // the opening quotation mark
  const size_t n = text_.size();
  while (true) {
    // A run of bytes that stand for themselves.
    const size_t run = pos_;
    while (pos_ < n) {
      const unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
      ++pos_;
    }
    if (out) out->append(text_.substr(run, pos_ - run));
    if (pos_ >= n) return fail();
    const unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c < 0x20) return fail();
    if (c >= 0x80) {
      const size_t len = decodeUtf8(text_, pos_);
      if (out) out->append(len ? text_.substr(pos_, len) : kReplacement);
      // A bad byte still moves the position by one, or the loop would not end.
      pos_ += len ? len : 1;
      continue;
    }
    // A backslash escape.
    if (pos_ + 1 >= n) return fail();
    // Zero stands for "not a short escape", which works because no short escape yields a NUL.
    char plain = 0;
    switch (text_[pos_ + 1]) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': break;
      default: return fail();
    }
    if (plain) {
      if (out) *out += plain;
      pos_ += 2;
      continue;
    }
    const int unit = unicodeEscape(text_, pos_);
    if (unit < 0) return fail();
    pos_ += 6;
    uint32_t r = static_cast<uint32_t>(unit);
    if (r >= 0xd800 && r < 0xe000) {
      // A high surrogate followed by the escape of a low one makes one
      // character; any other surrogate stands alone and becomes U+FFFD, and
      // the escape after it is read on its own.
      const int low = unicodeEscape(text_, pos_);
      if (r < 0xdc00 && low >= 0xdc00 && low < 0xe000) {
        r = 0x10000 + ((r - 0xd800) << 10) + (static_cast<uint32_t>(low) - 0xdc00);
        pos_ += 6;
      } else {
        r = 0xfffd;
      }
    }
    if (out) appendUtf8(*out, r);
  }
}

// The opening byte goes on the stack so that close and the stepping methods can tell which
// container is innermost. The stack's size is the depth that is limited.
bool Reader::open(char c) {
  ++pos_;
  open_ += c;
  if (open_.size() > kMaxDepth) return fail();
  first_ = true;
  return true;
}

// Answers false on success too, as the stepping methods return it to say that nothing more
// follows. Clearing first_ makes the enclosing container, which has now had a value, expect a
// comma next.
bool Reader::close(char c) {  // c: the container's opening byte
  if (open_.empty() || open_.back() != c) return fail();
  ++pos_;
  open_.pop_back();
  first_ = false;
  return false;
}

bool Reader::enterObject() {
  if (!ok_ || peek() != Kind::kObject) return fail();
  return open('{');
}

bool Reader::enterArray() {
  if (!ok_ || peek() != Kind::kArray) return fail();
  return open('[');
}

// On true the position is just past the colon, and the caller must read or skip the value before
// the next call. A null name drops the member's name.
bool Reader::nextMember(std::string* name) {
  if (!ok_ || open_.empty() || open_.back() != '{') return fail();
  skipSpace();
  if (pos_ >= text_.size()) return fail();
  if (text_[pos_] == '}') return close('{');
  if (!first_) {
    if (text_[pos_] != ',') return fail();
    ++pos_;
    skipSpace();
  }
  first_ = false;
  // A comma must be followed by a name, so {"a":1,} fails here.
  if (pos_ >= text_.size() || text_[pos_] != '"') return fail();
  if (name) name->clear();
  if (!scanString(name)) return false;
  skipSpace();
  if (pos_ >= text_.size() || text_[pos_] != ':') return fail();
  ++pos_;
  return true;
}

bool Reader::nextElement() {
  if (!ok_ || open_.empty() || open_.back() != '[') return fail();
  skipSpace();
  if (pos_ >= text_.size()) return fail();
  // After a comma a value must follow, so "[1,]" fails where it is read.
  if (text_[pos_] == ']') return close('[');
  if (!first_) {
    if (text_[pos_] != ',') return fail();
    ++pos_;
  }
  first_ = false;
  return true;
}

// Skips one value of any shape without recursion, using the reader's own stack. In "[1,[]]" base
// is 0: the outer array opens, 1 is read, the inner array opens and closes at once, then the inner
// loop closes the outer one and the depth is back at 0.
bool Reader::skipValue() {
  const size_t base = open_.size();
  while (true) {
    bool more = false;  // whether a value of an open container comes next
    std::string_view number;
    bool truth;
    switch (peek()) {
      case Kind::kObject:
        if (!open('{')) return false;
        more = nextMember(nullptr);
        break;
      case Kind::kArray:
        if (!open('[')) return false;
        more = nextElement();
        break;
      case Kind::kString:
        if (!scanString(nullptr)) return false;
        break;
      case Kind::kNumber:
        if (!readNumber(&number)) return false;
        break;
      case Kind::kBool:
        if (!readBool(&truth)) return false;
        break;
      case Kind::kNull:
        if (!readNull()) return false;
        break;
      default:
        return fail();
    }
    // A false from stepping into a container may mean empty or failed; only an empty one may go on
    // to the loop below.
    if (!ok_) return false;
    while (!more) {
      if (open_.size() == base) return true;
      more = open_.back() == '{' ? nextMember(nullptr) : nextElement();
      if (!ok_) return false;
    }
  }
}

// Looks at the position alone, so callers must check ok as well.
bool Reader::atEnd() {
  skipSpace();
  return pos_ == text_.size();
}

// Compares without regard to case; name must be ASCII to match. The index walks key separately
// because one letter of name may take two or three bytes there: with the Kelvin sign in "token",
// it goes from 2 to 5.
bool nameMatches(std::string_view key, std::string_view name) {
  size_t i = 0;
  for (const char c : name) {
    if (i >= key.size()) return false;
    const char lower = asciiLower(c);
    if (static_cast<unsigned char>(key[i]) < 0x80) {
      if (asciiLower(key[i]) != lower) return false;
      ++i;
      continue;
    }
    // The only characters outside ASCII that fold to an ASCII letter: the
    // long s (U+017F) and the Kelvin sign (U+212A).
    if (lower == 's' && key.substr(i, 2) == "\xc5\xbf") {
      i += 2;
    } else if (lower == 'k' && key.substr(i, 3) == "\xe2\x84\xaa") {
      i += 3;
    } else {
      return false;
    }
  }
  return i == key.size();
}

// A null leaves the field as it was, so a default set beforehand stands. readBool and readInt64 do
// the same.
bool readString(Reader& r, std::string* field) {
  switch (r.peek()) {
    case Reader::Kind::kNull: return r.readNull();
    case Reader::Kind::kString: return r.readString(field);
    default: return r.fail();
  }
}

bool readBool(Reader& r, bool* field) {
  switch (r.peek()) {
    case Reader::Kind::kNull: return r.readNull();
    case Reader::Kind::kBool: return r.readBool(field);
    default: return r.fail();
  }
}

bool readInt64(Reader& r, int64_t* field) {
  switch (r.peek()) {
    case Reader::Kind::kNull: return r.readNull();
    case Reader::Kind::kNumber: break;
    default: return r.fail();
  }
  std::string_view text;
  if (!r.readNumber(&text)) return false;
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole literal must be a plain integer within range: 1.0, 1e3 and 9223372036854775808 all
  // fail, and the field keeps its value.
  if (ec != std::errc() || end != text.data() + text.size()) return r.fail();
  *field = v;
  return true;
}

bool readStringList(Reader& r, std::vector<std::string>* field) {
  switch (r.peek()) {
    case Reader::Kind::kNull:
      // Here null empties the list, unlike the scalar readers.
      field->clear();
      return r.readNull();
    case Reader::Kind::kArray: break;
    default: return r.fail();
  }
  std::vector<std::string> list;
  r.enterArray();
  while (r.nextElement()) {
    // The entry exists before it is read, so a null inside the array becomes an empty string.
    std::string& entry = list.emplace_back();
    if (!readString(r, &entry)) return false;
  }
  // The loop also ends on a malformed array. Leaving here keeps the field unchanged, as the list
  // is moved in only once complete.
  if (!r.ok()) return false;
  *field = std::move(list);
  return true;
}

}  // namespace vostrel::json
