/*
 * Turns log records into text or JSON lines, writes them to standard error, and limits how often a
 * repeating line goes out. The log functions each build a LogRecord and send it through logRecord,
 * which formats the whole line first and takes the output mutex only to write it. The chosen
 * format is shared by the process and read afresh for each line. LogLimiter keeps one window per
 * key under a mutex of its own, decides there what may pass, and calls its sink only after letting
 * that mutex go.
 */
#include "vostrel/base/log.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <utility>

#include "vostrel/base/quote.h"
#include "vostrel/base/url.h"
#include "vostrel/base/utf8.h"

namespace vostrel::service {
namespace {

// Made on first use, so a line logged while other globals are still being constructed finds the
// mutex ready.
std::mutex& logMutex() {
  static std::mutex* mu = new std::mutex();  // never freed: loggers may run at exit
  return *mu;
}

std::atomic<LogFormat> processFormat{LogFormat::kText};

// A value that reads as one word after "key=": nothing to quote.
bool plainWord(std::string_view v) {
  // An empty value is not plain, so text() quotes it instead of leaving a bare "key=" that runs
  // into the next field.
  if (v.empty()) return false;
  for (const char c : v) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || c == '"' || c == '=' || c == '\\') return false;
  }
  return true;
}

constexpr std::string_view kPrefix = "[vostrel] ";

std::string localStamp(std::chrono::system_clock::time_point at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  return stamp;
}

}  // namespace

std::string formatUtcMillis(int64_t ms) {
  // Division truncates toward zero, so times before the epoch are shifted to round down, and the
  // milliseconds below are brought into 0..999 to match. For ms = -1 the second is (-1 - 999) /
  // 1000 = -1 and the rest (-1 + 1000) % 1000 = 999, giving 1969-12-31T23:59:59.999Z.
  const std::time_t t = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char stamp[40];
  const size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(stamp + n, sizeof stamp - n, ".%03dZ", static_cast<int>(((ms % 1000) + 1000) % 1000));
  return stamp;
}

