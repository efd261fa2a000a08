// HttpServer: plain HTTP/1.x on one TCP listen address (listener.cc; each
// connection in connection.cc). Connections are dealt
// in turn to a few I/O threads, each running an io_context of its own; the
// requests of one connection are answered one after another (keep-alive).
// Every request goes to the one AsyncHandler, which is called on the
// connection's I/O thread and must not block there: work that waits (on
// Redis) runs elsewhere and hands its answer back, and the connection writes
// it on its own thread. So no connection waits on another's work.
//
// Threads: listen() and serve() from one thread (serve() blocks); port(),
// stop() and shutdown() from any thread. The destructor stops serving and
// waits for serve() to return; answers that come in later are dropped.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "vostrel/http/message.h"

namespace vostrel::service {

struct ServerOptions {
  // I/O threads; 0 is one per core. Handlers never block them, so more
  // threads than cores gain nothing.
  int threads = 0;
  std::chrono::milliseconds requestTimeout{30000};   // a request must arrive (headers+body) within this
  std::chrono::milliseconds idleTimeout{180000};     // idle keep-alive connection closed after this
  std::chrono::milliseconds writeTimeout{30000};     // an answer must be written within this
  size_t maxHeaderBytes = 1 << 20;                   // larger: 431 and close
  size_t maxBodyBytes = 1 << 20;                     // larger: 413 and close
  // After it has run a handler, an I/O thread keeps polling for this long
  // before it sleeps in the kernel. Under steady load the next event (a
  // request, a Redis reply) mostly comes within it, and is then taken
  // without a wake-up, which on a virtual machine costs far more than the
  // polling. A thread whose sleeps are long (work comes seldom) does not
  // poll, and a polling thread yields its core to any thread that is ready.
  // 0: sleep at once.
  std::chrono::microseconds pollBeforeSleep{500};
};

class HttpServer {
 public:
  explicit HttpServer(AsyncHandler handler, ServerOptions options = {});
  // A handler that answers at once; it runs on the I/O thread and must not
  // block.
  explicit HttpServer(Handler handler, ServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens on a listen address "host:port": ":16001" (all
  // interfaces), "127.0.0.1:0", "localhost:8080", "[::1]:0". Returns "" on
  // success, else the error text, e.g.
  // "listen tcp: address 16001: missing port in address" or
  // "listen tcp :16001: bind: address already in use".
  std::string listen(const std::string& addr);
  // The bound port (0 before listen() succeeded).
  uint16_t port() const;
  // Serves until stop(), shutdown() or a fatal accept error; returns that
  // error's text, or "" after stop() or shutdown().
  std::string serve();
  // Ends serving at once: open connections are closed, answers still being
  // worked on are dropped.
  void stop();
  // Ends serving gracefully: accepts no more connections, closes idle ones
  // at once, and lets each request already in flight be answered (with
  // "Connection: close") before its connection closes. serve() returns when
  // the last connection has closed, or after grace, when whatever is left
  // is closed as by stop(). Returns at once.
  void shutdown(std::chrono::milliseconds grace);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vostrel::service
