#include "vostrel/http/connection.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "vostrel/base/text.h"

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

// What the request's Transfer-Encoding values, all its fields taken as one
// list, ask of the server (RFC 9112 section 6.1): chunked alone is read; a
// coding the server does not know, without chunked, is 501; chunked beside
// another coding or twice, or an empty list, leaves the body's length in
// doubt and is 400. Either refusal closes the connection.
enum class Framing { kRead, kUnknownCoding, kBad };

Framing transferFraming(const std::vector<std::string_view>& values) {
  int chunked = 0, others = 0;
  for (std::string_view value : values) {
    for (const auto& coding : http::token_list(value)) {
      if (beast::iequals(coding, "chunked")) {
        ++chunked;
      } else {
        ++others;
      }
    }
  }
  if (chunked == 1 && others == 0) return Framing::kRead;
  if (chunked == 0 && others > 0) return Framing::kUnknownCoding;
  return Framing::kBad;
}

// The value of a "Transfer-Encoding:" line at the start of text (the field
// the parser stopped at), or nullopt when text starts with another field.
std::optional<std::string_view> transferEncodingLine(std::string_view text) {
  constexpr std::string_view kName = "transfer-encoding:";
  if (!startsWithIgnoreCase(text, kName)) return std::nullopt;
  text.remove_prefix(kName.size());
  text = text.substr(0, text.find('\r'));
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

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
      if (self->closed_) return;
      if (ec == http::error::bad_transfer_encoding || (!ec && self->hasTransferEncoding())) {
        return self->refuseFraming(ec);
      }
      if (ec) return self->onRequest(ec);
      self->readBody();
    });
  }

  bool hasTransferEncoding() const {
    return parser_->get().count(http::field::transfer_encoding) > 0;
  }

  // Before the body is read: a request whose framing Beast would settle by
  // Content-Length alone, ignoring a coding it does not know, is refused
  // here. When Beast itself stopped at the field (a Transfer-Encoding after
  // a Content-Length, or a second one after chunked), that field is the
  // first line left in the buffer.
  void refuseFraming(const error_code& ec) {
    std::vector<std::string_view> values;
    for (const auto& field : parser_->get()) {
      if (field.name() == http::field::transfer_encoding) values.push_back(field.value());
    }
    std::string stoppedAt;
    if (ec) {
      const auto data = buffer_.data();
      stoppedAt.assign(static_cast<const char*>(data.data()), std::min<size_t>(data.size(), kMaxFieldValueBytes));
      if (const std::optional<std::string_view> value = transferEncodingLine(stoppedAt)) values.push_back(*value);
    }
    const bool http10 = parser_->get().version() < 11;
    const Framing framing = transferFraming(values);
    // Without ec and with chunked alone, Beast reads the body.
    if (framing == Framing::kRead && !http10 && !ec) return readBody();
    if (framing == Framing::kUnknownCoding) {
      return refuse(http::status::not_implemented, "501 Not Implemented: unsupported transfer encoding");
    }
    // Chunked beside a Content-Length, and HTTP/1.0 (which has no transfer
    // codings), leave the framing in doubt too.
    refuse(http::status::bad_request, "400 Bad Request: bad Transfer-Encoding");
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
    response_.body().data = nullptr;
    response_.body().size = 0;
    response_.body().more = false;
    if (bodyAllowed) {
      response_.content_length(out.bodyText().size());
      if (!shape_.head) {
        // Kept until the write is done; a shared body is not copied.
        ownedBody_ = std::move(out.body);
        sharedBody_ = std::move(out.sharedBody);
        const std::string_view text = sharedBody_ ? std::string_view(*sharedBody_) : std::string_view(ownedBody_);
        response_.body().data = const_cast<char*>(text.data());
        response_.body().size = text.size();
      }
    }
    const bool keepAlive = shape_.keepAlive && !handlerAsksClose && !worker_.draining;
    response_.keep_alive(keepAlive);

    stream_.expires_after(config_.options.writeTimeout);
    http::async_write(stream_, response_, [self = shared_from_this(), keepAlive](error_code ec, size_t) {
      self->response_ = {};
      self->releaseBody();
      if (ec || !keepAlive || self->worker_.draining) return self->close();
      self->firstRequest_ = false;
      self->waitForRequest();
    });
  }

  // What the answer just written held on to.
  void releaseBody() {
    std::string().swap(ownedBody_);
    sharedBody_ = nullptr;
  }

  // The server's own answer to a request it will not serve; the connection
  // closes after it.
  void refuse(http::status status, std::string_view text) {
    response_ = {};
    response_.version(11);
    response_.result(status);
    response_.set(http::field::content_type, kTextPlain);
    response_.set(http::field::date, httpDate(std::chrono::system_clock::now()));
    ownedBody_ = std::string(text);
    sharedBody_ = nullptr;
    response_.body().data = ownedBody_.data();
    response_.body().size = ownedBody_.size();
    response_.body().more = false;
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
  // The answer being written; its body points into ownedBody_ or
  // sharedBody_, which live until the write is done.
  http::response<http::buffer_body> response_;
  std::string ownedBody_;
  std::shared_ptr<const std::string> sharedBody_;
  ReplyShape shape_;  // of the request being answered
  bool firstRequest_ = true;
  bool idle_ = false;    // waiting for the first byte of a request
  bool closed_ = false;
  std::list<std::shared_ptr<Connection>>::iterator registered_;
  std::shared_ptr<const std::string> continue_;  // the interim answer while it is written
};

void startConnection(tcp::socket socket, const ServerConfig& config, Worker& worker, OpenCount& openCount) {
  std::make_shared<Connection>(std::move(socket), config, worker, openCount)->start();
}

void drainConnections(Worker& worker) {
  worker.draining = true;
  const std::vector<std::shared_ptr<Connection>> open(worker.connections.begin(), worker.connections.end());
  for (const auto& connection : open) connection->drain();
}

void closeConnections(Worker& worker) {
  const std::vector<std::shared_ptr<Connection>> open(worker.connections.begin(), worker.connections.end());
  for (const auto& connection : open) connection->close();
}

}  // namespace vostrel::service
