// WorkerPool: threads for work that blocks (a Redis command), so that the
// HTTP server's I/O threads never wait on it. A task starts at once on an idle
// thread, or on a new one while there are fewer than maxThreads; beyond that
// it waits in order. A thread that has found nothing to do for idleTimeout
// ends, so a pool shrinks back after a burst; when its last thread ends, the
// memory the burst left free is given back to the system (malloc_trim).
//
// Threads: run() from any thread. The destructor runs the tasks still queued,
// then waits for the threads to end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace vostrel::service {

class WorkerPool {
 public:
  static constexpr std::chrono::milliseconds kIdleTimeout{2000};

  explicit WorkerPool(size_t maxThreads, std::chrono::milliseconds idleTimeout = kIdleTimeout);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // An exception that escapes task is dropped.
  void run(std::function<void()> task);

  // Threads running now, busy or idle.
  size_t threads();

 private:
  void work();

  // Constant after construction.
  const size_t maxThreads_;
  const std::chrono::milliseconds idleTimeout_;

  // Guarded by mu_.
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable ended_;  // a thread ended
  std::deque<std::function<void()>> tasks_;
  size_t threads_ = 0;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace vostrel::service
