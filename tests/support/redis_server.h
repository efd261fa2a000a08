// A private redis-server for one test: started on a Unix socket in a fresh
// temporary folder, without persistence unless asked for, and stopped
// (killed) on destruction, also when the test fails. Tests never touch
// another Redis.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "vostrel/redis.h"

namespace vostrel::testing {

struct RedisServerOptions {
  // Listen on a free loopback port instead of a Unix socket.
  bool tcp = false;
  // Keep every write in an append-only file (fsync on each write), so that
  // restart() comes back with the same data even after a kill -9.
  bool persistent = false;
};

class RedisServer {
 public:
  // Starts the server and waits until it answers. With tcp, it listens on a
  // free loopback port instead of a socket.
  explicit RedisServer(bool tcp = false);
  explicit RedisServer(RedisServerOptions options);
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  // The address to hand to RedisClient or REDIS_ADDR.
  const std::string& addr() const { return addr_; }
  // A client of this server for the test's own checks.
  std::shared_ptr<RedisClient> client();
  // Stops the server now; addr() then refuses connections.
  void stop();
  // Starts it again on the same address; the data is lost unless the server
  // is persistent.
  void restart();
  // Freezes the server (SIGSTOP) so that it accepts nothing and answers
  // nothing, as a stalled server would; resume() thaws it.
  void pause();
  void resume();

 private:
  void launch();

  std::string dir_;
  std::string addr_;
  int port_ = 0;
  bool persistent_ = false;
  pid_t pid_ = -1;
};

}  // namespace vostrel::testing
