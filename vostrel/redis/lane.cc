/*
 * Runs one non-blocking Redis connection as a small state machine on an io_context. A request
 * enters through read() and waits in unsent_; connect(), connectTo() and opened() bring the link
 * up, flush() writes all that waits and moves it to sent_, and readReplies() gives each reply to
 * the oldest request there until finish() can call its callback. Failures of the link meet in
 * broken(), which either queues the requests again or fails them. epoch_ is raised whenever a
 * connection starts or ends, so that late handlers of the earlier one return at once.
 */
#include "vostrel/redis/lane.h"

#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <deque>
#include <optional>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "vostrel/base/metrics.h"
#include "vostrel/redis/hiredis_reply.h"

namespace vostrel {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using Endpoint = asio::generic::stream_protocol::endpoint;

constexpr char kTimedOut[] = "time-out: Redis did not answer in time";

struct ReaderDeleter {
  void operator()(redisReader* r) const { redisReaderFree(r); }
};
struct ReplyDeleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};

// One command in the protocol's request form: an array of bulk strings.
void appendCommand(std::string& out, const RedisLane::Command& command) {
  // Lengths count bytes, so an argument may hold any bytes, line ends included. The command
  // {"get", "k"} becomes *2, $3, get, $1, k, each followed by CR LF.
  out += '*';
  out += std::to_string(command.size());
  out += "\r\n";
  for (const std::string& arg : command) {
    out += '$';
    out += std::to_string(arg.size());
    out += "\r\n";
    out += arg;
    out += "\r\n";
  }
}

// The system's text for a socket error, as hiredis gives it ("Connection
// refused").
std::string socketError(const error_code& ec) {
  if (ec == asio::error::eof) return "Server closed the connection";
  return ec.message();
}

void countError() { metrics::count("vostrel_redis_errors_total"); }

}  // namespace

// Handlers take shared_from_this(), so a State must be owned by a shared_ptr, as the RedisLane
// constructor arranges, and it can outlive its lane.
class RedisLane::State : public std::enable_shared_from_this<State> {
 public:
  State(asio::io_context& context, std::shared_ptr<RedisClient> client)
      : context_(context), client_(std::move(client)), socket_(context), resolver_(context), timer_(context) {}

  // The request is queued before connect() runs, because connect() can fail on the spot and
  // broken() must find the request to fail it. While connecting nothing more is needed: opened()
  // flushes whatever has gathered.
  void read(std::vector<Command> commands, Done done) {
    if (closed_) return;
    unsent_.push_back({std::move(commands), std::move(done)});
    if (link_ == Link::kClosed) return connect();
    if (link_ == Link::kOpen) postFlush();
  }

  // The lane is gone: nothing more is sent, answered or retried.
  void close() {
    closed_ = true;
    // Pending handlers of the connection compare this number and return. A posted flush and the
    // timer do not: the first finds unsent_ empty, the second checks closed_.
    ++epoch_;
    error_code ignored;
    socket_.close(ignored);
    resolver_.cancel();
    timer_.cancel();
    unsent_.clear();
    sent_.clear();
  }

 private:
  enum class Link { kClosed, kConnecting, kOpen };

  struct Request {
    std::vector<Command> commands;
    Done done;
    std::vector<RedisReply> replies{};
    bool setUp = false;   // AUTH and SELECT of a fresh connection
    bool resent = false;  // already sent on a connection that broke
    Clock::time_point sentAt{};
  };

  // ---- connecting ----

  void connect() {
    link_ = Link::kConnecting;
    ++epoch_;
    // Set again only when a caller's request is answered, so a server that accepts connections and
    // drops them at once does not cause a resend.
    answered_ = false;
    reader_.reset(redisReaderCreate());
    const Result<RedisAddress>& address = client_->address();
    // Failures while connecting pass false: nothing is queued again, so broken() does not call
    // connect() from within connect().
    if (!address) return broken(address.status(), false);
    if (!reader_) return broken(Status::error("dial " + client_->displayAddr() + ": out of memory"), false);
    connectDeadline_ = Clock::now() + client_->options().connectTimeout;
    armTimer(connectDeadline_);
    if (!address->socketPath.empty()) {
      return connectTo({Endpoint(asio::local::stream_protocol::endpoint(address->socketPath))}, 0);
    }
    error_code ec;
    const asio::ip::address ip = asio::ip::make_address(address->host, ec);
    if (!ec) return connectTo({Endpoint(asio::ip::tcp::endpoint(ip, static_cast<uint16_t>(address->port)))}, 0);
    resolver_.async_resolve(
        address->host, std::to_string(address->port),
        [self = shared_from_this(), epoch = epoch_](error_code ec, asio::ip::tcp::resolver::results_type found) {
          if (epoch != self->epoch_) return;
          if (ec || found.empty()) return self->broken(self->dialError(ec ? ec.message() : "no such host"), false);
          std::vector<Endpoint> endpoints;
          for (const auto& entry : found) endpoints.emplace_back(entry.endpoint());
          self->connectTo(std::move(endpoints), 0);
        });
  }

