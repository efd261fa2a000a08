/*
 * Turns a listen address into host and port in two steps: the text is split first, then the port
 * is read. Each step returns an error text, empty on success, and the first error ends the parse.
 * *out is written only after both succeed, so a failed call leaves it unchanged. The host is
 * neither checked nor looked up here.
 */
#include "vostrel/http/listen_address.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <array>
#include <string_view>

namespace vostrel::service {
namespace {

// Splits "host:port" ("[v6]:port" for IPv6) the way Go's net.SplitHostPort
// does, with its error texts. Returns "" on success.
std::string splitHostPort(const std::string& hostport, std::string& host, std::string& port) {
  const auto addrError = [&](std::string_view why) {
    return hostport.empty() ? std::string(why) : "address " + hostport + ": " + std::string(why);
  };
  const size_t colon = hostport.rfind(':');
  if (colon == std::string::npos) return addrError("missing port in address");
  size_t bracketSearchFrom = 0;
  size_t closeBracketSearchFrom = 0;
  if (hostport[0] == '[') {
    const size_t end = hostport.find(']');
    if (end == std::string::npos) return addrError("missing ']' in address");
    if (end + 1 == hostport.size()) return addrError("missing port in address");
    // The last colon must directly follow the bracket: "[::1]80" lacks a port, "[::1]:80:90" has
    // too many colons.
    if (end + 1 != colon) {
      return addrError(hostport[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    host = hostport.substr(1, end - 1);
    bracketSearchFrom = 1;
    closeBracketSearchFrom = end + 1;
  } else {
    host = hostport.substr(0, colon);
    // "::1:80" splits at its last colon into "::1" and "80" and is refused here: IPv6 needs
    // brackets.
    if (host.find(':') != std::string::npos) return addrError("too many colons in address");
  }
  // The search starts skip the matched pair, so only stray brackets are found, even in the port.
  if (hostport.find('[', bracketSearchFrom) != std::string::npos) return addrError("unexpected '[' in address");
  if (hostport.find(']', closeBracketSearchFrom) != std::string::npos) {
    return addrError("unexpected ']' in address");
  }
  port = hostport.substr(colon + 1);
  return "";
}

// "" is port 0 (any free port), else decimal digits or a service name.
std::string parsePort(const std::string& text, uint16_t& port) {
  if (text.empty()) {
    port = 0;
    return "";
  }
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    unsigned long value = 0;
    for (char c : text) {
      value = value * 10 + static_cast<unsigned long>(c - '0');
      // Tested after each digit, so a long number is refused before value can overflow.
      if (value > 65535) return "address " + text + ": invalid port";
    }
    port = static_cast<uint16_t>(value);
    return "";
  }
  servent entry{};
  servent* found = nullptr;
  std::array<char, 1024> scratch{};
  // An unknown name can return 0 with found null, so both are tested.
  if (getservbyname_r(text.c_str(), "tcp", &entry, scratch.data(), scratch.size(), &found) != 0 ||
      found == nullptr) {
    return "lookup tcp/" + text + ": unknown port";
  }
  // s_port is in network byte order.
  port = ntohs(static_cast<uint16_t>(found->s_port));
  return "";
}

}  // namespace

std::string parseListenAddress(const std::string& addr, ListenAddress* out) {
  std::string host;
  std::string portText;
  if (std::string error = splitHostPort(addr, host, portText); !error.empty()) return error;
  uint16_t port = 0;
  if (std::string error = parsePort(portText, port); !error.empty()) return error;
  out->host = std::move(host);
  out->port = port;
  return "";
}

}  // namespace vostrel::service
