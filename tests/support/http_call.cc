/*
 * Runs one HTTP exchange over a blocking loopback socket: httpCall connects, sends the request,
 * reads until the connection ends, and only then splits the bytes into status, headers and body.
 * The body is whatever follows the head, so a Content-Length or chunked encoding in the answer is
 * not interpreted.
 */
#include "tests/support/http_call.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <strings.h>

namespace vostrel::testing {

std::optional<std::string> HttpAnswer::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return std::nullopt;
}

int connectLoopback(int port, int receiveTimeout) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  timeval tv{receiveTimeout, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::optional<HttpAnswer> httpCall(int port, const std::string& method, const std::string& target,
                                   const std::string& body,
                                   const std::vector<std::string>& extraHeaders) {
  const int fd = connectLoopback(port);
  if (fd < 0) return std::nullopt;
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& h : extraHeaders) req += h + "\r\n";
  if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  for (size_t sent = 0; sent < req.size();) {
    // MSG_NOSIGNAL makes a write to a closed connection return an error, where SIGPIPE would by
    // default end the test process.
    const ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may answer (413) before it has read everything
    sent += static_cast<size_t>(n);
  }
  std::string raw;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero is the server's close, a negative value a time-out or an error; what has arrived by
    // then is still parsed.
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);

  const size_t headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string::npos || raw.compare(0, 9, "HTTP/1.1 ") != 0) return std::nullopt;
  HttpAnswer answer;
  // Nine characters of version and space come first, so "HTTP/1.1 404 Not Found" gives 404.
  answer.status = std::stoi(raw.substr(9, 3));
  // In an answer without headers this first line end is headEnd itself, so pos starts beyond it
  // and the loop does not run.
  size_t pos = raw.find("\r\n") + 2;
  while (pos < headEnd) {
    const size_t eol = raw.find("\r\n", pos);
    const std::string line = raw.substr(pos, eol - pos);
    const size_t colon = line.find(':');
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    answer.headers.emplace_back(line.substr(0, colon), value);
    pos = eol + 2;
  }
  answer.body = raw.substr(headEnd + 4);
  return answer;
}

}  // namespace vostrel::testing
