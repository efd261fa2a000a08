#include "vostrel/api/thread_reads.h"

#include <algorithm>
#include <utility>

#include <malloc.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "vostrel/http/io_thread.h"

namespace vostrel::service {
namespace {

// What an I/O thread keeps for each Redis client its routes read through.
struct ThreadLane {
  std::shared_ptr<RedisLane> lane;
};

// Gives memory back once an I/O thread's shared reads have stopped for a
// while. A burst's answers (a long address list shared by hundreds of
// requests) are freed on the thread, and glibc keeps what is freed in the
// thread's heap until told to trim it.
class QuietTrim : public std::enable_shared_from_this<QuietTrim> {
 public:
  static constexpr std::chrono::seconds kQuiet{1};

  explicit QuietTrim(boost::asio::io_context& context) : timer_(context) {}

  void readDone() {
    busy_ = true;
    if (!armed_) arm();
  }

 private:
  void arm() {
    armed_ = true;
    timer_.expires_after(kQuiet);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec) return;
      if (std::exchange(self->busy_, false)) return self->arm();
      self->armed_ = false;
      malloc_trim(0);
    });
  }

  // Used on the thread only.
  boost::asio::steady_timer timer_;
  bool busy_ = false;  // a read ended since the timer was set
  bool armed_ = false;
};

QuietTrim& quietTrim(IoThread& thread) {
  return thread.local<QuietTrim>(nullptr, [&] { return std::make_shared<QuietTrim>(thread.context()); });
}

}  // namespace

std::shared_ptr<RedisLane> threadLane(const std::shared_ptr<RedisClient>& client) {
  IoThread* thread = IoThread::current();
  if (thread == nullptr || client == nullptr) return nullptr;
  return thread
      ->local<ThreadLane>(client.get(),
                          [&] {
                            return std::make_shared<ThreadLane>(
                                ThreadLane{std::make_shared<RedisLane>(thread->context(), client)});
                          })
      .lane;
}

BatchedRead::BatchedRead(boost::asio::io_context& context, Read read, size_t maxReads)
    : context_(context), read_(std::move(read)), maxReads_(std::max<size_t>(1, maxReads)) {}

void BatchedRead::get(Respond respond) {
  waiting_.push_back(std::move(respond));
  if (beginPosted_ || reading_ == maxReads_) return;
  // The rest of this turn's requests join before the read begins.
  beginPosted_ = true;
  boost::asio::post(context_, [self = shared_from_this()] {
    self->beginPosted_ = false;
    self->begin();
  });
}

void BatchedRead::begin() {
  if (waiting_.empty() || reading_ == maxReads_) return;
  ++reading_;
  read_([self = shared_from_this(), batch = std::exchange(waiting_, {})](HttpResponse answer) {
    --self->reading_;
    answer.shareBody();
    for (size_t i = 0; i + 1 < batch.size(); ++i) batch[i](answer);
    batch.back()(std::move(answer));
    if (IoThread* thread = IoThread::current()) quietTrim(*thread).readDone();
    self->begin();
  });
}

}  // namespace vostrel::service
