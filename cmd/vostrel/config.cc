/*
 * Turns environment variables into a checked Config. loadConfig walks kSettings from top to
 * bottom, takes each variable's value or the row's default, and passes it to the row's reader,
 * which checks it and stores it in the Config; the first refusal ends the walk. The readers share
 * that one Config, so a row may look at what an earlier row stored, as the previous callback
 * secret does, while a rule across two settings can wait until the walk is over. The same table
 * gives settingsHelp its text, and startupWarnings judges the finished Config.
 */
#include "cmd/vostrel/config.h"

#include <cstdint>
#include <utility>

#include "vostrel/api/console.h"
#include "vostrel/base/quote.h"
#include "vostrel/base/text.h"
#include "vostrel/base/url.h"
#include "vostrel/delivery/signature.h"
#include "vostrel/delivery/webhook.h"
#include "vostrel/delivery/worker.h"
#include "vostrel/http/listen_address.h"
#include "vostrel/tron/address.h"

namespace vostrel::service {
namespace {

// Go's time package quotes a value in its error texts this way: every byte
// of a control or non-ASCII character as \xHH, '"' and '\' backslashed.
std::string timeQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : s) {
    // Where char is signed, a byte such as 0xc2 is negative and would index kHex out of bounds; as
    // unsigned char it splits into 0xc and 0x2 and comes out as \xc2.
    const auto c = static_cast<unsigned char>(ch);
    if (c < ' ' || c >= 0x80) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += ch;
  }
  out += '"';
  return out;
}

// 2^63, one more than the largest int64. A magnitude may reach it because the smallest int64 is
// -2^63; parseDuration refuses it for a positive duration at its end.
constexpr uint64_t kHigh = uint64_t{1} << 63;

// The leading [0-9]* of s; false when it does not fit in 63 bits.
bool leadingInt(std::string_view& s, uint64_t* x) {
  *x = 0;
  size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    // Tested before the multiplication: kHigh / 10 is 922337203685477580, so the next line yields
    // at most 9223372036854775809, which an unsigned 64-bit number holds. The test after it then
    // refuses that value, one above kHigh.
    if (*x > kHigh / 10) return false;
    *x = *x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (*x > kHigh) return false;
  }
  // With no digits at all s stays as it was and *x is 0; the caller tells this from a written "0"
  // by comparing sizes.
  s.remove_prefix(i);
  return true;
}

// The leading [0-9]* of a fraction: digits past 63 bits are dropped.
void leadingFraction(std::string_view& s, uint64_t* x, double* scale) {
  *x = 0;
  *scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    // The loop goes on after an overflow so that the surplus digits are still consumed. Stopping
    // would leave a digit where parseDuration expects the unit, and it would report a missing
    // unit.
    if (overflow) continue;
    if (*x > (kHigh - 1) / 10) {
      overflow = true;
      continue;
    }
    // Value and scale move together: ".25" ends with *x = 25 and *scale = 100, so *x / *scale is
    // the fraction. A dropped digit changes neither.
    const uint64_t y = *x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kHigh) {
      overflow = true;
      continue;
    }
    *x = y;
    *scale *= 10;
  }
  s.remove_prefix(i);
}

}  // namespace

