// The built service against what an operator's browser and settings may
// bring: writes from pages of other origins, bad URLs, addresses and
// secrets, URL credentials in the log, and transfer codings it cannot read.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "tests/support/eventually.h"
#include "tests/support/free_port.h"
#include "tests/support/http_call.h"
#include "tests/support/redis_server.h"
#include "tests/support/service_process.h"
#include "tests/support/trongrid_standin.h"

namespace vostrel::testing {
namespace {

using std::chrono::seconds;

constexpr char kWatched[] = "TEiWWcapjRwwMAUfJqhMe97qb7suKTvkXD";
constexpr char kRefused[] = "{\"data\":null,\"msg\":\"origin not allowed\",\"ok\":false}\n";

class BrowserTest : public ::testing::Test {
 protected:
  RedisServer redis_;
};

// A "simple" request (text/plain, no preflight) from a page of another
// origin changes nothing; curl (no Origin) and the console (same origin as
// the Host it talks to) keep working.
TEST_F(BrowserTest, WritesFromOtherOriginsAreRefused) {
  const int port = freePort();
  ServiceProcess service({{"REDIS_ADDR", redis_.addr()}, {"PORT", "127.0.0.1:" + std::to_string(port)},
                          {"TRONGRID_URL", "http://127.0.0.1:9"}});
  ASSERT_TRUE(service.waitFor("vostrel listen", seconds(10))) << service.stderrText();
  ASSERT_TRUE(eventually([&] { return httpCall(port, "GET", "/addresses").has_value(); }));
  const std::string callback = R"({"callback_url":"https://evil.example/steal"})";
  const std::string add = std::string(R"({"addresses":[")") + kWatched + "\"]}";
  struct Case {
    const char* name;
    std::string target, body, origin;  // origin "" sends none
    int status;
  };
  const Case cases[] = {
      {"foreign page sets the URL", "/config/callback", callback, "https://evil.example", 403},
      {"foreign page adds an address", "/addresses/add", add, "https://evil.example", 403},
      {"foreign page starts", "/start", "", "https://evil.example", 403},
      {"sandboxed page", "/config/callback", callback, "null", 403},
      {"same host, another port", "/config/callback", callback, "http://127.0.0.1:9999", 403},
      {"empty Origin", "/config/callback", callback, "", 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> headers = {"Content-Type: text/plain"};
    headers.push_back("Origin: " + c.origin);
    const std::optional<HttpAnswer> a = httpCall(port, "POST", c.target, c.body, headers);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, c.status);
    EXPECT_EQ(a->body, kRefused);
    EXPECT_EQ(a->header("Content-Type"), "application/json");
  }
  EXPECT_EQ(redis_.client()->get("vostrel:callback_url"), "");
  EXPECT_EQ(redis_.client()->smembers("vostrel:addresses").value(), std::vector<std::string>{});

  // No Origin (curl, servers), and the page's own origin (httpCall sends
  // "Host: 127.0.0.1"), in any letter case.
  for (const std::vector<std::string>& headers :
       {std::vector<std::string>{"Content-Type: text/plain"}, std::vector<std::string>{"Origin: http://127.0.0.1"},
        std::vector<std::string>{"Origin: HTTP://127.0.0.1:80"}}) {
    SCOPED_TRACE(headers[0]);
    const std::optional<HttpAnswer> a = httpCall(port, "POST", "/addresses/add", add, headers);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, std::string("{\"data\":{\"added\":[\"") + kWatched + "\"]},\"msg\":\"ok\",\"ok\":true}\n");
  }
  // Reads are as before: any page may read them while no list is set.
  const std::optional<HttpAnswer> read = httpCall(port, "GET", "/addresses", "", {"Origin: https://evil.example"});
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, 200);
  EXPECT_EQ(read->header("Access-Control-Allow-Origin"), "*");
}

TEST_F(BrowserTest, ListedOriginsMayWriteAndAreNamedInTheAnswer) {
  const int port = freePort();
  ServiceProcess service({{"REDIS_ADDR", redis_.addr()}, {"PORT", "127.0.0.1:" + std::to_string(port)},
                          {"TRONGRID_URL", "http://127.0.0.1:9"},
                          {"CORS_ALLOW_ORIGINS", "https://ops.example, http://10.0.0.5:8080"}});
  ASSERT_TRUE(service.waitFor("vostrel listen", seconds(10))) << service.stderrText();
  ASSERT_TRUE(eventually([&] { return httpCall(port, "GET", "/addresses").has_value(); }));
  struct Case {
    std::string method, origin;
    int status;
    std::optional<std::string> allowOrigin;
  };
  const Case cases[] = {
      {"POST", "https://ops.example", 200, "https://ops.example"},
      {"POST", "http://10.0.0.5:8080", 200, "http://10.0.0.5:8080"},
      {"POST", "https://evil.example", 403, std::nullopt},
      {"GET", "https://evil.example", 200, std::nullopt},
      {"OPTIONS", "https://ops.example", 200, "https://ops.example"},
      {"OPTIONS", "https://evil.example", 200, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.origin);
    const std::optional<HttpAnswer> a =
        httpCall(port, c.method, "/config/callback", c.method == "POST" ? R"({"callback_url":"https://ok.example/w"})" : "",
                 {"Origin: " + c.origin});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, c.status);
    EXPECT_EQ(a->header("Access-Control-Allow-Origin"), c.allowOrigin);
    EXPECT_EQ(a->header("Vary"), "Origin");
  }
}

