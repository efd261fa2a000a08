// Plain request and response records between the HTTP server and the
// handlers, so that routing and handlers are testable without sockets and
// without Beast.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vostrel::service {

struct HttpRequest {
  std::string method;  // as sent, case kept
  std::string target;  // the raw request-target, e.g. "/a%20b?x=1"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (ASCII case-insensitive), or "".
  std::string header(std::string_view name) const;
  // The percent-decoded path and the raw query (without "?").
  std::string path() const;
  std::string rawQuery() const;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Replaces every header of that name (ASCII case-insensitive).
  void setHeader(std::string_view name, std::string value);
  std::string header(std::string_view name) const;
};

using Handler = std::function<HttpResponse(const HttpRequest&)>;

inline constexpr char kTextPlain[] = "text/plain; charset=utf-8";

// A short plain-text answer of the router's or the server's own, marked
// nosniff so that browsers take it as text.
HttpResponse plainTextResponse(int status, std::string body);

}  // namespace vostrel::service
