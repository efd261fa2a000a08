/*
 * Locates the authority of a URL and works on the parts around its last '@' and its port colon.
 * maskUrlCredentials searches free text and rewrites just the user parts it finds, while isHttpUrl
 * judges a whole string, cutting it into authority and tail and checking the bytes of each.
 * serializedOrigin normalizes a text only after isHttpUrl has accepted it.
 */
#include "vostrel/base/url.h"

#include "vostrel/base/text.h"

namespace vostrel {
namespace {

bool endsAuthority(char c) {
  // Unsigned, so that bytes from 0x80 up stay inside the authority and a non-ASCII password does
  // not cut it short.
  const auto b = static_cast<unsigned char>(c);
  return b <= 0x20 || b == 0x7f || c == '/' || c == '?' || c == '#' || c == '"' || c == '\'' ||
         c == '\\' || c == '<' || c == '>' || c == '`';
}

bool isSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '+' || c == '-' || c == '.';
}

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c); }

// RFC 3986 reg-name or IPv4 address, kept to what host names use: letters,
// digits, '-', '.' and '_', not beginning or ending with '.' or '-'.
bool isHostName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  for (char c : host)
    if (!isAlnum(c) && c != '-' && c != '.' && c != '_') return false;
  return host.front() != '.' && host.front() != '-' && host.back() != '-';
}

// Checks the brackets and the bytes between them, not how the address is grouped. The shortest
// text that fits has 4 bytes, as "[::]".
bool isIpv6Literal(std::string_view host) {
  if (host.size() < 4 || host.front() != '[' || host.back() != ']') return false;
  for (char c : host.substr(1, host.size() - 2))
    if (hexValue(c) < 0 && c != ':' && c != '.') return false;
  return true;
}

// The bytes a URL may hold raw past its authority (RFC 3986: unreserved,
// sub-delims, ':', '@', '/', '?', '%' and, for a fragment, '#').
bool isUrlByte(char c) {
  return isAlnum(c) || std::string_view("-._~!$&'()*+,;=:@/?%").find(c) != std::string_view::npos;
}

}  // namespace

std::string maskUrlCredentials(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t done = 0;  // text before this is in out
  for (size_t at = text.find("://"); at != std::string_view::npos; at = text.find("://", at + 3)) {
    // Without a scheme character in front, "://" begins no URL, and the search goes on behind it.
    if (at == 0 || !isSchemeChar(text[at - 1])) continue;
    const size_t start = at + 3;
    size_t end = start;
    while (end < text.size() && !endsAuthority(text[end])) ++end;
    // An offset from start, not from the beginning of text. An '@' in a path or query lies past
    // end and is not taken for credentials.
    const size_t atSign = text.substr(start, end - start).rfind('@');
    if (atSign == std::string_view::npos) continue;
    const std::string_view userinfo = text.substr(start, atSign);
    const size_t colon = userinfo.find(':');
    out.append(text.substr(done, start - done));
    if (colon == std::string_view::npos) {
      out += "***";
    } else {
      out.append(userinfo.substr(0, colon));
      out += ":***";
    }
    done = start + atSign;  // the '@' and what follows stay
    at = done;
  }
  out.append(text.substr(done));
  return out;
}

bool isHttpUrl(std::string_view url, const HttpUrlForm& form) {
  std::string_view rest;
  if (startsWithIgnoreCase(url, "http://")) {
    rest = url.substr(7);
  } else if (startsWithIgnoreCase(url, "https://")) {
    rest = url.substr(8);
  } else {
    return false;
  }
  size_t authorityEnd = 0;
  while (authorityEnd < rest.size() && rest[authorityEnd] != '/' && rest[authorityEnd] != '?' &&
         rest[authorityEnd] != '#')
    ++authorityEnd;
  std::string_view authority = rest.substr(0, authorityEnd);
  std::string_view tail = rest.substr(authorityEnd);

  // The user part goes first: in "user:pw@host" its colon would otherwise be taken for the one
  // before a port.
  if (const size_t atSign = authority.rfind('@'); atSign != std::string_view::npos) {
    for (char c : authority.substr(0, atSign))
      if (!isUrlByte(c) || c == '/' || c == '?') return false;
    authority.remove_prefix(atSign + 1);
  }
  std::string_view host = authority;
  const size_t portColon = authority.rfind(':');
  // A colon with a ']' behind it belongs to an IPv6 address: in "[::1]" the last colon is at 2 and
  // the ']' at 4. In "[::1]:8080" the last colon is at 5 and begins the port.
  if (portColon != std::string_view::npos && authority.find(']', portColon) == std::string_view::npos) {
    host = authority.substr(0, portColon);
    const std::string_view port = authority.substr(portColon + 1);
    // An empty port, as in "host:", is refused too, and the size limit bars long runs of leading
    // zeros.
    if (!isDigits(port) || port.size() > 5 || !parseInteger<int>(port, 1, 65535)) return false;
  }
  if (!isHostName(host) && !isIpv6Literal(host)) return false;

  // The fragment is cut off before the query is looked for, since a '?' behind the '#' belongs to
  // the fragment.
  const size_t fragmentAt = tail.find('#');
  const std::string_view beforeFragment = tail.substr(0, fragmentAt);
  const size_t queryAt = beforeFragment.find('?');
  const std::string_view path = beforeFragment.substr(0, queryAt);
  if (queryAt != std::string_view::npos && !form.query) return false;
  if (fragmentAt != std::string_view::npos && !form.fragment) return false;
  if (!form.trailingSlash && !path.empty() && path.back() == '/') return false;
  if (!path.empty() && path.front() != '/') return false;
  for (size_t i = 0; i < tail.size(); ++i) {
    const char c = tail[i];
    // isUrlByte leaves '#' out, so it is let through here; reaching one means that form allows a
    // fragment.
    if (c == '#' && i >= fragmentAt) continue;
    if (!isUrlByte(c)) return false;
    // The length test comes first, so a '%' too near the end is refused before its digits are
    // read.
    if (c == '%' && (i + 2 >= tail.size() || hexValue(tail[i + 1]) < 0 || hexValue(tail[i + 2]) < 0))
      return false;
  }
  return true;
}

std::optional<std::string> serializedOrigin(std::string_view text) {
  const size_t authority = text.find("://");
  // The npos test must come first, as authority + 3 depends on it. Searching from there skips the
  // slashes of "://" itself.
  if (authority == std::string_view::npos || !isHttpUrl(text) ||
      text.find_first_of("/?#@", authority + 3) != std::string_view::npos)
    return std::nullopt;
  std::string origin;
  for (char c : text) origin += asciiLower(c);
  const std::string_view defaultPort = origin.starts_with("https://") ? ":443" : ":80";
  if (origin.ends_with(defaultPort)) origin.resize(origin.size() - defaultPort.size());
  return origin;
}

}  // namespace vostrel