  // Tries the endpoints in turn.
  void connectTo(std::vector<Endpoint> endpoints, size_t next) {
    error_code ignored;
    // Closed so that async_connect opens a new socket for the next endpoint's protocol, say IPv4
    // after IPv6. All attempts share the deadline set in connect().
    socket_.close(ignored);
    const Endpoint endpoint = endpoints[next];
    socket_.async_connect(endpoint, [self = shared_from_this(), epoch = epoch_, endpoints = std::move(endpoints),
                                     next](error_code ec) mutable {
      if (epoch != self->epoch_) return;
      if (ec) {
        if (next + 1 < endpoints.size()) return self->connectTo(std::move(endpoints), next + 1);
        return self->broken(self->dialError(socketError(ec)), false);
      }
      self->opened();
    });
  }

  Status dialError(const std::string& text) const {
    return Status::error("dial " + client_->displayAddr() + ": " + text);
  }

  void opened() {
    error_code ec;
    const Endpoint local = socket_.local_endpoint(ec);
    if (!ec && local.protocol().family() != AF_UNIX) {
      const int one = 1;
      ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    link_ = Link::kOpen;
    const RedisAddress& address = *client_->address();
    Request setUp{{}, nullptr};
    setUp.setUp = true;
    if (!address.password.empty() || !address.username.empty()) {
      setUp.commands.push_back(address.username.empty() ? Command{"auth", address.password}
                                                        : Command{"auth", address.username, address.password});
    }
    if (address.db) setUp.commands.push_back({"select", std::to_string(*address.db)});
    // At the front, so AUTH and SELECT precede the waiting requests in the same write. An empty
    // set-up is left out because it would be matched with the first request's reply.
    if (!setUp.commands.empty()) unsent_.push_front(std::move(setUp));
    readReplies();
    flush();
  }

  // ---- sending ----

  // Requests given in this turn of the loop go out together.
  void postFlush() {
    if (flushPosted_) return;
    flushPosted_ = true;
    asio::post(context_, [self = shared_from_this()] {
      self->flushPosted_ = false;
      self->flush();
    });
  }

  void flush() {
    // One write at a time: out_ must stay unchanged until async_write ends. Requests that arrive
    // meanwhile are picked up by the flush() in the write's handler.
    if (link_ != Link::kOpen || writing_ || unsent_.empty()) return;
    out_.clear();
    const Clock::time_point now = Clock::now();
    while (!unsent_.empty()) {
      Request request = std::move(unsent_.front());
      unsent_.pop_front();
      for (const Command& command : request.commands) appendCommand(out_, command);
      request.sentAt = now;
      // Moved before the write ends, as replies can arrive before its handler runs. Appending
      // keeps sent_ in the order of the bytes, which is the order of the replies.
      sent_.push_back(std::move(request));
    }
    writing_ = true;
    asio::async_write(socket_, asio::buffer(out_), [self = shared_from_this(), epoch = epoch_](error_code ec, size_t) {
      if (epoch != self->epoch_) return;
      self->writing_ = false;
      if (ec) return self->broken(Status::error(socketError(ec)), true);
      self->flush();
    });
    armTimer(sent_.front().sentAt + client_->options().commandTimeout);
  }

  // ---- receiving ----

  void readReplies() {
    socket_.async_read_some(asio::buffer(in_), [self = shared_from_this(), epoch = epoch_](error_code ec, size_t n) {
      if (epoch != self->epoch_) return;
      if (ec) return self->broken(Status::error(socketError(ec)), true);
      if (redisReaderFeed(self->reader_.get(), self->in_.data(), n) != REDIS_OK) return self->protocolError();
      for (;;) {
        void* raw = nullptr;
        if (redisReaderGetReply(self->reader_.get(), &raw) != REDIS_OK) return self->protocolError();
        if (raw == nullptr) break;
        const std::unique_ptr<redisReply, ReplyDeleter> reply(static_cast<redisReply*>(raw));
        if (self->sent_.empty()) return self->broken(Status::error("Redis sent a reply nobody asked for"), false);
        Request& request = self->sent_.front();
        request.replies.push_back(translateReply(reply.get()));
        if (request.replies.size() < request.commands.size()) continue;
        // Taken out of the queue before finish(), because the callback may destroy the lane, which
        // clears sent_. The epoch check below ends the loop in that case too.
        Request done = std::move(request);
        self->sent_.pop_front();
        self->finish(std::move(done));
        if (epoch != self->epoch_) return;  // a refused AUTH closed the connection
      }
      self->readReplies();
    });
  }

  // After a parse error no later reply can be matched with its request, so the waiting requests
  // fail without a resend.
  void protocolError() {
    const char* text = reader_->errstr[0] ? reader_->errstr : "protocol error";
    broken(Status::error(text), false);
  }

  void finish(Request request) {
    if (request.setUp) {
      // One refused set-up command fails every waiting request with the server's text. Success
      // leaves answered_ alone: only a reply to a caller's request earns a resend.
      for (const RedisReply& reply : request.replies) {
        if (reply.failed()) return broken(Status::error(reply.str), false);
      }
      return;
    }
    answered_ = true;
    for (const RedisReply& reply : request.replies)
      if (reply.failed()) countError();
    request.done(std::move(request.replies));
  }

  // ---- failing ----

  // The connection is unusable. Its requests go once more on a fresh one
  // when mayResend and it had answered before; else they fail with why.
  void broken(const Status& why, bool mayResend) {
    ++epoch_;
    link_ = Link::kClosed;
    writing_ = false;
    error_code ignored;
    socket_.close(ignored);
    const bool resend = mayResend && answered_;
    std::deque<Request> waiting = std::move(sent_);
    sent_.clear();
    for (Request& request : unsent_) waiting.push_back(std::move(request));
    unsent_.clear();
    std::vector<Request> failed;
    for (Request& request : waiting) {
      if (request.setUp) continue;
      if (resend && !request.resent) {
        // Each request moves to a fresh connection at most once: if that one breaks too, it fails.
        request.resent = true;
        // The whole request goes again, so replies already received must go. With two of three
        // kept, the first new reply would complete it.
        request.replies.clear();
        unsent_.push_back(std::move(request));
      } else {
        failed.push_back(std::move(request));
      }
    }
    if (!unsent_.empty()) connect();
    if (failed.empty()) return;
    // Posted, because broken() can run inside read(), and done must not.
    asio::post(context_, [failed = std::move(failed), why]() mutable {
      for (Request& request : failed) {
        countError();
        request.done(why);
      }
    });
  }

  // ---- time-outs ----

  // One timer, set to the earliest deadline that matters: the connect's
  // while connecting, else the oldest request's.
  void armTimer(Clock::time_point deadline) {
    // An earlier expiry stays, and checkDeadlines() then sets the next one. With a connect
    // deadline at 5 s and a request due at 11 s, the timer fires at 5 s, finds nothing due and is
    // set to 11 s.
    if (timerSet_ && timer_.expiry() <= deadline) return;
    timerSet_ = true;
    timer_.expires_at(deadline);  // a later wait ends, aborted
    timer_.async_wait([self = shared_from_this(), wait = ++timerWait_](error_code) {
      // The error code is not needed: a replaced wait is known by its number. A wait cancelled by
      // close() still has the current number, hence closed_.
      if (wait != self->timerWait_ || self->closed_) return;
      self->timerSet_ = false;
      self->checkDeadlines();
    });
  }

  void checkDeadlines() {
    const Clock::time_point now = Clock::now();
    if (link_ == Link::kConnecting) {
      if (now >= connectDeadline_) return broken(dialError("i/o timeout"), false);
      return armTimer(connectDeadline_);
    }
    // The timer may have been set for an earlier deadline, so this one is worked out anew.
    // Checking the oldest request is enough, but its time-out fails all that wait.
    if (link_ == Link::kOpen && !sent_.empty()) {
      const Clock::time_point deadline = sent_.front().sentAt + client_->options().commandTimeout;
      if (now >= deadline) return broken(Status::error(kTimedOut), false);
      armTimer(deadline);
    }
  }

  // Constant after construction.
  asio::io_context& context_;
  const std::shared_ptr<RedisClient> client_;

  // Used on the io_context's thread only.
  asio::generic::stream_protocol::socket socket_;
  asio::ip::tcp::resolver resolver_;
  asio::steady_timer timer_;
  std::unique_ptr<redisReader, ReaderDeleter> reader_;
  Link link_ = Link::kClosed;
  uint64_t epoch_ = 0;     // the connection's number: handlers of an earlier one do nothing
  bool answered_ = false;  // the connection has answered a request
  bool closed_ = false;
  std::deque<Request> unsent_;  // waiting for the connection or the next write
  std::deque<Request> sent_;    // written, oldest first, replies pending
  std::string out_;             // the write in progress
  bool writing_ = false;
  bool flushPosted_ = false;
  bool timerSet_ = false;
  uint64_t timerWait_ = 0;
  Clock::time_point connectDeadline_{};
  std::array<char, 16384> in_{};
};

RedisLane::RedisLane(asio::io_context& context, std::shared_ptr<RedisClient> client)
    : state_(std::make_shared<State>(context, std::move(client))) {}

// Pending handlers keep the State alive, so dropping the pointer would not stop the lane; close()
// does.
RedisLane::~RedisLane() { state_->close(); }

void RedisLane::read(std::vector<Command> commands, Done done) { state_->read(std::move(commands), std::move(done)); }

}  // namespace vostrel
