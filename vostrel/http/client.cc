#include "vostrel/http/client.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string_view>
#include <type_traits>
#include <utility>

#include "vostrel/base/quote.h"
#include "vostrel/base/text.h"
#include "vostrel/base/url.h"

namespace vostrel {
namespace {

// curl's detail text and the loader's may carry outside bytes (a host name,
// a certificate's subject, a file name): their control characters are
// escaped as goQuote escapes them, so that the text cannot break a log line.
std::string escapeControls(std::string_view s) {
  std::string out;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7f) {
      out += ch;
      continue;
    }
    const std::string quoted = goQuote(std::string_view(&ch, 1));
    out.append(quoted, 1, quoted.size() - 2);
  }
  return out;
}

// libcurl is loaded on the first request, not linked: with the libraries it
// pulls in (TLS, Kerberos, LDAP, SSH, HTTP/2, ...) it takes megabytes of
// memory once mapped, which a process that has made no request yet does not
// need. These are the functions the client calls.
struct CurlApi {
  decltype(&curl_global_init) globalInit;
  decltype(&curl_easy_init) easyInit;
  decltype(&curl_easy_cleanup) easyCleanup;
  decltype(&curl_easy_reset) easyReset;
  decltype(&curl_easy_setopt) easySetopt;
  decltype(&curl_easy_perform) easyPerform;
  decltype(&curl_easy_getinfo) easyGetinfo;
  decltype(&curl_easy_strerror) easyStrerror;
  decltype(&curl_slist_append) slistAppend;
  decltype(&curl_slist_free_all) slistFreeAll;
  decltype(&curl_url) url;
  decltype(&curl_url_cleanup) urlCleanup;
  decltype(&curl_url_set) urlSet;
  decltype(&curl_url_strerror) urlStrerror;
};

struct CurlLoad {
  CurlApi api{};
  std::string error;  // why libcurl is not usable; empty when it is
};

// "libcurl: " and what the loader last said.
std::string loadError() {
  const char* why = dlerror();
  return "libcurl: " + escapeControls(why != nullptr ? why : "cannot be loaded");
}

