#include "vostrel/base/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vostrel {
namespace {

TEST(MaskUrlCredentials, MasksThePasswordOfEveryUrlAndNothingElse) {
  const struct {
    std::string text, want;
  } cases[] = {
      {"http://user:pass@host/x", "http://user:***@host/x"},
      {"https://token@host:8443/hook?a=1", "https://***@host:8443/hook?a=1"},
      {"http://host/x?next=http://a:b@c", "http://host/x?next=http://a:***@c"},
      {"http://host/u@v", "http://host/u@v"},  // an '@' in the path is no user part
      {"http://u:p@ss@host/", "http://u:***@host/"},
      {"http://:secret@host", "http://:***@host"},
      {"redis://:***@10.0.0.5:6379/0", "redis://:***@10.0.0.5:6379/0"},  // masked already
      {"Post \"http://user:pass@h:1/x\": Couldn't connect", "Post \"http://user:***@h:1/x\": Couldn't connect"},
      {"a http://x:1@h and ftp://y:2@g", "a http://x:***@h and ftp://y:***@g"},
      {"no url at all, just user:pass@host", "no url at all, just user:pass@host"},
      {"://user:pass@host", "://user:pass@host"},  // no scheme before it
      {"http://host", "http://host"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(maskUrlCredentials(c.text), c.want);
    EXPECT_EQ(maskUrlCredentials(c.want), c.want);
  }
}

TEST(IsHttpUrl, TakesHttpUrlsOfTheFormAsked) {
  const HttpUrlForm base{.query = false, .fragment = false, .trailingSlash = false};
  const HttpUrlForm webhook{.query = true, .fragment = false, .trailingSlash = true};
  const HttpUrlForm explorer{.query = true, .fragment = true, .trailingSlash = true};
  const struct {
    std::string url;
    bool asBase, asWebhook, asExplorer;
  } cases[] = {
      {"https://api.trongrid.io", true, true, true},
      {"http://127.0.0.1:9", true, true, true},
      {"HTTP://Host.Example:65535/v1/x", true, true, true},
      {"http://[::1]:8080/p", true, true, true},
      {"http://user:pa%20ss@host/x", true, true, true},
      {"https://api.trongrid.io/", false, true, true},
      {"https://h.example/w?a=1&b=2", false, true, true},
      {"https://tronscan.org/#/transaction/", false, false, true},
      {"ftp://x", false, false, false},
      {"not a url", false, false, false},
      {"http://", false, false, false},
      {"http://:80", false, false, false},
      {"http://host:0", false, false, false},
      {"http://host:65536", false, false, false},
      {"http://host:8x", false, false, false},
      {"http://ho st/", false, false, false},
      {"http://host/a b", false, false, false},
      {"http://host/a\r\nX: y", false, false, false},
      {"http://host/%zz", false, false, false},
      {"http://host/\xc3\xa9", false, false, false},
      {" http://host", false, false, false},
      {"http://host ", false, false, false},
      {"http:/host", false, false, false},
      {"of", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(isHttpUrl(c.url, base), c.asBase);
    EXPECT_EQ(isHttpUrl(c.url, webhook), c.asWebhook);
    EXPECT_EQ(isHttpUrl(c.url, explorer), c.asExplorer);
  }
}

TEST(SerializedOrigin, GivesTheFormBrowsersSend) {
  const struct {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {"https://ops.example", "https://ops.example"},
      {"HTTPS://Ops.Example:443", "https://ops.example"},
      {"http://ops.example:80", "http://ops.example"},
      {"http://ops.example:443", "http://ops.example:443"},
      {"http://127.0.0.1:16001", "http://127.0.0.1:16001"},
      {"http://[::1]:8080", "http://[::1]:8080"},
      {"https://ops.example/", std::nullopt},
      {"https://ops.example/x", std::nullopt},
      {"https://u@ops.example", std::nullopt},
      {"https://ops.example?x", std::nullopt},
      {"null", std::nullopt},
      {"*", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(serializedOrigin(c.text), c.want);
  }
}

}  // namespace
}  // namespace vostrel
