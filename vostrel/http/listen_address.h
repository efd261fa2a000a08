// Listen addresses as the PORT setting gives them: "host:port", where host
// may be empty (all interfaces), a name, an IPv4 address or a bracketed IPv6
// address, and port is decimal, a service name, or empty (any free port).
#pragma once

#include <cstdint>
#include <string>

namespace vostrel::service {

struct ListenAddress {
  std::string host;  // "" for all interfaces; IPv6 without its brackets
  uint16_t port = 0;
};

// Parses addr into *out. Returns "" on success, else the error text the way
// Go's net package words it, e.g. "address 16001: missing port in address"
// or "lookup tcp/nosuch: unknown port".
std::string parseListenAddress(const std::string& addr, ListenAddress* out);

}  // namespace vostrel::service
