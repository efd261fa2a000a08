// Stopping the built service with SIGTERM and SIGINT: the pass under way
// finishes and announces what it found, nothing more starts, and the
// process exits 0 after "vostrel stopped"; a second signal ends it at once.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <thread>

#include "tests/support/eventually.h"
#include "tests/support/http_call.h"
#include "tests/support/redis_server.h"
#include "tests/support/service_probe.h"
#include "tests/support/service_process.h"
#include "tests/support/stub_http_server.h"
#include "tests/support/trongrid_standin.h"

namespace vostrel::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr char kAddress[] = "TShutdownWatch";

// A client connection that stays open between requests.
class KeepAliveClient {
 public:
  explicit KeepAliveClient(int port) : fd_(connectLoopback(port, 15)) {}
  ~KeepAliveClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return fd_ >= 0; }

  bool send(const std::string& target) {
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    return ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  }

  // The next answer's status line and body; nullopt when the connection
  // ended first.
  std::optional<std::pair<std::string, std::string>> receive() {
    for (;;) {
      const size_t end = buffer_.find("\r\n\r\n");
      if (end != std::string::npos) {
        const std::string head = buffer_.substr(0, end);
        size_t length = 0;
        for (const char* name : {"\r\nContent-Length: ", "\r\ncontent-length: "})
          if (const size_t at = head.find(name); at != std::string::npos)
            length = std::stoul(head.substr(at + std::string(name).size()));
        if (buffer_.size() >= end + 4 + length) {
          std::pair<std::string, std::string> answer{head.substr(0, head.find("\r\n")),
                                                     buffer_.substr(end + 4, length)};
          buffer_.erase(0, end + 4 + length);
          return answer;
        }
      }
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  const int fd_;
  std::string buffer_;
};

// Whether the listener is closed: the stop signal has been taken.
bool refuses(int port) { return !httpCall(port, "GET", "/admin"); }

class ShutdownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StandInTransfer t;
    t.txId = "tx-during-shutdown";
    t.from = "TPayer";
    t.to = kAddress;
    t.blockTs = 1700000000000;
    trongrid_.addTransfer(t);
    ASSERT_TRUE(check_->sadd("vostrel:addresses", {kAddress}).ok());
  }

  std::unique_ptr<ServiceProcess> start() {
    port_ = freePort();
    auto p = std::make_unique<ServiceProcess>(std::map<std::string, std::string>{
        {"REDIS_ADDR", redis_.addr()},
        {"PORT", "127.0.0.1:" + std::to_string(port_)},
        {"NOTIFY_STREAM", "orders"},
        {"POLL_INTERVAL", "200ms"},
        {"TRONGRID_URL", trongrid_.baseUrl()}});
    EXPECT_TRUE(p->waitFor("vostrel listen", seconds(10))) << p->stderrText();
    return p;
  }

  // Waits until TronGrid has been asked, that is, a pass is under way.
  bool passUnderWay() {
    return eventually([&] { return trongrid_.requestCount() > 0; });
  }

  int port_ = 0;  // of the service start() started last
  RedisServer redis_;
  std::shared_ptr<RedisClient> check_ = redis_.client();
  TronGridStandIn trongrid_;
};

TEST_F(ShutdownTest, PassUnderWayFinishesAndIsTheLast) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    check_->del("orders");
    check_->del(std::string("vostrel:notified:tx-during-shutdown:") + kAddress);
    check_->del(std::string("vostrel:seen:") + kAddress);
    check_->del(std::string("vostrel:last_ts:") + kAddress);
    trongrid_.clearRequests();
    trongrid_.delayAnswers(seconds(2));
    auto p = start();
    ASSERT_TRUE(passUnderWay());
    p->signal(sig);
    // The pass's TronGrid answer is still 2 s away; the process waits for it
    // (the pass bound is 30 s).
    EXPECT_EQ(p->waitExit(seconds(35)), 0) << p->stderrText();
    const std::string log = p->stderrText();
    EXPECT_TRUE(log.ends_with(" vostrel stopped\n")) << log;
    EXPECT_EQ(check_->command({"xlen", "orders"})->integer, 1) << log;
    // The stop signal was the pass's last tick: no further pass asked.
    EXPECT_EQ(trongrid_.requestCount(), 1u);
  }
}

