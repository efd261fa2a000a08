#include "vostrel/http/connection.h"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/status.hpp>

#include "vostrel/base/text.h"

namespace vostrel::service {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// A refused connection gets this long to take our answer before we close.
constexpr std::chrono::milliseconds kLingerTime{500};
// Room in the read buffer beyond the header limit, so that an oversized
// header is reported as such and not as a full buffer.
constexpr size_t kReadSlack = 64 * 1024;
// What one read asks for: at least the first, at most the second, else what
// the buffer already has room for.
constexpr size_t kMinRead = 4096;
constexpr size_t kMaxRead = 64 * 1024;
// A header buffer grown past this by a long answer is given back after it.
constexpr size_t kKeptHeadBytes = 4096;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// The characters of an HTTP token (RFC 9110 section 5.6.2), by byte.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> chars{};
  for (char c = 'a'; c <= 'z'; ++c) chars[static_cast<unsigned char>(c)] = true;
  for (char c = 'A'; c <= 'Z'; ++c) chars[static_cast<unsigned char>(c)] = true;
  for (char c = '0'; c <= '9'; ++c) chars[static_cast<unsigned char>(c)] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) chars[static_cast<unsigned char>(c)] = true;
  return chars;
}();

// An HTTP token (a valid header name).
bool isToken(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!kTokenChars[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

bool listsToken(std::string_view list, std::string_view token) {
  for (const auto& item : http::token_list(list)) {
    if (equalsIgnoreCase(item, token)) return true;
  }
  return false;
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

// ---- The answer's head, as it goes out ----

// The fields the server writes itself, whatever the handler set.
bool isFramingField(std::string_view name) {
  return equalsIgnoreCase(name, "Content-Length") || equalsIgnoreCase(name, "Transfer-Encoding") ||
         equalsIgnoreCase(name, "Connection");
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// "name: value\r\n". Line breaks in the value become spaces, so that it
// cannot start a header or body of its own, and blanks at either end go.
void appendField(std::string& head, std::string_view name, std::string_view value) {
  while (!value.empty() && isBlank(value.front())) value.remove_prefix(1);
  while (!value.empty() && isBlank(value.back())) value.remove_suffix(1);
  head.append(name);
  head.append(": ");
  const size_t start = head.size();
  head.append(value);
  if (value.find('\r') != std::string_view::npos || value.find('\n') != std::string_view::npos) {
    std::replace_if(head.begin() + static_cast<std::ptrdiff_t>(start), head.end(),
                    [](char c) { return c == '\r' || c == '\n'; }, ' ');
  }
  head.append("\r\n");
}

struct HeadShape {
  unsigned version = 11;  // 10 or 11
  int status = 200;       // 100 to 999
  bool contentLength = true;
  size_t bodySize = 0;
  bool keepAlive = true;
};

// The status line and header of an answer: the handler's fields (header
// names that are tokens, but not the framing fields) in their order, those
// of one name together where the first of them stands; Date when the
// handler gave none; Content-Length; Connection when the connection does
// not do what its version assumes (keep-alive in HTTP/1.0, close in 1.1).
void appendHead(std::string& head, const HeadShape& shape,
                const std::vector<std::pair<std::string, std::string>>& fields, std::string_view date) {
  const unsigned status = static_cast<unsigned>(shape.status);
  const char statusLine[] = {'H', 'T', 'T', 'P', '/', '1', '.', shape.version >= 11 ? '1' : '0', ' ',
                             static_cast<char>('0' + status / 100), static_cast<char>('0' + status / 10 % 10),
                             static_cast<char>('0' + status % 10), ' '};
  head.append(statusLine, sizeof statusLine);
  const beast::string_view reason = http::obsolete_reason(static_cast<http::status>(status));
  head.append(reason.data(), reason.size());
  head.append("\r\n");

  bool dated = false;
  for (size_t i = 0; i < fields.size(); ++i) {
    const std::string& name = fields[i].first;
    if (!isToken(name) || isFramingField(name)) continue;
    const auto sameName = [&name](const auto& field) { return equalsIgnoreCase(field.first, name); };
    if (std::any_of(fields.begin(), fields.begin() + static_cast<std::ptrdiff_t>(i), sameName)) continue;
    dated = dated || equalsIgnoreCase(name, "Date");
    for (size_t j = i; j < fields.size(); ++j) {
      if (j == i || sameName(fields[j])) appendField(head, fields[j].first, fields[j].second);
    }
  }
  if (!dated) appendField(head, "Date", date);
  if (shape.contentLength) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, shape.bodySize).ptr;
    appendField(head, "Content-Length", std::string_view(digits, static_cast<size_t>(end - digits)));
  }
  if (shape.version < 11 && shape.keepAlive) head.append("Connection: keep-alive\r\n");
  if (shape.version >= 11 && !shape.keepAlive) head.append("Connection: close\r\n");
  head.append("\r\n");
}

// ---- The request, as it comes in ----

// Reads one request straight into an HttpRequest. A header field longer
// than kMaxFieldValueBytes is refused as a header over its limit.
class RequestReader : public http::basic_parser<true> {
 public:
  HttpRequest request;
  unsigned version = 11;
  size_t hostFields = 0;
  size_t transferEncodingFields = 0;

  // As the first Connection field says, or the version's default.
  bool keepAlive() const {
    if (version < 11) return connection_ && listsToken(request.headers[*connection_].second, "keep-alive");
    return !connection_ || !listsToken(request.headers[*connection_].second, "close");
  }
  // The first Expect field's value, or "".
  std::string_view expect() const {
    return expect_ ? std::string_view(request.headers[*expect_].second) : std::string_view();
  }

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target, int version,
                       error_code&) override {
    request.method.assign(method.data(), method.size());
    request.target.assign(target.data(), target.size());
    this->version = static_cast<unsigned>(version);
  }

  void on_response_impl(int, beast::string_view, int, error_code&) override {}

  void on_field_impl(http::field name, beast::string_view nameText, beast::string_view value,
                     error_code& ec) override {
    if (nameText.size() > kMaxFieldValueBytes || value.size() > kMaxFieldValueBytes) {
      ec = http::error::header_limit;
      return;
    }
    auto& headers = request.headers;
    if (headers.empty()) headers.reserve(8);
    if (name == http::field::host) ++hostFields;
    if (name == http::field::transfer_encoding) ++transferEncodingFields;
    if (name == http::field::connection && !connection_) connection_ = headers.size();
    if (name == http::field::expect && !expect_) expect_ = headers.size();
    headers.emplace_back(std::piecewise_construct, std::forward_as_tuple(nameText.data(), nameText.size()),
                         std::forward_as_tuple(value.data(), value.size()));
  }

  void on_header_impl(error_code&) override {}

  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override {
    if (!length) return;
    if (*length > request.body.max_size()) {
      ec = http::error::buffer_overflow;
      return;
    }
    request.body.reserve(static_cast<size_t>(*length));
  }

  size_t on_body_impl(beast::string_view body, error_code&) override {
    request.body.append(body.data(), body.size());
    return body.size();
  }

  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}

  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override {
    request.body.append(body.data(), body.size());
    return body.size();
  }

  void on_finish_impl(error_code&) override {}

  std::optional<size_t> connection_;  // index in request.headers
  std::optional<size_t> expect_;
};

}  // namespace

