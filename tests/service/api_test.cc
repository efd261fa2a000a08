#include "vostrel/api/addresses.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vostrel/api/envelope.h"
#include "vostrel/api/routes.h"
#include "vostrel/http/router.h"
#include "tests/service/io_thread_caller.h"
#include "tests/support/api_envelope.h"
#include "tests/support/redis_server.h"
#include "vostrel/redis/schema.h"
#include "vostrel/tron/address.h"
#include "vostrel/watch/watcher.h"

namespace vostrel::service {
namespace {

using namespace testing::envelope;
using testing::RedisServer;
using Strings = std::vector<std::string>;

constexpr char kRequired[] = "{\"data\":null,\"msg\":\"addresses required\",\"ok\":false}\n";

// Real TRON addresses (base58check, version byte 0x41), for what goes
// through /addresses/add.
constexpr char kA1[] = "TEiWWcapjRwwMAUfJqhMe97qb7suKTvkXD";
constexpr char kA2[] = "TLCqDmaRcP7stGwY86xovWCQSbLHj2Gw9P";
constexpr char kA3[] = "TKzAE5TaeuaXHDirsaBT4V7Y3JZVMt6rQ7";

// text with each of the stand-ins T1, T2, T3 made the real address.
std::string real(std::string text) {
  const std::pair<std::string_view, std::string_view> names[] = {{"T1", kA1}, {"T2", kA2}, {"T3", kA3}};
  for (const auto& [from, to] : names) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  }
  return text;
}

// The refusal of an add whose first bad entry is entry (as a JSON text
// writes it, without its quotes).
std::string notAddress(const std::string& entryJson) {
  return "{\"data\":null,\"msg\":\"not a TRON address: \\\"" + entryJson + "\\\"\",\"ok\":false}\n";
}
constexpr char kStarted[] = "{\"data\":null,\"msg\":\"started\",\"ok\":true}\n";

const char* const kPaths[] = {"/start", "/addresses", "/addresses/add", "/addresses/remove",
                              "/config/callback"};

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The API as the server sees it: the routes registered on a router, over a
// watcher and a client of a private redis-server.
class ApiTest : public ::testing::Test {
 protected:
  ApiTest() {
    WatcherOptions options;
    options.pollInterval = std::chrono::hours(1);        // no pass runs during a test
    options.trongrid.baseUrl = "http://127.0.0.1:9";     // and none would leave loopback
    options.store = newRedisStore(redisClient_);
    watcher_ = std::make_unique<Watcher>(options);
    api_ = std::make_unique<Api>(*watcher_, redisClient_, 64, [this](std::string_view line) {
      logged_.emplace_back(line);
    });
    registerRoutes(router_, {.api = api_.get()}, {});
  }

  HttpResponse call(const std::string& method, const std::string& target,
                    const std::string& body = "") {
    HttpRequest r = apiRequest(method, target, body);
    if (!body.empty()) r.headers.emplace_back("Content-Type", "application/json");
    return router_(r);
  }

  Strings watched() {
    Strings list = watcher_->addresses().value();
    std::sort(list.begin(), list.end());
    return list;
  }

  // The stored callback URL; nullopt when the key does not exist.
  std::optional<std::string> storedCallbackUrl() {
    const Result<RedisReply> reply = redisClient_->command({"GET", keys::kCallbackUrl});
    EXPECT_TRUE(reply.ok()) << reply.reason();
    if (!reply || reply->kind == RedisReply::Kind::kNil) return std::nullopt;
    return reply->str;
  }

  void flush() { ASSERT_TRUE(redisClient_->command({"FLUSHALL"}).ok()); }

