// Calls a router as the HTTP server does: on an I/O thread, whose loop runs
// until the answer is in, so that routes take their I/O-thread way (the
// thread's own Redis connection) and keep what they made with the thread
// from call to call.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "vostrel/http/io_thread.h"
#include "vostrel/http/message.h"
#include "vostrel/http/router.h"

namespace vostrel::testing {

class IoThreadCaller {
 public:
  // The answer, a shared body copied into body; a 599 answer when none
  // came within 10 s.
  service::HttpResponse operator()(const service::Router& router, service::HttpRequest request);

 private:
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> running_ =
      boost::asio::make_work_guard(context_);
  service::IoThread thread_{context_};  // goes before the io_context
};

}  // namespace vostrel::testing
