// Plain request and response records between the HTTP server and the
// handlers, so that routing and handlers are testable without sockets and
// without Beast.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vostrel::service {

struct HttpRequest {
  std::string method;  // as sent, case kept
  // The raw request-target: origin-form "/a%20b?x=1" or absolute-form
  // "http://host/a%20b?x=1".
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (ASCII case-insensitive), or "".
  std::string header(std::string_view name) const;
  // The same without a copy; nullptr when there is none.
  const std::string* findHeader(std::string_view name) const;
  // The percent-decoded path and the raw query (without "?"). For an
  // absolute-form target these are its path ("/" when it has none) and query.
  std::string path() const;
  std::string rawQuery() const;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body instead of body: one immutable buffer that the
  // answers to many requests share (a coalesced read's), so that copies of
  // the answer copy a pointer.
  std::shared_ptr<const std::string> sharedBody;

  std::string_view bodyText() const { return sharedBody ? std::string_view(*sharedBody) : std::string_view(body); }
  // Moves body into sharedBody.
  void shareBody();

  // Replaces every header of that name (ASCII case-insensitive).
  void setHeader(std::string_view name, std::string value);
  std::string header(std::string_view name) const;
};

// A handler that answers at once, on the calling thread.
using Handler = std::function<HttpResponse(const HttpRequest&)>;

// Delivers a request's answer. It may be called from any thread, once; later
// calls do nothing. When every copy is gone without a call, the client gets a
// 500 answer.
using Respond = std::function<void(HttpResponse)>;
// A handler that may answer later: it is called on an I/O thread, must not
// block there, and hands the answer to respond when it has one.
using AsyncHandler = std::function<void(HttpRequest request, Respond respond)>;

// The longest header value the server sends or takes: Beast keeps a field's
// size in 16 bits.
inline constexpr size_t kMaxFieldValueBytes = 65533;

inline constexpr char kTextPlain[] = "text/plain; charset=utf-8";

// A short plain-text answer of the router's or the server's own, marked
// nosniff so that browsers take it as text.
HttpResponse plainTextResponse(int status, std::string body);

}  // namespace vostrel::service
