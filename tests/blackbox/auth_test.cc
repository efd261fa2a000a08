// API_TOKEN and METRICS_TOKEN through the built service.

#include <gtest/gtest.h>

#include "tests/support/http_call.h"
#include "tests/support/redis_server.h"
#include "tests/support/service_probe.h"
#include "tests/support/service_process.h"

namespace vostrel::testing {
namespace {

using std::chrono::seconds;

// The near-miss tokens in the refused list are written out by hand from this value, so changing it
// means changing them too.
constexpr char kToken[] = "tok-3f9a1c7e5b";
constexpr char kMetricsToken[] = "met-88d2e0a4";
constexpr char kUnauthorized[] = "{\"data\":null,\"msg\":\"unauthorized\",\"ok\":false}\n";

// The service is held by pointer because each test chooses its own tokens: start() has to run
// before the first call(). It is declared last, so it is destroyed before the Redis it uses.
class TokenTest : public ::testing::Test {
 protected:
  // The map is taken by value and completed here; these three keys replace entries of the same
  // name from the caller.
  void start(std::map<std::string, std::string> extra) {
    extra["REDIS_ADDR"] = redis_.addr();
    extra["PORT"] = "127.0.0.1:" + std::to_string(port_);
    extra["TRONGRID_URL"] = "http://127.0.0.1:9";
    service_ = std::make_unique<ServiceProcess>(extra);
    ASSERT_TRUE(service_->waitFor("vostrel listen", seconds(10))) << service_->stderrText();
    ASSERT_TRUE(awaitHttp(port_)) << service_->stderrText();
  }

  // Each header is passed as a full "Name: value" line. As the default is an empty list, a call
  // that names no headers goes out without a token.
  HttpAnswer call(const std::string& method, const std::string& target, const std::string& body = "",
                  const std::vector<std::string>& headers = {}) {
    auto a = httpCall(port_, method, target, body, headers);
    EXPECT_TRUE(a.has_value()) << method << " " << target;
    return a.value_or(HttpAnswer{});
  }

  RedisServer redis_;
  const int port_ = freePort();
  std::unique_ptr<ServiceProcess> service_;
};

struct ApiCall {
  std::string method, target, body, wantWithToken;
};

// The order is part of the test: the address is added before it is listed and removed, and the
// callback URL is set before it is read. The test sends each row twice with a good token, so a row
// must also leave the same state when repeated.
const ApiCall kApiCalls[] = {
    {"POST", "/start", "", "{\"data\":null,\"msg\":\"started\",\"ok\":true}\n"},
    {"POST", "/addresses/add", R"({"addresses":["TEiWWcapjRwwMAUfJqhMe97qb7suKTvkXD"]})",
     "{\"data\":{\"added\":[\"TEiWWcapjRwwMAUfJqhMe97qb7suKTvkXD\"]},\"msg\":\"ok\",\"ok\":true}\n"},
    {"GET", "/addresses", "", "{\"data\":{\"addresses\":[\"TEiWWcapjRwwMAUfJqhMe97qb7suKTvkXD\"]},\"msg\":\"ok\",\"ok\":true}\n"},
    {"POST", "/addresses/remove", R"({"addresses":["TEiWWcapjRwwMAUfJqhMe97qb7suKTvkXD"]})",
     "{\"data\":{\"removed\":[\"TEiWWcapjRwwMAUfJqhMe97qb7suKTvkXD\"]},\"msg\":\"ok\",\"ok\":true}\n"},
    {"POST", "/config/callback", R"({"callback_url":"https://h.example/w"})",
     "{\"data\":{\"callback_url\":\"https://h.example/w\"},\"msg\":\"ok\",\"ok\":true}\n"},
    {"GET", "/config/callback", "",
     "{\"data\":{\"callback_url\":\"https://h.example/w\"},\"msg\":\"ok\",\"ok\":true}\n"},
};

// With API_TOKEN set, the allowed headers also name Authorization; without it the service offers
// Content-Type alone. A browser page could not send the token cross-origin otherwise.
void expectCorsWithAuthorization(const HttpAnswer& a) {
  EXPECT_EQ(a.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(a.header("Access-Control-Allow-Methods"), "GET, POST, DELETE, OPTIONS");
  EXPECT_EQ(a.header("Access-Control-Allow-Headers"), "Content-Type, Authorization");
}

TEST_F(TokenTest, EveryApiPathNeedsTheToken) {
  start({{"API_TOKEN", kToken}});
  const std::string right = std::string("Authorization: Bearer ") + kToken;
  // The empty entry stands for a request with no Authorization header. The last three are a wrong
  // scheme, a scheme with no token and a token with no scheme.
  const std::vector<std::vector<std::string>> refused = {
      {},
      {"Authorization: Bearer tok-3f9a1c7e5c"},      // same length, last byte differs
      {"Authorization: Bearer tok-3f9a1c7e5"},       // a prefix
      {"Authorization: Bearer tok-3f9a1c7e5bb"},     // longer
      {std::string("Authorization: Basic ") + kToken},
      {"Authorization: Bearer"},
      {std::string("Authorization: ") + kToken},
  };
  // For each row the refusals come first, then the preflight, then the accepted calls. Seven
  // refused forms over six rows make 42 calls that must leave Redis untouched, or a later exact
  // body would differ.
  for (const ApiCall& c : kApiCalls) {
    SCOPED_TRACE(c.method + " " + c.target);
    for (const auto& headers : refused) {
      SCOPED_TRACE(headers.empty() ? "no Authorization" : headers[0]);
      const HttpAnswer a = call(c.method, c.target, c.body, headers);
      EXPECT_EQ(a.status, 401);
      EXPECT_EQ(a.body, kUnauthorized);
      EXPECT_EQ(a.header("Content-Type"), "application/json");
      EXPECT_EQ(a.header("WWW-Authenticate"), "Bearer");
      expectCorsWithAuthorization(a);
    }
    // Browsers send preflights without credentials, so OPTIONS has to pass without a token even on
    // guarded paths.
    const HttpAnswer pre = call("OPTIONS", c.target);
    EXPECT_EQ(pre.status, 200);
    EXPECT_EQ(pre.body, "");
    expectCorsWithAuthorization(pre);

    // Refused calls changed nothing, so each right one finds the state its
    // predecessors left.
    const HttpAnswer ok = call(c.method, c.target, c.body, {right});
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, c.wantWithToken);
    expectCorsWithAuthorization(ok);
    // The scheme is case-insensitive.
    EXPECT_EQ(call(c.method, c.target, c.body, {std::string("authorization: bearer ") + kToken}).status, 200);
  }

  // The console's routes are API paths too.
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/payments"}, {"GET", "/deliveries"}, {"POST", "/deliveries/resend"}}) {
    SCOPED_TRACE(method + " " + target);
    // The same body goes with all three routes, the GETs included; the refusal must come out the
    // same whatever is sent.
    const HttpAnswer refused = call(method, target, "{\"tx_ids\":[\"tx-none\"]}");
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body, kUnauthorized);
    EXPECT_EQ(refused.header("WWW-Authenticate"), "Bearer");
    expectCorsWithAuthorization(refused);
    // The exact answer is not fixed here, only that the right token gets past the refusal.
    const HttpAnswer ok = call(method, target, "{\"tx_ids\":[\"tx-none\"]}", {right});
    EXPECT_EQ(ok.status, 200);
    EXPECT_NE(ok.body, kUnauthorized);
    EXPECT_EQ(call("OPTIONS", target).status, 200);
  }

