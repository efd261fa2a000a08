// The process-wide logger: one line per call on standard error, with the
// credentials of any URL in it masked (maskUrlCredentials). Lines never
// interleave. Any thread may call it.
//
// A line is a record: a level, a message and fields. Two formats
// (setLogFormat, LOG_FORMAT):
//   text (the default): the local date and time ("YYYY/MM/DD HH:MM:SS "),
//     the message, then " key=value" per field, the value quoted (goQuote)
//     when it is not one plain word;
//   json: one object a line, {"time":"<RFC 3339, UTC, milliseconds>",
//     "level":"info|warn|error","msg":"<message>", then the fields}; the
//     message loses its "[vostrel] " opening there.
// A record without fields reads in text as its message alone, so the lines
// logged before fields existed read as they always did.
//
// Logger: how engine code gets the log, through its options; the process's
// (processLog()) in the service, anything in tests.
//
// LogLimiter: for a failure that may repeat on every request or pass, lets
// its line through at most once per interval per key; the next line let
// through after some were held back says how many ("... (repeated 57 times
// in the last minute)"), so the reason is logged without flooding the log.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vostrel::service {

enum class LogLevel { kInfo, kWarn, kError };
std::string_view levelName(LogLevel level);  // "info", "warn", "error"

struct LogField {
  LogField(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
  LogField(std::string k, const char* v) : key(std::move(k)), value(v) {}
  LogField(std::string k, const std::string& v) : key(std::move(k)), value(v) {}
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  LogField(std::string k, I v) : key(std::move(k)), value(std::to_string(v)), bare(true) {}
  LogField(std::string k, bool v) : key(std::move(k)), value(v ? "true" : "false"), bare(true) {}

  std::string key;    // lowerCamel or snake_case, one word
  std::string value;
  bool bare = false;  // a number or a boolean: written unquoted in JSON
};
using LogFields = std::vector<LogField>;

struct LogRecord {
  LogLevel level = LogLevel::kInfo;
  std::string message;
  LogFields fields;

  // The message, then " key=value" per field: the line without its date.
  std::string text() const;
};

enum class LogFormat { kText, kJson };
// LOG_FORMAT: "text" or "json"; nullopt for anything else.
std::optional<LogFormat> parseLogFormat(std::string_view text);

// A time in milliseconds since the Unix epoch as RFC 3339 in UTC with
// milliseconds: "2026-05-01T10:00:00.123Z".
std::string formatUtcMillis(int64_t unixMillis);

// The whole line of a record logged at `at`, line feed included, masked.
std::string formatLogLine(const LogRecord& record, LogFormat format,
                          std::chrono::system_clock::time_point at);

class Logger {
 public:
  using RecordSink = std::function<void(const LogRecord&)>;

  Logger() = default;
  // From a sink of records, or of text: a text sink gets each record's
  // message alone, without its level and fields. An empty function or a
  // null pointer makes an empty logger.
  template <class F>
    requires(!std::same_as<std::remove_cvref_t<F>, Logger> &&
             (std::is_invocable_v<F&, const LogRecord&> || std::is_invocable_v<F&, std::string_view>))
  Logger(F f) {  // NOLINT: implicit, so that any line sink converts
    if (isEmpty(f)) return;
    if constexpr (std::is_invocable_v<F&, const LogRecord&>) {
      sink_ = std::move(f);
    } else {
      sink_ = [f = std::move(f)](const LogRecord& r) mutable { f(std::string_view(r.message)); };
    }
  }

  explicit operator bool() const { return static_cast<bool>(sink_); }

  void write(const LogRecord& record) const {
    if (sink_) sink_(record);
  }
  void info(std::string message, LogFields fields = {}) const {
    write({LogLevel::kInfo, std::move(message), std::move(fields)});
  }
  void warn(std::string message, LogFields fields = {}) const {
    write({LogLevel::kWarn, std::move(message), std::move(fields)});
  }
  void error(std::string message, LogFields fields = {}) const {
    write({LogLevel::kError, std::move(message), std::move(fields)});
  }
  // A line of no stated level: info.
  void operator()(std::string_view message) const { info(std::string(message)); }

 private:
  template <class F>
  static bool isEmpty(const F& f) {
    if constexpr (std::is_pointer_v<F> || std::is_member_pointer_v<F>) {
      return f == nullptr;
    } else if constexpr (requires { f == nullptr; }) {
      return f == nullptr;
    } else {
      return false;
    }
  }

  RecordSink sink_;
};

// The format of every later line of the process; text until set.
void setLogFormat(LogFormat format);
void logRecord(const LogRecord& record);
// The process's log as a Logger.
Logger processLog();

void logLine(std::string_view message);  // info
void logInfo(std::string message, LogFields fields = {});
void logWarn(std::string message, LogFields fields = {});
void logError(std::string message, LogFields fields = {});
// Logs the line (error), then ends the process with exit status 1.
[[noreturn]] void logFatal(std::string_view message);

class LogLimiter {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Sink = Logger;

  explicit LogLimiter(std::chrono::steady_clock::duration interval = std::chrono::minutes(1),
                      Sink sink = processLog());

  // Whether a line for key may go out at now: true for a key's first line
  // and once interval has passed since the last one let through.
  bool allow(std::string_view key, TimePoint now);
  // Writes the record to the sink when allowed at now; when lines of the key
  // were held back since the last one let through, its message says how
  // many times it came in all ("(repeated N times in the last minute)").
  // Answers whether it wrote.
  bool log(std::string_view key, LogRecord record, TimePoint now);
  // A warning line, at steady_clock::now().
  bool log(std::string_view key, std::string_view line);
  // The summaries of keys whose lines were held back and whose interval has
  // passed at now: a failure that stopped repeating still gets its count.
  void flush(TimePoint now);
  // Keys remembered: a key whose interval has passed with nothing held back
  // is forgotten once many are kept, since its next line goes out anyway.
  size_t keys();

 private:
  // Past this many keys, admitting a new one first forgets the idle ones.
  static constexpr size_t kPruneAbove = 1024;

  struct Window {
    TimePoint last;            // when the last line was let through
    size_t held = 0;           // lines held back since
    std::optional<LogRecord> heldRecord;  // the last of them, while held > 0
  };
  // allow(), also counting a line held back (and keeping record, when
  // given, for flush): the count held before a line let through; nullopt
  // when held.
  std::optional<size_t> admit(std::string_view key, TimePoint now, const LogRecord* record);
  LogRecord summary(LogRecord record, size_t times) const;

  // Constant after construction.
  const std::chrono::steady_clock::duration interval_;
  const Sink sink_;

  std::mutex mu_;
  std::unordered_map<std::string, Window> windows_;  // guarded by mu_
};

}  // namespace vostrel::service