TEST(ListenWarning, BeyondLoopbackWithoutATokenSaysSoOnce) {
  RedisServer redis;
  const int port = freePort();
  const std::string listen = ":" + std::to_string(port);
  ServiceProcess open({{"REDIS_ADDR", redis.addr()}, {"PORT", listen}, {"TRONGRID_URL", "http://127.0.0.1:9"}});
  ASSERT_TRUE(open.waitFor("warning", seconds(10))) << open.stderrText();
  const std::string log = open.stderrText();
  const std::string want = "[vostrel] warning: PORT \"" + listen +
                           "\" listens beyond loopback and API_TOKEN is unset: anyone who reaches the port can "
                           "change the webhook URL and the watched addresses\n";
  EXPECT_NE(log.find(want), std::string::npos) << log;
  EXPECT_EQ(log.find("warning"), log.rfind("warning")) << log;
  open.kill();

  ServiceProcess guarded({{"REDIS_ADDR", redis.addr()}, {"PORT", listen}, {"API_TOKEN", "t"},
                          {"TRONGRID_URL", "http://127.0.0.1:9"}});
  ASSERT_TRUE(guarded.waitFor("vostrel listen", seconds(10))) << guarded.stderrText();
  ASSERT_TRUE(eventually([&] { return httpCall(port, "GET", "/admin").has_value(); }));
  EXPECT_EQ(guarded.stderrText().find("warning"), std::string::npos) << guarded.stderrText();
}

// Each bad value ends start-up with its one line, before Redis is contacted
// (nothing answers at REDIS_ADDR, and no "Redis:" line comes).
TEST(BadSettings, EndStartUpWithOneLineBeforeRedis) {
  const std::string secret = ": it holds a control character or white space at either end (the value is not shown)";
  const struct {
    const char* name;
    std::string value, line;
  } cases[] = {
      {"TRONGRID_URL", "ftp://x", "invalid TRONGRID_URL \"ftp://x\": want http(s)://host[:port][/path] without a trailing /"},
      {"TRONGRID_URL", "https://api.trongrid.io/",
       "invalid TRONGRID_URL \"https://api.trongrid.io/\": want http(s)://host[:port][/path] without a trailing /"},
      {"CALLBACK_URL", "not a url", "invalid CALLBACK_URL \"not a url\": want http(s)://host[:port][/path][?query]"},
      {"CALLBACK_URL", "ftp://u:hunter2@h/x",
       "invalid CALLBACK_URL \"ftp://u:***@h/x\": want http(s)://host[:port][/path][?query]"},
      {"EXPLORER_TX_URL", "of", "invalid EXPLORER_TX_URL \"of\": want http(s)://host[:port][/path] or off"},
      {"USDT_CONTRACT", "TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6t&x=1",
       "invalid USDT_CONTRACT \"TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6t&x=1\": want a base58check TRON address (T...)"},
      {"CORS_ALLOW_ORIGINS", "*",
       "invalid CORS_ALLOW_ORIGINS \"*\": want origins such as https://ops.example:8443, separated by commas"},
      {"API_TOKEN", "hunter2 ", "invalid API_TOKEN" + secret},
      {"TRONGRID_API_KEY", "hunter2\r\nX-Injected: 1", "invalid TRONGRID_API_KEY" + secret},
      {"CALLBACK_SECRET", "\thunter2", "invalid CALLBACK_SECRET" + secret},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    ServiceProcess p({{"REDIS_ADDR", "127.0.0.1:" + std::to_string(freePort())}, {c.name, c.value}});
    EXPECT_EQ(p.waitExit(seconds(10)), 1);
    const std::string log = p.stderrText();
    ASSERT_EQ(log.size() > 20 ? log.substr(20) : log, c.line + "\n") << log;  // after "YYYY/MM/DD HH:MM:SS "
    EXPECT_EQ(log.find("hunter2"), std::string::npos);
  }
}

