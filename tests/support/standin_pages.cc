/*
 * Builds the JSON answers of a stubbed paging API. readPageQuery turns a raw query into a
 * PageQuery or a ready 400 answer; pageAnswer cuts out the page and, while entries remain, links
 * to the next one. The position travels in the fingerprint token as an offset between a fixed head
 * and tail, so nothing is kept between requests, and both calls need the same Fingerprint.
 */
#include "tests/support/standin_pages.h"

#include <charconv>
#include <chrono>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "vostrel/base/text.h"

namespace vostrel::testing {
namespace {

constexpr int64_t kMaxLimit = 200;

// Takes the text only if all of it is a number that fits N: "", "12x" and " 12" give nullopt, and
// a minus sign passes only for a signed N.
template <typename N>
std::optional<N> wholeNumber(std::string_view s) {
  N n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

}  // namespace

StubResponse jsonAnswer(int status, std::string body) {
  StubResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json; charset=utf-8"}};
  r.body = std::move(body);
  return r;
}

StubResponse errorAnswer(int status, std::string_view message) {
  boost::json::object body{{"success", false}, {"error", message}, {"statusCode", status}};
  return jsonAnswer(status, boost::json::serialize(body));
}

std::string Fingerprint::of(size_t offset) const {
  return std::string(head) + std::to_string(offset) + std::string(tail);
}

std::optional<size_t> Fingerprint::offset(std::string_view token) const {
  // At least one character must lie between head and tail. This also stops them from overlapping:
  // with head "ab" and tail "ba", the token "aba" would pass both other tests and make the length
  // below wrap around.
  if (token.size() <= head.size() + tail.size() || !token.starts_with(head) || !token.ends_with(tail))
    return std::nullopt;
  return wholeNumber<size_t>(token.substr(head.size(), token.size() - head.size() - tail.size()));
}

// The order of names decides, not the order in the query: the first name that is present wins.
std::optional<std::string> PageQuery::param(std::initializer_list<const char*> names) const {
  for (const char* n : names)
    if (auto it = params.find(n); it != params.end()) return it->second;
  return std::nullopt;
}

std::variant<PageQuery, StubResponse> readPageQuery(std::string_view query, const Fingerprint& fingerprint,
                                                    std::initializer_list<const char*> minNames,
                                                    std::initializer_list<const char*> maxNames) {
  PageQuery q;
  for (std::string_view rest = query; !rest.empty();) {
    const size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    auto name = percentDecode(pair.substr(0, eq), true);
    auto value = percentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!name || !value) return errorAnswer(400, "malformed query");
    // The pair is kept in its original encoding for the next link. The old fingerprint is left out
    // because pageAnswer appends a new one: "limit=2&fingerprint=x" leaves "limit=2".
    if (*name != "fingerprint") q.linkQuery += (q.linkQuery.empty() ? "" : "&") + std::string(pair);
    // A repeated name keeps its last value here, while linkQuery carries every occurrence.
    q.params[*name] = *value;
  }

  if (auto text = q.param({"limit"})) {
    auto n = wholeNumber<int64_t>(*text);
    if (!n || *n < 1) return errorAnswer(400, "limit must be a positive integer");
    // A larger limit is cut, not refused: 500 gives pages of 200.
    q.limit = std::min(*n, kMaxLimit);
  }
  if (auto text = q.param(minNames)) {
    // The test is whether a number was read, not its value, so 0 is a valid bound. The message
    // gives the first of minNames, whichever one the query used.
    if (!(q.minTs = wholeNumber<int64_t>(*text))) return errorAnswer(400, "invalid " + std::string(*minNames.begin()));
  }
  if (auto text = q.param(maxNames)) {
    if (!(q.maxTs = wholeNumber<int64_t>(*text))) return errorAnswer(400, "invalid " + std::string(*maxNames.begin()));
  }
  const std::string orderBy = q.param({"order_by"}).value_or("block_timestamp,desc");
  if (orderBy != "block_timestamp,asc" && orderBy != "block_timestamp,desc")
    return errorAnswer(400, "invalid order_by");
  // Only recorded here: pageAnswer does not look at it, so entry has to number the entries in the
  // wanted order.
  q.ascending = orderBy == "block_timestamp,asc";
  if (auto text = q.param({"fingerprint"})) {
    auto at = fingerprint.offset(*text);
    if (!at) return errorAnswer(400, "invalid fingerprint");
    q.offset = *at;
  }
  return q;
}

StubResponse pageAnswer(size_t total, const std::function<std::string(size_t)>& entry,
                        const PageQuery& q, const Fingerprint& fingerprint, const std::string& nextUrl) {
  // An offset beyond total gives an empty page without a link. With total 450 and limit 200,
  // offset 200 serves 200 to 399 and links to 400; offset 400 serves the last 50 and links to
  // nothing.
  const size_t begin = std::min(q.offset, total);
  const size_t end = std::min(total, begin + static_cast<size_t>(q.limit));
  // Entries go in as their texts, so that a test can serve bytes no JSON
  // library would write.
  std::string data = "[";
  for (size_t i = begin; i < end; ++i) {
    if (i != begin) data += ',';
    data += entry(i);
  }
  data += ']';

  boost::json::object meta;
  meta["at"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  if (end < total) {
    const std::string token = fingerprint.of(end);
    meta["fingerprint"] = token;
    // nextUrl has to come without a query of its own, since the "?" is added here.
    std::string next = nextUrl + "?" + q.linkQuery;
    if (!q.linkQuery.empty()) next += '&';
    next += "fingerprint=" + percentEncode(token);
    meta["links"] = boost::json::object{{"next", next}};
  }
  meta["page_size"] = end - begin;
  return jsonAnswer(200, "{\"data\":" + data + ",\"success\":true,\"meta\":" + boost::json::serialize(meta) + "}");
}

}  // namespace vostrel::testing