  RedisServer redis_;
  std::shared_ptr<RedisClient> redisClient_ = redis_.client();
  std::unique_ptr<Watcher> watcher_;
  Strings logged_;  // what the API logged
  std::unique_ptr<Api> api_;
  Router router_;
};

TEST_F(ApiTest, OptionsIsAnsweredByCorsAlone) {
  ASSERT_TRUE(redisClient_->set(keys::kCallbackUrl, "http://before"));
  const std::string body = R"({"addresses":["T1"],"callback_url":"http://after"})";
  for (const char* path : kPaths) {
    SCOPED_TRACE(path);
    const HttpResponse w = call("OPTIONS", path, body);
    EXPECT_EQ(w.status, 200);
    expectCorsHeaders(w);
    EXPECT_EQ(w.header("Content-Type"), "");
    EXPECT_EQ(w.body, "");
  }
  EXPECT_EQ(watched(), Strings{});
  EXPECT_EQ(storedCallbackUrl(), "http://before");
}

TEST_F(ApiTest, OtherMethodsAreNotAllowedAndChangeNothing) {
  ASSERT_TRUE(watcher_->addAddresses({"T1"}));
  ASSERT_TRUE(redisClient_->set(keys::kCallbackUrl, "http://before"));
  struct Case {
    const char* path;
    Strings methods;
  };
  const Strings common = {"DELETE", "PUT", "HEAD", "PATCH", "get", "post", "options", ""};
  const Case cases[] = {
      {"/start", {"GET"}},
      {"/addresses", {"POST"}},
      {"/addresses/add", {"GET"}},
      {"/addresses/remove", {"GET"}},
      {"/config/callback", {}},
  };
  const std::string body = R"({"addresses":["T1","T2"],"callback_url":""})";
  for (const Case& c : cases) {
    Strings methods = common;
    methods.insert(methods.end(), c.methods.begin(), c.methods.end());
    for (const std::string& method : methods) {
      SCOPED_TRACE(std::string(c.path) + " " + method);
      expectEnvelope(call(method, c.path, body), testing::envelope::kNotAllowed);
    }
  }
  EXPECT_EQ(watched(), Strings{"T1"});
  EXPECT_EQ(storedCallbackUrl(), "http://before");
}

TEST_F(ApiTest, QueryStringsAreIgnored) {
  expectEnvelope(call("POST", "/addresses/add?addresses=X", real(R"({"addresses":["T1"]})")),
                 okEnvelope(real(R"({"added":["T1"]})")));
  expectEnvelope(call("GET", "/addresses?x=1"), okEnvelope(real(R"({"addresses":["T1"]})")));
}

TEST_F(ApiTest, StartAnswersStartedEveryTime) {
  expectEnvelope(call("POST", "/start", "ignored"), kStarted);
  expectEnvelope(call("POST", "/start"), kStarted);
}

TEST_F(ApiTest, ListGivesTheAddressSet) {
  expectEnvelope(call("GET", "/addresses"), R"({"data":{"addresses":[]},"msg":"ok","ok":true})" "\n");
  ASSERT_TRUE(watcher_->addAddresses({"Ta&b"}));
  expectEnvelope(call("GET", "/addresses"), okEnvelope(R"({"addresses":["Ta\u0026b"]})"));
}

// On an I/O thread the set is read on the thread's own connection, and the
// answer is written straight from the reply: the same bytes as on the pool,
// whatever an older version stored.
TEST_F(ApiTest, ListIsTheSameOnAnIoThreadAsOnThePool) {
  Strings members = {"T<a>&b", "T\"q\\", "T\xff\xfe", "T\xe2\x80\xa8", std::string("T\0z", 3), "T\x01"};
  for (int i = 0; i < 100; ++i) members.push_back("T" + std::to_string(i));
  ASSERT_TRUE(redisClient_->sadd(keys::kAddresses, members));
  const Strings stored = redisClient_->smembers(keys::kAddresses).value();
  const std::string want = envelope(true, "ok", json::Value::Table{{"addresses", json::Value::strings(stored)}}).body;
  testing::IoThreadCaller onIoThread;
  const HttpResponse fromIoThread = onIoThread(router_, apiRequest("GET", "/addresses", ""));
  EXPECT_EQ(api_->pool().threads(), 0u) << "answered through the pool";
  EXPECT_EQ(fromIoThread.body, want);
  EXPECT_EQ(fromIoThread.header("Content-Type"), "application/json");
  EXPECT_EQ(call("GET", "/addresses").body, want);

  redis_.stop();
  expectEnvelope(onIoThread(router_, apiRequest("GET", "/addresses", "")), testing::envelope::kRedisError);
  EXPECT_EQ(logged_, Strings{"[vostrel] /addresses: redis error: \"dial " + redis_.addr() +
                             ": No such file or directory\""});
}

// The add and remove bodies are read alike. Each case runs against both
// endpoints: add starts from an empty set, remove from {T1, T2, T3} (real
// addresses: real()). Remove takes any text; add refuses the whole list at
// its first entry that is not a TRON address, naming it, and stores nothing.
TEST_F(ApiTest, AddressBodiesAddAndRemove) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<Strings> handed;  // the list handed to the store; nullopt: an error answer
    std::string error = "";         // the error envelope when handed is nullopt
    std::string handedJson = "";    // the list as the answer writes it, when not plain
  };
  const Case cases[] = {
      {"empty body", "", std::nullopt, testing::envelope::kInvalidJson},
      {"white space only", " \n", std::nullopt, testing::envelope::kInvalidJson},
      {"not JSON", "addresses=T1", std::nullopt, testing::envelope::kInvalidJson},
      {"cut off", R"({"addresses":["T1")", std::nullopt, testing::envelope::kInvalidJson},
      {"a list", R"(["T1"])", std::nullopt, testing::envelope::kInvalidJson},
      {"a text", R"("T1")", std::nullopt, testing::envelope::kInvalidJson},
      {"a number", "5", std::nullopt, testing::envelope::kInvalidJson},
      {"a truth value", "true", std::nullopt, testing::envelope::kInvalidJson},
      {"addresses a number", R"({"addresses":5})", std::nullopt, testing::envelope::kInvalidJson},
      {"addresses a text", R"({"addresses":"T1"})", std::nullopt, testing::envelope::kInvalidJson},
      {"a number in the list", R"({"addresses":["T1",2]})", std::nullopt, testing::envelope::kInvalidJson},
      {"a list in the list", R"({"addresses":[["T1"]]})", std::nullopt, testing::envelope::kInvalidJson},
      {"empty object", "{}", std::nullopt, kRequired},
      {"JSON null", "null", std::nullopt, kRequired},
      {"addresses null", R"({"addresses":null})", std::nullopt, kRequired},
      {"empty list", R"({"addresses":[]})", std::nullopt, kRequired},
      {"only other members", R"({"address":["T1"]})", std::nullopt, kRequired},
      {"blank entries", R"({"addresses":[""," ","\t\r\n",null,"\u00a0\u3000\u2028"]})",
       std::nullopt, kRequired},
      {"padded entries and a duplicate", R"({"addresses":[" T1 ","\tT2\n","T1","\u3000T3\u00a0"]})",
       Strings{"T1", "T2", "T1", "T3"}},
      {"null entries read as empty", R"({"addresses":[null,"T2"]})", Strings{"T2"}},
      {"member name in other case", R"({"Addresses":["T1"]})", Strings{"T1"}},
      {"member name in capitals", R"({"ADDRESSES":["T2"],"other":{"x":1}})", Strings{"T2"}},
      {"last of several matching names", R"({"addresses":["T1"],"Addresses":["T3"]})", Strings{"T3"}},
      {"garbage after the first value", R"({"addresses":["T1"]} trailing garbage)", Strings{"T1"}},
      {"a second value is ignored", R"({"addresses":["T2"]}{"addresses":["T3"]})", Strings{"T2"}},
      {"inner white space kept", R"({"addresses":["T 1"]})", Strings{"T 1"}},
      {"escaped on the way out", R"({"addresses":["<T&1>"]})", Strings{"<T&1>"},
       "", R"(["\u003cT\u00261\u003e"])"},
      // As Go's decoder reads them; the want is the list Go hands over, which
      // its encoder writes with U+FFFD as its own three bytes.
      {"bytes that are not UTF-8", "{\"addresses\":[\"T\xff" "1\",\"\xc3\"]}",
       Strings{"T\xef\xbf\xbd" "1", "\xef\xbf\xbd"}},
      {"unpaired surrogates", R"({"addresses":["\ud800T1","T2\udc00","\udbff\udbff"]})",
       Strings{"\xef\xbf\xbdT1", "T2\xef\xbf\xbd", "\xef\xbf\xbd\xef\xbf\xbd"}},
      {"a surrogate pair", R"({"addresses":["\ud83d\ude00"]})", Strings{"\xf0\x9f\x98\x80"}},
      {"long s in the name", "{\"addre\xc5\xbfses\":[\"T1\"]}", Strings{"T1"}},
      {"escaped long s in the name", R"({"ADDRE\u017fSES":["T2"]})", Strings{"T2"}},
      {"name with a trailing NUL", R"({"addresses\u0000":["T1"]})", std::nullopt, kRequired},
      {"duplicate, wrong type first", R"({"addresses":5,"addresses":["T1"]})", std::nullopt,
       testing::envelope::kInvalidJson},
      {"duplicate, wrong type last", R"({"addresses":["T1"],"ADDRESSES":"T2"})", std::nullopt,
       testing::envelope::kInvalidJson},
      {"duplicate, a number in one list", R"({"addresses":[1],"Addresses":["T1"]})", std::nullopt,
       testing::envelope::kInvalidJson},
      {"duplicate, list then null", R"({"addresses":["T1"],"addresses":null})", std::nullopt,
       kRequired},
      {"duplicate, null then list", R"({"addresses":null,"addresses":["T2"]})", Strings{"T2"}},
      {"ignored member 10,000 deep with the outer object",
       "{\"x\":" + repeat("[", 9999) + repeat("]", 9999) + ",\"addresses\":[\"T1\"]}",
       Strings{"T1"}},
      {"ignored member 10,001 deep",
       "{\"x\":" + repeat("[", 10000) + repeat("]", 10000) + ",\"addresses\":[\"T1\"]}",
       std::nullopt, testing::envelope::kInvalidJson},
      {"deep garbage after the first value", R"({"addresses":["T3"]})" + repeat("[", 20000),
       Strings{"T3"}},
  };
  const Strings preload = {kA1, kA3, kA2};  // sorted, as watched() lists them
  for (const Case& c : cases) {
    for (const bool add : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (add ? " / add" : " / remove"));
      flush();
      if (!add) {
        ASSERT_TRUE(watcher_->addAddresses(preload));
      }
      const HttpResponse w = call("POST", add ? "/addresses/add" : "/addresses/remove", real(c.body));
      if (!c.handed) {
        expectEnvelope(w, c.error);
        EXPECT_EQ(watched(), add ? Strings{} : preload);
        continue;
      }
      Strings handedList;
      for (const std::string& a : *c.handed) handedList.push_back(real(a));
      const auto firstBad = std::find_if(handedList.begin(), handedList.end(),
                                         [](const std::string& a) { return !tronAddressToHex(a); });
      if (add && firstBad != handedList.end()) {
        // The stand-ins' bad entries need no escaping but "<T&1>"'s.
        expectEnvelope(w, notAddress(*firstBad == "<T&1>" ? "\\u003cT\\u00261\\u003e" : *firstBad));
        EXPECT_EQ(watched(), Strings{});
        continue;
      }
      std::string listJson = c.handedJson;
      if (listJson.empty()) {
        listJson = "[";
        for (size_t i = 0; i < handedList.size(); ++i)
          listJson += (i ? ",\"" : "\"") + handedList[i] + "\"";
        listJson += "]";
      }
      expectEnvelope(w, okEnvelope(std::string(add ? R"({"added":)" : R"({"removed":)") +
                                   listJson + "}"));
      Strings want;
      for (const std::string& a : add ? handedList : preload) {
        const bool handed = std::count(handedList.begin(), handedList.end(), a) > 0;
        if (add || !handed) want.push_back(a);
      }
      std::sort(want.begin(), want.end());
      want.erase(std::unique(want.begin(), want.end()), want.end());
      EXPECT_EQ(watched(), want);
    }
  }
}

