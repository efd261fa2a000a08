// CoalescedRead: reads shared by the requests that ask for the same thing at
// about the same time. Every request is answered by a read that began after
// it arrived, never by one already running, so no answer is older than its
// request. Up to maxReads reads run at once; a request that finds them all
// busy waits for the next one to begin, and each read serves the whole batch
// that gathered before it began.
//
// Threads: get() from any thread; reads run on the pool, and the answers are
// handed over from there.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#include "vostrel/http/message.h"
#include "vostrel/http/worker_pool.h"

namespace vostrel::service {

class CoalescedRead {
 public:
  // read may block; pool must outlive this object's reads.
  CoalescedRead(WorkerPool& pool, std::function<HttpResponse()> read, size_t maxReads);
  CoalescedRead(const CoalescedRead&) = delete;
  CoalescedRead& operator=(const CoalescedRead&) = delete;

  void get(Respond respond);

 private:
  void readBatches();

  // Constant after construction.
  WorkerPool& pool_;
  const std::function<HttpResponse()> read_;
  const size_t maxReads_;

  // Guarded by mu_.
  std::mutex mu_;
  size_t reading_ = 0;            // reads running
  std::vector<Respond> waiting_;  // for the next read to begin
};

}  // namespace vostrel::service
