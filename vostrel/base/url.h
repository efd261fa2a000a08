// URLs as settings and log lines carry them: the credentials of a URL
// masked wherever it is shown or stored, and the http(s) URL forms the
// service accepts for its settings and its webhook.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vostrel {

// text with the credentials of every URL in it masked: in each
// "scheme://userinfo@host..." the password becomes "***" ("user:***@"), and
// a user part without a password, which is often a token, becomes "***@".
// The authority ends at the first '/', '?', '#', white space, control byte,
// quote or backslash, so a URL inside a quoted log value is found too; of
// several '@' in it the last ends the user part. Masking a masked text
// changes nothing.
std::string maskUrlCredentials(std::string_view text);

// What of an http(s) URL may follow host[:port] beside a path.
struct HttpUrlForm {
  bool query = false;          // "?..."
  bool fragment = false;       // "#..."
  bool trailingSlash = true;   // a path that ends in "/" (or is "/")
};

// Whether url is "http://" or "https://" (scheme in either case), an
// optional user part, a host (a name, an IPv4 address or a bracketed IPv6
// address), an optional port from 1 to 65535, then an optional path that
// begins with '/', and a query or fragment only where form allows them. No
// white space, control or non-ASCII byte anywhere.
bool isHttpUrl(std::string_view url, const HttpUrlForm& form = {});

// The origin "http(s)://host[:port]" (nothing after it, not even "/") as
// browsers send it in an Origin header: scheme and host in lower case, the
// scheme's default port (80, 443) left out. nullopt for any other text.
std::optional<std::string> serializedOrigin(std::string_view text);

}  // namespace vostrel
