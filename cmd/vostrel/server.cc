// The one translation unit that includes Beast: keep it so, it is costly to
// compile.
#include "cmd/vostrel/server.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <condition_variable>
#include <ctime>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace vostrel::service {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// A refused connection gets this long to take our answer before we close.
constexpr std::chrono::milliseconds kLingerTime{500};
// Room in the read buffer beyond the header limit, so that an oversized
// header is reported as such and not as a full buffer.
constexpr size_t kReadSlack = 64 * 1024;

// Socket errors are translated to text here and nowhere else: the system's
// message with a lower-case first letter ("address already in use").
std::string socketErrorText(const error_code& ec) {
  if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again) {
    return "no such host";
  }
  std::string text = ec.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// Accept errors that pass (descriptor or memory shortage, a client gone
// before accept): wait a little and accept again.
bool isTransientAcceptError(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::connection_reset || ec == asio::error::interrupted ||
         ec == asio::error::try_again || ec == asio::error::would_block ||
         ec == error_code(ENFILE, boost::system::system_category()) ||
         ec == error_code(EPROTO, boost::system::system_category()) ||
         ec == error_code(EPERM, boost::system::system_category());
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// An HTTP token (a valid header name).
bool isToken(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// A handler's header value with line breaks made spaces, so that it cannot
// start a header or body of its own.
std::string headerValueWithoutBreaks(std::string value) {
  std::replace(value.begin(), value.end(), '\r', ' ');
  std::replace(value.begin(), value.end(), '\n', ' ');
  return value;
}

bool listsCloseToken(std::string_view connectionValue) {
  for (const auto& token : http::token_list(connectionValue)) {
    if (equalsIgnoreCase(token, "close")) return true;
  }
  return false;
}

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string httpDate(std::chrono::system_clock::time_point when) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday], utc.tm_mday,
                kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text;
}

HttpResponse internalServerError() { return plainTextResponse(500, "500 Internal Server Error\n"); }

// ---- Listen addresses ----

