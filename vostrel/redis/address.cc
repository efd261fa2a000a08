/*
 * Turns the text of a Redis address into its parts and masks the password in it. Text with "://"
 * goes through splitUrl to parseUrl, which reads the user info and then a socket path or host,
 * port and db; other text is a socket path when it begins with a slash, else host and port. The
 * helpers fill the caller's RedisAddress and leave the reason for a failure in why. On failure
 * parseRedisAddress drops the partly filled address and reports that reason with the masked text.
 */
#include "vostrel/redis/address.h"

#include "vostrel/base/text.h"

namespace vostrel {
namespace {

constexpr std::string_view kRedisScheme = "redis://";
constexpr std::string_view kUnixScheme = "unix://";

// A URL form split at its user info: what the scheme is followed by, and
// the user info (without "@") when there is one. The host cannot hold "@",
// so the last one ends the user info, which may then hold "@" and ":".
struct Split {
  // Views into the text given to splitUrl, which must outlive them. scheme includes its "://".
  std::string_view scheme, userinfo, rest;
  bool hasUserinfo = false;
};

// Any scheme, so that a mistyped one ("rediss://") is masked all the same.
std::optional<Split> splitUrl(std::string_view text) {
  Split s;
  const size_t sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  s.scheme = text.substr(0, sep + 3);
  std::string_view after = text.substr(s.scheme.size());
  const size_t at = after.rfind('@');
  if (at != std::string_view::npos) {
    s.hasUserinfo = true;
    s.userinfo = after.substr(0, at);
    after.remove_prefix(at + 1);
  }
  s.rest = after;
  return s;
}

// host[:port] into a; false when the port is not a port.
bool parseHostPort(std::string_view hp, RedisAddress* a, std::string* why) {
  // An empty port means none was given, and a->port then keeps its default.
  std::string_view host = hp, port;
  if (hp.starts_with('[')) {
    const size_t close = hp.find(']');
    if (close == std::string_view::npos) {
      *why = "missing ']' in host";
      return false;
    }
    // The brackets are dropped and keep the colons inside from being taken for the port's:
    // [::1]:7000 gives host ::1 and port 7000.
    host = hp.substr(1, close - 1);
    const std::string_view tail = hp.substr(close + 1);
    if (!tail.empty()) {
      if (tail.front() != ':') {
        *why = "unexpected text after ']'";
        return false;
      }
      port = tail.substr(1);
      if (port.empty()) port = "6379";
    }
  } else if (const size_t colon = hp.rfind(':'); colon != std::string_view::npos) {
    host = hp.substr(0, colon);
    port = hp.substr(colon + 1);
  }
  if (!port.empty()) {
    const std::optional<int> p = parseInteger<int>(port, 1, 65535);
    if (!p) {
      *why = "invalid port \"" + std::string(port) + "\"";
      return false;
    }
    a->port = *p;
  }
  // ":6380" has an empty host and so means localhost.
  a->host = host.empty() ? "localhost" : std::string(host);
  return true;
}

bool parseUserinfo(const Split& s, RedisAddress* a, std::string* why) {
  if (!s.hasUserinfo) return true;
  std::string_view user, password = s.userinfo;
  // The first colon divides, so a password may hold more of them: u:a:b is user u with password
  // a:b.
  if (const size_t colon = s.userinfo.find(':'); colon != std::string_view::npos) {
    user = s.userinfo.substr(0, colon);
    password = s.userinfo.substr(colon + 1);
  }
  // Decoded after the split, so that an escaped colon (%3A) in the user name is not taken for the
  // separator.
  const std::optional<std::string> u = percentDecode(user), p = percentDecode(password);
  if (!u || !p) {
    *why = "invalid percent escape in user info";
    return false;
  }
  a->username = *u;
  a->password = *p;
  return true;
}

bool parseUrl(const Split& s, RedisAddress* a, std::string* why) {
  if (!parseUserinfo(s, a, why)) return false;
  std::string_view rest = s.rest;
  if (s.scheme == kUnixScheme) {
    std::string_view query;
    if (const size_t q = rest.find('?'); q != std::string_view::npos) {
      query = rest.substr(q + 1);
      rest = rest.substr(0, q);
    }
    if (!rest.starts_with('/')) {
      *why = "want unix:///path/to/socket";
      return false;
    }
    a->socketPath = std::string(rest);
    // A bare "?" at the end counts as no option and leaves db unset.
    if (!query.empty()) {
      if (!query.starts_with("db=")) {
        *why = "unknown option \"" + std::string(query) + "\"; only db=N is known";
        return false;
      }
      a->db = parseInteger<int>(query.substr(3), 0, 1 << 20);
      if (!a->db) {
        *why = "invalid db \"" + std::string(query.substr(3)) + "\"";
        return false;
      }
    }
    return true;
  }
  // Looked for before the path is cut off, so that options after the db get this reason and not
  // "invalid db".
  if (rest.find('?') != std::string_view::npos) {
    *why = "options after \"?\" are not known; give the db as /N";
    return false;
  }
  std::string_view path;
  // Cut off before the port is read, or host:6379/2 would have the port "6379/2". A lone slash at
  // the end leaves db unset.
  if (const size_t slash = rest.find('/'); slash != std::string_view::npos) {
    path = rest.substr(slash + 1);
    rest = rest.substr(0, slash);
  }
  if (!parseHostPort(rest, a, why)) return false;
  if (!path.empty()) {
    a->db = parseInteger<int>(path, 0, 1 << 20);
    if (!a->db) {
      *why = "invalid db \"" + std::string(path) + "\"";
      return false;
    }
  }
  return true;
}

}  // namespace

std::string maskRedisAddress(std::string_view text) {
  const std::optional<Split> s = splitUrl(text);
  if (!s || !s->hasUserinfo) return std::string(text);
  const size_t colon = s->userinfo.find(':');
  const std::string_view user = colon == std::string_view::npos ? "" : s->userinfo.substr(0, colon);
  const std::string_view password =
      colon == std::string_view::npos ? s->userinfo : s->userinfo.substr(colon + 1);
  if (password.empty()) return std::string(text);
  return std::string(s->scheme) + std::string(user) + ":***@" + std::string(s->rest);
}

Result<RedisAddress> parseRedisAddress(std::string_view text) {
  RedisAddress a;
  // Set before parsing because the failure below shows it too.
  a.display = maskRedisAddress(text);
  std::string why;
  bool ok;
  if (const std::optional<Split> s = splitUrl(text)) {
    ok = s->scheme == kRedisScheme || s->scheme == kUnixScheme;
    if (!ok) why = "unknown scheme; want redis:// or unix://";
    if (ok) ok = parseUrl(*s, &a, &why);
  } else if (text.starts_with('/')) {
    a.socketPath = std::string(text);
    ok = true;
  } else {
    ok = parseHostPort(text, &a, &why);
  }
  if (!ok) return Status::error("invalid address " + a.display + ": " + why);
  return a;
}

}  // namespace vostrel
