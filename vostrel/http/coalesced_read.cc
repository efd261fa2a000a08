#include "vostrel/http/coalesced_read.h"

#include <algorithm>
#include <utility>

namespace vostrel::service {

CoalescedRead::CoalescedRead(WorkerPool& pool, std::function<HttpResponse()> read, size_t maxReads)
    : pool_(pool), read_(std::move(read)), maxReads_(std::max<size_t>(1, maxReads)) {}

void CoalescedRead::get(Respond respond) {
  {
    std::lock_guard lock(mu_);
    waiting_.push_back(std::move(respond));
    if (reading_ == maxReads_) return;
    ++reading_;
  }
  pool_.run([this] { readBatches(); });
}

// On a pool thread: takes the batch waiting now, reads for it, answers it,
// and goes on while more requests came in meanwhile.
void CoalescedRead::readBatches() {
  std::vector<Respond> batch;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      batch.clear();
      batch.swap(waiting_);
      if (batch.empty()) {
        --reading_;
        return;
      }
    }
    HttpResponse answer;
    try {
      answer = read_();  // begins after every request of the batch arrived
    } catch (...) {
      answer = plainTextResponse(500, "500 Internal Server Error\n");
    }
    // One body for the whole batch: each answer holds a reference to it.
    answer.shareBody();
    for (size_t i = 0; i + 1 < batch.size(); ++i) batch[i](answer);
    batch.back()(std::move(answer));
  }
}

}  // namespace vostrel::service
