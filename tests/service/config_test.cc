#include "cmd/vostrel/config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "vostrel/base/quote.h"

namespace vostrel::service {
namespace {

// Each want is what Go's time.ParseDuration returns for the same text: the
// duration in nanoseconds, or its error's text.
TEST(ParseDuration, FollowsGoTimeParseDuration) {
  struct Case {
    std::string text;
    std::variant<int64_t, std::string> want;
  };
  const Case cases[] = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"0s", 0},
      {"1ns", 1},
      {"1us", 1000},
      {"1\xc2\xb5s", 1000},      // U+00B5 micro sign
      {"1\xce\xbcs", 1000},      // U+03BC Greek mu
      {"1ms", 1000000},
      {"10s", 10000000000},
      {"1m", 60000000000},
      {"1h", 3600000000000},
      {"1h1m", 3660000000000},
      {"1h1m1s1ms1us1ns", 3661001001001},
      {"1s1h", 3601000000000},
      {"0.000000001s", 1},
      {"0.0000000001s", 0},
      {"1.000000001s", 1000000001},
      {"1.5h", 5400000000000},
      {"-1.5h", -5400000000000},
      {"+2.25m", 135000000000},
      {".5s", 500000000},
      {"5.s", 5000000000},
      {"1.9ns", 1},
      {"1.5\xc2\xb5s", 1500},
      {"100.00000000000000000000000000000001s", 100000000000},
      {"9223372036854775807ns", INT64_MAX},
      {"-9223372036854775808ns", INT64_MIN},
      {"2562047h47m16.854775807s", INT64_MAX},
      {"2562047h47m", 9223372020000000000},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"2562047h47m16.854775808s", R"(time: invalid duration "2562047h47m16.854775808s")"},
      {"2562047h48m", R"(time: invalid duration "2562047h48m")"},
      {"99999999999999999999ns", R"(time: invalid duration "99999999999999999999ns")"},
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"++1s", R"(time: invalid duration "++1s")"},
      {" 1s", R"(time: invalid duration " 1s")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1s.", R"(time: invalid duration "1s.")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1.5", R"(time: missing unit in duration "1.5")"},
      {"1s2", R"(time: missing unit in duration "1s2")"},
      {"1sec", R"(time: unknown unit "sec" in duration "1sec")"},
      {"1S", R"(time: unknown unit "S" in duration "1S")"},
      {"1 s", R"(time: unknown unit " s" in duration "1 s")"},
      {"1e3s", R"(time: unknown unit "e" in duration "1e3s")"},
      {"1h-1m", R"(time: unknown unit "h-" in duration "1h-1m")"},
      {"1\xc2\xb5", R"(time: unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},
      {"1s\nx", R"(time: unknown unit "s\x0ax" in duration "1s\x0ax")"},
      {"1\"s\\", R"(time: unknown unit "\"s\\" in duration "1\"s\\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto d = parseDuration(c.text);
    if (const int64_t* ns = std::get_if<int64_t>(&c.want)) {
      ASSERT_TRUE(d) << d.reason();
      EXPECT_EQ(d->count(), *ns);
    } else {
      EXPECT_FALSE(d);
      EXPECT_EQ(d.reason(), std::get<std::string>(c.want));
    }
  }
}