// Splits "host:port" ("[v6]:port" for IPv6) the way Go's net.SplitHostPort
// does, with its error texts. Returns "" on success.
std::string splitHostPort(const std::string& hostport, std::string& host, std::string& port) {
  const auto addrError = [&](std::string_view why) {
    return hostport.empty() ? std::string(why) : "address " + hostport + ": " + std::string(why);
  };
  const size_t colon = hostport.rfind(':');
  if (colon == std::string::npos) return addrError("missing port in address");
  size_t bracketSearchFrom = 0;
  size_t closeBracketSearchFrom = 0;
  if (hostport[0] == '[') {
    const size_t end = hostport.find(']');
    if (end == std::string::npos) return addrError("missing ']' in address");
    if (end + 1 == hostport.size()) return addrError("missing port in address");
    if (end + 1 != colon) {
      return addrError(hostport[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    host = hostport.substr(1, end - 1);
    bracketSearchFrom = 1;
    closeBracketSearchFrom = end + 1;
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string::npos) return addrError("too many colons in address");
  }
  if (hostport.find('[', bracketSearchFrom) != std::string::npos) return addrError("unexpected '[' in address");
  if (hostport.find(']', closeBracketSearchFrom) != std::string::npos) {
    return addrError("unexpected ']' in address");
  }
  port = hostport.substr(colon + 1);
  return "";
}

// "" is port 0 (any free port), else decimal digits or a service name.
std::string parsePort(const std::string& text, uint16_t& port) {
  if (text.empty()) {
    port = 0;
    return "";
  }
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    unsigned long value = 0;
    for (char c : text) {
      value = value * 10 + static_cast<unsigned long>(c - '0');
      if (value > 65535) return "address " + text + ": invalid port";
    }
    port = static_cast<uint16_t>(value);
    return "";
  }
  servent entry{};
  servent* found = nullptr;
  std::array<char, 1024> scratch{};
  if (getservbyname_r(text.c_str(), "tcp", &entry, scratch.data(), scratch.size(), &found) != 0 ||
      found == nullptr) {
    return "lookup tcp/" + text + ": unknown port";
  }
  port = ntohs(static_cast<uint16_t>(found->s_port));
  return "";
}

// The address as listen errors show it: ":port" for all interfaces.
std::string endpointText(const std::optional<asio::ip::address>& address, uint16_t port) {
  if (!address) return ":" + std::to_string(port);
  if (address->is_v6()) return "[" + address->to_string() + "]:" + std::to_string(port);
  return address->to_string() + ":" + std::to_string(port);
}

// ---- Connections ----

// What every connection reads; constant after construction.
struct ServerConfig {
  Handler handler;
  ServerOptions options;
};

// Connection: one accepted socket, from its first request to its close.
// Everything of it, the handler call included, runs on the one I/O thread
// whose io_context owns the socket.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, const ServerConfig& config)
      : config_(config),
        executor_(socket.get_executor()),
        stream_(std::move(socket)),
        buffer_(std::min(config.options.maxHeaderBytes, std::numeric_limits<size_t>::max() - kReadSlack) +
                kReadSlack) {}

  void start() {
    asio::dispatch(executor_, [self = shared_from_this()] { self->waitForRequest(); });
  }

 private:
  // Before each request: wait for its first byte, under the request time-out
  // for the first request and the idle time-out for later ones.
  void waitForRequest() {
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(
        std::min<size_t>(config_.options.maxHeaderBytes, std::numeric_limits<uint32_t>::max())));
    parser_->body_limit(static_cast<uint64_t>(config_.options.maxBodyBytes));
    if (buffer_.size() > 0) return readRequest();  // pipelined
    if (buffer_.capacity() > kReadSlack) buffer_.shrink_to_fit();
    stream_.expires_after(firstRequest_ ? config_.options.requestTimeout : config_.options.idleTimeout);
    stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](error_code ec, size_t n) {
      if (ec) return self->close();
      self->buffer_.commit(n);
      self->readRequest();
    });
  }

  // From its first byte on, the whole request must arrive within the
  // request time-out.
  void readRequest() {
    stream_.expires_after(config_.options.requestTimeout);
    http::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](error_code ec, size_t) {
      if (ec) return self->onRequest(ec);
      self->readBody();
    });
  }

  // A client that asked "Expect: 100-continue" waits for the interim answer
  // before it sends the body.
  void readBody() {
    const auto& header = parser_->get();
    const bool wantsContinue = header.version() >= 11 && !parser_->is_done() &&
                               beast::iequals(header[http::field::expect], "100-continue");
    if (!wantsContinue) return readRest();
    continue_ = std::make_shared<const std::string>("HTTP/1.1 100 Continue\r\n\r\n");
    asio::async_write(stream_, asio::buffer(*continue_), [self = shared_from_this()](error_code ec, size_t) {
      if (ec) return self->close();
      self->readRest();
    });
  }

  void readRest() {
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](error_code ec, size_t) { self->onRequest(ec); });
  }

  void onRequest(const error_code& ec) {
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      return refuse(http::status::request_header_fields_too_large, "431 Request Header Fields Too Large");
    }
    if (ec == http::error::body_limit) return refuse(http::status::payload_too_large, "413 Request Entity Too Large");
    if (ec == http::error::end_of_stream || ec == http::error::partial_message) return close();
    if (ec && ec.category() == http::make_error_code(http::error::bad_target).category()) {
      return refuse(http::status::bad_request, "400 Bad Request");
    }
    if (ec) return close();  // time-out, reset

    // The parser has already refused versions other than 1.0 and 1.1.
    http::request<http::string_body> message = parser_->release();
    const size_t hostCount = message.count(http::field::host);
    if (hostCount > 1) return refuse(http::status::bad_request, "400 Bad Request: too many Host headers");
    if (hostCount == 0 && message.version() >= 11) {
      return refuse(http::status::bad_request, "400 Bad Request: missing required Host header");
    }

    HttpRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    for (const auto& field : message) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    request.body = std::move(message.body());
    const ReplyShape shape{request.method == "HEAD", message.keep_alive(), message.version()};

    // The handler runs right here, on the connection's I/O thread: no
    // hand-off to another thread and back. The other I/O threads serve their
    // connections meanwhile.
    writeResponse(callHandler(request), shape);
  }

  // What of the request decides the form of its answer.
  struct ReplyShape {
    bool head;
    bool keepAlive;
    unsigned version;
  };

  // On a handler thread.
  HttpResponse callHandler(const HttpRequest& request) const {
    try {
      HttpResponse response = config_.handler(request);
      if (response.status < 100 || response.status > 999) return internalServerError();
      return response;
    } catch (...) {
      return internalServerError();
    }
  }

  void writeResponse(HttpResponse out, const ReplyShape& shape) {
    response_ = {};
    response_.version(shape.version);
    response_.result(static_cast<unsigned>(out.status));
    bool handlerAsksClose = false;
    for (auto& [name, value] : out.headers) {
      if (!isToken(name) || equalsIgnoreCase(name, "Content-Length") || equalsIgnoreCase(name, "Transfer-Encoding")) {
        continue;
      }
      if (equalsIgnoreCase(name, "Connection")) {
        handlerAsksClose = handlerAsksClose || listsCloseToken(value);
        continue;
      }
      response_.insert(name, headerValueWithoutBreaks(std::move(value)));
    }
    if (response_.find(http::field::date) == response_.end()) {
      response_.set(http::field::date, httpDate(std::chrono::system_clock::now()));
    }
    const bool bodyAllowed = out.status >= 200 && out.status != 204 && out.status != 304;
    if (bodyAllowed) {
      response_.content_length(out.body.size());
      if (!shape.head) response_.body() = std::move(out.body);
    }
    const bool keepAlive = shape.keepAlive && !handlerAsksClose;
    response_.keep_alive(keepAlive);

    stream_.expires_after(config_.options.writeTimeout);
    http::async_write(stream_, response_, [self = shared_from_this(), keepAlive](error_code ec, size_t) {
      self->response_ = {};
      if (ec) return self->close();
      if (!keepAlive) return self->close();
      self->firstRequest_ = false;
      self->waitForRequest();
    });
  }

  // The server's own answer to a request it will not serve; the connection
  // closes after it.
  void refuse(http::status status, std::string_view text) {
    response_ = {};
    response_.version(11);
    response_.result(status);
    response_.set(http::field::content_type, kTextPlain);
    response_.set(http::field::date, httpDate(std::chrono::system_clock::now()));
    response_.body() = std::string(text);
    response_.content_length(text.size());
    response_.keep_alive(false);
    stream_.expires_after(config_.options.writeTimeout);
    http::async_write(stream_, response_, [self = shared_from_this()](error_code ec, size_t) {
      self->response_ = {};
      if (ec) return self->close();
      self->lingerAndClose();
    });
  }

  // Ends our side, then reads and drops what the client still sends for a
  // short while, so that closing with unread data does not reset the
  // connection before the client has read our answer.
  void lingerAndClose() {
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(kLingerTime);
    buffer_.clear();
    drain();
  }

  void drain() {
    stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](error_code ec, size_t) {
      if (ec) return self->close();
      self->drain();
    });
  }

  void close() {
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.close();
  }

  // Constant after construction.
  const ServerConfig& config_;
  const asio::any_io_executor executor_;  // the socket's I/O thread

  // Used on the connection's I/O thread only.
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> response_;
  bool firstRequest_ = true;
  std::shared_ptr<const std::string> continue_;  // the interim answer while it is written
};

}  // namespace

