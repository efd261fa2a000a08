// One accepted socket, from its first request to its close, under the
// server's time-outs: the request time-out for a request to arrive (headers
// and body), the idle time-out between keep-alive requests, the write
// time-out for an answer. Internal to the HTTP server (listener.cc and
// connection.cc); everything of a connection runs on the one I/O thread whose
// io_context owns its socket.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "vostrel/http/body_files.h"
#include "vostrel/http/http_date.h"
#include "vostrel/http/io_thread.h"
#include "vostrel/http/listener.h"
#include "vostrel/http/message.h"

namespace vostrel::service {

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
  explicit Mailbox(boost::asio::io_context* context) : ioc(context) {}

  std::shared_mutex mu;
  boost::asio::io_context* ioc;  // guarded by mu; cleared, exclusively, before the io_context goes

  std::mutex queueMu;
  // Guarded by queueMu.
  std::vector<std::pair<std::weak_ptr<Connection>, HttpResponse>> queue;
  bool taking = false;  // a handler that takes the queue is posted
};

// One I/O thread's io_context and the connections it serves.
struct Worker {
  boost::asio::io_context ioc{1};
  const std::shared_ptr<Mailbox> mailbox = std::make_shared<Mailbox>(&ioc);

  // Used on the worker's thread only (by serve() once that has ended).
  // Declared after the io_context, so that the connections go first.
  std::list<std::shared_ptr<Connection>> connections;
  bool draining = false;
  // Used on the worker's thread only.
  HttpDateCache dates;
  BodyFiles bodyFiles;

  // What handlers keep with this thread; declared last, so that it goes
  // before the connections and the io_context.
  IoThread ioThread{ioc};
};

// Serves socket on worker's thread until it closes; counted in openCount
// (which the caller has already raised) until then. config, worker and
// openCount must outlive it. From any thread.
void startConnection(boost::asio::ip::tcp::socket socket, const ServerConfig& config, Worker& worker,
                     OpenCount& openCount);

// On worker's thread: serving is ending, so no connection of it keeps the
// connection alive after its answer, and the idle ones close now.
void drainConnections(Worker& worker);

// Closes every connection of worker; on its thread, or once that has ended.
void closeConnections(Worker& worker);

}  // namespace vostrel::service
