/*
 * Calls a Router directly, without a socket, and checks what each kind of target gets: its
 * handler's answer, a 404, a redirect to the cleaned path, or a refusal with 400 or 414. route()
 * builds a new router for each request, so the cases share no state. The handlers echo their
 * registered path, the method and the raw query, which lets a body show both where a request went
 * and what arrived there.
 */
#include "vostrel/http/router.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vostrel::service {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A router with "/start" and "/admin" whose handlers echo what they saw.
Router echoRouter() {
  Router router;
  for (const char* path : {"/start", "/admin"}) {
    // The lambda copies the pointer, not the loop variable by reference; it points to a string
    // literal, which outlives the router.
    router.handle(path, [path](const HttpRequest& request) {
      HttpResponse response;
      // The path is the registered one and not the request's target, so /st%61rt still shows that
      // it reached /start.
      response.body = std::string(path) + " " + request.method + " " + request.rawQuery();
      return response;
    });
  }
  return router;
}

HttpResponse route(const std::string& method, const std::string& target) {
  HttpRequest request;
  request.method = method;
  request.target = target;
  return echoRouter()(request);
}

TEST(RouterTest, RegisteredPathReachesItsHandler) {
  struct Case {
    std::string method, target, body;
  };
  // Paths are matched after decoding (%61 is the letter a), while the query is handed on as it
  // came, so %20 stays. A scheme may be in upper case, and x-y.z+w:/admin shows that it needs no
  // host after it.
  const std::vector<Case> cases = {
      {"GET", "/start", "/start GET "},
      {"POST", "/start?x=1&y=%20", "/start POST x=1&y=%20"},
      {"DELETE", "/admin", "/admin DELETE "},
      {"GET", "/st%61rt", "/start GET "},
      // Absolute-form targets are routed by their path.
      {"GET", "http://host/start", "/start GET "},
      {"POST", "HTTP://host:8080/st%61rt?x=1", "/start POST x=1"},
      {"GET", "https://[::1]/admin?q", "/admin GET q"},
      {"GET", "x-y.z+w:/admin", "/admin GET "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const HttpResponse response = route(c.method, c.target);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, c.body);
  }
}

TEST(RouterTest, UnknownPathGetsThe404TextAnswer) {
  // The match is exact: case and a trailing slash count, and /start%2F decodes to /start/ and
  // misses too. An absolute target without a path is a 404 here, not a bad request.
  for (const char* target : {"/", "/nope", "/start/", "/admin/?q=1", "/Start", "/start%2F", "http://host",
                             "http://host?x=1", "http://host/nope"}) {
    SCOPED_TRACE(target);
    const HttpResponse response = route("GET", target);
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.body, "404 page not found\n");
    // The whole list is compared, so an added field or another order fails as well.
    EXPECT_EQ(response.headers, (Headers{{"Content-Type", "text/plain; charset=utf-8"},
                                         {"X-Content-Type-Options", "nosniff"}}));
  }
}

TEST(RouterTest, UncleanPathIsRedirectedToItsCleanForm) {
  struct Case {
    std::string method, target, location, body;
  };
  // Cleaning removes empty, . and .. segments, stops .. at the root and keeps a trailing slash, so
  // /x/./ becomes /x/. Escapes such as %20 survive in the Location, and a ? with nothing behind it
  // goes. The redirect does not depend on a handler: /x and /b have none. In the link, & is
  // written as &amp;.
  const std::vector<Case> cases = {
      {"GET", "//x", "/x", "<a href=\"/x\">Moved Permanently</a>.\n\n"},
      {"GET", "/a/../b", "/b", "<a href=\"/b\">Moved Permanently</a>.\n\n"},
      {"GET", "/x/./", "/x/", "<a href=\"/x/\">Moved Permanently</a>.\n\n"},
      {"GET", "/x/./?q=1&r=2", "/x/?q=1&r=2", "<a href=\"/x/?q=1&amp;r=2\">Moved Permanently</a>.\n\n"},
      {"GET", "/../a%20b//?", "/a%20b/", "<a href=\"/a%20b/\">Moved Permanently</a>.\n\n"},
      {"GET", "/%2Fstart", "/start", "<a href=\"/start\">Moved Permanently</a>.\n\n"},  // decodes to "//start"
      {"POST", "/start/.?k=v", "/start?k=v", ""},
      {"GET", "http://host//start?q=1", "/start?q=1", "<a href=\"/start?q=1\">Moved Permanently</a>.\n\n"},
      // A query byte a URL may not hold is escaped in the header, as Go does
      // above 0x7f, and kept in the link.
      {"GET", "//x?q=a b\xc3\xa9", "/x?q=a%20b%C3%A9",
       "<a href=\"/x?q=a b\xc3\xa9\">Moved Permanently</a>.\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const HttpResponse response = route(c.method, c.target);
    EXPECT_EQ(response.status, 301);
    EXPECT_EQ(response.header("Location"), c.location);
    EXPECT_EQ(response.body, c.body);
    // The link body is for GET; a redirected POST has neither a body nor a type.
    EXPECT_EQ(response.header("Content-Type"), c.method == "GET" ? "text/html; charset=utf-8" : "");
  }
}

TEST(RouterTest, InvalidTargetIsABadRequest) {
  // Refused are escapes with a wrong or missing digit and targets with neither a leading slash nor
  // a scheme followed by one. 1http is no scheme, as a scheme starts with a letter.
  for (const char* target : {"/%zz", "/start%2", "start", "*", "http:start", "1http://host/start",
                             "http://host/%zz", ""}) {
    SCOPED_TRACE(target);
    const HttpResponse response = route("GET", target);
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(response.body, "400 Bad Request");
    EXPECT_EQ(response.header("Content-Type"), "text/plain; charset=utf-8");
  }
}

}  // namespace
}  // namespace vostrel::service

namespace vostrel::service {
namespace {

// A Location header holds at most kMaxFieldValueBytes; a redirect that would
// need more is refused as too long.
std::string escapedSpaces(size_t count) {
  std::string text;
  // Three bytes in the target and in the Location, but one byte once decoded.
  for (size_t i = 0; i < count; ++i) text += "%20";
  return text;
}

TEST(RouterTest, RedirectTooLongForItsLocationIsA414) {
  const size_t limit = kMaxFieldValueBytes;
  struct Case {
    std::string name, target;
    int status;
  };
  // The two slashes clean to one, so limit - 1 letters give a Location of exactly limit bytes. The
  // query row comes to 1 + (limit - 3) + 4 = limit + 2. The escaped row is over by its written
  // length, though its decoded path is about a third of the limit.
  const std::vector<Case> cases = {
      {"location exactly at the limit", "//" + std::string(limit - 1, 'a'), 301},
      {"one byte over", "//" + std::string(limit, 'a'), 414},
      {"short path whose escaped form is over", "//" + escapedSpaces(limit / 3 + 1), 414},
      {"query makes it over", "//" + std::string(limit - 3, 'a') + "?q=1", 414},
      {"over, by way of absolute-form", "http://h//" + std::string(limit, 'a'), 414},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse response = route("GET", c.target);
    EXPECT_EQ(response.status, c.status);
    if (c.status == 414) {
      EXPECT_EQ(response.body, "414 URI Too Long\n");
      EXPECT_EQ(response.header("Location"), "");
    } else {
      // The accepted redirect must fill the limit to the byte, which shows that nothing was cut
      // off.
      EXPECT_EQ(response.header("Location").size(), limit);
    }
  }
}

}  // namespace
}  // namespace vostrel::service
