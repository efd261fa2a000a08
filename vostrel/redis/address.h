// The forms a Redis address may take, and the text to show for one:
//
//   host:port, host, :port, [::1]:port   TCP (port 6379 when left out)
//   /path/to/socket                      a Unix-domain socket
//   redis://[[user]:password@]host[:port][/db]
//   unix://[[user]:password@]/path/to/socket[?db=N]
//
// In the URL forms the user and the password are percent-decoded; user info
// without a colon is the password alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vostrel/base/status.h"

namespace vostrel {

struct RedisAddress {
  std::string socketPath;  // non-empty: a Unix-domain socket, host and port unused
  std::string host = "localhost";
  int port = 6379;
  std::string username;      // empty: the default user
  std::string password;      // empty: no AUTH
  std::optional<int> db;     // given: SELECT after connecting
  std::string display;       // the address as given, its password masked as "***"
};

// The address, or a failure when text is none of the forms above; its
// reason shows the address masked.
Result<RedisAddress> parseRedisAddress(std::string_view text);

// text with the password of a URL form replaced by "***"; other text as is.
std::string maskRedisAddress(std::string_view text);

}  // namespace vostrel
