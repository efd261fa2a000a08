#include "tests/support/free_port.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>

namespace vostrel::testing {
namespace {

// Whether a listener could bind `port` on loopback now.
bool canBind(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

int kernelPicked() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

int ephemeralLow() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  if (!(range >> low)) return 32768;
  return low;
}

}  // namespace

int freePort() {
  const int top = ephemeralLow() - 1;
  const int bottom = top - 12000 < 10000 ? 10000 : top - 12000;
  if (top - bottom < 1000) return kernelPicked();
  const int span = top - bottom + 1;
  // Each process starts at its own place and walks on, so parallel tests
  // seldom try the same port and one process never hands out a port twice.
  static std::atomic<unsigned> next{static_cast<unsigned>(
      ::getpid() * 7919u +
      static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()))};
  for (int tries = 0; tries < span; ++tries) {
    const int port = bottom + static_cast<int>(next.fetch_add(1) % static_cast<unsigned>(span));
    if (canBind(port)) return port;
  }
  return kernelPicked();
}

}  // namespace vostrel::testing
