// The one translation unit that includes Beast: keep it so, it is costly to
// compile.
#include "vostrel/http/server.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <shared_mutex>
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

#include "vostrel/base/text.h"
#include "vostrel/http/listen_address.h"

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

// The address as listen errors show it: ":port" for all interfaces.
std::string endpointText(const std::optional<asio::ip::address>& address, uint16_t port) {
  if (!address) return ":" + std::to_string(port);
  if (address->is_v6()) return "[" + address->to_string() + "]:" + std::to_string(port);
  return address->to_string() + ":" + std::to_string(port);
}

// ---- Connections ----

// What every connection reads; constant after construction.
struct ServerConfig {
  AsyncHandler handler;
  ServerOptions options;
};

// The number of open connections, which a graceful shutdown waits to fall
// to zero.
struct OpenCount {
  std::mutex mu;
  std::condition_variable changed;
  size_t open = 0;  // guarded by mu
};

class Connection;

// Where answers worked out on other threads are handed to an I/O thread.
// Answers that come in while the thread has not yet taken the last ones
// wait with them, so that a batch of answers wakes the thread once.
struct Mailbox {
  explicit Mailbox(asio::io_context* context) : ioc(context) {}

  std::shared_mutex mu;
  asio::io_context* ioc;  // guarded by mu; cleared, exclusively, before the io_context goes

  std::mutex queueMu;
  // Guarded by queueMu.
  std::vector<std::pair<std::weak_ptr<Connection>, HttpResponse>> queue;
  bool taking = false;  // a handler that takes the queue is posted
};

// One I/O thread's io_context and the connections it serves.
struct Worker {
  asio::io_context ioc{1};
  const std::shared_ptr<Mailbox> mailbox = std::make_shared<Mailbox>(&ioc);

  // Used on the worker's thread only (by serve() once that has ended).
  // Declared after the io_context, so that the connections go first.
  std::list<std::shared_ptr<Connection>> connections;
  bool draining = false;
};

// A request parser that refuses a header field too long for Beast to keep
// (it would throw) as it refuses a header over its limit.
class RequestParser : public http::request_parser<http::string_body> {
  void on_field_impl(http::field name, beast::string_view nameText, beast::string_view value,
                     error_code& ec) override {
    if (nameText.size() > kMaxFieldValueBytes || value.size() > kMaxFieldValueBytes) {
      ec = http::error::header_limit;
      return;
    }
    get().insert(name, nameText, value);
  }
};

