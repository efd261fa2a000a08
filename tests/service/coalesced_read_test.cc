#include "vostrel/http/coalesced_read.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <string>

#include "vostrel/http/worker_pool.h"

namespace vostrel::service {
namespace {

using namespace std::chrono_literals;

// Reads numbered in the order they begin; each blocks until the test lets
// it finish, and answers its number. Answers are kept by request name.
class Reads {
 public:
  HttpResponse read() {
    std::unique_lock lock(mu_);
    const int number = ++begun_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return finishAllowed_ >= number; });
    HttpResponse response;
    response.body = std::to_string(number);
    return response;
  }
  Respond answerTo(std::string name) {
    return [this, name](HttpResponse response) {
      std::lock_guard lock(mu_);
      answers_[name] = std::string(response.bodyText());
      buffers_[name] = response.sharedBody.get();
      changed_.notify_all();
    };
  }
  void allowFinishUpTo(int number) {
    std::lock_guard lock(mu_);
    finishAllowed_ = number;
    changed_.notify_all();
  }
  bool waitBegun(int count) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 5s, [&] { return begun_ >= count; });
  }
  bool waitAnswers(size_t count) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 5s, [&] { return answers_.size() >= count; });
  }
  std::map<std::string, std::string> answers() {
    std::lock_guard lock(mu_);
    return answers_;
  }
  // The body buffer each request was answered with.
  std::map<std::string, const std::string*> buffers() {
    std::lock_guard lock(mu_);
    return buffers_;
  }
  int begun() {
    std::lock_guard lock(mu_);
    return begun_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int begun_ = 0;
  int finishAllowed_ = 0;
  std::map<std::string, std::string> answers_;
  std::map<std::string, const std::string*> buffers_;
};

// The pool goes first, so that its reads are over before what they use.
struct SharedReads {
  explicit SharedReads(size_t maxReads) : shared(pool, [this] { return reads.read(); }, maxReads) {}
  ~SharedReads() { reads.allowFinishUpTo(std::numeric_limits<int>::max()); }  // also when a test failed
  Reads reads;
  CoalescedRead shared;
  WorkerPool pool{8};
};

TEST(CoalescedRead, RequestsDuringAReadWaitForTheNextOneAndShareIt) {
  SharedReads fixture(1);
  Reads& reads = fixture.reads;
  CoalescedRead& shared = fixture.shared;

  shared.get(reads.answerTo("a"));
  ASSERT_TRUE(reads.waitBegun(1));
  shared.get(reads.answerTo("b"));  // while read 1 is in flight
  shared.get(reads.answerTo("c"));
  reads.allowFinishUpTo(1);
  ASSERT_TRUE(reads.waitAnswers(1));
  ASSERT_TRUE(reads.waitBegun(2));
  EXPECT_EQ(reads.answers(), (std::map<std::string, std::string>{{"a", "1"}}));

  shared.get(reads.answerTo("d"));  // while read 2 is in flight
  reads.allowFinishUpTo(3);
  ASSERT_TRUE(reads.waitAnswers(4));
  EXPECT_EQ(reads.answers(),
            (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}, {"c", "2"}, {"d", "3"}}));
  EXPECT_EQ(reads.begun(), 3);
  // The answers of one read are one buffer, not copies.
  const auto buffers = reads.buffers();
  ASSERT_NE(buffers.at("b"), nullptr);
  EXPECT_EQ(buffers.at("b"), buffers.at("c"));
}

TEST(CoalescedRead, SeveralReadsRunAtOnceUpToTheBound) {
  SharedReads fixture(2);
  Reads& reads = fixture.reads;
  CoalescedRead& shared = fixture.shared;

  shared.get(reads.answerTo("a"));
  ASSERT_TRUE(reads.waitBegun(1));
  shared.get(reads.answerTo("b"));  // a read of its own
  ASSERT_TRUE(reads.waitBegun(2));
  shared.get(reads.answerTo("c"));  // both busy: waits for read 3
  shared.get(reads.answerTo("d"));
  reads.allowFinishUpTo(3);
  ASSERT_TRUE(reads.waitAnswers(4));
  EXPECT_EQ(reads.answers(),
            (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "3"}}));
  EXPECT_EQ(reads.begun(), 3);
}

}  // namespace
}  // namespace vostrel::service