// Each turn of the loop reads one number with its unit and adds it to an unsigned total in
// nanoseconds; the sign is set aside first and applied at the end. "1h30m" adds 3600000000000 and
// then 1800000000000.
Result<std::chrono::nanoseconds> parseDuration(std::string_view text) {
  struct Unit {
    std::string_view name;
    uint64_t ns;
  };
  // The micro sign has two code points, U+00B5 and U+03BC, and both spellings stand here as UTF-8
  // bytes. Names are compared whole, so "m" is not taken for "ms" and the rows may stand in any
  // order.
  static constexpr Unit kUnits[] = {
      {"ns", 1},          {"us", 1000},        {"\xc2\xb5s", 1000},     {"\xce\xbcs", 1000},
      {"ms", 1000000},    {"s", 1000000000},   {"m", 60'000'000'000},   {"h", 3'600'000'000'000}};
  const auto invalid = [](std::string message) -> Result<std::chrono::nanoseconds> {
    return Status::error(std::move(message));
  };
  // Quotes text, the argument as given, and not s, which shrinks as the parse goes on.
  const auto invalidDuration = [&] { return invalid("time: invalid duration " + timeQuote(text)); };

  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // The sign is already off, so "-0" and "+0" are accepted as well. Another spelling of zero, such
  // as "00", still needs a unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  // Reached by an empty text and by a lone sign.
  if (s.empty()) return invalidDuration();
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalidDuration();
    uint64_t whole = 0;
    const size_t before = s.size();
    if (!leadingInt(s, &whole)) return invalidDuration();
    // whole is 0 both for "0s" and for ".5s", so the change in length tells whether digits stood
    // before the point. Together with post this refuses ".s", which has digits on neither side.
    const bool pre = s.size() != before;
    uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const size_t at = s.size();
      leadingFraction(s, &frac, &scale);
      post = s.size() != at;
    }
    if (!pre && !post) return invalidDuration();

    // The unit runs up to the next digit or point, whatever bytes it holds: "1h30m" gives "h",
    // while "1h 30m" gives "h " with the space and fails as an unknown unit.
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !isDigit(s[i])) ++i;
    if (i == 0) return invalid("time: missing unit in duration " + timeQuote(text));
    const std::string_view name = s.substr(0, i);
    s.remove_prefix(i);
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits)
      if (u.name == name) unit = &u;
    if (!unit) {
      return invalid("time: unknown unit " + timeQuote(name) + " in duration " + timeQuote(text));
    }
    // Dividing keeps the check itself from overflowing. For "h" the bound is 2562047, so
    // "2562048h" is refused before the product is formed.
    if (whole > kHigh / unit->ns) return invalidDuration();
    uint64_t v = whole * unit->ns;
    // For "1.5h" the whole part gives 3600000000000; frac is 5 and scale 10, so 5 * 360000000000
    // adds 1800000000000. The cast cuts off what is below a nanosecond: "0.5ns" adds 0.
    if (frac > 0) {
      // Double precision is exact enough here: frac * unit / scale is at
      // most an hour in nanoseconds.
      v += static_cast<uint64_t>(static_cast<double>(frac) *
                                 (static_cast<double>(unit->ns) / scale));
      if (v > kHigh) return invalidDuration();
    }
    total += v;
    if (total > kHigh) return invalidDuration();
  }
  // Negated while still unsigned, because 2^63 has no positive form in int64: a total of kHigh
  // becomes the smallest int64 without signed overflow.
  if (negative) return std::chrono::nanoseconds(static_cast<int64_t>(0 - total));
  // The positive side ends one lower, at 2^63 - 1.
  if (total > kHigh - 1) return invalidDuration();
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

Result<std::chrono::nanoseconds> pollIntervalSetting(std::string_view text) {
  const Result<std::chrono::nanoseconds> d = parseDuration(text);
  if (!d) return Status::error("POLL_INTERVAL: " + d.reason());
  // A text that parses can still be refused: "0" and "-5s" are valid durations but fail here,
  // while "24h" itself passes.
  if (d->count() <= 0 || *d > kMaxPollInterval)
    return Status::error("POLL_INTERVAL: " + goQuote(text) +
                         " is out of range: want more than 0 and at most 24h");
  return d;
}