// Connection: one accepted socket, from its first request to its close.
// Everything of it runs on the one I/O thread whose io_context owns the
// socket; the handler's answer is handed there through the mailbox. Owned
// by its worker's list from start() to close().
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, const ServerConfig& config, Worker& worker, OpenCount& openCount)
      : config_(config),
        worker_(worker),
        openCount_(openCount),
        stream_(std::move(socket)),
        buffer_(std::min(config.options.maxHeaderBytes, std::numeric_limits<size_t>::max() - kReadSlack) +
                kReadSlack) {}

  // From the acceptor's thread.
  void start() {
    asio::dispatch(worker_.ioc, [self = shared_from_this()] {
      self->registered_ = self->worker_.connections.insert(self->worker_.connections.end(), self);
      if (self->worker_.draining) return self->close();
      self->waitForRequest();
    });
  }

  // Serving is ending: an idle connection closes now, a busy one after its
  // answer.
  void drain() {
    if (idle_) close();
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.close();
    const std::shared_ptr<Connection> self = shared_from_this();  // the list's reference goes next
    worker_.connections.erase(registered_);
    {
      std::lock_guard lock(openCount_.mu);
      --openCount_.open;
    }
    openCount_.changed.notify_all();
  }

 private:
  // What of the request decides the form of its answer.
  struct ReplyShape {
    bool head = false;
    bool keepAlive = false;
    unsigned version = 11;
  };

  // The handler's way back. The last copy of the Respond to go without
  // having answered sends a 500 instead.
  struct PendingAnswer {
    std::shared_ptr<Mailbox> mailbox;
    std::weak_ptr<Connection> connection;
    std::atomic<bool> answered{false};

    void deliver(HttpResponse response) {
      std::shared_lock lock(mailbox->mu);
      if (mailbox->ioc == nullptr) return;
      // At once when already on the connection's thread (an answer given
      // inside the handler call), else queued for it.
      if (mailbox->ioc->get_executor().running_in_this_thread()) {
        if (const auto self = connection.lock()) self->writeResponse(std::move(response));
        return;
      }
      bool post = false;
      {
        std::lock_guard queueLock(mailbox->queueMu);
        mailbox->queue.emplace_back(connection, std::move(response));
        post = !std::exchange(mailbox->taking, true);
      }
      if (post) asio::post(*mailbox->ioc, [mailbox = mailbox] { writeQueued(*mailbox); });
    }
    ~PendingAnswer() {
      if (!answered.exchange(true)) deliver(internalServerError());
    }
  };

  // On the mailbox's I/O thread.
  static void writeQueued(Mailbox& mailbox) {
    std::vector<std::pair<std::weak_ptr<Connection>, HttpResponse>> answers;
    {
      std::lock_guard lock(mailbox.queueMu);
      answers.swap(mailbox.queue);
      mailbox.taking = false;
    }
    for (auto& [connection, response] : answers) {
      if (const auto self = connection.lock()) self->writeResponse(std::move(response));
    }
  }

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
    idle_ = true;
    stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](error_code ec, size_t n) {
      self->idle_ = false;
      if (ec || self->closed_) return self->close();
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
    if (closed_) return;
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
    request.headers.reserve(static_cast<size_t>(std::distance(message.begin(), message.end())));
    for (const auto& field : message) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    request.body = std::move(message.body());
    shape_ = ReplyShape{request.method == "HEAD", message.keep_alive(), message.version()};

    // No time-out while the handler works: its answer is written under the
    // write time-out.
    stream_.expires_never();
    auto pending = std::make_shared<PendingAnswer>();
    pending->mailbox = worker_.mailbox;
    pending->connection = weak_from_this();
    Respond respond = [pending](HttpResponse response) {
      if (!pending->answered.exchange(true)) pending->deliver(std::move(response));
    };
    // Nothing may follow the call: the answer may already be written.
    try {
      config_.handler(std::move(request), respond);
    } catch (...) {
      respond(internalServerError());
    }
  }

  // A handler's answer in a form Beast can send, or 500.
  static bool sendable(const HttpResponse& out) {
    if (out.status < 100 || out.status > 999) return false;
    for (const auto& [name, value] : out.headers) {
      if (name.size() > kMaxFieldValueBytes || value.size() > kMaxFieldValueBytes) return false;
    }
    return true;
  }

  void writeResponse(HttpResponse out) {
    if (closed_) return;
    if (!sendable(out)) out = internalServerError();
    response_ = {};
    response_.version(shape_.version);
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
      if (!shape_.head) response_.body() = std::move(out.body);
    }
    const bool keepAlive = shape_.keepAlive && !handlerAsksClose && !worker_.draining;
    response_.keep_alive(keepAlive);

    stream_.expires_after(config_.options.writeTimeout);
    http::async_write(stream_, response_, [self = shared_from_this(), keepAlive](error_code ec, size_t) {
      self->response_ = {};
      if (ec || !keepAlive || self->worker_.draining) return self->close();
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
    discardInput();
  }

  void discardInput() {
    stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](error_code ec, size_t) {
      if (ec || self->closed_) return self->close();
      self->discardInput();
    });
  }

  // Constant after construction.
  const ServerConfig& config_;
  Worker& worker_;
  OpenCount& openCount_;

  // Used on the connection's I/O thread only.
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  http::response<http::string_body> response_;
  ReplyShape shape_;  // of the request being answered
  bool firstRequest_ = true;
  bool idle_ = false;    // waiting for the first byte of a request
  bool closed_ = false;
  std::list<std::shared_ptr<Connection>>::iterator registered_;
  std::shared_ptr<const std::string> continue_;  // the interim answer while it is written
};

}  // namespace

// ---- The server ----

class HttpServer::Impl {
 public:
  Impl(AsyncHandler handler, ServerOptions options)
      : config_{std::move(handler), options}, ioc_(1), acceptor_(ioc_), acceptRetry_(ioc_) {
    int threads = options.threads;
    if (threads <= 0) threads = static_cast<int>(std::thread::hardware_concurrency());
    for (int i = 0; i < std::max(1, threads); ++i) workers_.push_back(std::make_unique<Worker>());
  }

  ~Impl() {
    stop();
    {
      std::unique_lock lock(mu_);
      servingEnded_.wait(lock, [this] { return !serving_; });
    }
    // Answers that come in from now on are dropped.
    for (auto& worker : workers_) {
      std::unique_lock lock(worker->mailbox->mu);
      worker->mailbox->ioc = nullptr;
    }
  }

