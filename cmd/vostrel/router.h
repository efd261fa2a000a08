// Router: the service's request handler. It hands a request to the handler
// registered for its exact percent-decoded path (the query takes no part) and
// answers everything else itself: 400 for a target that is no valid
// origin-form, 301 to the cleaned path for a path not in clean form, 404 for
// an unknown path. Every method reaches the handler; method rules are the
// handlers'.
//
// Threads: register all routes with handle() before the first request; after
// that operator() may be called from any number of threads at once.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "cmd/vostrel/http_message.h"

namespace vostrel::service {

class Router {
 public:
  // path must begin with "/" and be new; otherwise std::invalid_argument.
  void handle(std::string path, Handler handler);

  HttpResponse operator()(const HttpRequest& request) const;

  // Whether path (decoded, as HttpRequest::path() gives it) has a route.
  bool has(std::string_view path) const { return routes_.find(path) != routes_.end(); }

 private:
  // Constant once serving starts.
  std::map<std::string, Handler, std::less<>> routes_;
};

}  // namespace vostrel::service
