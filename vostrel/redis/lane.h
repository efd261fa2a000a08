// RedisLane: one Redis connection that an I/O thread reads through without
// blocking. The read-only commands its requests give it within one turn of
// the event loop go out in one write, after those already sent, and each
// request's replies come back on the same thread, in order. So a request
// served there takes no hand-off to another thread and no connection of its
// own, and many requests share a round trip.
//
// The lane connects when first used and again after its connection broke,
// with the client's address, credentials (AUTH), db (SELECT) and time-outs.
// When a connection that has answered before breaks (a restart, the
// server's idle time-out), the requests it held are sent once more on a
// fresh one, as the blocking client resends a read; after a time-out, a
// failed connect or a refused AUTH, every waiting request fails with the
// reason. Failures count in vostrel_redis_errors_total.
//
// Threads: made, used and destroyed on the io_context's thread (or after
// that thread has ended).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vostrel/base/status.h"
#include "vostrel/redis/client.h"

namespace boost::asio {
class io_context;
}

namespace vostrel {

class RedisLane {
 public:
  using Command = std::vector<std::string>;
  // The replies in order (a command's error reply as an element of kind
  // kError), or why the exchange failed.
  using Done = std::function<void(Result<std::vector<RedisReply>>)>;

  RedisLane(boost::asio::io_context& context, std::shared_ptr<RedisClient> client);
  // Requests still waiting are dropped without an answer.
  ~RedisLane();
  RedisLane(const RedisLane&) = delete;
  RedisLane& operator=(const RedisLane&) = delete;

  // Sends commands, which must only read, as one request; done is called on
  // this thread, never from inside read().
  void read(std::vector<Command> commands, Done done);

 private:
  class State;
  const std::shared_ptr<State> state_;
};

}  // namespace vostrel
