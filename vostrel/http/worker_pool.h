// WorkerPool: threads for work that blocks (a Redis command), so that the
// HTTP server's I/O threads never wait on it. A task starts at once on an idle
// thread, or on a new one while there are fewer than maxThreads; beyond that
// it waits in order. Threads stay once started.
//
// Threads: run() from any thread. The destructor runs the tasks still queued,
// then joins the threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vostrel::service {

class WorkerPool {
 public:
  explicit WorkerPool(size_t maxThreads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // An exception that escapes task is dropped.
  void run(std::function<void()> task);

 private:
  void work();

  // Constant after construction.
  const size_t maxThreads_;

  // Guarded by mu_.
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace vostrel::service
