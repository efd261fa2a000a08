/*
 * Runs parseListenAddress over a table of addresses and compares the error text it returns and,
 * where it accepts the address, the host and port it stored.
 */
#include "vostrel/http/listen_address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vostrel::service {
namespace {

TEST(ListenAddress, ParsedAsGoSplitsHostAndPort) {
  struct Case {
    std::string addr, host;
    uint16_t port;
    std::string error;
  };
  // An empty error marks an accepted address. An empty port reads as 0 and a service name is
  // looked up, so :http gives 80, while 65536 is one past the largest 16-bit port and is refused.
  const std::vector<Case> cases = {
      {":16001", "", 16001, ""},
      {"127.0.0.1:0", "127.0.0.1", 0, ""},
      {"localhost:", "localhost", 0, ""},
      {"[::1]:8080", "::1", 8080, ""},
      {":http", "", 80, ""},
      {"16001", "", 0, "address 16001: missing port in address"},
      {"", "", 0, "missing port in address"},
      {"::1:80", "", 0, "address ::1:80: too many colons in address"},
      {"[::1]", "", 0, "address [::1]: missing port in address"},
      {"[::1:80", "", 0, "address [::1:80: missing ']' in address"},
      {"[::1]x:80", "", 0, "address [::1]x:80: missing port in address"},
      {"a[b:80", "", 0, "address a[b:80: unexpected '[' in address"},
      {"ab]:80", "", 0, "address ab]:80: unexpected ']' in address"},
      {":65536", "", 0, "address 65536: invalid port"},
      {":nosuchservice", "", 0, "lookup tcp/nosuchservice: unknown port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    ListenAddress parsed;
    EXPECT_EQ(parseListenAddress(c.addr, &parsed), c.error);
    // A refused address ends here, so the host and port of those rows are not compared with
    // parsed.
    if (!c.error.empty()) continue;
    EXPECT_EQ(parsed.host, c.host);
    EXPECT_EQ(parsed.port, c.port);
  }
}

}  // namespace
}  // namespace vostrel::service