TEST_F(ShutdownTest, SecondSignalEndsAtOnce) {
  trongrid_.hangAddress(kAddress);
  auto p = start();
  ASSERT_TRUE(passUnderWay());
  p->signal(SIGTERM);
  // Once the listener is closed the signal has been taken; the process goes
  // on running as long as the hung pass does.
  ASSERT_TRUE(eventually([&] { return refuses(port_); }));
  ASSERT_TRUE(p->running()) << "the hung pass is waited for";
  p->signal(SIGTERM);
  const std::optional<int> status = p->waitExit(seconds(5));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 128 + SIGTERM);
  EXPECT_EQ(p->stderrText().find("vostrel stopped"), std::string::npos);
}

TEST_F(ShutdownTest, StopsAcceptingConnections) {
  trongrid_.delayAnswers(seconds(2));
  const int port = freePort();
  ServiceProcess p({{"REDIS_ADDR", redis_.addr()},
                    {"PORT", "127.0.0.1:" + std::to_string(port)},
                    {"POLL_INTERVAL", "200ms"},
                    {"NOTIFY_STREAM", "orders"},
                    {"TRONGRID_URL", trongrid_.baseUrl()}});
  ASSERT_TRUE(p.waitFor("vostrel listen", seconds(10)));
  ASSERT_TRUE(awaitHttp(port));
  ASSERT_TRUE(passUnderWay());
  p.signal(SIGTERM);
  // While the pass finishes, no new request is answered.
  const std::optional<HttpAnswer> late = eventuallyValue(
      [&] { return httpCall(port, "GET", "/healthz"); },
      [](const std::optional<HttpAnswer>& a) { return !a; }, milliseconds(2000));
  EXPECT_FALSE(late) << late->status << " " << late->body;
  EXPECT_EQ(p.waitExit(seconds(35)), 0);
}

TEST_F(ShutdownTest, DeliveriesNotMadeStayQueuedForTheNextStart) {
  // A slow receiver: the stop signal comes while the first webhook is under way.
  StubHttpServer receiver([](const StubRequest&) {
    StubResponse r;
    r.delay = milliseconds(800);
    return r;
  });
  // With the fixture's, four payments.
  for (int i = 1; i <= 3; ++i) {
    StandInTransfer t;
    t.txId = "tx-queued-" + std::to_string(i);
    t.from = "TPayer";
    t.to = kAddress;
    t.blockTs = 1700000001000 + i;
    trongrid_.addTransfer(t);
  }
  const int port = freePort();
  const std::map<std::string, std::string> env = {{"REDIS_ADDR", redis_.addr()},
                                                  {"PORT", "127.0.0.1:" + std::to_string(port)},
                                                  {"CALLBACK_URL", receiver.baseUrl() + "/hook"},
                                                  // One delivery at a time: the others wait queued.
                                                  {"CALLBACK_CONCURRENCY", "1"},
                                                  {"POLL_INTERVAL", "200ms"},
                                                  {"TRONGRID_URL", trongrid_.baseUrl()}};
  {
    ServiceProcess first(env);
    ASSERT_TRUE(first.waitFor("vostrel listen", seconds(10)));
    ASSERT_TRUE(eventually([&] { return receiver.requestCount() > 0; }));
    ASSERT_EQ(receiver.requestCount(), 1u);
    first.signal(SIGTERM);
    EXPECT_EQ(first.waitExit(seconds(35)), 0) << first.stderrText();
    // The attempt under way was finished, not cut off.
    EXPECT_NE(first.stderrText().find("callback -> 200"), std::string::npos) << first.stderrText();
  }
  const size_t deliveredBefore = receiver.requestCount();
  EXPECT_LT(deliveredBefore, 4u);
  EXPECT_EQ(check_->command({"xlen", "vostrel:deliveries"})->integer, static_cast<long long>(4 - deliveredBefore));

  ServiceProcess second(env);
  ASSERT_TRUE(second.waitFor("vostrel listen", seconds(10)));
  ASSERT_TRUE(eventually([&] { return receiver.requestCount() >= 4; }));
  // A duplicate would come from a later pass, through the queue: both done.
  EXPECT_TRUE(awaitPasses(port));
  EXPECT_TRUE(eventually([&] { return check_->command({"xlen", "vostrel:deliveries"})->integer == 0; }));
  std::map<std::string, int> got;
  for (const StubRequest& r : receiver.requests()) {
    const size_t at = r.body.find("\"tx_id\":\"");
    ASSERT_NE(at, std::string::npos) << r.body;
    const size_t begin = at + 9;
    ++got[r.body.substr(begin, r.body.find('"', begin) - begin)];
  }
  EXPECT_EQ(got, (std::map<std::string, int>{
                     {"tx-during-shutdown", 1}, {"tx-queued-1", 1}, {"tx-queued-2", 1}, {"tx-queued-3", 1}}));
  EXPECT_EQ(check_->command({"xlen", "vostrel:deliveries"})->integer, 0);
}

