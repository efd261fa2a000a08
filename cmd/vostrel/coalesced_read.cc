#include "cmd/vostrel/coalesced_read.h"

#include <utility>

namespace vostrel::service {

CoalescedRead::CoalescedRead(WorkerPool& pool, std::function<HttpResponse()> read)
    : pool_(pool), read_(std::move(read)) {}

void CoalescedRead::get(Respond respond) {
  {
    std::lock_guard lock(mu_);
    waiting_.push_back(std::move(respond));
    if (reading_) return;
    reading_ = true;
  }
  pool_.run([this] { readBatches(); });
}

// On a pool thread: reads for the batch waiting now, answers it, and goes on
// while new requests came in meanwhile.
void CoalescedRead::readBatches() {
  std::vector<Respond> batch;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      batch.clear();
      batch.swap(waiting_);
      if (batch.empty()) {
        reading_ = false;
        return;
      }
    }
    HttpResponse answer;
    try {
      answer = read_();
    } catch (...) {
      answer = plainTextResponse(500, "500 Internal Server Error\n");
    }
    for (size_t i = 0; i + 1 < batch.size(); ++i) batch[i](answer);
    batch.back()(std::move(answer));
  }
}

}  // namespace vostrel::service
