// CoalescedRead: one read shared by every request that asks for the same
// thing at about the same time. A request that arrives while a read is in
// flight waits for the next read, never for the one already running, so no
// answer is older than its request. At most one read runs at a time; each
// serves the whole batch that gathered before it began.
//
// Threads: get() from any thread; reads run on the pool, and the answers are
// handed over from there.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "cmd/vostrel/http_message.h"
#include "cmd/vostrel/worker_pool.h"

namespace vostrel::service {

class CoalescedRead {
 public:
  // read may block; pool must outlive this object's reads.
  CoalescedRead(WorkerPool& pool, std::function<HttpResponse()> read);
  CoalescedRead(const CoalescedRead&) = delete;
  CoalescedRead& operator=(const CoalescedRead&) = delete;

  void get(Respond respond);

 private:
  void readBatches();

  // Constant after construction.
  WorkerPool& pool_;
  const std::function<HttpResponse()> read_;

  // Guarded by mu_.
  std::mutex mu_;
  bool reading_ = false;
  std::vector<Respond> waiting_;  // for the next read
};

}  // namespace vostrel::service