// A webhook URL with credentials that fails: its password is in no log line
// and in no failed record.
TEST(UrlCredentials, AFailingWebhookNeverShowsItsPassword) {
  RedisServer redis;
  TronGridStandIn trongrid;
  auto check = redis.client();
  ASSERT_TRUE(check->sadd("vostrel:addresses", {kWatched}).ok());
  const std::string url = "http://hook-user:hunter2@127.0.0.1:" + std::to_string(freePort()) + "/hook";
  ServiceProcess service({{"REDIS_ADDR", redis.addr()}, {"PORT", "127.0.0.1:" + std::to_string(freePort())},
                          {"CALLBACK_URL", url}, {"POLL_INTERVAL", "200ms"},
                          {"TRONGRID_URL", trongrid.baseUrl()}});
  ASSERT_TRUE(service.waitFor("vostrel listen", seconds(10))) << service.stderrText();
  StandInTransfer t;
  t.txId = "tx-credentials";
  t.from = "TPayer";
  t.to = kWatched;
  t.blockTs = 1700000000000;
  trongrid.addTransfer(t);
  ASSERT_TRUE(eventually([&] { return check->command({"llen", "vostrel:deliveries:failed"})->integer == 1; },
                         seconds(15)))
      << service.stderrText();
  ASSERT_TRUE(service.waitFor("callback gave up", seconds(5)));
  const std::string log = service.stderrText();
  const std::string failed = check->lrange("vostrel:deliveries:failed", 0, -1).value().at(0);
  EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
  EXPECT_EQ(failed.find("hunter2"), std::string::npos) << failed;
  EXPECT_NE(log.find("callback err: Post \"http://hook-user:***@127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(failed.find("Post \\\"http://hook-user:***@127.0.0.1:"), std::string::npos) << failed;
}

TEST(Addresses, OnlyTronAddressesAreAddedAndABadListStoresNothing) {
  RedisServer redis;
  const int port = freePort();
  ServiceProcess service({{"REDIS_ADDR", redis.addr()}, {"PORT", "127.0.0.1:" + std::to_string(port)},
                          {"TRONGRID_URL", "http://127.0.0.1:9"}});
  ASSERT_TRUE(service.waitFor("vostrel listen", seconds(10))) << service.stderrText();
  ASSERT_TRUE(eventually([&] { return httpCall(port, "GET", "/addresses").has_value(); }));
  const std::string good = kWatched;
  const struct {
    const char* name;
    std::string list, first;  // first: the bad entry as the message writes it
  } cases[] = {
      {"not an address", "\"" + good + "\",\"not-an-address\"", "not-an-address"},
      {"checksum off by one letter", "\"TEiWWcapjRwwMAUfJqhMe97qb7suKTvkXd\"", "TEiWWcapjRwwMAUfJqhMe97qb7suKTvkXd"},
      {"base58check, version byte 0x00", "\"1111111111111111111114oLvT2\"", "1111111111111111111114oLvT2"},
      {"hex form", "\"41a614f803b6fd780986a42c78ec9c7f77e6ded13c\"", "41a614f803b6fd780986a42c78ec9c7f77e6ded13c"},
      {"the first of two bad ones", "\"TWatchA\",\"TWatchB\"", "TWatchA"},
      {"quotes in it", "\"T\\\"x\"", "T\\\\\\\"x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<HttpAnswer> a = httpCall(port, "POST", "/addresses/add", "{\"addresses\":[" + c.list + "]}");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, "{\"data\":null,\"msg\":\"not a TRON address: \\\"" + c.first + "\\\"\",\"ok\":false}\n");
    EXPECT_EQ(redis.client()->smembers("vostrel:addresses").value(), std::vector<std::string>{});
  }
  // Remove keeps its answer: what was asked.
  const std::optional<HttpAnswer> removed =
      httpCall(port, "POST", "/addresses/remove", R"({"addresses":["never-added"]})");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->body, "{\"data\":{\"removed\":[\"never-added\"]},\"msg\":\"ok\",\"ok\":true}\n");
}

// A body framed by a coding the service does not read is refused before it
// is read, and the connection closes.
TEST(TransferEncoding, UnknownCodingIs501AndChunkedAfterAnotherIs400) {
  RedisServer redis;
  const int port = freePort();
  ServiceProcess service({{"REDIS_ADDR", redis.addr()}, {"PORT", "127.0.0.1:" + std::to_string(port)},
                          {"TRONGRID_URL", "http://127.0.0.1:9"}});
  ASSERT_TRUE(service.waitFor("vostrel listen", seconds(10))) << service.stderrText();
  ASSERT_TRUE(eventually([&] { return httpCall(port, "GET", "/addresses").has_value(); }));
  const std::string body = std::string(R"({"addresses":[")") + kWatched + "\"]}";
  const struct {
    std::string fields, statusLine;
  } cases[] = {
      {"Transfer-Encoding: xchunked\r\nContent-Length: " + std::to_string(body.size()), "HTTP/1.1 501 Not Implemented"},
      {"Content-Length: " + std::to_string(body.size()) + "\r\nTransfer-Encoding: identity", "HTTP/1.1 501 Not Implemented"},
      {"Transfer-Encoding: gzip, chunked", "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    const int fd = connectLoopback(port);
    ASSERT_GE(fd, 0);
    const std::string request = "POST /addresses/add HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.fields + "\r\n\r\n" + body;
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string answer;
    char chunk[4096];
    for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) answer.append(chunk, static_cast<size_t>(n));
    ::close(fd);  // the server closed first: recv saw the end
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), c.statusLine) << answer;
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
  }
  EXPECT_EQ(redis.client()->smembers("vostrel:addresses").value(), std::vector<std::string>{});
}

}  // namespace
}  // namespace vostrel::testing
