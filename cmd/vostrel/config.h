// The service's configuration: every environment variable it reads, in one
// table (name, default, meaning, how it is read), from which both start-up
// and --help take them.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vostrel/api/routes.h"
#include "vostrel/base/log.h"
#include "vostrel/base/status.h"
#include "vostrel/tron/node_source.h"
#include "vostrel/tron/trongrid.h"
#include "vostrel/watch/scale_options.h"

namespace vostrel::service {

inline constexpr int kMaxHttpThreads = 64;
inline constexpr int kMaxCallbackConcurrency = 64;

struct Config {
  std::string redisAddr;
  std::string redisUsername;
  std::string redisPassword;
  std::string listenAddr;
  LogFormat logFormat = LogFormat::kText;
  std::string notifyStream;  // "" for none
  std::chrono::nanoseconds pollInterval{};
  std::chrono::nanoseconds redisCheckInterval{};  // REDIS_CHECK_INTERVAL
  std::chrono::nanoseconds trongridDownAfter{};   // TRONGRID_DOWN_AFTER
  ScaleOptions scale;
  TronGridSettings trongrid;  // its tokenDecimals is left alone: scale has it
  bool nodeSource = false;    // SOURCE=node: the node at node.url replaces TronGrid
  NodeSettings node;
  int callbackRetries = 0;
  int callbackConcurrency = 4;  // deliveries under way at once
  int httpThreads = 0;          // HTTP I/O threads; 0: one per core, at most 4
  std::string callbackUrl;     // "" leaves the stored one alone
  std::string callbackSecret;  // "" signs nothing
  std::string callbackSecretPrevious;  // "" when no rotation is under way
  bool callbackSettingsReplace = false;  // CALLBACK_SETTINGS=replace
  AccessTokens tokens;
  std::string explorerTxUrl;  // "" shows no link
  // Origins besides the service's own whose pages may call the API, in
  // serializedOrigin form; empty: none, and every origin may read answers.
  std::vector<std::string> corsAllowOrigins;
};

// A variable's value, "" when it is unset.
using Environment = std::function<std::string(const char* name)>;

struct Setting {
  const char* name;
  const char* defaultValue;  // used for an unset or empty variable; "" is unset
  const char* meaning;       // one line, for --help
  // Reads the value (never trimmed) into config; the fatal line, naming the
  // variable and the value, when it is bad.
  Status (*read)(const std::string& value, Config& config);
};

// Every setting, in the order start-up checks them.
std::span<const Setting> settings();

// Reads every setting through env. A variable set to "" counts as unset.
// Fails with the fatal line of the first bad value.
Result<Config> loadConfig(const Environment& env);

// The lines start-up logs about a configuration that works but is risky:
// listening beyond loopback without API_TOKEN.
std::vector<std::string> startupWarnings(const Config& config);

// The settings table as --help shows it: per setting its name and default,
// then its meaning on an indented line.
std::string settingsHelp();

// Go's time.ParseDuration: an optional sign, then one or more decimal
// numbers, each with an optional fraction and a unit (ns, us, \u00b5s,
// \u03bcs, ms, s, m, h), such as "300ms", "1.5h" or "2h45m"; fractions exact
// to the nanosecond; "0" alone needs no unit. A failure, with Go's error
// text, when the text is not of that form or leaves the int64 range.
Result<std::chrono::nanoseconds> parseDuration(std::string_view text);

inline constexpr std::chrono::nanoseconds kMaxPollInterval = std::chrono::hours(24);

// The POLL_INTERVAL value as the poll period: a duration above 0 and at most
// kMaxPollInterval; otherwise a failure whose reason is the fatal line,
// which names the variable.
Result<std::chrono::nanoseconds> pollIntervalSetting(std::string_view text);

}  // namespace vostrel::service
