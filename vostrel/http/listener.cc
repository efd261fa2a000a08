// The HTTP server's listener: the listen socket, its accept loop, and the
// I/O threads the accepted connections (connection.h) are dealt to.
#include "vostrel/http/listener.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <sched.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "vostrel/base/text.h"
#include "vostrel/http/connection.h"
#include "vostrel/http/listen_address.h"

namespace vostrel::service {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;


// Socket errors are translated to text here and nowhere else: the system's
// message with a lower-case first letter ("address already in use").
std::string socketErrorText(const error_code& ec) {
  if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again) {
    return "no such host";
  }
  std::string text = ec.message();
  if (!text.empty()) text[0] = asciiLower(text[0]);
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

// The address as listen errors show it: ":port" for all interfaces.
// The address as listen errors show it: ":port" for all interfaces.
std::string endpointText(const std::optional<asio::ip::address>& address, uint16_t port) {
  if (!address) return ":" + std::to_string(port);
  if (address->is_v6()) return "[" + address->to_string() + "]:" + std::to_string(port);
  return address->to_string() + ":" + std::to_string(port);
}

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
      threads.emplace_back([this, w = worker.get()] {
        const IoThread::Scope scope(w->ioThread);
        run(w->ioc, config_.options.pollBeforeSleep);
      });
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
    for (auto& worker : workers_) closeConnections(*worker);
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
  void run(asio::io_context& ioc, std::chrono::microseconds pollBeforeSleep = {}) {
    for (;;) {
      try {
        if (pollBeforeSleep.count() > 0) {
          runPolling(ioc, pollBeforeSleep);
        } else {
          ioc.run();
        }
        return;
      } catch (const std::exception&) {
        // One connection's step failed (out of memory); the others go on.
      }
    }
  }

  // ioc.run(), except that after a handler the thread looks for more work
  // without blocking, for up to `window`, before it sleeps. It stops doing
  // so while sleeps are long (work comes seldom), so a thread that serves a
  // request now and then does not poll for nothing; and it yields the core
  // while it polls, so that it never keeps a runnable thread waiting.
  static void runPolling(asio::io_context& ioc, std::chrono::microseconds window) {
    using Clock = std::chrono::steady_clock;
    const auto longSleep = 4 * window;
    auto lastWork = Clock::now();
    bool polling = false;
    while (!ioc.stopped()) {
      if (ioc.poll() > 0) {
        lastWork = Clock::now();
      } else if (polling && Clock::now() - lastWork < window) {
        sched_yield();
      } else {
        const auto asleep = Clock::now();
        if (ioc.run_one() == 0) continue;
        lastWork = Clock::now();
        polling = lastWork - asleep < longSleep;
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
      asio::post(worker->ioc, [w = worker.get()] { drainConnections(*w); });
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
        // Answers go out when written, not held for the client's ACK (Nagle).
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        // A draining worker closes it at once.
        startConnection(std::move(socket), config_, target, openCount_);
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

