/*
 * Runs the default HTTP client against a local server whose responder picks an answer for each
 * request and whose request log shows what really arrived. An answer counts as a success whatever
 * its status, unless a body to be kept exceeds its bound. A request that ends without a usable
 * answer, through too many redirects, a refused scheme or a failed connection, is an error with
 * status code 0.
 */
#include "vostrel/http/client.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/support/stub_http_server.h"
#include "vostrel/base/text.h"

namespace {

using vostrel::HttpLimits;
using vostrel::HttpReply;
using vostrel::Result;
using vostrel::testing::StubHttpServer;
using vostrel::testing::StubRequest;
using vostrel::testing::StubResponse;

// "/hop/N" redirects to "/hop/N-1"; "/hop/0" answers "arrived".
StubResponse redirectChain(const StubRequest& request, const std::string& base) {
  StubResponse response;
  if (request.target.rfind("/hop/", 0) == 0) {
    const int left = vostrel::parseInteger<int>(request.target.substr(5)).value_or(-1);
    if (left == 0) {
      response.body = "arrived";
    } else {
      response.status = 302;
      // The Location is a bare path, so the client must resolve it against the current URL. From
      // /hop/10 it leads to /hop/9 and so on down to 0.
      response.headers = {{"Location", "/hop/" + std::to_string(left - 1)}};
    }
  } else if (request.target == "/to-file") {
    response.status = 302;
    response.headers = {{"Location", "file:///etc/hostname"}};
  } else if (request.target == "/to-ftp") {
    response.status = 302;
    response.headers = {{"Location", "ftp://" + base.substr(7) + "/x"}};
  } else {
    response.status = 404;
  }
  return response;
}

TEST(HttpClient, FollowsAtMostTenRedirectsOverHttpOnly) {
  StubHttpServer server([](const StubRequest&) { return StubResponse{}; });
  const std::string base = server.baseUrl();
  // The responder needs the base URL, which is known only once the server exists, so the first one
  // is just a placeholder.
  server.setResponder([base](const StubRequest& r) { return redirectChain(r, base); });

  struct Case {
    std::string path;
    bool ok;
    // Ten redirects make eleven requests with the first one. /hop/11 also stops at eleven, because
    // its eleventh redirect is not followed. The file and ftp targets are refused after the single
    // request that named them.
    size_t requests;
  } cases[] = {
      {"/hop/10", true, 11},
      {"/hop/11", false, 11},
      {"/to-file", false, 1},
      {"/to-ftp", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The log is emptied so that the count below belongs to this case alone.
    server.clearRequests();
    Result<HttpReply> out = vostrel::defaultHttpClient()->get(base + c.path, {}, HttpLimits{});
    ASSERT_EQ(out.ok(), c.ok) << out.reason();
    if (c.ok) {
      EXPECT_EQ(out->status, 200);
      EXPECT_EQ(out->body, "arrived");
    } else {
      EXPECT_EQ(out.status().code(), 0);  // no answer
    }
    EXPECT_EQ(server.requestCount(), c.requests);
  }
}

TEST(HttpClient, RefusesUrlsWithoutAnHttpScheme) {
  StubHttpServer server([](const StubRequest&) { return StubResponse{}; });
  // Most of these URLs point at the running server, so a client that guessed a scheme would show
  // up in its request count.
  const std::string hostPort = "127.0.0.1:" + std::to_string(server.port());
  const std::string urls[] = {
      hostPort + "/x",  // curl alone would guess http
      "localhost:" + std::to_string(server.port()) + "/x",
      "example.com/x",
      "ftp://" + hostPort + "/x",
      "file:///etc/hostname",
      "",
  };
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    for (bool post : {false, true}) {
      Result<HttpReply> out = post ? vostrel::defaultHttpClient()->post(url, {}, "{}", HttpLimits{})
                             : vostrel::defaultHttpClient()->get(url, {}, HttpLimits{});
      EXPECT_FALSE(out.ok());
      EXPECT_EQ(out.status().code(), 0);  // no answer
    }
  }
  EXPECT_EQ(server.requestCount(), 0u);
  Result<HttpReply> out = vostrel::defaultHttpClient()->get("example.com/x", {}, HttpLimits{});
  EXPECT_EQ(out.reason(), "unsupported protocol scheme in URL \"example.com/x\"");
}

TEST(HttpClient, BoundsOrDiscardsTheBody) {
  StubHttpServer server([](const StubRequest& r) {
    StubResponse response;
    response.status = 201;
    // The path gives the size of the body: /101 answers with 101 bytes.
    response.body = std::string(vostrel::parseInteger<size_t>(r.target.substr(1)).value_or(0), 'b');
    return response;
  });
  struct Case {
    // The bound of 100 is inclusive. Going over it is an error only when the body is kept; when it
    // is discarded, the status is all the caller wants.
    size_t bodySize;
    bool keepBody;
    bool ok;
  } cases[] = {
      {100, true, true},       // exactly the bound
      {101, true, false},      // one byte over
      {3 << 20, true, false},  // far over
      {50, false, true},       // discarded, the status stands
      {3 << 20, false, true},  // reading stops at the bound, the status stands
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bodySize) + (c.keepBody ? " kept" : " discarded"));
    HttpLimits limits;
    limits.maxBody = 100;
    limits.keepBody = c.keepBody;
    Result<HttpReply> out = vostrel::defaultHttpClient()->get(
        server.baseUrl() + "/" + std::to_string(c.bodySize), {}, limits);
    ASSERT_EQ(out.ok(), c.ok) << out.reason();
    if (!c.ok) {
      EXPECT_NE(out.reason().find("too large"), std::string::npos) << out.reason();
      // A failed result holds no reply, so the checks below must not read it.
      continue;
    }
    EXPECT_EQ(out->status, 201);
    EXPECT_EQ(out->body, c.keepBody ? std::string(c.bodySize, 'b') : "");
  }
}