TEST(PollIntervalSetting, TakesAboveZeroUpToADayAndNamesTheVariableOtherwise) {
  struct Case {
    std::string text;
    std::variant<int64_t, std::string> want;  // nanoseconds, or the fatal line
  };
  const std::string range = " is out of range: want more than 0 and at most 24h";
  const Case cases[] = {
      {"10s", 10000000000},
      {"1ns", 1},
      {"24h", 86400000000000},
      {"23h59m59.999999999s", 86399999999999},
      {"24h0m0.000000001s", "POLL_INTERVAL: \"24h0m0.000000001s\"" + range},
      {"2562047h47m", "POLL_INTERVAL: \"2562047h47m\"" + range},
      {"0", "POLL_INTERVAL: \"0\"" + range},
      {"0.1ns", "POLL_INTERVAL: \"0.1ns\"" + range},
      {"-1s", "POLL_INTERVAL: \"-1s\"" + range},
      {"10", R"(POLL_INTERVAL: time: missing unit in duration "10")"},
      {"2562047h48m", R"(POLL_INTERVAL: time: invalid duration "2562047h48m")"},
      {"1s\n2026/12/20 09:00:00 x", R"(POLL_INTERVAL: time: unknown unit "s\x0a" in duration "1s\x0a2026/12/20 09:00:00 x")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto d = pollIntervalSetting(c.text);
    if (const int64_t* ns = std::get_if<int64_t>(&c.want)) {
      ASSERT_TRUE(d) << d.reason();
      EXPECT_EQ(d->count(), *ns);
    } else {
      EXPECT_FALSE(d);
      EXPECT_EQ(d.reason(), std::get<std::string>(c.want));
    }
  }
}

using Vars = std::map<std::string, std::string>;

Result<Config> load(const Vars& vars) {
  return loadConfig([&vars](const char* name) {
    const auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  });
}

TEST(LoadConfig, DefaultsWhenUnsetOrEmpty) {
  for (const Vars& vars : {Vars{}, Vars{{"PORT", ""}, {"POLL_INTERVAL", ""}, {"EXPLORER_TX_URL", ""},
                                        {"CALLBACK_RETRIES", ""}, {"TRONGRID_URL", ""}}}) {
    SCOPED_TRACE(vars.size());
    const Result<Config> config = load(vars);
    ASSERT_TRUE(config) << config.reason();
    EXPECT_EQ(config->redisAddr, "localhost:6379");
    EXPECT_EQ(config->redisUsername, "");
    EXPECT_EQ(config->redisPassword, "");
    EXPECT_EQ(config->listenAddr, ":16001");
    EXPECT_EQ(config->notifyStream, "");
    EXPECT_EQ(config->pollInterval, std::chrono::seconds(10));
    EXPECT_EQ(config->trongrid.baseUrl, "https://api.trongrid.io");
    EXPECT_EQ(config->trongrid.contract, "TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6t");
    EXPECT_EQ(config->trongrid.apiKey, "");
    EXPECT_EQ(config->callbackRetries, 0);
    EXPECT_EQ(config->callbackUrl, "");
    EXPECT_EQ(config->callbackSecret, "");
    EXPECT_EQ(config->callbackSecretPrevious, "");
    EXPECT_FALSE(config->callbackSettingsReplace);
    EXPECT_EQ(config->tokens.api, "");
    EXPECT_EQ(config->tokens.metrics, "");
    EXPECT_EQ(config->explorerTxUrl, "https://tronscan.org/#/transaction/");
    EXPECT_EQ(config->corsAllowOrigins, std::vector<std::string>{});
  }
}

TEST(LoadConfig, ValuesAreUsedAsRead) {
  const Result<Config> config =
      load({{"REDIS_ADDR", " redis://u:p@h:1/2 "}, {"REDIS_USERNAME", "u"}, {"REDIS_PASSWORD", " p "},
            {"PORT", "127.0.0.1:8080"}, {"NOTIFY_STREAM", "   "}, {"POLL_INTERVAL", "1m30s"},
            {"TRONGRID_URL", "http://127.0.0.1:9"}, {"USDT_CONTRACT", "TEiWWcapjRwwMAUfJqhMe97qb7suKTvkXD"}, {"TRONGRID_API_KEY", "k"},
            {"CALLBACK_RETRIES", "1000000"}, {"CALLBACK_URL", "https://u:p@hooks.example:8443/x?k=1"},
            {"CALLBACK_SECRET", "s"}, {"API_TOKEN", "a"}, {"METRICS_TOKEN", "m"},
            {"EXPLORER_TX_URL", "off"}, {"CORS_ALLOW_ORIGINS", "https://Ops.Example:443, http://10.0.0.5:8080"}});
  ASSERT_TRUE(config) << config.reason();
  EXPECT_EQ(config->redisAddr, " redis://u:p@h:1/2 ");
  EXPECT_EQ(config->redisUsername, "u");
  EXPECT_EQ(config->redisPassword, " p ");
  EXPECT_EQ(config->listenAddr, "127.0.0.1:8080");
  EXPECT_EQ(config->notifyStream, "   ");
  EXPECT_EQ(config->pollInterval, std::chrono::seconds(90));
  EXPECT_EQ(config->trongrid.baseUrl, "http://127.0.0.1:9");
  EXPECT_EQ(config->trongrid.contract, "TEiWWcapjRwwMAUfJqhMe97qb7suKTvkXD");
  EXPECT_EQ(config->trongrid.apiKey, "k");
  EXPECT_EQ(config->callbackRetries, 1000000);
  EXPECT_EQ(config->callbackUrl, "https://u:p@hooks.example:8443/x?k=1");
  EXPECT_EQ(config->callbackSecret, "s");
  EXPECT_EQ(config->tokens.api, "a");
  EXPECT_EQ(config->tokens.metrics, "m");
  EXPECT_EQ(config->explorerTxUrl, "");
  EXPECT_EQ(config->corsAllowOrigins, (std::vector<std::string>{"https://ops.example", "http://10.0.0.5:8080"}));
  EXPECT_EQ(load({{"EXPLORER_TX_URL", "https://nile.tronscan.org/#/transaction/"}})->explorerTxUrl,
            "https://nile.tronscan.org/#/transaction/");
}

TEST(LoadConfig, BadValueGivesTheFatalLine) {
  const std::string retries = ": want a whole number of retries from 0 to 1000000";
  const struct {
    Vars vars;
    std::string want;
  } cases[] = {
      {{{"POLL_INTERVAL", "abc"}}, R"(POLL_INTERVAL: time: invalid duration "abc")"},
      {{{"POLL_INTERVAL", "0s"}}, R"(POLL_INTERVAL: "0s" is out of range: want more than 0 and at most 24h)"},
      {{{"CALLBACK_RETRIES", "-1"}}, "invalid CALLBACK_RETRIES \"-1\"" + retries},
      {{{"CALLBACK_RETRIES", "1000001"}}, "invalid CALLBACK_RETRIES \"1000001\"" + retries},
      {{{"CALLBACK_RETRIES", "1\n2026/12/20 09:00:00 x"}},
       "invalid CALLBACK_RETRIES \"1\\n2026/12/20 09:00:00 x\"" + retries},
      {{{"FETCH_CONCURRENCY", "0"}}, "invalid FETCH_CONCURRENCY \"0\": want a whole number from 1 to 256"},
      // The first bad value in the order start-up has always checked them.
      {{{"CALLBACK_RETRIES", "x"}, {"SCAN_MODE", "x"}, {"POLL_INTERVAL", "x"}},
       R"(POLL_INTERVAL: time: invalid duration "x")"},
      {{{"CALLBACK_RETRIES", "x"}, {"SCAN_MODE", "x"}},
       "invalid SCAN_MODE \"x\": want \"address\", \"contract\" or \"auto\""},
      {{{"SCAN_MODE", "x"}, {"FETCH_CONCURRENCY", "x"}},
       "invalid FETCH_CONCURRENCY \"x\": want a whole number from 1 to 256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    const Result<Config> config = load(c.vars);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.reason(), c.want);
  }
}

// One table of bad values per variable: each ends start-up with exactly this
// line. A secret's line names the variable and never shows the value; a
// URL's shows it with its password masked.
TEST(LoadConfig, BadUrlsAddressesAndSecretsGiveTheFatalLine) {
  const std::string secretLine =
      ": it holds a control character or white space at either end (the value is not shown)";
  const std::string tronGrid = ": want http(s)://host[:port][/path] without a trailing /";
  const std::string callback = ": want http(s)://host[:port][/path][?query]";
  const std::string explorer = ": want http(s)://host[:port][/path] or off";
  const std::string contract = ": want a base58check TRON address (T...)";
  const std::string origins = ": want origins such as https://ops.example:8443, separated by commas";
  const struct {
    const char* name;
    std::vector<std::string> bad;
    std::string wantBefore, wantAfter;  // the line: wantBefore, the quoted value (not for a secret), wantAfter
    bool secret = false;
  } tables[] = {
      {"TRONGRID_URL",
       {"ftp://x", "not a url", "http://", "https://api.trongrid.io/", "http://h:0", "http://h/x?y=1",
        "https://h/#f", " https://api.trongrid.io", "http://h\r\nX: y"},
       "invalid TRONGRID_URL ", tronGrid},
      {"CALLBACK_URL", {"not a url", "ftp://h/x", "http://", "http://h/x#f", "http://h:99999/", "  http://h/x  "},
       "invalid CALLBACK_URL ", callback},
      {"EXPLORER_TX_URL", {"of", "OFF", "tronscan.org/#/transaction/", "javascript:alert(1)//", "http:// x/"},
       "invalid EXPLORER_TX_URL ", explorer},
      {"USDT_CONTRACT",
       {"TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6t&x=1", "TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6T", "not-an-address",
        "41a614f803b6fd780986a42c78ec9c7f77e6ded13c", " TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6t"},
       "invalid USDT_CONTRACT ", contract},
      {"CORS_ALLOW_ORIGINS", {"*", "null", "https://ops.example/", "ops.example", "https://a.example,,https://b.example",
                              "https://a.example,"},
       "invalid CORS_ALLOW_ORIGINS ", origins},
      {"API_TOKEN", {" t", "t ", "t\r\nX-Injected: 1", "\tt", "t\x7f", "t\xc2\xa0", "\xe3\x80\x80t"},
       "invalid API_TOKEN", secretLine, true},
      {"METRICS_TOKEN", {"m ", "m\n"}, "invalid METRICS_TOKEN", secretLine, true},
      {"TRONGRID_API_KEY", {"k\r\nX-Injected: 1", " k", "k\x01"}, "invalid TRONGRID_API_KEY", secretLine, true},
      {"CALLBACK_SECRET", {"s\n", "s "}, "invalid CALLBACK_SECRET", secretLine, true},
  };
  for (const auto& table : tables) {
    for (const std::string& bad : table.bad) {
      SCOPED_TRACE(std::string(table.name) + "=" + bad);
      const Result<Config> config = load({{table.name, bad}});
      ASSERT_FALSE(config);
      if (table.secret) {
        EXPECT_EQ(config.reason(), table.wantBefore + table.wantAfter);
      } else {
        EXPECT_EQ(config.reason(), table.wantBefore + goQuote(bad) + table.wantAfter);
      }
    }
  }
  // A URL's password never shows in its line.
  EXPECT_EQ(load({{"CALLBACK_URL", "ftp://user:hunter2@h/x"}}).reason(),
            "invalid CALLBACK_URL \"ftp://user:***@h/x\"" + callback);
  EXPECT_EQ(load({{"TRONGRID_URL", "http://user:hunter2@h/"}}).reason(),
            "invalid TRONGRID_URL \"http://user:***@h/\"" + tronGrid);
}

TEST(LoadConfig, GoodUrlsAndAddressesAreTaken) {
  const struct {
    const char* name;
    std::string value;
  } cases[] = {
      {"TRONGRID_URL", "http://127.0.0.1:9"},
      {"TRONGRID_URL", "https://nile.trongrid.io"},
      {"TRONGRID_URL", "https://proxy.example:8443/trongrid"},
      {"CALLBACK_URL", "https://user:pass@hooks.example:8443/x?token=a%20b"},
      {"CALLBACK_URL", "http://[::1]:8080/"},
      {"EXPLORER_TX_URL", "https://nile.tronscan.org/#/transaction/"},
      {"EXPLORER_TX_URL", "off"},
      {"USDT_CONTRACT", "TEiWWcapjRwwMAUfJqhMe97qb7suKTvkXD"},
      {"CORS_ALLOW_ORIGINS", "https://ops.example"},
      {"API_TOKEN", "a-long-random-text"},
      {"CALLBACK_SECRET", "whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    const Result<Config> config = load({{c.name, c.value}});
    EXPECT_TRUE(config) << config.reason();
  }
}

// The delivery settings' variables: a whsec_ secret must hold a key, a
// previous secret needs a current one and differs from it. No line shows a
// secret.
TEST(LoadConfig, DeliverySettingsVariables) {
  const std::string notBase64 = " but the rest is not the base64 of a key (the value is not shown)";
  const struct {
    Vars vars;
    std::string want;  // the fatal line; "" when taken
  } cases[] = {
      {{{"CALLBACK_SECRET", "whsec_hunter2"}}, "invalid CALLBACK_SECRET: it begins with whsec_" + notBase64},
      {{{"CALLBACK_SECRET", "whsec_"}}, "invalid CALLBACK_SECRET: it begins with whsec_" + notBase64},
      {{{"CALLBACK_SECRET", "whsec_aHVudGVyMg"}}, "invalid CALLBACK_SECRET: it begins with whsec_" + notBase64},
      {{{"CALLBACK_SECRET", "s"}, {"CALLBACK_SECRET_PREVIOUS", "whsec_hunter2=="}},
       "invalid CALLBACK_SECRET_PREVIOUS: it begins with whsec_" + notBase64},
      {{{"CALLBACK_SECRET", "s"}, {"CALLBACK_SECRET_PREVIOUS", "hunter2 "}},
       "invalid CALLBACK_SECRET_PREVIOUS: it holds a control character or white space at either end (the value is "
       "not shown)"},
      {{{"CALLBACK_SECRET_PREVIOUS", "hunter2"}},
       "invalid CALLBACK_SECRET_PREVIOUS: it needs CALLBACK_SECRET, the new secret, beside it"},
      {{{"CALLBACK_SECRET", "hunter2"}, {"CALLBACK_SECRET_PREVIOUS", "hunter2"}},
       "invalid CALLBACK_SECRET_PREVIOUS: it equals CALLBACK_SECRET (the value is not shown)"},
      {{{"CALLBACK_SETTINGS", "Replace"}}, R"(invalid CALLBACK_SETTINGS "Replace": want "keep" or "replace")"},
      {{{"CALLBACK_SECRET", "whsec_aHVudGVyMg=="}, {"CALLBACK_SECRET_PREVIOUS", "hunter2"},
        {"CALLBACK_SETTINGS", "replace"}},
       ""},
      {{{"CALLBACK_SETTINGS", "keep"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    const Result<Config> config = load(c.vars);
    if (c.want.empty()) {
      ASSERT_TRUE(config) << config.reason();
      EXPECT_EQ(config->callbackSecretPrevious, c.vars.count("CALLBACK_SECRET_PREVIOUS") ? "hunter2" : "");
      EXPECT_EQ(config->callbackSettingsReplace, c.vars.at("CALLBACK_SETTINGS") == "replace");
      continue;
    }
    ASSERT_FALSE(config);
    EXPECT_EQ(config.reason(), c.want);
    EXPECT_EQ(config.reason().find("hunter2"), std::string::npos);
  }
}

TEST(StartupWarnings, ListeningBeyondLoopbackWithoutAToken) {
  const std::string warning =
      " listens beyond loopback and API_TOKEN is unset: anyone who reaches the port can change the webhook "
      "URL and the watched addresses";
  const struct {
    std::string port, token;
    std::vector<std::string> want;
  } cases[] = {
      {":16001", "", {"[vostrel] warning: PORT \":16001\"" + warning}},
      {"0.0.0.0:8080", "", {"[vostrel] warning: PORT \"0.0.0.0:8080\"" + warning}},
      {"[::]:8080", "", {"[vostrel] warning: PORT \"[::]:8080\"" + warning}},
      {"10.0.0.5:16001", "", {"[vostrel] warning: PORT \"10.0.0.5:16001\"" + warning}},
      {":16001", "t", {}},
      {"127.0.0.1:16001", "", {}},
      {"127.0.0.2:16001", "", {}},
      {"[::1]:16001", "", {}},
      {"localhost:16001", "", {}},
      {"16001", "", {}},  // not a listen address: the listener says so
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    const Result<Config> config = load({{"PORT", c.port}, {"API_TOKEN", c.token}});
    ASSERT_TRUE(config) << config.reason();
    EXPECT_EQ(startupWarnings(*config), c.want);
  }
}

TEST(LoadConfig, CheckIntervalsAreDurationsUpTo24h) {
  for (const char* name : {"REDIS_CHECK_INTERVAL", "TRONGRID_DOWN_AFTER"}) {
    SCOPED_TRACE(name);
    const Result<Config> fine = load({{name, "250ms"}});
    ASSERT_TRUE(fine) << fine.reason();
    EXPECT_EQ(std::string(name) == "REDIS_CHECK_INTERVAL" ? fine->redisCheckInterval : fine->trongridDownAfter,
              std::chrono::milliseconds(250));
    const Result<Config> defaults = load({});
    EXPECT_EQ(std::string(name) == "REDIS_CHECK_INTERVAL" ? defaults->redisCheckInterval : defaults->trongridDownAfter,
              std::chrono::minutes(1));
    EXPECT_EQ(load({{name, "10"}}).reason(), std::string(name) + ": time: missing unit in duration \"10\"");
    EXPECT_EQ(load({{name, "0s"}}).reason(),
              std::string(name) + ": \"0s\" is out of range: want more than 0 and at most 24h");
    EXPECT_EQ(load({{name, "25h"}}).reason(),
              std::string(name) + ": \"25h\" is out of range: want more than 0 and at most 24h");
  }
}

TEST(LoadConfig, ReadsExactlyTheVariablesOfTheTableAndHelpShowsEach) {
  std::set<std::string> asked;
  ASSERT_TRUE(loadConfig([&asked](const char* name) {
    asked.insert(name);
    return std::string();
  }));
  std::set<std::string> listed;
  for (const Setting& setting : settings()) listed.insert(setting.name);
  EXPECT_EQ(asked, listed);
  EXPECT_EQ(listed.size(), 34u);

  const std::string help = settingsHelp();
  for (const Setting& setting : settings()) {
    SCOPED_TRACE(setting.name);
    EXPECT_NE(help.find(std::string("  ") + setting.name + " (default: "), std::string::npos);
    EXPECT_NE(help.find(std::string("\n      ") + setting.meaning + "\n"), std::string::npos);
  }
  EXPECT_NE(help.find("  POLL_INTERVAL (default: 10s)\n"), std::string::npos);
  EXPECT_NE(help.find("  API_TOKEN (default: unset)\n"), std::string::npos);
}

}  // namespace
}  // namespace vostrel::service

namespace vostrel::service {
namespace {

TEST(LoadConfig, NodeSourceSettings) {
  Result<Config> config = load({});
  ASSERT_TRUE(config) << config.reason();
  EXPECT_FALSE(config->nodeSource);
  EXPECT_EQ(config->node.url, "");
  EXPECT_EQ(config->node.confirmations, 19);
  EXPECT_EQ(config->node.blockRange, 1000);
  EXPECT_EQ(config->node.startBlock, -1);

  config = load({{"SOURCE", "node"}, {"NODE_URL", "http://10.0.0.7:8555/jsonrpc"}, {"NODE_CONFIRMATIONS", "0"},
                 {"NODE_BLOCK_RANGE", "5000"}, {"NODE_START_BLOCK", "61000000"}});
  ASSERT_TRUE(config) << config.reason();
  EXPECT_TRUE(config->nodeSource);
  EXPECT_EQ(config->node.url, "http://10.0.0.7:8555/jsonrpc");
  EXPECT_EQ(config->node.confirmations, 0);
  EXPECT_EQ(config->node.blockRange, 5000);
  EXPECT_EQ(config->node.startBlock, 61000000);

  const struct {
    Vars vars;
    std::string want;
  } cases[] = {
      {{{"SOURCE", "Node"}}, R"(invalid SOURCE "Node": want "trongrid" or "node")"},
      {{{"SOURCE", "node"}}, "SOURCE=node needs NODE_URL, the node's JSON-RPC endpoint"},
      {{{"NODE_URL", "10.0.0.7:8545"}}, R"(invalid NODE_URL "10.0.0.7:8545": want http(s)://host:port[/jsonrpc])"},
      {{{"NODE_URL", "http://u:pw@node/jsonrpc "}},
       R"(invalid NODE_URL "http://u:***@node/jsonrpc ": want http(s)://host:port[/jsonrpc])"},
      {{{"NODE_CONFIRMATIONS", "-1"}}, R"(invalid NODE_CONFIRMATIONS "-1": want a whole number from 0 to 10000)"},
      {{{"NODE_BLOCK_RANGE", "0"}}, R"(invalid NODE_BLOCK_RANGE "0": want a whole number from 1 to 100000)"},
      {{{"NODE_START_BLOCK", "0"}}, R"(invalid NODE_START_BLOCK "0": want a whole number from 1 to 4611686018427387903)"},
  };
  for (const auto& c : cases) {
    const Result<Config> bad = load(c.vars);
    ASSERT_FALSE(bad) << c.want;
    EXPECT_EQ(bad.reason(), c.want);
  }
}

}  // namespace
}  // namespace vostrel::service
