/*
 * Writes JSON by appending to one caller-owned string, and reads it through Boost.JSON. On the
 * writing side, Value::writeTo walks a value recursively, and text, member names included, goes
 * through appendString, which escapes it and replaces broken UTF-8. On the reading side, a parse
 * function yields a Boost value, findMember picks a member or gives nullptr, and the typed readers
 * take that pointer as it is, so missing, null and present members follow one path. No state is
 * kept between calls.
 */
#include "vostrel/json.h"

#include <array>

#include <boost/json.hpp>

namespace vostrel::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xf];
  out += kHex[(code >> 8) & 0xf];
  out += kHex[(code >> 4) & 0xf];
  out += kHex[code & 0xf];
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the byte
// there does not begin one (overlong forms, surrogates and values above
// U+10FFFF are invalid).
size_t utf8SequenceLength(std::string_view s, size_t i) {
  // Read as unsigned: where char is signed, bytes from 0x80 up would be negative and fail the
  // range tests below.
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  const size_t left = s.size() - i;
  const auto cont = [&](size_t k) { return (b(k) & 0xc0) == 0x80; };
  // Leads 0xc0 and 0xc1 could only start overlong forms of ASCII, so the range begins at 0xc2. The
  // length is tested before the next byte is read, which keeps a cut-off sequence from reading
  // past the end.
  if (c >= 0xc2 && c <= 0xdf) return left >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xe0 && c <= 0xef) {
    if (left < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xe0 && b(i + 1) < 0xa0) return 0;   // overlong
    if (c == 0xed && b(i + 1) >= 0xa0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    if (left < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xf0 && b(i + 1) < 0x90) return 0;   // overlong
    if (c == 0xf4 && b(i + 1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  // Stray continuation bytes (0x80 to 0xbf) and leads from 0xf5 up end here.
  return 0;
}

}  // namespace

namespace {

// The ASCII bytes written as they are: U+0020 to DEL, but for " \\ < > &.
constexpr std::array<bool, 128> kPlainAscii = [] {
  std::array<bool, 128> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) plain[static_cast<unsigned char>(c)] = false;
  return plain;
}();

}  // namespace

void appendString(std::string& out, std::string_view s) {
  // Enough for text without escapes; escapes make the string grow further.
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  // Bytes that need no escape are copied in whole runs.
  size_t run = 0;
  size_t i = 0;
  // Copies the pending bytes from run up to i. A branch that writes a replacement calls this first
  // and then moves run past the input it replaced, or bytes would be lost or written twice. For
  // a<b: "a" is copied at i = 1, the escape is written, run becomes 2, and the last call copies
  // "b".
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
    const size_t n = utf8SequenceLength(s, i);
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
      // The lowest bit of the third byte tells the two apart: A8 gives 0x2028, A9 gives 0x2029.
      appendEscape(out, 0x2028 | (static_cast<unsigned char>(s[i + 2]) & 1));
      i += n;
      run = i;
      continue;
    }
    // A valid sequence joins the current run and is copied with it later.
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

Value Value::strings(const std::optional<std::vector<std::string>>& list) {
  // An absent list becomes null, while a present but empty one becomes [].
  if (!list) return Value();
  Array a;
  a.reserve(list->size());
  for (const auto& s : *list) a.emplace_back(s);
  return Value(std::move(a));
}

namespace {

// Serves both Record and Table, whose elements are name and value pairs. A name that occurs twice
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

// Nested values append to the same string, so no temporary text is built per level; the recursion
// goes as deep as the data is nested.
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

boost::json::parse_options readerOptions() {
  boost::json::parse_options opt;
  opt.allow_invalid_utf8 = true;
  return opt;
}

}  // namespace

std::optional<boost::json::value> parseExactlyOne(std::string_view text) {
  boost::system::error_code ec;
  // This overload reports bad input through ec and does not throw for it.
  boost::json::value v = boost::json::parse(text, ec, {}, readerOptions());
  if (ec) return std::nullopt;
  return v;
}

std::optional<boost::json::value> parseFirst(std::string_view text) {
  // parser::write_some stops after the first complete value and leaves the
  // rest of the buffer unread.
  boost::json::parser p({}, readerOptions());
  boost::system::error_code ec;
  p.write_some(text.data(), text.size(), ec);
  if (ec) return std::nullopt;
  return p.release();
}

const boost::json::value* findMember(const boost::json::object& obj, std::string_view name) {
  // Points into obj, so the result is good only while obj lives and is not changed.
  const boost::json::value* found = nullptr;
  for (const auto& kv : obj) {
    const std::string_view key = kv.key();
    if (key.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < key.size() && same; ++i) {
      char a = key[i], b = name[i];
      // Folds A to Z by hand, independent of the locale; other bytes must match exactly.
      if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
      if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
      same = a == b;
    }
    // The loop goes on after a match so that the last one wins: for {"a":1,"A":2} and the name "a"
    // the result is 2.
    if (same) found = &kv.value();
  }
  return found;
}

bool readString(const boost::json::value* v, std::string* out) {
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  *out = std::string(v->get_string());
  return true;
}

bool readInt64(const boost::json::value* v, int64_t* out) {
  if (!v || v->is_null()) return true;
  // Boost.JSON holds 5.0 as a double and 9223372036854775808 as an unsigned integer, so both fail
  // here and are not converted.
  if (!v->is_int64()) return false;
  *out = v->get_int64();
  return true;
}

bool readBool(const boost::json::value* v, bool* out) {
  if (!v || v->is_null()) return true;
  if (!v->is_bool()) return false;
  *out = v->get_bool();
  return true;
}

bool readStringList(const boost::json::value* v, std::vector<std::string>* out) {
  if (!v || v->is_null()) return true;
  if (!v->is_array()) return false;
  // Filled apart from *out, so a wrong element halfway leaves the caller's list as it was.
  std::vector<std::string> list;
  list.reserve(v->get_array().size());
  for (const auto& e : v->get_array()) {
    std::string s;
    if (!readString(&e, &s)) return false;
    list.push_back(std::move(s));
  }
  *out = std::move(list);
  return true;
}

}  // namespace vostrel::json
