// A private redis-server for one test: started on a Unix socket in a fresh
// temporary folder, without automatic persistence (a save rule that never
// fires within a test), and stopped (killed) on
// destruction, also when the test fails. Tests never touch another Redis.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "vostrel/redis/client.h"

namespace vostrel::testing {

class RedisServer {
 public:
  // Starts the server and waits until it answers. With tcp, it listens on a
  // free loopback port instead of a socket.
  explicit RedisServer(bool tcp = false);
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  // The address to hand to RedisClient or REDIS_ADDR.
  const std::string& addr() const { return addr_; }
  // A client of this server for the test's own checks.
  std::shared_ptr<RedisClient> client();
  // Stops the server now; addr() then refuses connections.
  void stop();
  // Makes the server write its data to disk now (SAVE), for restart(true).
  void save();
  // Starts it again on the same address. keepData: when it runs it saves
  // first, and the new server loads the last save; otherwise it starts empty.
  void restart(bool keepData = false);
  // Freezes the server (SIGSTOP) so that it accepts nothing and answers
  // nothing, as a stalled server would; resume() thaws it.
  void pause();
  void resume();

 private:
  void launch();

  std::string dir_;
  std::string addr_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// A number of the server's INFO text through client: the field's value in
// that section ("clients", "connected_clients"); nullopt when absent or when
// the server does not answer.
std::optional<long long> infoNumber(RedisClient& client, const std::string& section,
                                    const std::string& field);

// How many times the server has run command (lower case: "get",
// "xreadgroup") since it started: a step of another client, seen from
// outside it. nullopt when the server does not answer.
std::optional<long long> commandCalls(RedisClient& client, const std::string& command);

}  // namespace vostrel::testing
