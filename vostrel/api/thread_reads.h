// Reads a route makes on the I/O thread that serves the request, so that it
// takes no hand-off to a pool: the thread's own Redis connection, and the
// sharing of one read among the requests that want it at the same time.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "vostrel/http/message.h"
#include "vostrel/redis/lane.h"

namespace boost::asio {
class io_context;
}

namespace vostrel::service {

// The calling I/O thread's lane to client's server, made on first use;
// nullptr when the caller is not on an I/O thread.
std::shared_ptr<RedisLane> threadLane(const std::shared_ptr<RedisClient>& client);

// BatchedRead: on one I/O thread, requests for the same answer share one
// read. The requests of one turn of the event loop go as one batch; while
// maxReads reads are under way, new requests wait for the next to begin.
// Every batch is answered by a read that began after its last request
// arrived, so no answer is older than its request; the batch's answers share
// one body.
//
// Threads: made and used on one I/O thread.
class BatchedRead : public std::enable_shared_from_this<BatchedRead> {
 public:
  using Answer = std::function<void(HttpResponse)>;
  // Begins a read; calls its argument, once, with the answer.
  using Read = std::function<void(Answer)>;

  BatchedRead(boost::asio::io_context& context, Read read, size_t maxReads);
  BatchedRead(const BatchedRead&) = delete;
  BatchedRead& operator=(const BatchedRead&) = delete;

  void get(Respond respond);

 private:
  void begin();

  // Constant after construction.
  boost::asio::io_context& context_;
  const Read read_;
  const size_t maxReads_;

  // Used on the thread only.
  std::vector<Respond> waiting_;  // for the next read to begin
  size_t reading_ = 0;
  bool beginPosted_ = false;
};

}  // namespace vostrel::service
