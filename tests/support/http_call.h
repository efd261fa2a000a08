// One HTTP/1.1 exchange with a server on 127.0.0.1, over a plain socket, so
// that black-box tests can use any method and see every header as sent.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vostrel::testing {

struct HttpAnswer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The value of the first header of that name (any case); nullopt when absent.
  std::optional<std::string> header(const std::string& name) const;
};

// A TCP connection to 127.0.0.1:port whose reads give up after
// receiveTimeout seconds; -1 when nothing accepts it. The caller closes it.
int connectLoopback(int port, int receiveTimeout = 10);

// Sends method target with body (Content-Length added when non-empty) and
// "Connection: close", reads the answer to its end (at most 10 s).
std::optional<HttpAnswer> httpCall(int port, const std::string& method, const std::string& target,
                                   const std::string& body = "",
                                   const std::vector<std::string>& extraHeaders = {});

}  // namespace vostrel::testing