namespace {

// Gives lines such as: invalid LOG_FORMAT "xml": want "text" or "json". The value is part of the
// text, so the secret checks below build their own message instead of calling this.
Status invalid(const char* name, std::string_view value, const std::string& want) {
  return Status::error(std::string("invalid ") + name + " " + goQuote(value) + ": want " + want);
}

// A duration above 0 and at most 24h, stored in config.*field.
template <const char* kName, std::chrono::nanoseconds Config::*field>
Status readDuration(const std::string& value, Config& config) {
  // Shares kMaxPollInterval with POLL_INTERVAL, so changing that constant moves the limit of these
  // settings too, while the "24h" in the messages is fixed text.
  const Result<std::chrono::nanoseconds> d = parseDuration(value);
  if (!d) return Status::error(std::string(kName) + ": " + d.reason());
  if (d->count() <= 0 || *d > kMaxPollInterval)
    return Status::error(std::string(kName) + ": " + goQuote(value) +
                         " is out of range: want more than 0 and at most 24h");
  config.*field = *d;
  return {};
}

// A setting that is a whole number from lo to hi, stored in config.*field.
template <const char* kName, int kLo, int kHi, int ScaleOptions::*kField>
Status readWhole(const std::string& value, Config& config) {
  // A value that fails isDigits gets the same refusal as one out of range. kLo and kHi feed both
  // the parse and the message, so the two cannot disagree.
  const std::optional<int> n = isDigits(value) ? parseInteger<int>(value, kLo, kHi) : std::nullopt;
  if (!n) {
    return invalid(kName, value,
                   "a whole number from " + std::to_string(kLo) + " to " + std::to_string(kHi));
  }
  // Reached once the value has passed, so a refused one leaves the field as it was.
  config.scale.*kField = *n;
  return {};
}

// A string literal cannot be a template argument, but a named constexpr array can. The table uses
// the same array as the row's name, so a refusal names the variable that was read.
constexpr char kHttpThreads[] = "HTTP_THREADS";
constexpr char kCallbackConcurrency[] = "CALLBACK_CONCURRENCY";

// The same for a whole number kept in Config itself.
template <const char* kName, int kLo, int kHi, int Config::*kField>
Status readCount(const std::string& value, Config& config) {
  const std::optional<int> n = isDigits(value) ? parseInteger<int>(value, kLo, kHi) : std::nullopt;
  if (!n) {
    return invalid(kName, value,
                   "a whole number from " + std::to_string(kLo) + " to " + std::to_string(kHi));
  }
  config.*kField = *n;
  return {};
}

// A setting taken as it is, stored in config.*field.
template <auto kField>
Status readText(const std::string& value, Config& config) {
  // Nothing is refused here, and spaces at either end are kept.
  config.*kField = value;
  return {};
}

// A token or key goes into headers and comparisons byte for byte: one with a
// control byte, or white space at either end, would inject a header or never
// match. The line names the variable only; the value is a secret.
template <const char* kName>
Status checkSecret(const std::string& value) {
  // Trimming serves as the test: a shorter result means white space at an end. A space inside the
  // value passes, and so does the "" that an unset secret has as its default.
  if (!hasControlByte(value) && trimWhiteSpace(value).size() == value.size()) return {};
  return Status::error(std::string("invalid ") + kName +
                       ": it holds a control character or white space at either end (the value is not shown)");
}

template <const char* kName, auto kField>
Status readTronGridSecret(const std::string& value, Config& config) {
  // bad holds the outcome of the check, good or not. The value is stored after it, so a refused
  // secret does not reach the Config.
  if (Status bad = checkSecret<kName>(value); !bad.ok()) return bad;
  config.trongrid.*kField = value;
  return {};
}

template <const char* kName, auto kField>
Status readToken(const std::string& value, Config& config) {
  // kName and kField must belong to the same variable: a mixed-up pair would still compile, but
  // blame one token for a fault in the other.
  if (Status bad = checkSecret<kName>(value); !bad.ok()) return bad;
  config.tokens.*kField = value;
  return {};
}

constexpr char kCallbackSecret[] = "CALLBACK_SECRET";
constexpr char kCallbackSecretPrevious[] = "CALLBACK_SECRET_PREVIOUS";
constexpr char kTronGridApiKey[] = "TRONGRID_API_KEY";
constexpr char kApiToken[] = "API_TOKEN";
constexpr char kMetricsToken[] = "METRICS_TOKEN";

// A secret that begins with whsec_ is meant for Standard Webhooks receivers:
// the rest must be the base64 of its key, or no receiver could verify it.
template <const char* kName>
Status checkWebhookSecret(const std::string& value) {
  if (Status bad = checkSecret<kName>(value); !bad.ok()) return bad;
  // A secret without the prefix needs no base64 and passes once checkSecret has accepted it.
  if (isStandardWebhooksSecret(value) && !standardWebhooksKey(value))
    return Status::error(std::string("invalid ") + kName + ": it begins with " +
                         std::string(kStandardWebhooksPrefix) +
                         " but the rest is not the base64 of a key (the value is not shown)");
  return {};
}

Status readCallbackSecret(const std::string& value, Config& config) {
  if (Status bad = checkWebhookSecret<kCallbackSecret>(value); !bad.ok()) return bad;
  config.callbackSecret = value;
  return {};
}

// Read after CALLBACK_SECRET, which it needs beside it.
Status readCallbackSecretPrevious(const std::string& value, Config& config) {
  // Has to come before the other tests: with both secrets unset, the one for a missing
  // CALLBACK_SECRET would otherwise stop the start.
  if (value.empty()) return {};
  if (Status bad = checkWebhookSecret<kCallbackSecretPrevious>(value); !bad.ok()) return bad;
  // Looks at what the CALLBACK_SECRET row has stored, so that row must stay above this one in
  // kSettings. Below it, callbackSecret would still be empty here and every previous secret would
  // be refused.
  if (config.callbackSecret.empty())
    return Status::error("invalid CALLBACK_SECRET_PREVIOUS: it needs CALLBACK_SECRET, the new secret, beside it");
  if (value == config.callbackSecret)
    return Status::error("invalid CALLBACK_SECRET_PREVIOUS: it equals CALLBACK_SECRET (the value is not shown)");
  config.callbackSecretPrevious = value;
  return {};
}

Status readCallbackSettings(const std::string& value, Config& config) {
  if (value != "keep" && value != "replace") return invalid("CALLBACK_SETTINGS", value, "\"keep\" or \"replace\"");
  config.callbackSettingsReplace = value == "replace";
  return {};
}

// A URL setting's refusal shows the value with its credentials masked.
Status invalidUrl(const char* name, std::string_view value, const std::string& want) {
  return invalid(name, maskUrlCredentials(value), want);
}

// Paths are appended to it, so it ends before any "/" of its own.
Status readTronGridUrl(const std::string& value, Config& config) {
  // A query or fragment is refused for the same reason: a path appended after "?a=b" would become
  // part of the query.
  if (!isHttpUrl(value, {.query = false, .fragment = false, .trailingSlash = false}))
    return invalidUrl("TRONGRID_URL", value, "http(s)://host[:port][/path] without a trailing /");
  config.trongrid.baseUrl = value;
  return {};
}

Status readUsdtContract(const std::string& value, Config& config) {
  // The conversion serves as the check and its result is dropped; the address is kept in base58,
  // as typed.
  if (!tronAddressToHex(value)) return invalid("USDT_CONTRACT", value, "a base58check TRON address (T...)");
  config.trongrid.contract = value;
  return {};
}

Status readCallbackUrl(const std::string& value, Config& config) {
  // "" is the default and means no URL, so it has to pass without the test of its form.
  if (!value.empty() && !isHttpUrl(value, kWebhookUrlForm))
    return invalidUrl("CALLBACK_URL", value, "http(s)://host[:port][/path][?query]");
  config.callbackUrl = value;
  return {};
}

// CORS_ALLOW_ORIGINS: origins separated by commas, white space around each
// allowed; each kept in the form browsers send (lower case, no default port).
Status readCorsAllowOrigins(const std::string& value, Config& config) {
  const auto bad = [&] {
    return invalid("CORS_ALLOW_ORIGINS", value, "origins such as https://ops.example:8443, separated by commas");
  };
  config.corsAllowOrigins.clear();
  // Without this return the loop would run once for "" and hand an empty item to serializedOrigin.
  if (value.empty()) return {};
  // The "<=" gives the item after the last comma its turn, even an empty one. For "a,b" begin goes
  // 0, 2, 4: the last item ends at the size, 3, and 4 stops the loop.
  for (size_t begin = 0; begin <= value.size();) {
    size_t end = value.find(',', begin);
    // The step at the end of the loop needs this too: npos + 1 is 0, which would start the list
    // over without end.
    if (end == std::string::npos) end = value.size();
    std::string_view item = std::string_view(value).substr(begin, end - begin);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    const std::optional<std::string> origin = serializedOrigin(item);
    // Origins read before a bad one are already in config; loadConfig then returns the failure and
    // drops that Config, so a partial list is not used.
    if (!origin) return bad();
    config.corsAllowOrigins.push_back(*origin);
    begin = end + 1;
  }
  return {};
}

Status readPollInterval(const std::string& value, Config& config) {
  const Result<std::chrono::nanoseconds> interval = pollIntervalSetting(value);
  if (!interval) return interval.status();
  config.pollInterval = *interval;
  return {};
}

Status readScanMode(const std::string& value, Config& config) {
  // The match is exact, case included: "Auto" is refused.
  if (value == "contract") {
    config.scale.scanMode = ScanMode::kContract;
  } else if (value == "address") {
    config.scale.scanMode = ScanMode::kAddress;
  } else if (value == "auto") {
    config.scale.scanMode = ScanMode::kAuto;
  } else {
    return invalid("SCAN_MODE", value, "\"address\", \"contract\" or \"auto\"");
  }
  return {};
}

Status readLogFormat(const std::string& value, Config& config) {
  const std::optional<LogFormat> format = parseLogFormat(value);
  if (!format) return invalid("LOG_FORMAT", value, "\"text\" or \"json\"");
  config.logFormat = *format;
  return {};
}

Status readCallbackRetries(const std::string& value, Config& config) {
  // The limit is parseRetryCount's, while the range in the message is typed by hand, so a change
  // to one must be matched in the other.
  const std::optional<int> retries = parseRetryCount(value);
  if (!retries) {
    return Status::error("invalid CALLBACK_RETRIES " + goQuote(value) +
                         ": want a whole number of retries from 0 to 1000000");
  }
  config.callbackRetries = *retries;
  return {};
}

// Unset: 0, which the server takes as one per core, at most 4.
Status readHttpThreads(const std::string& value, Config& config) {
  // 0 is outside the range readCount accepts, so it is set here for an unset variable; a typed "0"
  // is refused.
  if (value.empty()) {
    config.httpThreads = 0;
    return {};
  }
  return readCount<kHttpThreads, 1, kMaxHttpThreads, &Config::httpThreads>(value, config);
}

Status readExplorerTxUrl(const std::string& value, Config& config) {
  // "off" is no URL, so it is let through before the test of the form; explorerTxUrl then turns it
  // into the "" that shows no link.
  if (value != "off" && !isHttpUrl(value, {.query = true, .fragment = true, .trailingSlash = true}))
    return invalidUrl("EXPLORER_TX_URL", value, "http(s)://host[:port][/path] or off");
  config.explorerTxUrl = explorerTxUrl(value);
  return {};
}

constexpr char kRedisCheckInterval[] = "REDIS_CHECK_INTERVAL";
constexpr char kTronGridDownAfter[] = "TRONGRID_DOWN_AFTER";
Status readSource(const std::string& value, Config& config) {
  if (value == "node") {
    config.nodeSource = true;
  } else if (value == "trongrid") {
    config.nodeSource = false;
  } else {
    return invalid("SOURCE", value, "\"trongrid\" or \"node\"");
  }
  return {};
}

// The node's JSON-RPC endpoint: a query is allowed, as some proxies in front
// of a node want a key there.
Status readNodeUrl(const std::string& value, Config& config) {
  // An empty URL is fine with SOURCE=trongrid, so it passes here; loadConfig refuses it for
  // SOURCE=node after the walk.
  if (!value.empty() && !isHttpUrl(value, {.query = true, .fragment = false, .trailingSlash = true}))
    return invalidUrl("NODE_URL", value, "http(s)://host:port[/jsonrpc]");
  config.node.url = value;
  return {};
}

template <const char* kName, int64_t kLo, int64_t kHi, auto kField>
Status readNodeWhole(const std::string& value, Config& config) {
  const std::optional<int64_t> n = isDigits(value) ? parseInteger<int64_t>(value, kLo, kHi) : std::nullopt;
  if (!n) {
    return invalid(kName, value, "a whole number from " + std::to_string(kLo) + " to " + std::to_string(kHi));
  }
  // The value was parsed as int64_t and is narrowed here to the field's own type, so kHi must fit
  // in that type. decltype of this expression is a reference, hence remove_reference_t.
  config.node.*kField = static_cast<std::remove_reference_t<decltype(config.node.*kField)>>(*n);
  return {};
}

constexpr char kNodeStartBlock[] = "NODE_START_BLOCK";

Status readNodeStartBlock(const std::string& value, Config& config) {
  // -1 marks "unset" and cannot be mistaken for a given block, which must be at least 1. The upper
  // bound of INT64_MAX / 2 leaves room to add as much again without overflow.
  if (value.empty()) {
    config.node.startBlock = -1;
    return {};
  }
  return readNodeWhole<kNodeStartBlock, 1, INT64_MAX / 2, &NodeSettings::startBlock>(value, config);
}

constexpr char kFetchConcurrency[] = "FETCH_CONCURRENCY";
constexpr char kNodeConfirmations[] = "NODE_CONFIRMATIONS";
constexpr char kNodeBlockRange[] = "NODE_BLOCK_RANGE";
constexpr char kTronGridRps[] = "TRONGRID_RPS";
constexpr char kScanPages[] = "SCAN_PAGES";
constexpr char kTronGridDailyQuota[] = "TRONGRID_DAILY_QUOTA";
constexpr char kTokenDecimals[] = "TOKEN_DECIMALS";

// A new setting needs a row here and a reader that checks it. read is a plain function pointer and
// cannot carry captured data, so what differs between rows with a shared reader (name, range,
// target field) is a template argument. Ranges quoted in the help texts are typed by hand and must
// follow the constants.
const Setting kSettings[] = {
    {"REDIS_ADDR", "localhost:6379",
     "Redis server: host:port, a socket path, redis://[[user]:password@]host[:port][/db] or unix:///path[?db=N]",
     readText<&Config::redisAddr>},
    {"REDIS_USERNAME", "", "Redis ACL user, for an address that names none", readText<&Config::redisUsername>},
    {"REDIS_PASSWORD", "", "Redis password, for an address that carries none", readText<&Config::redisPassword>},
    {"PORT", ":16001", "HTTP listen address, with the colon (:16001, 127.0.0.1:8080)",
     readText<&Config::listenAddr>},
    {"LOG_FORMAT", "text", "log lines: text (local date and time, then the line) or json (one object a line)",
     readLogFormat},
    {"NOTIFY_STREAM", "", "Redis stream that receives one entry per payment", readText<&Config::notifyStream>},
    {"POLL_INTERVAL", "10s", "time between poll passes (500ms, 10s, 1m30s), above 0 and at most 24h",
     readPollInterval},
    {kRedisCheckInterval, "1m", "how often the Redis server's eviction policy and persistence are checked",
     readDuration<kRedisCheckInterval, &Config::redisCheckInterval>},
    {kTronGridDownAfter, "1m",
     "TronGrid counts as down once every request has failed this long (and 3 poll intervals)",
     readDuration<kTronGridDownAfter, &Config::trongridDownAfter>},
    {kFetchConcurrency, "8", "address mode: addresses in work at once (1-256)",
     readWhole<kFetchConcurrency, 1, kMaxFetchConcurrency, &ScaleOptions::fetchConcurrency>},
    {kHttpThreads, "", "HTTP I/O threads (1-64); unset: one per core, at most 4",
     readHttpThreads},
    {kTronGridRps, "10", "most TronGrid requests started per second (0-1000; 0: no limit)",
     readWhole<kTronGridRps, 0, kMaxTronGridRps, &ScaleOptions::trongridRps>},
    {"SOURCE", "trongrid", "trongrid: TronGrid's API; node: your own full node's JSON-RPC at NODE_URL",
     readSource},
    {"NODE_URL", "", "SOURCE=node: the node's JSON-RPC endpoint, http(s)://host:port[/jsonrpc]", readNodeUrl},
    {kNodeConfirmations, "19", "SOURCE=node: confirmations below the head where the node has no finalized tag (0-10000)",
     readNodeWhole<kNodeConfirmations, 0, kMaxNodeConfirmations, &NodeSettings::confirmations>},
    {kNodeBlockRange, "1000", "SOURCE=node: blocks per eth_getLogs at most (1-100000)",
     readNodeWhole<kNodeBlockRange, 1, kMaxNodeBlockRange, &NodeSettings::blockRange>},
    {kNodeStartBlock, "", "SOURCE=node: the block to start from when there is no cursor (unset: the confirmed block)",
     readNodeStartBlock},
    {kScanPages, "50", "contract mode: event pages read per pass at most (1-10000)",
     readWhole<kScanPages, 1, kMaxScanPages, &ScaleOptions::scanPages>},
    {kTronGridDailyQuota, "100000", "TronGrid requests a day the key allows, planned against (0: unknown)",
     readWhole<kTronGridDailyQuota, 0, kMaxTronGridDailyQuota, &ScaleOptions::trongridDailyQuota>},
    {kTokenDecimals, "6", "decimals of the contract's raw amounts (0-36)",
     readWhole<kTokenDecimals, 0, kMaxTokenDecimals, &ScaleOptions::tokenDecimals>},
    {"SCAN_MODE", "address",
     "address: one query per watched address; contract: the contract's event log; auto: by the daily quota",
     readScanMode},
    {"TRONGRID_URL", kDefaultTronGridUrl, "TronGrid base URL: http(s)://host[:port][/path], no trailing /",
     readTronGridUrl},
    {"USDT_CONTRACT", kUsdtContract, "the TRC20 contract whose transfers are watched (a T... address)",
     readUsdtContract},
    {"TRONGRID_API_KEY", "", "sent as TRON-PRO-API-KEY on every TronGrid request; never logged",
     readTronGridSecret<kTronGridApiKey, &TronGridSettings::apiKey>},
    {"CALLBACK_RETRIES", "0", "retries of a failed webhook (0-1000000)", readCallbackRetries},
    {kCallbackConcurrency, "4", "webhook deliveries under way at once per instance (1-64)",
     readCount<kCallbackConcurrency, 1, kMaxCallbackConcurrency, &Config::callbackConcurrency>},
    {"CALLBACK_URL", "", "stored as the webhook URL at every start (http or https)", readCallbackUrl},
    {kCallbackSecret, "", "signs every webhook; never logged", readCallbackSecret},
    {kCallbackSecretPrevious, "",
     "during a secret rotation, the secret before CALLBACK_SECRET: signs too; never logged",
     readCallbackSecretPrevious},
    {"CALLBACK_SETTINGS", "keep",
     "keep: deliver only with the signing and retry settings in force on this Redis; replace: make this "
     "instance's the ones in force",
     readCallbackSettings},
    {kApiToken, "", "bearer token every API call needs; never logged", readToken<kApiToken, &AccessTokens::api>},
    {kMetricsToken, "", "bearer token /healthz and /metrics need (or API_TOKEN)",
     readToken<kMetricsToken, &AccessTokens::metrics>},
    {"CORS_ALLOW_ORIGINS", "", "other origins whose pages may call the API, separated by commas",
     readCorsAllowOrigins},
    {"EXPLORER_TX_URL", kDefaultExplorerTxUrl, "base of the console's transaction links; off: no links",
     readExplorerTxUrl},
};

}  // namespace

