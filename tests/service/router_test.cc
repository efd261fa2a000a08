#include "cmd/vostrel/router.h"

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
    router.handle(path, [path](const HttpRequest& request) {
      HttpResponse response;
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
  const std::vector<Case> cases = {
      {"GET", "/start", "/start GET "},
      {"POST", "/start?x=1&y=%20", "/start POST x=1&y=%20"},
      {"DELETE", "/admin", "/admin DELETE "},
      {"GET", "/st%61rt", "/start GET "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const HttpResponse response = route(c.method, c.target);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, c.body);
  }
}

TEST(RouterTest, UnknownPathGetsThe404TextAnswer) {
  for (const char* target : {"/", "/nope", "/start/", "/admin/?q=1", "/Start", "/start%2F"}) {
    SCOPED_TRACE(target);
    const HttpResponse response = route("GET", target);
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.body, "404 page not found\n");
    EXPECT_EQ(response.headers, (Headers{{"Content-Type", "text/plain; charset=utf-8"},
                                         {"X-Content-Type-Options", "nosniff"}}));
  }
}

TEST(RouterTest, UncleanPathIsRedirectedToItsCleanForm) {
  struct Case {
    std::string method, target, location, body;
  };
  const std::vector<Case> cases = {
      {"GET", "//x", "/x", "<a href=\"/x\">Moved Permanently</a>.\n\n"},
      {"GET", "/a/../b", "/b", "<a href=\"/b\">Moved Permanently</a>.\n\n"},
      {"GET", "/x/./", "/x/", "<a href=\"/x/\">Moved Permanently</a>.\n\n"},
      {"GET", "/x/./?q=1&r=2", "/x/?q=1&r=2", "<a href=\"/x/?q=1&amp;r=2\">Moved Permanently</a>.\n\n"},
      {"GET", "/../a%20b//?", "/a%20b/", "<a href=\"/a%20b/\">Moved Permanently</a>.\n\n"},
      {"GET", "/%2Fstart", "/start", "<a href=\"/start\">Moved Permanently</a>.\n\n"},  // decodes to "//start"
      {"POST", "/start/.?k=v", "/start?k=v", ""},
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
    EXPECT_EQ(response.header("Content-Type"), c.method == "GET" ? "text/html; charset=utf-8" : "");
  }
}

TEST(RouterTest, InvalidTargetIsABadRequest) {
  for (const char* target : {"/%zz", "/start%2", "start", "*", "http://host/start", ""}) {
    SCOPED_TRACE(target);
    const HttpResponse response = route("GET", target);
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(response.body, "400 Bad Request");
    EXPECT_EQ(response.header("Content-Type"), "text/plain; charset=utf-8");
  }
}

}  // namespace
}  // namespace vostrel::service