  std::string listen(const std::string& addr) {
    std::lock_guard lock(mu_);
    if (acceptor_.is_open() || serving_) return "listen tcp " + addr + ": already listening";

    ListenAddress parsed;
    if (std::string error = parseListenAddress(addr, &parsed); !error.empty()) return "listen tcp: " + error;
    const uint16_t port = parsed.port;

    std::optional<asio::ip::address> address;  // none: all interfaces
    if (!parsed.host.empty()) {
      error_code ec;
      address = asio::ip::make_address(parsed.host, ec);
      if (ec) {
        std::string error = resolve(parsed.host, address);
        if (!error.empty()) return "listen tcp: lookup " + parsed.host + ": " + error;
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
    for (auto& worker : workers_) {
      workerGuards_.push_back(asio::make_work_guard(worker->ioc));
      threads.emplace_back([this, w = worker.get()] { run(w->ioc); });
    }
    run(ioc_);  // until stop(), a fatal accept error, or shutdown() has closed the acceptor

    // A graceful shutdown waits here for the connections to close.
    {
      std::unique_lock lock(mu_);
      if (draining_ && !hardStop_) {
        const auto deadline = drainDeadline_;
        lock.unlock();
        std::unique_lock countLock(openCount_.mu);
        openCount_.changed.wait_until(countLock, deadline, [this] {
          return openCount_.open == 0 || hardStopRequested_.load();
        });
      }
    }
    for (auto& worker : workers_) worker->ioc.stop();
    for (std::thread& thread : threads) thread.join();
    workerGuards_.clear();
    // What is still open goes now; the threads are done with it.
    for (auto& worker : workers_) {
      const std::vector<std::shared_ptr<Connection>> left(worker->connections.begin(), worker->connections.end());
      for (const auto& connection : left) connection->close();
    }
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
      hardStop_ = true;
    }
    {
      std::lock_guard lock(openCount_.mu);
      hardStopRequested_ = true;
    }
    openCount_.changed.notify_all();
    ioc_.stop();
  }

  void shutdown(std::chrono::milliseconds grace) {
    {
      std::lock_guard lock(mu_);
      if (!serving_) {
        stopped_ = true;  // serve() that comes later returns at once
        return;
      }
      const auto deadline = std::chrono::steady_clock::now() + grace;
      if (draining_) {
        drainDeadline_ = std::min(drainDeadline_, deadline);
        return;
      }
      draining_ = true;
      drainDeadline_ = deadline;
    }
    asio::post(ioc_, [this] { beginDrain(); });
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

  // On the acceptor's thread: no more connections; each worker closes its
  // idle ones. run(ioc_) returns once the pending accept is cancelled.
  void beginDrain() {
    error_code ignored;
    acceptor_.close(ignored);
    acceptRetry_.cancel();
    for (auto& worker : workers_) {
      asio::post(worker->ioc, [w = worker.get()] {
        w->draining = true;
        const std::vector<std::shared_ptr<Connection>> open(w->connections.begin(), w->connections.end());
        for (const auto& connection : open) connection->drain();
      });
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
    Worker& target = *workers_[nextWorker_++ % workers_.size()];
    acceptor_.async_accept(target.ioc, [this, &target](error_code ec, tcp::socket socket) {
      if (!ec) {
        acceptBackoff_ = std::chrono::milliseconds{0};
        {
          std::lock_guard lock(openCount_.mu);
          ++openCount_.open;
        }
        // A draining worker closes it at once.
        std::make_shared<Connection>(std::move(socket), config_, target, openCount_)->start();
        if (acceptor_.is_open()) accept();
        return;
      }
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
      if (isTransientAcceptError(ec)) {
        acceptBackoff_ = std::min(std::max(acceptBackoff_ * 2, std::chrono::milliseconds{5}),
                                  std::chrono::milliseconds{1000});
        acceptRetry_.expires_after(acceptBackoff_);
        acceptRetry_.async_wait([this](error_code waitError) {
          if (!waitError && acceptor_.is_open()) accept();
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
  // io_contexts may still hold, refer to them.
  const ServerConfig config_;
  OpenCount openCount_;
  std::atomic<bool> hardStopRequested_{false};  // written under openCount_.mu

  // One per I/O thread. Declared before ioc_, so they outlive it: a pending
  // accept of ioc_ holds a socket of one of them.
  std::vector<std::unique_ptr<Worker>> workers_;
  asio::io_context ioc_;  // the acceptor's, run by the thread that calls serve()

  // Used by listen() before serving, then on the acceptor's thread only.
  tcp::acceptor acceptor_;
  asio::steady_timer acceptRetry_;
  std::chrono::milliseconds acceptBackoff_{0};
  size_t nextWorker_ = 0;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> workerGuards_;

  // Guarded by mu_.
  mutable std::mutex mu_;
  std::condition_variable servingEnded_;
  uint16_t port_ = 0;
  std::string boundText_;
  bool serving_ = false;
  bool stopped_ = false;
  bool hardStop_ = false;
  bool draining_ = false;
  std::chrono::steady_clock::time_point drainDeadline_;
  std::string fatalError_;
};

HttpServer::HttpServer(AsyncHandler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), options)) {}

HttpServer::HttpServer(Handler handler, ServerOptions options)
    : HttpServer(AsyncHandler([handler = std::move(handler)](HttpRequest request, Respond respond) {
                   respond(handler(request));
                 }),
                 options) {}

HttpServer::~HttpServer() = default;

std::string HttpServer::listen(const std::string& addr) { return impl_->listen(addr); }

uint16_t HttpServer::port() const { return impl_->port(); }

std::string HttpServer::serve() { return impl_->serve(); }

void HttpServer::stop() { impl_->stop(); }

void HttpServer::shutdown(std::chrono::milliseconds grace) { impl_->shutdown(grace); }

}  // namespace vostrel::service