CurlLoad loadCurl() {
  CurlLoad load;
  void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);  // never closed
  if (library == nullptr) {
    load.error = loadError();
    return load;
  }
  auto resolve = [&](auto& function, const char* name) {
    void* symbol = dlsym(library, name);
    if (symbol == nullptr && load.error.empty()) load.error = loadError();
    function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(symbol);
  };
  CurlApi& api = load.api;
  resolve(api.globalInit, "curl_global_init");
  resolve(api.easyInit, "curl_easy_init");
  resolve(api.easyCleanup, "curl_easy_cleanup");
  resolve(api.easyReset, "curl_easy_reset");
  resolve(api.easySetopt, "curl_easy_setopt");
  resolve(api.easyPerform, "curl_easy_perform");
  resolve(api.easyGetinfo, "curl_easy_getinfo");
  resolve(api.easyStrerror, "curl_easy_strerror");
  resolve(api.slistAppend, "curl_slist_append");
  resolve(api.slistFreeAll, "curl_slist_free_all");
  resolve(api.url, "curl_url");
  resolve(api.urlCleanup, "curl_url_cleanup");
  resolve(api.urlSet, "curl_url_set");
  resolve(api.urlStrerror, "curl_url_strerror");
  if (!load.error.empty()) return load;
  // Other threads run by now: curl_global_init is thread-safe since 7.84
  // where curl lists the "threadsafe" feature, as Debian's does.
  if (const CURLcode rc = api.globalInit(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
    load.error = std::string("libcurl: ") + api.easyStrerror(rc);
  return load;
}

// Loaded by the first caller; every later one sees the same outcome.
const CurlLoad& curlLoad() {
  static const CurlLoad load = loadCurl();
  return load;
}

// Only once curlLoad() succeeded.
const CurlApi& curl() { return curlLoad().api; }

struct CurlEasyDeleter {
  void operator()(CURL* h) const { curl().easyCleanup(h); }
};
struct CurlListDeleter {
  void operator()(curl_slist* l) const { curl().slistFreeAll(l); }
};
struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl().urlCleanup(u); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlList = std::unique_ptr<curl_slist, CurlListDeleter>;
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// libcurl's error codes become text here and nowhere else.
std::string curlErrorText(CURLcode code, const char* detail) {
  std::string text = curl().easyStrerror(code);
  if (detail != nullptr && detail[0] != '\0') {
    std::string_view d(detail);
    while (!d.empty() && (d.back() == '\n' || d.back() == '\r')) d.remove_suffix(1);
    text += ": ";
    text += escapeControls(d);
  }
  return maskUrlCredentials(text);
}

std::string curlUrlErrorText(CURLUcode code, const std::string& url) {
  switch (code) {
    case CURLUE_BAD_SCHEME:
    case CURLUE_UNSUPPORTED_SCHEME:
    case CURLUE_NO_SCHEME:
      return "unsupported protocol scheme in URL " + goQuote(maskUrlCredentials(url));
    default:
      return std::string(curl().urlStrerror(code)) + " in URL " + goQuote(maskUrlCredentials(url));
  }
}

// Refuses what curl would otherwise accept by guessing, above all a URL
// without a scheme (curl would assume http). "" when the URL is usable.
std::string checkUrl(const std::string& url) {
  CurlUrl parsed(curl().url());
  if (!parsed) return curlErrorText(CURLE_OUT_OF_MEMORY, nullptr);
  CURLUcode rc = curl().urlSet(parsed.get(), CURLUPART_URL, url.c_str(), 0);
  return rc == CURLUE_OK ? std::string() : curlUrlErrorText(rc, url);
}

// Where the write callback puts the body, and how it stops reading.
struct BodySink {
  size_t maxBody = 0;
  bool keepBody = true;
  size_t received = 0;
  bool overLimit = false;  // stopped past maxBody
  std::string body;
};

size_t writeBody(char* data, size_t size, size_t count, void* userdata) {
  auto* sink = static_cast<BodySink*>(userdata);
  const size_t n = size * count;
  sink->received += n;
  if (sink->received > sink->maxBody) {
    sink->overLimit = true;
    return 0;  // makes curl abort the transfer with CURLE_WRITE_ERROR
  }
  if (sink->keepBody) sink->body.append(data, n);
  return n;
}

// A headers-only request still reads a short body that comes at once, so
// that its connection can carry the next request; a longer one, one that
// does not come within kDrainTime, or one that only the connection's close
// would end, is not waited for: the exchange stops and the connection is
// closed.
constexpr size_t kDrainBytes = 16 * 1024;
constexpr std::chrono::milliseconds kDrainTime{200};

// Watches the header lines of each response and, for a headers-only
// request, decides at the blank line that ends the final answer's headers
// whether its body is drained or the exchange stops there.
struct HeaderWatch {
  long status = 0;          // of the response whose headers are being read
  bool hasLocation = false;
  long long contentLength = -1;  // -1: none given
  bool chunked = false;
  bool closes = false;      // "Connection: close"
  bool stoppedAtEnd = false;
  bool finalHeaders = false;  // the final answer's headers are in
  std::chrono::steady_clock::time_point headersEnded;
};

bool listsToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const size_t comma = value.find(',');
    if (equalsIgnoreCase(trimWhiteSpace(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

size_t watchHeader(char* data, size_t size, size_t count, void* userdata) {
  auto* watch = static_cast<HeaderWatch*>(userdata);
  const size_t n = size * count;
  const std::string_view line(data, n);
  if (startsWithIgnoreCase(line, "HTTP/")) {  // a status line: a new response begins
    *watch = HeaderWatch{};
    // The status code: the digits after the first space.
    if (size_t i = line.find(' '); i != std::string_view::npos) {
      size_t end = ++i;
      while (end < line.size() && isDigit(line[end])) ++end;
      watch->status = parseInteger<long>(line.substr(i, end - i)).value_or(0);
    }
    return n;
  }
  const auto value = [&line](size_t nameLength) { return trimWhiteSpace(line.substr(nameLength)); };
  if (startsWithIgnoreCase(line, "Location:")) watch->hasLocation = true;
  if (startsWithIgnoreCase(line, "Content-Length:"))
    watch->contentLength = parseInteger<long long>(value(15)).value_or(-2);
  if (startsWithIgnoreCase(line, "Transfer-Encoding:")) watch->chunked = listsToken(value(18), "chunked");
  if (startsWithIgnoreCase(line, "Connection:")) watch->closes = listsToken(value(11), "close");
  if (line == "\r\n" || line == "\n") {
    const bool interim = watch->status < 200;
    const bool followed = watch->status >= 300 && watch->status < 400 && watch->hasLocation;
    if (!interim && !followed) {
      watch->finalHeaders = true;
      watch->headersEnded = std::chrono::steady_clock::now();
      // A 204 or 304 has no body, whatever it announces: one that announces
      // one may still send it, so its connection is not trusted again.
      const bool bodiless = watch->status == 204 || watch->status == 304;
      const bool announced = watch->chunked || watch->contentLength > 0 || watch->contentLength == -2;
      const bool shortBody = watch->contentLength == 0 || watch->chunked ||
                             (watch->contentLength > 0 && watch->contentLength <= static_cast<long long>(kDrainBytes));
      if (watch->closes || (bodiless ? announced : !shortBody)) {
        watch->stoppedAtEnd = true;
        return 0;  // makes curl abort the transfer with CURLE_WRITE_ERROR
      }
    }
  }
  return n;
}

// For a headers-only request: ends a drain that takes longer than
// kDrainTime. curl calls it at least once a second, and whenever data comes.
int watchDrain(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* watch = static_cast<const HeaderWatch*>(userdata);
  if (!watch->finalHeaders) return 0;
  return std::chrono::steady_clock::now() - watch->headersEnded > kDrainTime ? 1 : 0;
}

// The libcurl HttpClient. Any thread may call get and post at once: each
// request takes an easy handle from the idle pool (or makes one) and gives it
// back afterwards, so the handle's connection cache keeps connections alive
// across requests.
class CurlHttpClient final : public HttpClient {
 public:
  Result<HttpReply> get(const std::string& url, const std::vector<std::string>& headers,
                        const HttpLimits& limits) override {
    return perform(url, headers, nullptr, limits);
  }

  Result<HttpReply> post(const std::string& url, const std::vector<std::string>& headers,
                         const std::string& body, const HttpLimits& limits) override {
    return perform(url, headers, &body, limits);
  }

 private:
  // Handles are made on demand; this many are kept, so that every fetch
  // thread of the widest pass (256) and the webhook find a warm one.
  static constexpr size_t kMaxIdleHandles = 320;

  // postBody null: GET.
  Result<HttpReply> perform(const std::string& url, const std::vector<std::string>& headers,
                            const std::string* postBody, const HttpLimits& limits) {
    if (const std::string& error = curlLoad().error; !error.empty()) return Status::error(error);
    if (std::string error = checkUrl(url); !error.empty()) return Status::error(std::move(error));

    CurlList headerList;
    auto addHeader = [&headerList](const char* line) {
      curl_slist* head = curl().slistAppend(headerList.get(), line);
      if (head == nullptr) return false;
      if (!headerList) headerList.reset(head);  // later appends keep the same head
      return true;
    };
    for (const std::string& line : headers) {
      if (!addHeader(line.c_str())) return failed(CURLE_OUT_OF_MEMORY);
    }
    // An empty "Expect:" stops curl from waiting for 100-continue on larger bodies.
    if (postBody != nullptr && !addHeader("Expect:")) return failed(CURLE_OUT_OF_MEMORY);

    CurlEasy handle = acquire();
    if (!handle) return failed(CURLE_FAILED_INIT);
    CURL* h = handle.get();

    char errorDetail[CURL_ERROR_SIZE] = {};
    HeaderWatch watch;
    BodySink sink;
    sink.maxBody = limits.headersOnly ? std::min(limits.maxBody, kDrainBytes) : limits.maxBody;
    sink.keepBody = limits.keepBody && !limits.headersOnly;

    CURLcode rc = CURLE_OK;
    auto set = [&rc](CURLcode step) {
      if (rc == CURLE_OK) rc = step;
    };
    set(curl().easySetopt(h, CURLOPT_ERRORBUFFER, errorDetail));
    set(curl().easySetopt(h, CURLOPT_URL, url.c_str()));
    set(curl().easySetopt(h, CURLOPT_NOSIGNAL, 1L));
    set(curl().easySetopt(h, CURLOPT_PROTOCOLS_STR, "http,https"));
    set(curl().easySetopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
    set(curl().easySetopt(h, CURLOPT_FOLLOWLOCATION, 1L));
    set(curl().easySetopt(h, CURLOPT_MAXREDIRS, 10L));
    set(curl().easySetopt(h, CURLOPT_CONNECTTIMEOUT_MS, toCurlMillis(limits.connectTimeout)));
    set(curl().easySetopt(h, CURLOPT_TIMEOUT_MS, toCurlMillis(limits.totalTimeout)));
    set(curl().easySetopt(h, CURLOPT_WRITEFUNCTION, &writeBody));
    set(curl().easySetopt(h, CURLOPT_WRITEDATA, &sink));
    set(curl().easySetopt(h, CURLOPT_HTTPHEADER, headerList.get()));
    if (limits.headersOnly) {
      set(curl().easySetopt(h, CURLOPT_HEADERFUNCTION, &watchHeader));
      set(curl().easySetopt(h, CURLOPT_HEADERDATA, &watch));
      set(curl().easySetopt(h, CURLOPT_XFERINFOFUNCTION, &watchDrain));
      set(curl().easySetopt(h, CURLOPT_XFERINFODATA, &watch));
      set(curl().easySetopt(h, CURLOPT_NOPROGRESS, 0L));
    }
    // A body left unread stays in the connection: it must not carry the
    // next request, which would read that body as its answer. (An exchange
    // that stops early closes its connection; a drained one keeps it.)
    if (!limits.headersOnly && !limits.keepBody) set(curl().easySetopt(h, CURLOPT_FORBID_REUSE, 1L));
    if (postBody != nullptr) {
      set(curl().easySetopt(h, CURLOPT_POST, 1L));
      set(curl().easySetopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                           static_cast<curl_off_t>(postBody->size())));
      set(curl().easySetopt(h, CURLOPT_POSTFIELDS, postBody->data()));
    } else {
      set(curl().easySetopt(h, CURLOPT_HTTPGET, 1L));
    }
    if (rc == CURLE_OK) rc = curl().easyPerform(h);

    long status = 0;
    curl().easyGetinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t retryAfter = 0;  // both header forms, seconds or a date
    curl().easyGetinfo(h, CURLINFO_RETRY_AFTER, &retryAfter);
    // Nothing of this request may reach the next one that takes the handle.
    curl().easyReset(h);
    release(std::move(handle));

    if (rc != CURLE_OK && limits.headersOnly && watch.finalHeaders) {
      // The final answer's headers are in; its body is not wanted, and
      // whatever stopped the drain does not change the answer.
      return HttpReply{watch.status, std::string()};
    }
    if (rc == CURLE_WRITE_ERROR && sink.overLimit) {
      // The body was not wanted: stop reading it, the answer stands.
      if (!sink.keepBody && status != 0) return HttpReply{status, std::string()};
      return Status::error("response body too large: more than " +
                           std::to_string(limits.maxBody) + " bytes");
    }
    if (rc != CURLE_OK) return Status::error(curlErrorText(rc, errorDetail));
    return HttpReply{status, std::move(sink.body), static_cast<long>(retryAfter)};
  }

  static long toCurlMillis(std::chrono::milliseconds d) {
    return d.count() > 0 ? static_cast<long>(d.count()) : 0L;  // 0: no bound
  }

  static Status failed(CURLcode code) { return Status::error(curlErrorText(code, nullptr)); }

  CurlEasy acquire() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!idle_.empty()) {
        CurlEasy handle = std::move(idle_.back());
        idle_.pop_back();
        return handle;
      }
    }
    return CurlEasy(curl().easyInit());
  }

  void release(CurlEasy handle) {
    CurlEasy surplus;  // freed, with its connections, after the lock is let go
    std::lock_guard<std::mutex> lock(mu_);
    if (idle_.size() < kMaxIdleHandles) {
      idle_.push_back(std::move(handle));
    } else {
      surplus = std::move(handle);
    }
  }

  // Guarded by mu_.
  std::mutex mu_;
  std::vector<CurlEasy> idle_;
};

}  // namespace

std::shared_ptr<HttpClient> defaultHttpClient() {
  // Made on first use and never freed, so it outlives every thread that uses it.
  static auto* const client = new std::shared_ptr<HttpClient>(std::make_shared<CurlHttpClient>());
  return *client;
}

}  // namespace vostrel
