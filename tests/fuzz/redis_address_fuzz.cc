// Redis address parsing on any text: no crash or sanitizer report; what
// parses is in range, and the text shown for an address is its masked form,
// which masking again leaves as it is.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tests/fuzz/fuzz_check.h"
#include "vostrel/redis/address.h"

using vostrel::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string masked = vostrel::maskRedisAddress(text);
  check(vostrel::maskRedisAddress(masked) == masked, "masking twice changes nothing");
  const auto a = vostrel::parseRedisAddress(text);
  if (!a) {
    const std::string& err = a.reason();
    check(!err.empty(), "a refusal says why");
    check(err.find(masked) != std::string::npos, "a refusal shows the masked address");
    return 0;
  }
  check(a->display == masked, "the address is shown masked");
  if (a->socketPath.empty()) {
    check(a->port >= 1 && a->port <= 65535, "port in range");
    check(!a->host.empty(), "a host");
  } else {
    check(a->socketPath.front() == '/', "a socket path is rooted");
  }
  if (a->db) check(*a->db >= 0, "db not negative");
  if (!a->password.empty() && text.find("://") != std::string_view::npos)
    check(masked.find(":***@") != std::string::npos, "a URL's password is masked");
  return 0;
}
