/*
 * Finds the handler for a request by exact path and builds the answers that need none. Both
 * handle() overloads fill one map of asynchronous handlers, so serve() has a single way to call
 * them. serve() tests the path in order, for empty, unclean and unknown, and a failed test ends in
 * one respond call; otherwise request and respond move on to the handler. operator() runs the same
 * routing with a promise behind respond. The escape helpers serve the redirect, where a decoded
 * path and a raw query enter a header and an HTML link.
 */
#include "vostrel/http/router.h"

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

namespace vostrel::service {

// Works as a stack of segments: "/a/./b//../c/" pushes a and b, lets ".." pop b, pushes c and
// gives "/a/c/".
std::string cleanPath(std::string_view path) {
  std::vector<std::string_view> segments;
  for (size_t begin = 0; begin < path.size();) {
    size_t end = path.find('/', begin);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(begin, end - begin);
    if (segment == "..") {
      // At the root there is nothing to remove, so "/../a" becomes "/a".
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    begin = end + 1;
  }
  std::string cleaned;
  for (std::string_view segment : segments) {
    cleaned += '/';
    cleaned += segment;
  }
  // Also catches an empty path, on which back() below would be undefined.
  if (cleaned.empty()) return "/";
  if (path.back() == '/') cleaned += '/';
  return cleaned;
}

namespace {

// The byte is unsigned because a negative char would index before kHex; 0xC3 gives "%C3".
void appendPercentEscape(std::string& out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[byte >> 4];
  out += kHex[byte & 0x0f];
}

// A decoded path written back as a URL path: unreserved characters and the
// sub-delimiters a path may carry stay, everything else is %XX.
std::string escapePath(std::string_view path) {
  std::string escaped;
  for (char c : path) {
    // "%" and "?" are not kept: a decoded "?" must become "%3F", or it would start a query.
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("-_.~$&+,/:;=@").find(c) != std::string_view::npos;
    if (keep) {
      escaped += c;
    } else {
      appendPercentEscape(escaped, static_cast<unsigned char>(c));
    }
  }
  return escaped;
}

// The raw query may carry spaces and bytes above 0x7e; a URL in a header
// value must not (Go escapes only the bytes above 0x7f, but its server never
// sees a space in a target).
std::string escapeForHeader(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // "%" passes unchanged, so existing escapes are not escaped twice and a second call changes
    // nothing.
    if (byte <= 0x20 || byte >= 0x7f) {
      appendPercentEscape(escaped, static_cast<unsigned char>(c));
    } else {
      escaped += c;
    }
  }
  return escaped;
}

std::string escapeHtml(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&#34;"; break;
      case '\'': escaped += "&#39;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

HttpResponse badRequest() {
  HttpResponse response;
  response.status = 400;
  response.setHeader("Content-Type", kTextPlain);
  response.setHeader("Connection", "close");
  response.body = "400 Bad Request";
  return response;
}

HttpResponse uriTooLong() { return plainTextResponse(414, "414 URI Too Long\n"); }

HttpResponse notFound() { return plainTextResponse(404, "404 page not found\n"); }

// A permanent redirect as browsers and Go clients expect it: a small HTML
// body with the link for GET, none for other methods.
HttpResponse movedPermanently(const std::string& method, const std::string& location) {
  HttpResponse response;
  response.status = 301;
  response.setHeader("Location", escapeForHeader(location));
  if (method == "GET" || method == "HEAD") {
    response.setHeader("Content-Type", "text/html; charset=utf-8");
  }
  if (method == "GET") {
    response.body = "<a href=\"" + escapeHtml(location) + "\">Moved Permanently</a>.\n\n";
  }
  return response;
}

}  // namespace

void Router::handle(std::string path, Handler handler) {
  // Checked before wrapping, since the lambda below is never empty and would pass the other
  // overload's check.
  if (!handler) throw std::invalid_argument("router: empty handler for " + path);
  handle(std::move(path), [handler = std::move(handler)](HttpRequest request, Respond respond) {
    respond(handler(request));
  });
}

void Router::handle(std::string path, AsyncHandler handler) {
  if (path.empty() || path.front() != '/') {
    throw std::invalid_argument("router: path must begin with \"/\": " + path);
  }
  if (!handler) throw std::invalid_argument("router: empty handler for " + path);
  const auto [it, inserted] = routes_.emplace(std::move(path), std::move(handler));
  // path may have been moved from, so the message takes the key from the map, where the first
  // handler stays.
  if (!inserted) throw std::invalid_argument("router: path registered twice: " + it->first);
}

void Router::serve(HttpRequest request, Respond respond) const {
  const std::string path = request.path();
  if (path.empty()) return respond(badRequest());

  // A path without an empty or a dot segment is clean as it stands.
  if (path.find("//") != std::string::npos || path.find("/.") != std::string::npos) {
    const std::string cleaned = cleanPath(path);
    // "/.well-known" also gets here but cleans to itself; without this test it would redirect to
    // itself forever.
    if (cleaned != path) {
      std::string location = escapePath(cleaned);
      const std::string query = request.rawQuery();
      if (!query.empty()) location += "?" + query;
      // Measured as it will be sent, since an escaped byte grows to three. The server would
      // replace an overlong value with a 500.
      if (escapeForHeader(location).size() > kMaxFieldValueBytes) return respond(uriTooLong());
      return respond(movedPermanently(request.method, location));
    }
  }

  const auto route = routes_.find(path);
  if (route == routes_.end()) return respond(notFound());
  route->second(std::move(request), std::move(respond));
}

HttpResponse Router::operator()(const HttpRequest& request) const {
  struct Answer {
    std::promise<HttpResponse> promise;
    std::atomic<bool> given{false};
  };
  auto answer = std::make_shared<Answer>();
  std::future<HttpResponse> answered = answer->promise.get_future();
  serve(request, [answer](HttpResponse response) {
    // Only the first answer counts; a second set_value would throw.
    if (!answer->given.exchange(true)) answer->promise.set_value(std::move(response));
  });
  try {
    HttpResponse response = answered.get();
    // Callers find the text in body either way.
    if (response.sharedBody) {
      response.body = *response.sharedBody;
      response.sharedBody = nullptr;
    }
    return response;
  } catch (const std::future_error&) {  // dropped unanswered
    return plainTextResponse(500, "500 Internal Server Error\n");
  }
}

}  // namespace vostrel::service