TEST(HttpClient, PostsBodyAndHeadersWithoutExpectAndReturnsAnyStatus) {
  StubHttpServer server([](const StubRequest&) {
    StubResponse response;
    response.status = 500;
    response.body = "failed here";
    return response;
  });
  std::string body(2 << 20, 'p');  // large enough for curl to ask for 100-continue by default
  body.front() = '{';
  Result<HttpReply> out = vostrel::defaultHttpClient()->post(
      server.baseUrl() + "/hook?x=1", {"Content-Type: application/json"}, body, HttpLimits{});
  ASSERT_TRUE(out.ok()) << out.reason();
  // A 500 is still an answer, so status and body are returned for the caller to judge.
  EXPECT_EQ(out->status, 500);
  EXPECT_EQ(out->body, "failed here");

  std::vector<StubRequest> got = server.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/hook?x=1");
  EXPECT_EQ(got[0].body, body);
  EXPECT_EQ(got[0].header("Content-Type"), "application/json");
  // With an Expect header curl would hold back the body while waiting for an interim answer that
  // the server may never send.
  EXPECT_EQ(got[0].headerCount("Expect"), 0u);
}

TEST(HttpClient, ReportsConnectionFailureAsError) {
  std::string url;
  {
    // The server lives only inside this block. Its URL is taken while it runs and used after it is
    // gone, when its port should refuse connections.
    StubHttpServer gone([](const StubRequest&) { return StubResponse{}; });
    url = gone.baseUrl() + "/x";
  }
  Result<HttpReply> out = vostrel::defaultHttpClient()->get(url, {}, HttpLimits{});
  EXPECT_FALSE(out.ok());
  EXPECT_EQ(out.status().code(), 0);  // no answer
}

TEST(HttpClient, ServesSeveralThreadsAtOnce) {
  StubHttpServer server([](const StubRequest& r) {
    StubResponse response;
    response.body = r.target;
    return response;
  });
  constexpr int kThreads = 8, kRequests = 25;
  // Each thread writes only its own element, so no lock is needed, and the counts are read after
  // every thread has been joined.
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRequests; ++i) {
        const std::string target = "/t" + std::to_string(t) + "/" + std::to_string(i);
        Result<HttpReply> out =
            vostrel::defaultHttpClient()->get(server.baseUrl() + target, {}, HttpLimits{});
        // The server echoes the target, which is different for each request, so a reply handed to
        // the wrong thread counts as a failure.
        if (!out.ok() || out->body != target) ++failures[t];
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
  // 8 threads with 25 requests each make 200, so none was lost or sent twice.
  EXPECT_EQ(server.requestCount(), static_cast<size_t>(kThreads * kRequests));
}

}  // namespace