// The span refers to the static table itself, so it stays valid as long as the program runs.
std::span<const Setting> settings() { return kSettings; }

Result<Config> loadConfig(const Environment& env) {
  Config config;
  for (const Setting& setting : kSettings) {
    std::string value = env(setting.name);
    // A variable with a default therefore cannot be emptied: CALLBACK_CONCURRENCY="" gives "4".
    // The default goes through the reader just as a typed value does.
    if (value.empty()) value = setting.defaultValue;
    if (Status read = setting.read(value, config); !read.ok()) return read;
  }
  // This rule joins two rows, so it waits until both have been read.
  if (config.nodeSource && config.node.url.empty())
    return Status::error("SOURCE=node needs NODE_URL, the node's JSON-RPC endpoint");
  return config;
}

std::vector<std::string> startupWarnings(const Config& config) {
  std::vector<std::string> lines;
  ListenAddress listen;
  // parseListenAddress answers with an error text, so an empty one means success. An address that
  // does not parse gives no warning here.
  const bool parsed = parseListenAddress(config.listenAddr, &listen).empty();
  const bool loopback = listen.host == "localhost" || listen.host == "::1" || listen.host.starts_with("127.");
  // METRICS_TOKEN does not silence the warning, since it puts no token on the API calls.
  if (parsed && !loopback && config.tokens.api.empty()) {
    lines.push_back("[vostrel] warning: PORT " + goQuote(config.listenAddr) +
                    " listens beyond loopback and API_TOKEN is unset: anyone who reaches the port can "
                    "change the webhook URL and the watched addresses");
  }
  return lines;
}

std::string settingsHelp() {
  std::string help;
  for (const Setting& setting : kSettings) {
    help += "  ";
    help += setting.name;
    // The test looks at the first character of the default, which is '\0' for an empty one.
    // Defaults are printed and the environment is not read, so the help text cannot show a
    // configured secret.
    help += *setting.defaultValue ? std::string(" (default: ") + setting.defaultValue + ")" : " (default: unset)";
    help += "\n      ";
    help += setting.meaning;
    help += "\n";
  }
  return help;
}

}  // namespace vostrel::service
