// The path cleaner and the router on any request target: no crash, no
// sanitizer report, no leak; cleaning is idempotent and gives a rooted path;
// a redirect's Location is one clean header value that the router then
// serves without a second redirect.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vostrel/http/router.h"
#include "tests/fuzz/fuzz_check.h"

using vostrel::fuzz::check;
using vostrel::service::cleanPath;
using vostrel::service::HttpRequest;
using vostrel::service::HttpResponse;
using vostrel::service::Router;

namespace {

const Router& router() {
  static const Router* r = [] {
    auto* router = new Router();
    for (const char* path : {"/start", "/addresses", "/addresses/add", "/admin", "/a b/%"}) {
      router->handle(path, [](const HttpRequest&) { return HttpResponse{}; });
    }
    return router;
  }();
  return *r;
}

HttpResponse route(const std::string& target) {
  HttpRequest request;
  request.method = "GET";
  request.target = target;
  return router()(request);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);

  const std::string once = cleanPath(input);
  check(!once.empty() && once.front() == '/', "cleaned path is rooted");
  check(cleanPath(once) == once, "cleaning a clean path changes nothing");

  const HttpResponse first = route(input);
  check(first.status == 200 || first.status == 301 || first.status == 400 || first.status == 404,
        "one of the router's answers");
  if (first.status != 301) return 0;
  const std::string location = first.header("Location");
  for (const char c : location) {
    const auto b = static_cast<unsigned char>(c);
    check(b > 0x20 && b < 0x7f, "Location is printable ASCII without spaces");
  }
  const HttpResponse second = route(location);
  check(second.status == 200 || second.status == 404, "the redirect leads to a clean path");
  return 0;
}