// Connection: one accepted socket, from its first request to its close.
// Everything of it runs on the one I/O thread whose io_context owns the
// socket; the handler's answer is handed there through the mailbox. Owned
// by its worker's list from start() to close().
//
// Time-outs: each phase sets a deadline, which one timer per connection
// checks. The timer is set at most the shortest time-out ahead, so that no
// deadline set meanwhile comes before it and moving a deadline costs no
// timer operation; only the shorter linger after a refusal sets it anew.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, const ServerConfig& config, Worker& worker, OpenCount& openCount)
      : config_(config),
        worker_(worker),
        openCount_(openCount),
        tick_(std::max<Clock::duration>(std::chrono::milliseconds(1),
                                        std::min({config.options.requestTimeout, config.options.idleTimeout,
                                                  config.options.writeTimeout}))),
        socket_(std::move(socket)),
        timer_(worker.ioc),
        buffer_(std::min(config.options.maxHeaderBytes, std::numeric_limits<size_t>::max() - kReadSlack) +
                kReadSlack) {}

  // From the acceptor's thread.
  void start() {
    asio::dispatch(worker_.ioc, [self = shared_from_this()] {
      self->registered_ = self->worker_.connections.insert(self->worker_.connections.end(), self);
      if (self->worker_.draining) return self->close();
      // Reads and writes are tried at once and waited for only when the
      // socket is not ready.
      error_code ec;
      self->socket_.non_blocking(true, ec);
      if (ec) return self->close();
      self->armTimer(Clock::now() + self->tick_);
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
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    socket_.close(ignored);
    timer_.cancel();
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

  // What follows a write.
  enum class AfterWrite { kReadBody, kNextRequest, kClose, kLinger };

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

  // ---- Time-outs ----

  void expireAfter(std::chrono::milliseconds timeout) {
    const Clock::time_point now = Clock::now();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
    deadline_ = timeout < left ? now + timeout : Clock::time_point::max();
  }

  void armTimer(Clock::time_point at) {
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this()](error_code ec) { self->onTimer(ec); });
  }

  void onTimer(const error_code& ec) {
    if (ec || closed_) return;  // cancelled: closed, or set anew
    const Clock::time_point now = Clock::now();
    if (now >= deadline_) return close();
    armTimer(deadline_ - now < tick_ ? deadline_ : now + tick_);
  }

  // ---- Reading ----

  // Before each request: wait for its first byte, under the request time-out
  // for the first request and the idle time-out for later ones. From its
  // first byte on, the whole request must arrive within the request
  // time-out.
  void waitForRequest() {
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(
        std::min<size_t>(config_.options.maxHeaderBytes, std::numeric_limits<uint32_t>::max())));
    parser_->body_limit(static_cast<uint64_t>(config_.options.maxBodyBytes));
    if (buffer_.size() > 0) {  // pipelined; parsed from the loop, as this may run inside a handler call
      expireAfter(config_.options.requestTimeout);
      asio::post(worker_.ioc, [self = shared_from_this()] {
        if (!self->closed_) self->parse();
      });
      return;
    }
    if (buffer_.capacity() > kReadSlack) buffer_.shrink_to_fit();
    expireAfter(firstRequest_ ? config_.options.requestTimeout : config_.options.idleTimeout);
    idle_ = true;
    readMore();
  }

  void readMore() {
    const size_t room = buffer_.max_size() - buffer_.size();
    if (room == 0) return refuseUnreadable(http::error::buffer_overflow);
    const size_t size = std::min(std::max(kMinRead, buffer_.capacity() - buffer_.size()), std::min(kMaxRead, room));
    socket_.async_read_some(buffer_.prepare(size), [self = shared_from_this()](error_code ec, size_t n) {
      if (self->closed_) return;
      if (ec) return self->close();  // the client has gone, or reset
      self->buffer_.commit(n);
      if (std::exchange(self->idle_, false)) self->expireAfter(self->config_.options.requestTimeout);
      self->parse();
    });
  }

  // Goes on with the request as far as the buffer allows: first its header,
  // then (once the header has passed the framing checks) its body.
  void parse() {
    if (parser_->is_header_done()) return readBody();
    error_code ec = http::error::need_more;
    if (buffer_.size() > 0) buffer_.consume(parser_->put(buffer_.data(), ec));
    if (ec == http::error::need_more) return readMore();
    if (ec == http::error::bad_transfer_encoding || (!ec && parser_->transferEncodingFields > 0)) {
      return refuseFraming(ec);
    }
    if (ec) return refuseUnreadable(ec);
    afterHeader();
  }

  // Before the body is read: a request whose framing Beast would settle by
  // Content-Length alone, ignoring a coding it does not know, is refused
  // here. When Beast itself stopped at the field (a Transfer-Encoding after
  // a Content-Length, or a second one after chunked), that field is the
  // first line left in the buffer.
  void refuseFraming(const error_code& ec) {
    std::vector<std::string_view> values;
    for (const auto& [name, value] : parser_->request.headers) {
      if (equalsIgnoreCase(name, "Transfer-Encoding")) values.push_back(value);
    }
    std::string stoppedAt;
    if (ec) {
      const auto data = buffer_.data();
      stoppedAt.assign(static_cast<const char*>(data.data()), std::min<size_t>(data.size(), kMaxFieldValueBytes));
      if (const std::optional<std::string_view> value = transferEncodingLine(stoppedAt)) values.push_back(*value);
    }
    const bool http10 = parser_->version < 11;
    const Framing framing = transferFraming(values);
    // Without ec and with chunked alone, Beast reads the body.
    if (framing == Framing::kRead && !http10 && !ec) return afterHeader();
    if (framing == Framing::kUnknownCoding) {
      return refuse(http::status::not_implemented, "501 Not Implemented: unsupported transfer encoding");
    }
    // Chunked beside a Content-Length, and HTTP/1.0 (which has no transfer
    // codings), leave the framing in doubt too.
    refuse(http::status::bad_request, "400 Bad Request: bad Transfer-Encoding");
  }

  // A client that asked "Expect: 100-continue" waits for the interim answer
  // before it sends the body.
  void afterHeader() {
    parser_->eager(true);  // the body as far as it has come, at each step
    const bool wantsContinue =
        parser_->version >= 11 && !parser_->is_done() && beast::iequals(parser_->expect(), "100-continue");
    if (!wantsContinue) return readBody();
    head_.assign(kContinue);
    startWrite(AfterWrite::kReadBody);
  }

  void readBody() {
    while (!parser_->is_done()) {
      if (buffer_.size() == 0) return readMore();
      error_code ec;
      buffer_.consume(parser_->put(buffer_.data(), ec));
      if (ec == http::error::need_more) return readMore();
      if (ec) return refuseUnreadable(ec);
    }
    onRequest();
  }

  // A request the parser could not take.
  void refuseUnreadable(const error_code& ec) {
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      return refuse(http::status::request_header_fields_too_large, "431 Request Header Fields Too Large");
    }
    if (ec == http::error::body_limit) return refuse(http::status::payload_too_large, "413 Request Entity Too Large");
    if (ec.category() == http::make_error_code(http::error::bad_target).category()) {
      return refuse(http::status::bad_request, "400 Bad Request");
    }
    close();
  }

  void onRequest() {
    // The parser has already refused versions other than 1.0 and 1.1.
    RequestReader& reader = *parser_;
    if (reader.hostFields > 1) return refuse(http::status::bad_request, "400 Bad Request: too many Host headers");
    if (reader.hostFields == 0 && reader.version >= 11) {
      return refuse(http::status::bad_request, "400 Bad Request: missing required Host header");
    }
    shape_ = ReplyShape{reader.request.method == "HEAD", reader.keepAlive(), reader.version};

    // No time-out while the handler works: its answer is written under the
    // write time-out.
    deadline_ = Clock::time_point::max();
    auto pending = std::make_shared<PendingAnswer>();
    pending->mailbox = worker_.mailbox;
    pending->connection = weak_from_this();
    Respond respond = [pending](HttpResponse response) {
      if (!pending->answered.exchange(true)) pending->deliver(std::move(response));
    };
    // Nothing may follow the call: the answer may already be written, and
    // the next request begun.
    try {
      config_.handler(std::move(reader.request), respond);
    } catch (...) {
      respond(internalServerError());
    }
  }

  // ---- Writing ----

  // A handler's answer in a form the server can send, or 500.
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
    const bool bodyAllowed = out.status >= 200 && out.status != 204 && out.status != 304;
    bool handlerAsksClose = false;
    for (const auto& [name, value] : out.headers) {
      if (equalsIgnoreCase(name, "Connection")) handlerAsksClose = handlerAsksClose || listsToken(value, "close");
    }
    const bool keepAlive = shape_.keepAlive && !handlerAsksClose && !worker_.draining;
    head_.clear();
    appendHead(head_, {shape_.version, out.status, bodyAllowed, out.bodyText().size(), keepAlive}, out.headers,
               worker_.dates.at(std::chrono::system_clock::now()));
    if (bodyAllowed && !shape_.head) {
      // Kept until the write is done; a shared body is not copied, and one
      // sent often goes from a file.
      if (out.sharedBody) {
        sharedBody_ = std::move(out.sharedBody);
        bodyFile_ = worker_.bodyFiles.fileFor(sharedBody_);
        if (!bodyFile_) body_ = *sharedBody_;
      } else {
        ownedBody_ = std::move(out.body);
        body_ = ownedBody_;
      }
    }
    expireAfter(config_.options.writeTimeout);
    startWrite(keepAlive ? AfterWrite::kNextRequest : AfterWrite::kClose);
  }

  // The server's own answer to a request it will not serve; the connection
  // closes after it.
  void refuse(http::status status, std::string_view text) {
    HttpResponse out;
    out.status = static_cast<int>(status);
    out.headers.emplace_back("Content-Type", kTextPlain);
    head_.clear();
    appendHead(head_, {11, out.status, true, text.size(), false}, out.headers,
               worker_.dates.at(std::chrono::system_clock::now()));
    ownedBody_.assign(text);
    body_ = ownedBody_;
    expireAfter(config_.options.writeTimeout);
    startWrite(AfterWrite::kLinger);
  }

  // Sends head_, then body_ or bodyFile_.
  void startWrite(AfterWrite after) {
    afterWrite_ = after;
    headSent_ = 0;
    bodySent_ = 0;
    writeSome();
  }

  void writeSome() {
    const int fd = socket_.native_handle();
    for (;;) {
      const size_t bodySize = bodyFile_ ? bodyFile_->size() : body_.size();
      ssize_t n;
      if (headSent_ < head_.size() || (!bodyFile_ && bodySent_ < body_.size())) {
        iovec parts[2] = {{head_.data() + headSent_, head_.size() - headSent_}, {nullptr, 0}};
        if (!bodyFile_) parts[1] = {const_cast<char*>(body_.data()) + bodySent_, body_.size() - bodySent_};
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = 2;
        // Before a file's body the head waits for it, so that they share
        // packets.
        n = ::sendmsg(fd, &message, MSG_NOSIGNAL | (bodyFile_ ? MSG_MORE : 0));
      } else if (bodySent_ < bodySize) {
        off_t offset = static_cast<off_t>(bodySent_);
        n = ::sendfile(fd, bodyFile_->fd(), &offset, bodySize - bodySent_);
      } else {
        return writeDone();
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return close();
        socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](error_code ec) {
          if (ec || self->closed_) return self->close();
          self->writeSome();
        });
        return;
      }
      size_t sent = static_cast<size_t>(n);
      const size_t ofHead = std::min(sent, head_.size() - headSent_);
      headSent_ += ofHead;
      bodySent_ += sent - ofHead;
    }
  }

  void writeDone() {
    releaseBody();
    switch (afterWrite_) {
      case AfterWrite::kReadBody:
        return readBody();
      case AfterWrite::kLinger:
        return lingerAndClose();
      case AfterWrite::kClose:
        return close();
      case AfterWrite::kNextRequest:
        if (worker_.draining) return close();
        firstRequest_ = false;
        return waitForRequest();
    }
  }

  // What the answer just written held on to.
  void releaseBody() {
    body_ = {};
    std::string().swap(ownedBody_);
    sharedBody_ = nullptr;
    bodyFile_ = nullptr;
    if (head_.capacity() > kKeptHeadBytes) std::string().swap(head_);
  }

  // Ends our side, then reads and drops what the client still sends for a
  // short while, so that closing with unread data does not reset the
  // connection before the client has read our answer.
  void lingerAndClose() {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    expireAfter(kLingerTime);
    armTimer(deadline_);  // maybe sooner than the timer stands
    buffer_.clear();
    discardInput();
  }

  void discardInput() {
    socket_.async_read_some(buffer_.prepare(kMinRead), [self = shared_from_this()](error_code ec, size_t) {
      if (ec || self->closed_) return self->close();
      self->discardInput();
    });
  }

  // Constant after construction.
  const ServerConfig& config_;
  Worker& worker_;
  OpenCount& openCount_;
  const Clock::duration tick_;  // the shortest time-out: the timer's longest setting

  // Used on the connection's I/O thread only.
  tcp::socket socket_;
  asio::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();  // of the phase under way
  beast::flat_buffer buffer_;
  std::optional<RequestReader> parser_;
  // The answer being written: head_, then the body from body_ (a view of
  // ownedBody_ or sharedBody_) or from bodyFile_; each lives until the write
  // is done.
  std::string head_;
  std::string_view body_;
  std::string ownedBody_;
  std::shared_ptr<const std::string> sharedBody_;
  std::shared_ptr<const BodyFile> bodyFile_;
  size_t headSent_ = 0;
  size_t bodySent_ = 0;
  AfterWrite afterWrite_ = AfterWrite::kClose;
  ReplyShape shape_;  // of the request being answered
  bool firstRequest_ = true;
  bool idle_ = false;  // waiting for the first byte of a request
  bool closed_ = false;
  std::list<std::shared_ptr<Connection>>::iterator registered_;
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