// ---- The server ----

class HttpServer::Impl {
 public:
  Impl(Handler handler, ServerOptions options)
      : config_{std::move(handler), options},
        ioc_(1),
        acceptor_(ioc_),
        acceptRetry_(ioc_) {
    for (int i = 0; i < std::max(1, options.threads); ++i) {
      workers_.push_back(std::make_unique<asio::io_context>(1));
    }
  }

  ~Impl() {
    stop();
    {
      std::unique_lock lock(mu_);
      servingEnded_.wait(lock, [this] { return !serving_; });
    }
  }

  std::string listen(const std::string& addr) {
    std::lock_guard lock(mu_);
    if (acceptor_.is_open() || serving_) return "listen tcp " + addr + ": already listening";

    std::string hostText;
    std::string portText;
    if (std::string error = splitHostPort(addr, hostText, portText); !error.empty()) return "listen tcp: " + error;
    uint16_t port = 0;
    if (std::string error = parsePort(portText, port); !error.empty()) return "listen tcp: " + error;

    std::optional<asio::ip::address> address;  // none: all interfaces
    if (!hostText.empty()) {
      error_code ec;
      address = asio::ip::make_address(hostText, ec);
      if (ec) {
        std::string error = resolve(hostText, address);
        if (!error.empty()) return "listen tcp: lookup " + hostText + ": " + error;
      }
    }
    const std::string shown = endpointText(address, port);
    const auto fail = [&](std::string_view operation, const error_code& ec) {
      error_code ignored;
      acceptor_.close(ignored);
      return "listen tcp " + shown + ": " + std::string(operation) + ": " + socketErrorText(ec);
    };

    error_code ec;
    tcp::endpoint endpoint;
    if (address) {
      endpoint = tcp::endpoint(*address, port);
      acceptor_.open(endpoint.protocol(), ec);
    } else {
      // All interfaces: one dual-stack IPv6 socket where the host has IPv6,
      // else IPv4 only.
      endpoint = tcp::endpoint(tcp::v6(), port);
      acceptor_.open(tcp::v6(), ec);
      if (!ec) acceptor_.set_option(asio::ip::v6_only(false), ec);
      if (ec) {
        error_code ignored;
        acceptor_.close(ignored);
        endpoint = tcp::endpoint(tcp::v4(), port);
        acceptor_.open(tcp::v4(), ec);
      }
    }
    if (ec) return fail("socket", ec);
    acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (ec) return fail("setsockopt", ec);
    acceptor_.bind(endpoint, ec);
    if (ec) return fail("bind", ec);
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen", ec);
    const tcp::endpoint bound = acceptor_.local_endpoint(ec);
    if (ec) return fail("getsockname", ec);
    port_ = bound.port();
    boundText_ = endpointText(bound.address(), bound.port());
    return "";
  }