namespace {

std::string utcStamp(std::chrono::system_clock::time_point at) {
  return formatUtcMillis(std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count());
}

void writeAll(const std::string& line) {
  std::lock_guard<std::mutex> lock(logMutex());
  size_t done = 0;
  // One write may take only part of the line, so the loop goes on from done with the lock still
  // held; otherwise another thread's line could land in the middle. A failed write drops the rest
  // of the line.
  while (done < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// A JSON string as a log line wants it: only what JSON needs escaped is
// (quotation mark, backslash, controls), so that "->" and "<" read as they
// do in the text format; a byte that is not part of valid UTF-8 as \ufffd.
void appendJsonText(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const size_t n = decodeUtf8(s, i);
      if (n == 0) {
        out += "\\ufffd";
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\u%04x", c);
          out += esc;
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

std::string describeInterval(std::chrono::steady_clock::duration d) {
  // The result completes "in the last ...": one minute reads "minute", 90 seconds "90s" and 1500
  // milliseconds "1500ms".
  if (d == std::chrono::minutes(1)) return "minute";
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

}  // namespace

std::string_view levelName(LogLevel level) {
  switch (level) {
    case LogLevel::kInfo: return "info";
    case LogLevel::kWarn: return "warn";
    case LogLevel::kError: return "error";
  }
  return "info";
}

std::string LogRecord::text() const {
  std::string out = message;
  for (const LogField& f : fields) {
    out += ' ';
    out += f.key;
    out += '=';
    out += plainWord(f.value) ? f.value : goQuote(f.value);
  }
  return out;
}

std::optional<LogFormat> parseLogFormat(std::string_view text) {
  if (text == "text") return LogFormat::kText;
  if (text == "json") return LogFormat::kJson;
  return std::nullopt;
}

std::string formatLogLine(const LogRecord& record, LogFormat format,
                          std::chrono::system_clock::time_point at) {
  std::string line;
  if (format == LogFormat::kText) {
    line = localStamp(at);
    // The places that log a URL mask it themselves; this keeps any other
    // line from carrying a URL's password.
    line += maskUrlCredentials(record.text());
  } else {
    // Message and field values are masked one by one before escaping, while the text format masks
    // the finished line in one go. The "[vostrel] " opening is cut from a view, so the record
    // itself stays unchanged.
    std::string_view message = record.message;
    if (message.starts_with(kPrefix)) message.remove_prefix(kPrefix.size());
    line = "{\"time\":";
    appendJsonText(line, utcStamp(at));
    line += ",\"level\":";
    appendJsonText(line, levelName(record.level));
    line += ",\"msg\":";
    appendJsonText(line, maskUrlCredentials(message));
    for (const LogField& f : record.fields) {
      // The names of the line's own members are not taken by a field.
      if (f.key == "time" || f.key == "level" || f.key == "msg") continue;
      line += ',';
      appendJsonText(line, f.key);
      line += ':';
      // A bare value goes in with neither quotes nor escaping, so it must already be a valid JSON
      // token, as the number and boolean constructors of LogField make it.
      if (f.bare) {
        line += f.value;
      } else {
        appendJsonText(line, maskUrlCredentials(f.value));
      }
    }
    line += '}';
  }
  line += '\n';
  return line;
}

void setLogFormat(LogFormat format) { processFormat = format; }

void logRecord(const LogRecord& record) {
  writeAll(formatLogLine(record, processFormat, std::chrono::system_clock::now()));
}

// The format is looked up at each write, so a Logger taken before setLogFormat follows the later
// setting.
Logger processLog() { return Logger([](const LogRecord& r) { logRecord(r); }); }

void logLine(std::string_view message) { logRecord({LogLevel::kInfo, std::string(message), {}}); }
void logInfo(std::string message, LogFields fields) {
  logRecord({LogLevel::kInfo, std::move(message), std::move(fields)});
}
void logWarn(std::string message, LogFields fields) {
  logRecord({LogLevel::kWarn, std::move(message), std::move(fields)});
}
void logError(std::string message, LogFields fields) {
  logRecord({LogLevel::kError, std::move(message), std::move(fields)});
}

void logFatal(std::string_view message) {
  logRecord({LogLevel::kError, std::string(message), {}});
  // _Exit runs no destructors or exit handlers, which other threads might still depend on. The
  // line is already out, since writeAll does not buffer.
  std::_Exit(1);
}

LogLimiter::LogLimiter(std::chrono::steady_clock::duration interval, Sink sink)
    : interval_(interval), sink_(std::move(sink)) {}

std::optional<size_t> LogLimiter::admit(std::string_view key, TimePoint now, const LogRecord* record) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string name(key);
  // Only a new key pays for the sweep, and only past kPruneAbove. Keys with held lines stay, as
  // their count is still to be reported, so the map can grow beyond the limit when few keys are
  // idle.
  if (windows_.size() > kPruneAbove && windows_.find(name) == windows_.end()) {
    std::erase_if(windows_, [&](const auto& entry) {
      return entry.second.held == 0 && now - entry.second.last >= interval_;
    });
  }
  auto [it, inserted] = windows_.try_emplace(std::move(name), Window{now, 0, std::nullopt});
  if (inserted) return 0;
  Window& w = it->second;
  // With a one-minute interval and lines at 0, 10, 20 and 60 seconds, the first returns 0, the
  // next two are held, and the last returns 2 because 60 - 0 is no longer below the interval.
  // log() then reports 3, adding the line it is writing.
  if (now - w.last < interval_) {
    ++w.held;
    if (record) w.heldRecord = *record;
    return std::nullopt;
  }
  const size_t held = w.held;
  w.last = now;
  w.held = 0;
  w.heldRecord.reset();
  return held;
}

bool LogLimiter::allow(std::string_view key, TimePoint now) { return admit(key, now, nullptr).has_value(); }

LogRecord LogLimiter::summary(LogRecord record, size_t times) const {
  record.message += " (repeated " + std::to_string(times) + " times in the last " +
                    describeInterval(interval_) + ")";
  return record;
}

bool LogLimiter::log(std::string_view key, LogRecord record, TimePoint now) {
  const std::optional<size_t> held = admit(key, now, &record);
  if (!held) return false;
  // The line let through counts itself among the repeats it reports.
  sink_.write(*held == 0 ? record : summary(std::move(record), *held + 1));
  return true;
}

bool LogLimiter::log(std::string_view key, std::string_view line) {
  return log(key, LogRecord{LogLevel::kWarn, std::string(line), {}}, std::chrono::steady_clock::now());
}

size_t LogLimiter::keys() {
  std::lock_guard<std::mutex> lock(mu_);
  return windows_.size();
}

void LogLimiter::flush(TimePoint now) {
  std::vector<LogRecord> due;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [key, w] : windows_) {
      // A window without a record, as allow() alone leaves it, has nothing to print and is passed
      // over.
      if (w.held == 0 || !w.heldRecord || now - w.last < interval_) continue;
      // The count is held without the extra one of log(), because no new line goes out here: lines
      // at 0, 10 and 20 seconds flushed at 60 report 2. Level and fields are those of the last
      // held line.
      due.push_back(summary(std::move(*w.heldRecord), w.held));
      // The summary counts as a line let through, so the key's next line is held until a full
      // interval after it.
      w.last = now;
      w.held = 0;
      w.heldRecord.reset();
    }
  }
  // Written after the lock is released, so a slow sink does not block other callers and one that
  // logs through this limiter does not deadlock.
  for (const LogRecord& r : due) sink_.write(r);
}

}  // namespace vostrel::service
