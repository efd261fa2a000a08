#include "vostrel/http/worker_pool.h"

#include <malloc.h>

#include <algorithm>
#include <thread>
#include <utility>

namespace vostrel::service {

WorkerPool::WorkerPool(size_t maxThreads, std::chrono::milliseconds idleTimeout)
    : maxThreads_(std::max<size_t>(1, maxThreads)), idleTimeout_(idleTimeout) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  wake_.notify_all();
  ended_.wait(lock, [this] { return threads_ == 0; });
}

void WorkerPool::run(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;  // dropped with its captures
    tasks_.push_back(std::move(task));
    // Tasks already queued take the idle threads first.
    if (idle_ < tasks_.size() && threads_ < maxThreads_) {
      ++threads_;
      std::thread([this] { work(); }).detach();
      return;
    }
  }
  wake_.notify_one();
}

size_t WorkerPool::threads() {
  std::lock_guard lock(mu_);
  return threads_;
}

void WorkerPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (tasks_.empty()) {
      if (stopping_) break;
      ++idle_;
      const bool woken = wake_.wait_for(lock, idleTimeout_, [this] { return stopping_ || !tasks_.empty(); });
      --idle_;
      if (!woken) break;  // idle too long
      continue;
    }
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (...) {
    }
    task = nullptr;  // its captures go before the lock is taken again
    lock.lock();
  }
  const bool last = --threads_ == 0 && !stopping_;
  // The destructor may go on as soon as the lock is let go: nothing of the
  // pool is touched after that.
  ended_.notify_all();
  lock.unlock();
  if (last) malloc_trim(0);
}

}  // namespace vostrel::service
