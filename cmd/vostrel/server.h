// HttpServer: plain HTTP/1.x on one TCP listen address. Each connection is
// served on its own strand, concurrently with all others; the requests of
// one connection are answered one after another (keep-alive). Every request
// goes to the one Handler, which runs on a thread of its own pool so that a
// handler waiting on Redis holds up no socket I/O.
//
// Threads: listen() and serve() from one thread (serve() blocks); port() and
// stop() from any thread. The destructor stops serving and waits for serve()
// and any running handler to return.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "cmd/vostrel/http_message.h"

namespace vostrel::service {

struct ServerOptions {
  // I/O threads, each with connections of its own. Handlers run on them and
  // may block (on Redis): a blocked handler holds up only the connections of
  // its thread, so there are more threads than cores.
  int threads = 16;
  std::chrono::milliseconds requestTimeout{30000};   // a request must arrive (headers+body) within this
  std::chrono::milliseconds idleTimeout{180000};     // idle keep-alive connection closed after this
  std::chrono::milliseconds writeTimeout{30000};     // an answer must be written within this
  size_t maxHeaderBytes = 1 << 20;                   // larger: 431 and close
  size_t maxBodyBytes = 1 << 20;                     // larger: 413 and close
};

class HttpServer {
 public:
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
  // Serves until stop() or a fatal accept error; returns that error's text,
  // or "" after stop().
  std::string serve();
  void stop();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vostrel::service
