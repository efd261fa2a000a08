// StubHttpServer: a small HTTP/1.1 server on loopback for tests. Each request
// is recorded and answered by a responder function; answers may be delayed,
// held back for good, or cut off. One thread accepts, one thread serves each
// connection (keep-alive, Content-Length or chunked request bodies,
// "Connection: close"). All public members may be called from any thread,
// the responder included; the responder runs on connection threads, without
// any lock of the server held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vostrel::testing {

struct StubRequest {
  std::string method, target, body;
  std::vector<std::pair<std::string, std::string>> headers;
  // The first header of that name (ASCII case-insensitive), "" when absent.
  std::string header(std::string_view name) const;
  // How many headers of that name were sent.
  size_t headerCount(std::string_view name) const;
};

struct StubResponse {
  int status = 200;
  // Content-Length is added automatically. A Content-Length given here is
  // sent instead, as given; when the body is shorter than it announces, the
  // connection is closed after the body, which cuts the answer off.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay{0};  // wait before answering
  bool hang = false;                   // never answer (until the server is destroyed)
};

class StubHttpServer {
 public:
  using Responder = std::function<StubResponse(const StubRequest&)>;

  explicit StubHttpServer(Responder responder);  // listens on 127.0.0.1, ephemeral port, at once
  ~StubHttpServer();                             // stops, releases hung requests, joins threads
  StubHttpServer(const StubHttpServer&) = delete;
  StubHttpServer& operator=(const StubHttpServer&) = delete;

  uint16_t port() const;
  std::string baseUrl() const;  // "http://127.0.0.1:PORT"
  void setResponder(Responder responder);
  std::vector<StubRequest> requests() const;  // every request received, in arrival order
  size_t requestCount() const;
  // Connections accepted so far.
  size_t connectionCount() const;
  void clearRequests();

 private:
  struct Connection {
    int fd = -1;  // open while in connections_; closed under mu_
    std::thread thread;
    bool finished = false;
  };

  void acceptLoop();
  void serve(Connection* connection);
  // Waits until the delay has passed or the server stops; false when stopping.
  bool waitUnlessStopping(std::chrono::milliseconds delay, bool forever);
  void joinFinished();

  // Constant after construction (the accept thread is joined by the destructor).
  int listenFd_ = -1;
  int wakeRead_ = -1;  // the accept thread's stop signal: a pipe
  int wakeWrite_ = -1;
  uint16_t port_ = 0;
  std::thread acceptThread_;

  // Guarded by mu_.
  mutable std::mutex mu_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  Responder responder_;
  std::vector<StubRequest> requests_;
  std::list<Connection> connections_;  // the list itself changes on the accept thread only
  size_t accepted_ = 0;
};

}  // namespace vostrel::testing