  // The page, the probes (no METRICS_TOKEN) and the router's own answers
  // need no token.
  EXPECT_EQ(call("GET", "/admin").status, 200);
  EXPECT_EQ(call("GET", "/healthz").status, 200);
  EXPECT_EQ(call("GET", "/metrics").status, 200);
  // Unknown paths give 404 and not 401, even with API_TOKEN set.
  EXPECT_EQ(call("GET", "/nope").status, 404);
  EXPECT_EQ(call("GET", "/addresses/").status, 404);

  // Checked last, so that the log covers both refused and accepted requests. The log is printed if
  // the token turns up in it.
  EXPECT_EQ(service_->stderrText().find(kToken), std::string::npos) << service_->stderrText();
}

// Sets both tokens, to show which paths each one opens: the API token opens the probes as well,
// but the metrics token opens only the probes.
TEST_F(TokenTest, MetricsTokenGuardsTheProbesOnly) {
  start({{"API_TOKEN", kToken}, {"METRICS_TOKEN", kMetricsToken}});
  for (const char* path : {"/healthz", "/metrics"}) {
    SCOPED_TRACE(path);
    // The same call without a token gave 200 in the test above; setting METRICS_TOKEN is what
    // closes the probes.
    const HttpAnswer refused = call("GET", path);
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body, kUnauthorized);
    EXPECT_EQ(refused.header("WWW-Authenticate"), "Bearer");
    EXPECT_EQ(call("GET", path, "", {"Authorization: Bearer wrong"}).status, 401);
    EXPECT_EQ(call("GET", path, "", {std::string("Authorization: Bearer ") + kMetricsToken}).status, 200);
    // The console holds the API token and shows health with it.
    EXPECT_EQ(call("GET", path, "", {std::string("Authorization: Bearer ") + kToken}).status, 200);
  }
  // The metrics token opens no API path.
  EXPECT_EQ(call("GET", "/addresses", "", {std::string("Authorization: Bearer ") + kMetricsToken}).status, 401);
  // The admin page and the router's 404 stay open with both tokens set.
  EXPECT_EQ(call("GET", "/admin").status, 200);
  EXPECT_EQ(call("GET", "/other").status, 404);
  // One snapshot, taken after the last request, serves both searches, so they look at the same
  // text.
  const std::string log = service_->stderrText();
  EXPECT_EQ(log.find(kToken), std::string::npos) << log;
  EXPECT_EQ(log.find(kMetricsToken), std::string::npos) << log;
}

}  // namespace
}  // namespace vostrel::testing
