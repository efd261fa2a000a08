/*
 * Drives postWebhook and the HTTP client over real loopback sockets and checks three things
 * together: the request a receiver got, the returned outcome, and the log line captured through
 * Lines. The tests start from an unsigned request made by requestTo, and the signature test adds a
 * secret and a time to it. A stub server answers or hangs as told, while a raw socket server
 * covers a receiver that stalls in the middle of its body. kShortLimits bounds each post, so a
 * stuck receiver costs a test about a second and a half at most.
 */
#include "vostrel/delivery/webhook.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vostrel/delivery/signature.h"
#include "vostrel/redis/schema.h"
#include "tests/support/free_port.h"
#include "tests/support/stub_http_server.h"
#include "vostrel/http/client.h"

namespace vostrel::service {
namespace {

using testing::StubHttpServer;
using testing::StubRequest;
using testing::StubResponse;

// Goes into the webhook body as it stands, so the negative block_ts and the value's trailing zeros
// must come out unchanged.
constexpr char kOrderJson[] =
    R"({"from":"TFrom","to":"TTo","value":"12.500000","tx_id":"ab12","block_ts":-5})";

// totalTimeout is what ends a post to a receiver that never answers. headersOnly lets a post
// succeed although the body never completes; one test turns it off to show the difference.
constexpr HttpLimits kShortLimits{.connectTimeout = std::chrono::milliseconds(500),
                                  .totalTimeout = std::chrono::milliseconds(1500),
                                  .keepBody = false,
                                  .headersOnly = true};

// Answers each request with "200" and its headers, announcing a body that it
// then holds back until destroyed, as a receiver stuck in its body would.
class BodyStallingServer {
 public:
  // The zeroed address asks for port 0, so the kernel picks a free one and getsockname reads it
  // back. The socket listens before the thread starts, so a client may connect as soon as the
  // constructor returns.
  BodyStallingServer() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listenFd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: shutdown makes the blocked accept fail, which ends serve, and only after
  // the join may the descriptor be closed and held_ be read. Closing first could leave the thread
  // accepting on a number that has been reused.
  ~BodyStallingServer() {
    ::shutdown(listenFd_, SHUT_RDWR);  // ends the accept
    thread_.join();
    ::close(listenFd_);
    for (int fd : held_) ::close(fd);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hook"; }

 private:
  // Takes one connection at a time and leaves each open after the partial answer, so a later
  // connection is still served while earlier ones stall.
  void serve() {
    while (true) {
      const int fd = ::accept(listenFd_, nullptr, nullptr);
      if (fd < 0) return;
      // Recorded before anything is read, so the destructor closes it even when the read below
      // fails.
      held_.push_back(fd);
      std::string in;
      char buf[4096];
      // The blank line may be split between two reads, so the search runs over all the text
      // gathered so far, not over the latest chunk.
      while (in.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
      }
      // Announces 1000 bytes and sends the 7 of "partial", so a client that wants the whole body
      // waits for 993 more that do not come.
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\npartial";
      (void)!::write(fd, head.data(), head.size());
    }
  }

  int listenFd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::vector<int> held_;  // used by the serving thread, then by the destructor
};

// Log lines, as the worker's logger option receives them.
struct Lines {
  std::vector<std::string> got;
  // The returned function holds a pointer to this object, so the Lines must outlive its use. The
  // text is copied because a string_view does not own it.
  Logger logger() {
    return [this](std::string_view line) { got.emplace_back(line); };
  }
};

// Sets no secret, so the request goes out without signature headers unless the test adds one.
WebhookRequest requestTo(const std::string& url) {
  WebhookRequest r;
  r.url = url;
  r.deliveryId = "ab12";
  r.body = records::encodeWebhookBody("T1", kOrderJson);
  return r;
}

TEST(Webhook, BodyIsTheAddressEventAndOrderByteForByte) {
  EXPECT_EQ(records::encodeWebhookBody("T<a>&\"b\n", kOrderJson),
            R"({"address":"T\u003ca\u003e\u0026\"b\n","event":"usdt.received",)"
            R"("order":{"from":"TFrom","to":"TTo","value":"12.500000","tx_id":"ab12","block_ts":-5}})");
}

TEST(Webhook, PostsWithContentTypeAndDeliveryIdOnly) {
  StubHttpServer receiver([](const StubRequest&) { return StubResponse{}; });
  Lines lines;
  // The escaped space and the '&' must reach the receiver as written: a client that decoded or
  // encoded the query again would change the target checked below.
  WebhookRequest request = requestTo(receiver.baseUrl() + "/hook/in?k=a%20b&x=1");
  const WebhookResult result =
      postWebhook(*defaultHttpClient(), request, kShortLimits, lines.logger());
  EXPECT_TRUE(result.delivered);
  EXPECT_EQ(result.error, "");
  EXPECT_EQ(lines.got, std::vector<std::string>{"[vostrel] callback -> 200"});

  const std::vector<StubRequest> got = receiver.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/hook/in?k=a%20b&x=1");
  EXPECT_EQ(got[0].body, request.body);
  EXPECT_EQ(got[0].headerCount("Content-Type"), 1u);
  EXPECT_EQ(got[0].header("Content-Type"), "application/json");
  EXPECT_EQ(got[0].headerCount("X-Vostrel-Delivery"), 1u);
  EXPECT_EQ(got[0].header("X-Vostrel-Delivery"), "ab12");
  EXPECT_EQ(got[0].headerCount("X-Vostrel-Signature"), 0u);
  EXPECT_EQ(got[0].headerCount("X-Vostrel-Timestamp"), 0u);
}

TEST(Webhook, EachAttemptGivesOneLineAndItsOutcome) {
  StubHttpServer receiver([](const StubRequest& r) {
    StubResponse response;
    // The path names the status to answer: "/204" gives 204. A target without a number would make
    // stoi throw, so only the numbered cases may reach this receiver.
    response.status = std::stoi(r.target.substr(1));
    response.body = std::string(100000, 'x');
    return response;
  });
  const std::string base = receiver.baseUrl();
  const std::string hostPort = base.substr(std::string("http://").size());
  const std::string nobody = "http://127.0.0.1:" + std::to_string(testing::freePort()) + "/hook";
  struct Case {
    std::string url;
    bool delivered;
    std::string line;   // whole, or the start of it when prefixOnly
    std::string error;  // likewise
    bool prefixOnly;
  };
  // An answer outside success is logged by its status and returned as "status 500"; a request that
  // got no answer is logged as "callback err: " followed by the same text that is returned.
  const Case cases[] = {
      {base + "/204", true, "[vostrel] callback -> 204", "", false},
      {base + "/500", false, "[vostrel] callback -> 500", "status 500", false},
      {base + "/302", false, "[vostrel] callback -> 302", "status 302", false},  // no Location
      {nobody, false, "[vostrel] callback err: Post \"" + nobody + "\": ",
       "Post \"" + nobody + "\": ", true},
      {hostPort + "/hook", false,
       "[vostrel] callback err: Post \"" + hostPort + "/hook\": unsupported protocol scheme", "",
       true},
      {"ftp://" + hostPort + "/hook", false, "[vostrel] callback err: Post \"ftp://", "", true},
      // A line feed in the URL cannot start a line of its own.
      {base + "/hook\n2026/01/01 00:00:00 [vostrel] callback -> 200", false,
       "[vostrel] callback err: Post \"" + base + "/hook\\n2026/01/01", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Lines lines;
    const WebhookResult result =
        postWebhook(*defaultHttpClient(), requestTo(c.url), kShortLimits, lines.logger());
    EXPECT_EQ(result.delivered, c.delivered);
    ASSERT_EQ(lines.got.size(), 1u);
    EXPECT_EQ(lines.got[0].find('\n'), std::string::npos);
    if (c.prefixOnly) {
      // rfind with position 0 looks only at the start, so a result of 0 means the line begins with
      // the expected text.
      EXPECT_EQ(lines.got[0].rfind(c.line, 0), 0u) << lines.got[0];
      EXPECT_GT(lines.got[0].size(), c.line.size());  // the client's error text follows
      // An empty expected error matches any text here; the comparison of the whole error with the
      // log line still checks those cases.
      EXPECT_EQ(result.error.rfind(c.error, 0), 0u) << result.error;
      EXPECT_EQ("[vostrel] callback err: " + result.error, lines.got[0]);
    } else {
      EXPECT_EQ(lines.got[0], c.line);
      EXPECT_EQ(result.error, c.error);
    }
  }
  EXPECT_EQ(receiver.requestCount(), 3u);  // the others never reached it
}

// Go's url.Error quotes the URL with %q: the same escapes here, so a stored
// URL cannot end the line and fake another.
TEST(Webhook, AUrlWithControlCharactersCannotFakeALogLine) {
  Lines lines;
  const std::string url = "http://h/\n2026/12/20 09:00:00 [vostrel] callback -> 200\r\x7f\xff";
  const WebhookResult result =
      postWebhook(*defaultHttpClient(), requestTo(url), kShortLimits, lines.logger());
  EXPECT_FALSE(result.delivered);
  ASSERT_EQ(lines.got.size(), 1u);
  // A raw literal, so each escape stands for its printed characters: the single byte 0x7f in the
  // URL must appear as the four characters \x7f.
  const std::string quoted = R"("http://h/\n2026/12/20 09:00:00 [vostrel] callback -> 200\r\x7f\xff")";
  EXPECT_EQ(lines.got[0].rfind("[vostrel] callback err: Post " + quoted + ": ", 0), 0u)
      << lines.got[0];
  EXPECT_EQ(lines.got[0].find_first_of("\n\r\x7f"), std::string::npos) << lines.got[0];
}

// The receiver accepts the request and stays silent, so the post ends by kShortLimits and must
// still give exactly one line.
TEST(Webhook, SilentReceiverIsAClientError) {
  StubHttpServer receiver([](const StubRequest&) {
    StubResponse silent;
    silent.hang = true;
    return silent;
  });
  Lines lines;
  const WebhookResult result = postWebhook(
      *defaultHttpClient(), requestTo(receiver.baseUrl() + "/hook"), kShortLimits, lines.logger());
  EXPECT_FALSE(result.delivered);
  ASSERT_EQ(lines.got.size(), 1u);
  EXPECT_EQ(lines.got[0].rfind("[vostrel] callback err: ", 0), 0u) << lines.got[0];
}

// The whole bound would run out waiting for the body: the answer stands
// once its headers are in.
TEST(Webhook, StopsReadingAtTheEndOfTheHeaders) {
  BodyStallingServer receiver;
  Lines lines;
  const WebhookResult result =
      postWebhook(*defaultHttpClient(), requestTo(receiver.url()), kShortLimits, lines.logger());
  EXPECT_TRUE(result.delivered) << result.error;
  EXPECT_EQ(lines.got, std::vector<std::string>{"[vostrel] callback -> 200"});

  // Without the option the same receiver costs the whole bound.
  HttpLimits bodyToo = kShortLimits;
  bodyToo.headersOnly = false;
  // The server still holds the first connection but accepts this second one. The rest of the body
  // does not come within totalTimeout, so the call fails although a 200 was received.
  const Result<HttpReply> full = defaultHttpClient()->post(receiver.url(), {}, "{}", bodyToo);
  EXPECT_FALSE(full.ok());
}

// Stopping at the end of the headers must apply to the last answer, not to the redirect: the 307
// is followed and the 201 is what gets reported. The body stays empty because it is neither read
// nor kept.
TEST(HttpClientHeadersOnly, FollowsRedirectsAndReportsTheFinalStatus) {
  StubHttpServer server([](const StubRequest& r) {
    StubResponse response;
    if (r.target == "/from") {
      response.status = 307;
      response.headers = {{"Location", "/to"}};
    } else {
      response.status = 201;
      response.body = "unread";
    }
    return response;
  });
  const Result<HttpReply> out = defaultHttpClient()->post(server.baseUrl() + "/from", {}, "{}",
                                                          kShortLimits);
  ASSERT_TRUE(out.ok()) << out.reason();
  EXPECT_EQ(out->status, 201);
  EXPECT_EQ(out->body, "");
  ASSERT_EQ(server.requestCount(), 2u);
  EXPECT_EQ(server.requests()[1].target, "/to");
}

// What a receiver does with the two signature headers.
bool receiverAccepts(const std::string& secret, const StubRequest& r, int64_t nowSeconds) {
  const std::string ts = r.header("X-Vostrel-Timestamp");
  // Digits alone pass, which refuses a sign or other text before stoll could throw on it.
  if (ts.empty() || ts.find_first_not_of("0123456789") != std::string::npos) return false;
  // The window is 300 seconds either way, bounds included: 1700000299 against 1700000000 differs
  // by 299 and passes, 1700000301 differs by 301 and fails.
  if (std::llabs(nowSeconds - std::stoll(ts)) > 300) return false;
  // The signed text is the timestamp as received, a dot and the body, so a change to any of them
  // changes the digest.
  return r.header("X-Vostrel-Signature") == "sha256=" + hmacSha256Hex(secret, ts + "." + r.body);
}

TEST(Signature, IsHmacSha256InLowerCaseHex) {
  // RFC 4231, test case 2.
  EXPECT_EQ(hmacSha256Hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // The same as `printf '1700000000.{}' | openssl dgst -sha256 -hmac Jefe`.
  EXPECT_EQ(signatureHeaders("Jefe", 1700000000, "{}"),
            (std::vector<std::string>{
                "X-Vostrel-Timestamp: 1700000000",
                "X-Vostrel-Signature: "
                "sha256=d3793e2b4103edfbd98cc19591832f5fad701d413db9fcae0ae7dab8184ed207"}));
}

// Posts once and then judges copies of the received request, so each case differs from the real
// delivery in a single respect.
TEST(Signature, ReceiversCheckPassesOnlyForTheSentBodyAndAFreshTimestamp) {
  StubHttpServer receiver([](const StubRequest&) { return StubResponse{}; });
  Lines lines;
  WebhookRequest request = requestTo(receiver.baseUrl() + "/hook");
  // The last byte is not valid UTF-8, so the key has to be used as raw bytes; the "other secret"
  // case lacks just that byte.
  request.secret = "s3cr3t-\xff";
  request.unixSeconds = 1700000000;
  ASSERT_TRUE(postWebhook(*defaultHttpClient(), request, kShortLimits, lines.logger()).delivered);
  ASSERT_EQ(receiver.requestCount(), 1u);
  const StubRequest got = receiver.requests()[0];
  EXPECT_EQ(got.header("X-Vostrel-Timestamp"), "1700000000");

  struct Case {
    const char* name;
    std::string secret;
    std::string bodySuffix;
    int64_t now;
    bool accepted;
  };
  const Case cases[] = {
      {"as sent", request.secret, "", 1700000000, true},
      {"4m59s later", request.secret, "", 1700000299, true},
      {"body changed", request.secret, " ", 1700000000, false},
      {"other secret", "s3cr3t-", "", 1700000000, false},
      {"stale timestamp", request.secret, "", 1700000301, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case keeps one case's body suffix out of the next.
    StubRequest seen = got;
    seen.body += c.bodySuffix;
    EXPECT_EQ(receiverAccepts(c.secret, seen, c.now), c.accepted);
  }
  ASSERT_EQ(lines.got.size(), 1u);
  // Searches for the printable start of the secret, which must not show up in the log line.
  EXPECT_EQ(lines.got[0].find("s3cr3t"), std::string::npos);
}

}  // namespace
}  // namespace vostrel::service