  uint16_t port() const {
    std::lock_guard lock(mu_);
    return port_;
  }

  std::string serve() {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return "";
      if (!acceptor_.is_open()) return "serve: not listening";
      if (serving_) return "serve: already serving";
      serving_ = true;
    }
    asio::post(ioc_, [this] { accept(); });
    std::vector<std::thread> threads;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    for (auto& worker : workers_) {
      guards.push_back(asio::make_work_guard(*worker));
      threads.emplace_back([this, w = worker.get()] { run(*w); });
    }
    run(ioc_);
    // Serving has ended: the connections go with their threads.
    for (auto& worker : workers_) worker->stop();
    for (std::thread& thread : threads) thread.join();
    error_code ignored;
    acceptor_.close(ignored);

    std::string result;
    {
      std::lock_guard lock(mu_);
      result = fatalError_;
      serving_ = false;
      stopped_ = true;  // the io_context is spent
    }
    servingEnded_.notify_all();
    return result;
  }

  void stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    ioc_.stop();
  }

 private:
  void run(asio::io_context& ioc) {
    for (;;) {
      try {
        ioc.run();
        return;
      } catch (const std::exception&) {
        // One connection's step failed (out of memory); the others go on.
      }
    }
  }

  // Synchronous name lookup for a listen host; IPv4 first. Returns "" or the
  // error text.
  std::string resolve(const std::string& host, std::optional<asio::ip::address>& address) {
    tcp::resolver resolver(ioc_);
    error_code ec;
    const auto results = resolver.resolve(host, "", ec);
    if (ec) return socketErrorText(ec);
    for (const auto& entry : results) {
      if (entry.endpoint().address().is_v4()) {
        address = entry.endpoint().address();
        return "";
      }
    }
    if (results.empty()) return "no such host";
    address = results.begin()->endpoint().address();
    return "";
  }

  // On the acceptor's thread. Each connection goes to the next I/O thread in
  // turn and stays there: every I/O thread runs an io_context of its own, so
  // no lock is shared between them.
  void accept() {
    asio::io_context& target = *workers_[nextWorker_++ % workers_.size()];
    acceptor_.async_accept(target, [this](error_code ec, tcp::socket socket) {
      if (!ec) {
        acceptBackoff_ = std::chrono::milliseconds{0};
        std::make_shared<Connection>(std::move(socket), config_)->start();
        return accept();
      }
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
      if (isTransientAcceptError(ec)) {
        acceptBackoff_ = std::min(std::max(acceptBackoff_ * 2, std::chrono::milliseconds{5}),
                                  std::chrono::milliseconds{1000});
        acceptRetry_.expires_after(acceptBackoff_);
        acceptRetry_.async_wait([this](error_code waitError) {
          if (!waitError) accept();
        });
        return;
      }
      {
        std::lock_guard lock(mu_);
        fatalError_ = "accept tcp " + boundText_ + ": accept: " + socketErrorText(ec);
      }
      ioc_.stop();
    });
  }

  // Constant after construction. Declared first: connections, which the
  // io_context and the handler pool may still hold, refer to it.
  const ServerConfig config_;

  // One per I/O thread. Declared before ioc_, so they outlive it: a pending
  // accept of ioc_ holds a socket of one of them.
  std::vector<std::unique_ptr<asio::io_context>> workers_;
  asio::io_context ioc_;  // the acceptor's, run by the thread that calls serve()

  // Used by listen() before serving, then on the acceptor's thread only.
  tcp::acceptor acceptor_;
  asio::steady_timer acceptRetry_;
  std::chrono::milliseconds acceptBackoff_{0};
  size_t nextWorker_ = 0;

  // Guarded by mu_.
  mutable std::mutex mu_;
  std::condition_variable servingEnded_;
  uint16_t port_ = 0;
  std::string boundText_;
  bool serving_ = false;
  bool stopped_ = false;
  std::string fatalError_;
};

HttpServer::HttpServer(Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), options)) {}

HttpServer::~HttpServer() = default;

std::string HttpServer::listen(const std::string& addr) { return impl_->listen(addr); }

uint16_t HttpServer::port() const { return impl_->port(); }

std::string HttpServer::serve() { return impl_->serve(); }

void HttpServer::stop() { impl_->stop(); }

}  // namespace vostrel::service