TEST_F(ShutdownTest, RequestsInFlightAreAnswered) {
  const int port = freePort();
  ServiceProcess p({{"REDIS_ADDR", redis_.addr()},
                    {"PORT", "127.0.0.1:" + std::to_string(port)},
                    {"TRONGRID_URL", trongrid_.baseUrl()}});  // no pass within the test
  ASSERT_TRUE(p.waitFor("vostrel listen", seconds(10)));
  ASSERT_TRUE(awaitHttp(port));
  std::vector<std::unique_ptr<KeepAliveClient>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<KeepAliveClient>(port));
    ASSERT_TRUE(clients.back()->connected());
    ASSERT_TRUE(clients.back()->send("/addresses"));
    const auto first = clients.back()->receive();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->first, "HTTP/1.1 200 OK");
  }
  // Two of them ask again while Redis is frozen, so their answers wait on
  // it; the other two stay idle on their open connections.
  redis_.pause();
  ASSERT_TRUE(clients[0]->send("/addresses"));
  ASSERT_TRUE(clients[1]->send("/config/callback"));
  // Nothing outside shows a request waiting on a frozen Redis: time for the
  // two to arrive.
  std::this_thread::sleep_for(milliseconds(200));
  p.signal(SIGTERM);
  ASSERT_TRUE(eventually([&] { return refuses(port); })) << "the stop signal was not taken";
  redis_.resume();

  const auto a = clients[0]->receive();
  ASSERT_TRUE(a) << p.stderrText();
  EXPECT_EQ(a->first, "HTTP/1.1 200 OK");
  EXPECT_EQ(a->second, "{\"data\":{\"addresses\":[\"TShutdownWatch\"]},\"msg\":\"ok\",\"ok\":true}\n");
  const auto b = clients[1]->receive();
  ASSERT_TRUE(b) << p.stderrText();
  EXPECT_EQ(b->second, "{\"data\":{\"callback_url\":\"\"},\"msg\":\"ok\",\"ok\":true}\n");
  // The idle ones are closed, and the process ends well.
  EXPECT_FALSE(clients[2]->receive());
  EXPECT_EQ(p.waitExit(seconds(35)), 0) << p.stderrText();
  EXPECT_TRUE(p.stderrText().ends_with(" vostrel stopped\n")) << p.stderrText();
}

}  // namespace
}  // namespace vostrel::testing
