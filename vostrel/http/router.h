// Router: the service's request handler. It hands a request to the handler
// registered for its exact percent-decoded path (the query takes no part) and
// answers everything else itself: 400 for a target that is neither
// origin-form nor absolute-form, 301 to the cleaned path for a path not in
// clean form (414 when that path is too long for a Location header), 404 for
// an unknown path. Every method reaches the handler; method rules are the
// handlers'.
//
// Threads: register all routes before the first request; after that serve()
// and operator() may be called from any number of threads at once.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "vostrel/http/message.h"

namespace vostrel::service {

// The lexically cleaned form of a rooted path: single slashes, no "."
// segments, each ".." removing the segment before it ("/.." is "/"). A
// trailing slash of the original stays unless the result is "/". Cleaning a
// clean path changes nothing.
std::string cleanPath(std::string_view path);

class Router {
 public:
  // path must begin with "/" and be new; otherwise std::invalid_argument.
  // A Handler runs on the thread that calls serve(), so it must not block:
  // handlers that wait on Redis are AsyncHandlers that answer from elsewhere.
  void handle(std::string path, Handler handler);
  void handle(std::string path, AsyncHandler handler);

  // Routes the request; respond is called with the answer, maybe later and
  // from another thread. Never blocks.
  void serve(HttpRequest request, Respond respond) const;
  // Routes the request and waits for its answer; for callers that may block.
  HttpResponse operator()(const HttpRequest& request) const;

  // Whether path (decoded, as HttpRequest::path() gives it) has a route.
  bool has(std::string_view path) const { return routes_.find(path) != routes_.end(); }

 private:
  // Constant once serving starts.
  std::map<std::string, AsyncHandler, std::less<>> routes_;
};

}  // namespace vostrel::service
