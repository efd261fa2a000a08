#include "tests/service/io_thread_caller.h"

#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/post.hpp>

namespace vostrel::testing {

service::HttpResponse IoThreadCaller::operator()(const service::Router& router, service::HttpRequest request) {
  std::optional<service::HttpResponse> answer;
  const service::IoThread::Scope scope(thread_);
  // Handed to the loop, from whichever thread answers.
  router.serve(std::move(request), [this, &answer](service::HttpResponse w) {
    boost::asio::post(context_, [&answer, w = std::move(w)]() mutable { answer = std::move(w); });
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!answer && std::chrono::steady_clock::now() < deadline) context_.run_one_for(std::chrono::milliseconds(50));
  if (!answer) {
    service::HttpResponse none;
    none.status = 599;
    return none;
  }
  // The body as the server would write it, shared or not.
  if (answer->sharedBody) {
    answer->body = *answer->sharedBody;
    answer->sharedBody = nullptr;
  }
  return std::move(*answer);
}

}  // namespace vostrel::testing
