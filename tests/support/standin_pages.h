// What the TronGrid stand-in's endpoints share: answers in TronGrid's shape
// (JSON, errors as {"success":false,"error":...,"statusCode":...}), the
// query with its paging parameters, and a page of entries with its meta
// (at, page_size, and fingerprint and links.next while more remain).
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "tests/support/stub_http_server.h"

namespace vostrel::testing {

StubResponse jsonAnswer(int status, std::string body);
StubResponse errorAnswer(int status, std::string_view message);

// A paging token: head, the offset of the next entry, tail. Opaque to
// clients; head and tail hold characters that must be percent-encoded, so a
// client that does not encode the token loses its place.
struct Fingerprint {
  std::string_view head, tail;
  std::string of(size_t offset) const;
  std::optional<size_t> offset(std::string_view token) const;
};

// A request's query: its parameters by name (the last of a name counts) and
// the paging ones read from them.
struct PageQuery {
  std::map<std::string, std::string> params;
  std::string linkQuery;  // every pair but the fingerprint, as sent
  int64_t limit = 20;     // 20 unless given, at most 200
  std::optional<int64_t> minTs, maxTs;
  bool ascending = false;  // order_by=block_timestamp,asc; newest first otherwise
  size_t offset = 0;       // of the first entry of the page, from the fingerprint

  // The value of the first of names that was given.
  std::optional<std::string> param(std::initializer_list<const char*> names) const;
  // The page's number, 0 for the first.
  int page() const { return static_cast<int>(offset / static_cast<size_t>(limit)); }
};

// Reads query (the part of the target after '?'); the time bounds come from
// the first of minNames and of maxNames given. An error answer (400) when a
// pair or a paging parameter is malformed.
std::variant<PageQuery, StubResponse> readPageQuery(std::string_view query, const Fingerprint& fingerprint,
                                                    std::initializer_list<const char*> minNames,
                                                    std::initializer_list<const char*> maxNames);

// Orders items by block time as the query asks; ties stay in the order added.
template <typename T, typename BlockTs>
void orderByBlockTime(std::vector<T>& items, const PageQuery& q, BlockTs blockTs) {
  std::stable_sort(items.begin(), items.end(), [&](const T& a, const T& b) {
    return q.ascending ? blockTs(a) < blockTs(b) : blockTs(a) > blockTs(b);
  });
}

// The page of q out of total entries (entry(i): the JSON text of the i-th in
// order, put into the page as it is) as a 200 answer; the next page's link
// is nextUrl (base URL and path) with q's pairs and the next fingerprint.
StubResponse pageAnswer(size_t total, const std::function<std::string(size_t)>& entry,
                        const PageQuery& q, const Fingerprint& fingerprint, const std::string& nextUrl);

}  // namespace vostrel::testing
