#include "cmd/vostrel/webhook.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/vostrel/api.h"
#include "tests/support/free_port.h"
#include "tests/support/redis_server.h"
#include "tests/support/stub_http_server.h"
#include "vostrel/http_client.h"

namespace vostrel::service {
namespace {

using testing::RedisServer;
using testing::StubHttpServer;
using testing::StubRequest;
using testing::StubResponse;

// Sends what the process writes to standard error (fd 2) into a temporary
// file from construction until lines(), then restores fd 2.
class StderrCapture {
 public:
  StderrCapture() {
    char name[] = "/tmp/vostrel-stderr-XXXXXX";
    fd_ = ::mkstemp(name);
    path_ = name;
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd_, STDERR_FILENO);
  }
  ~StderrCapture() {
    restore();
    ::unlink(path_.c_str());
  }

  // The message part of each line written, the time stamp checked and cut.
  std::vector<std::string> lines() {
    restore();
    std::ifstream in(path_);
    std::stringstream text;
    text << in.rdbuf();
    std::vector<std::string> out;
    const std::regex stamped(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$)");
    std::string line;
    while (std::getline(text, line)) {
      std::smatch m;
      EXPECT_TRUE(std::regex_match(line, m, stamped)) << line;
      out.push_back(m.size() > 1 ? m[1].str() : line);
    }
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(fd_);
    saved_ = -1;
  }

  std::string path_;
  int fd_ = -1;
  int saved_ = -1;
};


OrderInfo sampleOrder() {
  OrderInfo o;
  o.From = "TFrom";
  o.To = "TTo";
  o.Value = "12.500000";
  o.TxID = "ab12";
  o.BlockTs = 1700000000000;
  return o;
}

constexpr HttpLimits kShortLimits{.connectTimeout = std::chrono::milliseconds(500),
                                  .totalTimeout = std::chrono::milliseconds(500),
                                  .keepBody = false};

class WebhookTest : public ::testing::Test {
 protected:
  void storeUrl(const std::string& url) { ASSERT_TRUE(rdb_->set(kCallbackUrlKey, url)); }

  // One call of the hook; the log lines it wrote.
  std::vector<std::string> pay(const std::string& address, const OrderInfo& order = sampleOrder()) {
    StderrCapture capture;
    hook_(address, order);
    return capture.lines();
  }

  RedisServer redis_;
  std::shared_ptr<RedisClient> rdb_ = redis_.client();
  StubHttpServer receiver_{[](const StubRequest&) { return StubResponse{}; }};
  OrderHook hook_ = makePostCallback(rdb_, defaultHttpClient(), kShortLimits);
};

TEST_F(WebhookTest, PostsTheBodyToTheStoredUrl) {
  storeUrl(receiver_.baseUrl() + "/hook/in?k=a%20b&x=1");
  OrderInfo order = sampleOrder();
  order.BlockTs = -5;
  EXPECT_EQ(pay("T<a>&\"b", order), std::vector<std::string>{"[vostrel] callback -> 200"});

  const std::vector<StubRequest> got = receiver_.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/hook/in?k=a%20b&x=1");
  EXPECT_EQ(got[0].headerCount("Content-Type"), 1u);
  EXPECT_EQ(got[0].header("Content-Type"), "application/json");
  EXPECT_EQ(got[0].body,
            R"({"address":"T\u003ca\u003e\u0026\"b","event":"usdt.received",)"
            R"("order":{"from":"TFrom","to":"TTo","value":"12.500000","tx_id":"ab12","block_ts":-5}})");
}

TEST_F(WebhookTest, NoUrlMeansNoRequestAndNoLogLine) {
  EXPECT_EQ(pay("T1"), std::vector<std::string>{});  // never set
  storeUrl("");
  EXPECT_EQ(pay("T1"), std::vector<std::string>{});
  storeUrl(receiver_.baseUrl() + "/hook");
  redis_.stop();  // the read fails
  EXPECT_EQ(pay("T1"), std::vector<std::string>{});
  EXPECT_EQ(receiver_.requestCount(), 0u);
}

TEST_F(WebhookTest, UrlIsReadAfreshForEachPayment) {
  StubHttpServer second([](const StubRequest&) {
    StubResponse noContent;
    noContent.status = 204;
    return noContent;
  });
  storeUrl(receiver_.baseUrl() + "/first");
  EXPECT_EQ(pay("T1"), std::vector<std::string>{"[vostrel] callback -> 200"});
  storeUrl(second.baseUrl() + "/second");
  EXPECT_EQ(pay("T2"), std::vector<std::string>{"[vostrel] callback -> 204"});

  ASSERT_EQ(receiver_.requestCount(), 1u);
  ASSERT_EQ(second.requestCount(), 1u);
  EXPECT_EQ(receiver_.requests()[0].target, "/first");
  EXPECT_EQ(second.requests()[0].target, "/second");
  EXPECT_NE(second.requests()[0].body.find(R"({"address":"T2",)"), std::string::npos);
}

TEST_F(WebhookTest, ErrorStatusIsLoggedOnceWithoutRetry) {
  receiver_.setResponder([](const StubRequest&) {
    StubResponse failed;
    failed.status = 500;
    failed.body = std::string(100000, 'x');
    return failed;
  });
  storeUrl(receiver_.baseUrl() + "/hook");
  EXPECT_EQ(pay("T1"), std::vector<std::string>{"[vostrel] callback -> 500"});
  EXPECT_EQ(receiver_.requestCount(), 1u);
}

TEST_F(WebhookTest, FailedRequestsLogTheClientError) {
  struct Case {
    const char* name;
    std::string url;
  };
  const std::string hostPort = receiver_.baseUrl().substr(std::string("http://").size());
  const Case cases[] = {
      {"nothing listens", "http://127.0.0.1:" + std::to_string(testing::freePort()) + "/hook"},
      {"no scheme", hostPort + "/hook"},
      {"unsupported scheme", "ftp://" + hostPort + "/hook"},
  };
  const std::string prefix = "[vostrel] callback err: ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    storeUrl(c.url);
    const std::vector<std::string> lines = pay("T1");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(0, prefix.size()), prefix);
    EXPECT_GT(lines[0].size(), prefix.size());  // the client's error text follows
  }
  EXPECT_EQ(receiver_.requestCount(), 0u);
}

TEST_F(WebhookTest, AUrlWithControlCharactersCannotFakeALogLine) {
  // Go's url.Error quotes the URL with %q: the same escapes here.
  storeUrl("http://h/\n2026/12/20 09:00:00 [vostrel] callback -> 200\r\x7f\xff");
  const std::vector<std::string> lines = pay("T1");
  ASSERT_EQ(lines.size(), 1u);
  const std::string quoted = R"("http://h/\n2026/12/20 09:00:00 [vostrel] callback -> 200\r\x7f\xff")";
  EXPECT_EQ(lines[0].rfind("[vostrel] callback err: ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(" in URL " + quoted), std::string::npos) << lines[0];
  EXPECT_EQ(receiver_.requestCount(), 0u);
}

TEST_F(WebhookTest, SilentReceiverCostsAtMostTheBound) {
  receiver_.setResponder([](const StubRequest&) {
    StubResponse silent;
    silent.hang = true;
    return silent;
  });
  storeUrl(receiver_.baseUrl() + "/hook");
  const auto start = std::chrono::steady_clock::now();
  const std::vector<std::string> lines = pay("T1");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, kShortLimits.totalTimeout + std::chrono::seconds(3));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[vostrel] callback err: ", 0), 0u) << lines[0];
  EXPECT_EQ(receiver_.requestCount(), 1u);
}

}  // namespace
}  // namespace vostrel::service