TEST_F(ApiTest, AnAddressSentWithABadByteCanBeRemovedByItsListedText) {
  // Stored before addresses were checked on the way in.
  ASSERT_TRUE(watcher_->addAddresses({"T\xef\xbf\xbdX"}));
  expectEnvelope(call("GET", "/addresses"), okEnvelope("{\"addresses\":[\"T\xef\xbf\xbdX\"]}"));
  // What a browser posts back for the listed text.
  expectEnvelope(call("POST", "/addresses/remove", R"({"addresses":["T\ufffdX"]})"),
                 okEnvelope("{\"removed\":[\"T\xef\xbf\xbdX\"]}"));
  EXPECT_EQ(watched(), Strings{});
}

TEST_F(ApiTest, RemovingAnUnwatchedAddressListsItAllTheSame) {
  ASSERT_TRUE(watcher_->addAddresses({"T1"}));
  expectEnvelope(call("POST", "/addresses/remove", R"({"addresses":["T9"]})"),
                 okEnvelope(R"({"removed":["T9"]})"));
  EXPECT_EQ(watched(), Strings{"T1"});
}

TEST_F(ApiTest, CallbackUrlIsReadSetAndCleared) {
  // Each case starts with "http://before" stored.
  struct Case {
    const char* name;
    std::string method, body;
    std::string want;                    // the whole envelope
    std::optional<std::string> stored;   // the key afterwards; nullopt: deleted
  };
  const std::string before = okEnvelope(R"({"callback_url":"http://before"})");
  const std::string cleared = okEnvelope(R"({"callback_url":""})");
  const std::string kNotHttp = "{\"data\":null,\"msg\":\"callback_url must be an http or https URL\",\"ok\":false}\n";
  const Case cases[] = {
      {"GET reads", "GET", "", before, "http://before"},
      {"GET ignores its body", "GET", R"({"callback_url":"http://x"})", before, "http://before"},
      {"POST sets, trimmed, & escaped", "POST",
       "{\"callback_url\":\" \\t http://h/x?a=1&b=2 \\u3000\\n\"}",
       okEnvelope(R"({"callback_url":"http://h/x?a=1\u0026b=2"})"), "http://h/x?a=1&b=2"},
      {"a byte a URL does not hold raw", "POST", R"({"callback_url":"http://h/x?b=<2>"})", kNotHttp,
       "http://before"},
      {"member name in capitals", "POST", R"({"CALLBACK_URL":"http://caps"})",
       okEnvelope(R"({"callback_url":"http://caps"})"), "http://caps"},
      {"other members ignored", "POST", R"({"addresses":["T1"],"callback_url":"http://u"})",
       okEnvelope(R"({"callback_url":"http://u"})"), "http://u"},
      {"not a URL", "POST", R"({"callback_url":"not a url"})", kNotHttp, "http://before"},
      {"another scheme", "POST", R"({"callback_url":"ftp://h/x"})", kNotHttp, "http://before"},
      {"no host", "POST", R"({"callback_url":"http://"})", kNotHttp, "http://before"},
      {"a fragment", "POST", R"({"callback_url":"http://h/x#y"})", kNotHttp, "http://before"},
      {"a line break inside", "POST", R"({"callback_url":"http://h/x\r\nX-Injected: 1"})", kNotHttp,
       "http://before"},
      {"credentials and a port", "POST", R"({"callback_url":"https://u:p@h:8443/x"})",
       okEnvelope(R"({"callback_url":"https://u:p@h:8443/x"})"), "https://u:p@h:8443/x"},
      {"garbage after the first value", "POST", R"({"callback_url":"http://g"} x)",
       okEnvelope(R"({"callback_url":"http://g"})"), "http://g"},
      {"spaces only clear", "POST", R"({"callback_url":" \u00a0\t"})", cleared, std::nullopt},
      {"empty text clears", "POST", R"({"callback_url":""})", cleared, std::nullopt},
      {"null member clears", "POST", R"({"callback_url":null})", cleared, std::nullopt},
      {"no member clears", "POST", "{}", cleared, std::nullopt},
      {"JSON null clears", "POST", "null", cleared, std::nullopt},
      {"empty body", "POST", "", testing::envelope::kInvalidJson, "http://before"},
      {"not JSON", "POST", "callback_url=http://x", testing::envelope::kInvalidJson, "http://before"},
      {"a list", "POST", R"(["http://x"])", testing::envelope::kInvalidJson, "http://before"},
      {"a text", "POST", R"("http://x")", testing::envelope::kInvalidJson, "http://before"},
      {"URL a number", "POST", R"({"callback_url":5})", testing::envelope::kInvalidJson, "http://before"},
      {"URL a list", "POST", R"({"callback_url":["http://x"]})", testing::envelope::kInvalidJson, "http://before"},
      // Read as U+FFFD, which a URL does not hold raw.
      {"bytes that are not UTF-8", "POST", "{\"callback_url\":\"http://h/\xff\"}", kNotHttp, "http://before"},
      {"an unpaired surrogate", "POST", R"({"callback_url":"http://h/\udfff"})", kNotHttp, "http://before"},
      {"last of several wins", "POST", R"({"callback_url":"http://a","CALLBACK_URL":"http://b"})",
       okEnvelope(R"({"callback_url":"http://b"})"), "http://b"},
      {"a later null leaves the URL", "POST", R"({"callback_url":"http://a","callback_url":null})",
       okEnvelope(R"({"callback_url":"http://a"})"), "http://a"},
      {"wrong type in any occurrence", "POST", R"({"callback_url":"http://a","callback_url":1})",
       testing::envelope::kInvalidJson, "http://before"},
      {"Kelvin sign in the name", "POST", "{\"callbac\xe2\x84\xaa_url\":\"http://k\"}",
       okEnvelope(R"({"callback_url":"http://k"})"), "http://k"},
      {"ignored member 10,000 deep", "POST",
       "{\"x\":" + repeat("{\"y\":", 9999) + "0" + repeat("}", 9999) + ",\"callback_url\":\"http://u\"}",
       okEnvelope(R"({"callback_url":"http://u"})"), "http://u"},
      {"ignored member 10,001 deep", "POST",
       "{\"x\":" + repeat("{\"y\":", 10000) + "0" + repeat("}", 10000) + ",\"callback_url\":\"u\"}",
       testing::envelope::kInvalidJson, "http://before"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(redisClient_->set(keys::kCallbackUrl, "http://before"));
    expectEnvelope(call(c.method, "/config/callback", c.body), c.want);
    EXPECT_EQ(storedCallbackUrl(), c.stored);
  }
}

TEST_F(ApiTest, CallbackUrlNeverSetReadsEmptyAndEscapesOnLaterReads) {
  expectEnvelope(call("GET", "/config/callback"), okEnvelope(R"({"callback_url":""})"));
  call("POST", "/config/callback", R"({"callback_url":"http://h/?a=1&b=2"})");
  expectEnvelope(call("GET", "/config/callback"),
                 okEnvelope(R"({"callback_url":"http://h/?a=1\u0026b=2"})"));
}

TEST_F(ApiTest, RedisFailuresAnswerRedisError) {
  expectEnvelope(call("POST", "/addresses/add", real(R"({"addresses":["T1"]})")),
                 okEnvelope(real(R"({"added":["T1"]})")));
  redis_.stop();
  struct Case {
    const char* name;
    std::string method, path, body, want;
  };
  const Case cases[] = {
      {"add", "POST", "/addresses/add", real(R"({"addresses":["T2"]})"), testing::envelope::kRedisError},
      {"remove", "POST", "/addresses/remove", R"({"addresses":["T1"]})", testing::envelope::kRedisError},
      {"list", "GET", "/addresses", "", testing::envelope::kRedisError},
      {"get callback", "GET", "/config/callback", "", testing::envelope::kRedisError},
      {"set callback", "POST", "/config/callback", R"({"callback_url":"http://x"})", testing::envelope::kRedisError},
      {"clear callback", "POST", "/config/callback", R"({"callback_url":" "})", testing::envelope::kRedisError},
      // Requests refused before any command keep their own answers.
      {"add, nothing to add", "POST", "/addresses/add", "{}", kRequired},
      {"add, not an address", "POST", "/addresses/add", R"({"addresses":["T2"]})", notAddress("T2")},
      {"set, not http", "POST", "/config/callback", R"({"callback_url":"ftp://x"})",
       "{\"data\":null,\"msg\":\"callback_url must be an http or https URL\",\"ok\":false}\n"},
      {"set, unreadable", "POST", "/config/callback", "[]", testing::envelope::kInvalidJson},
      {"start", "POST", "/start", "", kStarted},
  };
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      expectEnvelope(call(c.method, c.path, c.body), c.want);
    }
  }
  // Each route's failure is logged once with its reason, however often it
  // repeats.
  const std::string reason = ": redis error: \"dial " + redis_.addr() + ": No such file or directory\"";
  EXPECT_EQ(logged_, (Strings{"[vostrel] /addresses/add" + reason, "[vostrel] /addresses/remove" + reason,
                              "[vostrel] /addresses" + reason, "[vostrel] /config/callback" + reason}));
  redis_.restart();
  expectEnvelope(call("GET", "/addresses"), okEnvelope(R"({"addresses":[]})"));
}

TEST(Cors, SetsTheHeadersAndAnswersOptionsWithoutTheHandler) {
  int calls = 0;
  const Handler h = cors([&calls](const HttpRequest&) {
    ++calls;
    HttpResponse w;
    w.status = 201;
    w.body = "inner";
    return w;
  });
  HttpRequest r;
  r.method = "OPTIONS";
  r.headers = {{"Origin", "http://elsewhere"}, {"Access-Control-Request-Method", "PUT"}};
  const HttpResponse pre = h(r);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(pre.status, 200);
  EXPECT_EQ(pre.headers.size(), 3u);
  expectCorsHeaders(pre);
  EXPECT_EQ(pre.body, "");

  r.method = "PUT";
  const HttpResponse w = h(r);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(w.status, 201);
  EXPECT_EQ(w.body, "inner");
  expectCorsHeaders(w);
}

TEST(SameOrigin, ComparesTheOriginsHostAndPortWithTheHostHeader) {
  const struct {
    std::string origin, host;
    bool same;
  } cases[] = {
      {"http://127.0.0.1:16001", "127.0.0.1:16001", true},
      {"http://Vostrel.Example:16001", "vostrel.example:16001", true},
      {"https://vostrel.example", "vostrel.example", true},
      {"https://vostrel.example", "vostrel.example:443", true},
      {"http://vostrel.example:80", "vostrel.example", true},
      {"https://vostrel.example", "vostrel.example:80", false},
      {"http://127.0.0.1:16002", "127.0.0.1:16001", false},
      {"http://evil.example", "vostrel.example", false},
      {"http://vostrel.example.evil.example", "vostrel.example", false},
      {"null", "vostrel.example", false},
      {"", "vostrel.example", false},
      {"http://", "", false},
      {"vostrel.example", "vostrel.example", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin + " / " + c.host);
    EXPECT_EQ(sameOrigin(c.origin, c.host), c.same);
  }
}

TEST(RefuseForeignWrites, OnlyWritesFromUnlistedOtherOriginsAreRefused) {
  int calls = 0;
  const AsyncHandler h = refuseForeignWrites(
      [&calls](HttpRequest, Respond respond) {
        ++calls;
        respond(HttpResponse{});
      },
      CorsPolicy{{"https://ops.example"}});
  const struct {
    const char* name;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    bool refused;
  } cases[] = {
      {"no Origin", "POST", {{"Host", "v.example"}}, false},
      {"own origin", "POST", {{"Host", "v.example:16001"}, {"Origin", "http://v.example:16001"}}, false},
      {"listed origin", "POST", {{"Host", "v.example"}, {"Origin", "https://ops.example"}}, false},
      {"listed origin, other case", "POST", {{"Host", "v.example"}, {"Origin", "https://OPS.example"}}, false},
      {"foreign GET", "GET", {{"Host", "v.example"}, {"Origin", "https://evil.example"}}, false},
      {"foreign HEAD", "HEAD", {{"Host", "v.example"}, {"Origin", "https://evil.example"}}, false},
      {"foreign preflight", "OPTIONS", {{"Host", "v.example"}, {"Origin", "https://evil.example"}}, false},
      {"foreign POST", "POST", {{"Host", "v.example"}, {"Origin", "https://evil.example"}}, true},
      {"foreign DELETE", "DELETE", {{"Host", "v.example"}, {"Origin", "https://evil.example"}}, true},
      {"foreign post, method in lower case", "post", {{"Host", "v.example"}, {"Origin", "https://evil.example"}}, true},
      {"opaque origin", "POST", {{"Host", "v.example"}, {"Origin", "null"}}, true},
      {"empty Origin", "POST", {{"Host", "v.example"}, {"Origin", ""}}, true},
      {"Origin without a Host", "POST", {{"Origin", "http://v.example"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls = 0;
    HttpRequest r = apiRequest(c.method, "/config/callback", "{}");
    r.headers = c.headers;
    HttpResponse got;
    h(r, [&got](HttpResponse w) { got = std::move(w); });
    EXPECT_EQ(calls, c.refused ? 0 : 1);
    EXPECT_EQ(got.status, c.refused ? 403 : 200);
    EXPECT_EQ(got.body, c.refused ? "{\"data\":null,\"msg\":\"origin not allowed\",\"ok\":false}\n" : "");
  }
}

TEST(Cors, WithAListNamesTheListedOriginOnly) {
  const Handler h = cors([](const HttpRequest&) { return HttpResponse{}; },
                         CorsPolicy{{"https://ops.example", "http://10.0.0.5:8080"}});
  const struct {
    std::string method, origin;
    std::string allowOrigin;  // "" none
  } cases[] = {
      {"GET", "https://ops.example", "https://ops.example"},
      {"OPTIONS", "http://10.0.0.5:8080", "http://10.0.0.5:8080"},
      {"GET", "https://evil.example", ""},
      {"OPTIONS", "https://evil.example", ""},
      {"GET", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.origin);
    HttpRequest r = apiRequest(c.method, "/addresses");
    if (!c.origin.empty()) r.headers = {{"Origin", c.origin}};
    const HttpResponse w = h(r);
    EXPECT_EQ(w.header("Access-Control-Allow-Origin"), c.allowOrigin);
    EXPECT_EQ(w.header("Vary"), "Origin");
    EXPECT_EQ(w.header("Access-Control-Allow-Methods"), "GET, POST, DELETE, OPTIONS");
  }
}

TEST(Envelope, WritesTheEnvelopeAndLeavesTheStatus) {
  HttpResponse w;
  w.status = 202;
  w.setHeader("content-type", "text/plain");
  writeEnvelope(w, false, "a<b");
  EXPECT_EQ(w.status, 202);
  EXPECT_EQ(w.header("Content-Type"), "application/json");
  EXPECT_EQ(w.headers.size(), 1u);
  EXPECT_EQ(w.body, "{\"data\":null,\"msg\":\"a\\u003cb\",\"ok\":false}\n");

  HttpResponse d;
  writeEnvelope(d, true, "ok", json::Value::Table{{"z", 1}, {"a", json::Value::strings(Strings{"x"})}});
  EXPECT_EQ(d.body, "{\"data\":{\"a\":[\"x\"],\"z\":1},\"msg\":\"ok\",\"ok\":true}\n");
  EXPECT_EQ(d.body.size(), d.body.find('\n') + 1);
}

TEST(TrimAddrs, UnicodeWhiteSpaceEmptiesOrderAndDuplicates) {
  const Strings spaces = {"\t", "\n", "\v", "\f", "\r", " ", "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80",
                          "\xe2\x80\x80", "\xe2\x80\x85", "\xe2\x80\x8a", "\xe2\x80\xa8",
                          "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
  for (const std::string& sp : spaces) {
    SCOPED_TRACE(::testing::PrintToString(sp));
    EXPECT_EQ(trimAddrs({sp + sp + "T" + sp + "1" + sp, sp}), Strings{"T" + sp + "1"});
  }
  struct Case {
    const char* name;
    Strings in, want;
  };
  const Case cases[] = {
      {"order and duplicates kept", {"b", " a", "b ", "", "a"}, {"b", "a", "b", "a"}},
      {"nothing left", {"", " ", "\xe3\x80\x80\t"}, {}},
      // Not white space: zero width space, byte order mark, Mongolian vowel separator.
      {"look-alikes kept", {"\xe2\x80\x8bT", "T\xef\xbb\xbf", "\xe1\xa0\x8eT"},
       {"\xe2\x80\x8bT", "T\xef\xbb\xbf", "\xe1\xa0\x8eT"}},
      // Bytes that are no UTF-8 white space, though they end like some.
      {"broken sequences kept", {"T\xa0", "\x85T", "T\x80\x80", "T\xe2\x80"},
       {"T\xa0", "\x85T", "T\x80\x80", "T\xe2\x80"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trimAddrs(c.in), c.want);
  }
}

}  // namespace
}  // namespace vostrel::service
