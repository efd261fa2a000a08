// The HTTP API, the admin page and the router through the built service,
// against a private redis-server.

#include <gtest/gtest.h>

#include "tests/support/http_call.h"
#include "tests/support/redis_server.h"
#include "tests/support/service_probe.h"
#include "tests/support/service_process.h"

namespace vostrel::testing {
namespace {

using std::chrono::seconds;

// Runs the service as a child process beside its own Redis. The test framework builds a new
// fixture object for each test, so stored addresses and the callback URL do not carry over from
// one test to the next.
class ServiceApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two waits in order: first for the log line, then for a port that answers HTTP. A failure
    // prints the service's stderr, which is where a start-up error would show.
    ASSERT_TRUE(service_.waitFor("vostrel listen", seconds(10))) << service_.stderrText();
    ASSERT_TRUE(awaitHttp(port_)) << service_.stderrText();
  }

  // A request without an answer fails the test but still yields a default HttpAnswer, so the
  // caller's later checks run without dereferencing an empty optional.
  HttpAnswer call(const std::string& method, const std::string& target, const std::string& body = "") {
    auto a = httpCall(port_, method, target, body);
    EXPECT_TRUE(a.has_value()) << method << " " << target;
    return a.value_or(HttpAnswer{});
  }

  static void expectCors(const HttpAnswer& a) {
    EXPECT_EQ(a.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(a.header("Access-Control-Allow-Methods"), "GET, POST, DELETE, OPTIONS");
    EXPECT_EQ(a.header("Access-Control-Allow-Headers"), "Content-Type");
  }

  RedisServer redis_;
  // Declaration order matters here: service_ is built from redis_.addr() and port_, so both must
  // come before it. Destruction runs the other way, so the service goes before its Redis.
  const int port_ = freePort();
  ServiceProcess service_{{{"REDIS_ADDR", redis_.addr()},
                           {"PORT", "127.0.0.1:" + std::to_string(port_)},
                           {"TRONGRID_URL", "http://127.0.0.1:9"}}};
};

// Compares whole bodies, so key order, escaping and the closing line feed are all fixed by this
// test.
TEST_F(ServiceApiTest, EnvelopesByteForByte) {
  struct Case {
    std::string method, target, body, want;
  };
  // The rows share one Redis and depend on their order. The add row names one address twice, once
  // with spaces around it, and is answered with both; the later GET lists it once. That GET also
  // shows that the valid address in the mixed row was not stored. Key case is ignored
  // ("Addresses", "CALLBACK_URL") and text after the JSON value is tolerated, but a top-level
  // array is refused. Remove, unlike add, echoes a string that is no TRON address.
  const Case cases[] = {
      {"GET", "/addresses", "", "{\"data\":{\"addresses\":[]},\"msg\":\"ok\",\"ok\":true}\n"},
      {"DELETE", "/start", "", "{\"data\":null,\"msg\":\"Method not allowed\",\"ok\":false}\n"},
      {"HEAD", "/addresses", "", ""},  // not GET, and HEAD answers carry no body
      {"POST", "/start?x=1", "", "{\"data\":null,\"msg\":\"started\",\"ok\":true}\n"},
      {"POST", "/addresses/add", "[\"TEiWWcapjRwwMAUfJqhMe97qb7suKTvkXD\"]", "{\"data\":null,\"msg\":\"invalid json\",\"ok\":false}\n"},
      {"POST", "/addresses/add", "{\"Addresses\":[\" \\t\"]}",
       "{\"data\":null,\"msg\":\"addresses required\",\"ok\":false}\n"},
      {"POST", "/addresses/add", "{\"addresses\":[\" TEiWWcapjRwwMAUfJqhMe97qb7suKTvkXD\\n\",\"\",\"TEiWWcapjRwwMAUfJqhMe97qb7suKTvkXD\"]} trailing",
       "{\"data\":{\"added\":[\"TEiWWcapjRwwMAUfJqhMe97qb7suKTvkXD\",\"TEiWWcapjRwwMAUfJqhMe97qb7suKTvkXD\"]},\"msg\":\"ok\",\"ok\":true}\n"},
      // Not a TRON address: named, and nothing of the request is stored.
      {"POST", "/addresses/add", "{\"addresses\":[\"TLCqDmaRcP7stGwY86xovWCQSbLHj2Gw9P\",\"T<&>\"]}",
       "{\"data\":null,\"msg\":\"not a TRON address: \\\"T\\u003c\\u0026\\u003e\\\"\",\"ok\":false}\n"},
      {"POST", "/addresses/remove", "{\"addresses\":[\"T<&>\",\"never\"]}",
       "{\"data\":{\"removed\":[\"T\\u003c\\u0026\\u003e\",\"never\"]},\"msg\":\"ok\",\"ok\":true}\n"},
      {"GET", "/addresses", "", "{\"data\":{\"addresses\":[\"TEiWWcapjRwwMAUfJqhMe97qb7suKTvkXD\"]},\"msg\":\"ok\",\"ok\":true}\n"},
      {"GET", "/config/callback", "", "{\"data\":{\"callback_url\":\"\"},\"msg\":\"ok\",\"ok\":true}\n"},
      {"POST", "/config/callback", "{\"CALLBACK_URL\":\"  https://h.example/w?a=1&b=2 \"}",
       "{\"data\":{\"callback_url\":\"https://h.example/w?a=1\\u0026b=2\"},\"msg\":\"ok\",\"ok\":true}\n"},
      // An unreadable body changes nothing.
      {"POST", "/config/callback", "not json", "{\"data\":null,\"msg\":\"invalid json\",\"ok\":false}\n"},
      {"GET", "/config/callback", "",
       "{\"data\":{\"callback_url\":\"https://h.example/w?a=1\\u0026b=2\"},\"msg\":\"ok\",\"ok\":true}\n"},
      {"POST", "/config/callback", "{\"callback_url\":\"   \"}",
       "{\"data\":{\"callback_url\":\"\"},\"msg\":\"ok\",\"ok\":true}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    const HttpAnswer a = call(c.method, c.target, c.body);
    // Refusals such as "Method not allowed" and "invalid json" also carry status 200; a client has
    // to look at the ok field.
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, c.want);
    EXPECT_EQ(a.header("Content-Type"), "application/json");
    expectCors(a);
  }
  // Looks past the API at the stored key, to check what the last POST of the table left there.
  EXPECT_EQ(redis_.client()->get("vostrel:callback_url"), "");
}

TEST_F(ServiceApiTest, PreflightAdminPageAndRouterAnswers) {
  const HttpAnswer pre = call("OPTIONS", "/addresses/add");
  EXPECT_EQ(pre.status, 200);
  EXPECT_EQ(pre.body, "");
  // nullopt means that the header is absent, not that it is empty.
  EXPECT_EQ(pre.header("Content-Type"), std::nullopt);
  expectCors(pre);

  // The page answers these three methods alike, OPTIONS included, so no preflight answer takes
  // over on this path. It also carries no CORS header.
  for (const char* method : {"GET", "POST", "OPTIONS"}) {
    SCOPED_TRACE(method);
    const HttpAnswer admin = call(method, "/admin");
    EXPECT_EQ(admin.status, 200);
    EXPECT_EQ(admin.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(admin.header("Access-Control-Allow-Origin"), std::nullopt);
    EXPECT_NE(admin.body.find("Vostrel 管理后台"), std::string::npos);
  }

  // The trailing slash makes this a different path from /addresses, and the router answers in
  // plain text instead of the JSON envelope.
  const HttpAnswer missing = call("GET", "/addresses/");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  EXPECT_EQ(missing.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(missing.header("X-Content-Type-Options"), "nosniff");

  // The dot segments cancel out, /a/../addresses becoming /addresses, and the query string
  // survives the redirect.
  const HttpAnswer moved = call("GET", "/a/../addresses?x=1");
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.header("Location"), "/addresses?x=1");

  // One byte over the default maxBodyBytes: 1048577 spaces against a limit of 1048576.
  const HttpAnswer big = call("POST", "/addresses/add", std::string((1 << 20) + 1, ' '));
  EXPECT_EQ(big.status, 413);
}

TEST_F(ServiceApiTest, RedisFailureIsReportedNotHidden) {
  // Succeeds while Redis is still up, so the errors below come from stopping it and not from a bad
  // set-up.
  ASSERT_EQ(call("POST", "/addresses/add", R"({"addresses":["TEiWWcapjRwwMAUfJqhMe97qb7suKTvkXD"]})").status, 200);
  redis_.stop();
  const std::string redisError = "{\"data\":null,\"msg\":\"redis error\",\"ok\":false}\n";
  struct Case {
    std::string method, target, body;
  };
  const Case cases[] = {
      {"GET", "/addresses", ""},
      {"POST", "/addresses/add", R"({"addresses":["TLCqDmaRcP7stGwY86xovWCQSbLHj2Gw9P"]})"},
      {"POST", "/addresses/remove", R"({"addresses":["TEiWWcapjRwwMAUfJqhMe97qb7suKTvkXD"]})"},
      {"GET", "/config/callback", ""},
      {"POST", "/config/callback", R"({"callback_url":"https://h.example/w"})"},
      {"POST", "/config/callback", R"({"callback_url":""})"},
  };
  // Reads and writes must give the same error body. Only the body is compared here, not the
  // status.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    EXPECT_EQ(call(c.method, c.target, c.body).body, redisError);
  }
  // Input errors are still told apart.
  EXPECT_EQ(call("POST", "/addresses/add", "{}").body,
            "{\"data\":null,\"msg\":\"addresses required\",\"ok\":false}\n");
  // Losing Redis must not end the process.
  EXPECT_TRUE(service_.running());
}

}  // namespace
}  // namespace vostrel::testing
