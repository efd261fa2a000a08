#include "vostrel/api/auth.h"

#include <utility>

#include "vostrel/api/envelope.h"
#include "vostrel/base/text.h"

namespace vostrel::service {
namespace {

// The credentials of an "Authorization: Bearer <credentials>" header (the
// scheme in any letter case, then one or more spaces); nullopt for any other.
std::optional<std::string_view> bearerCredentials(std::string_view header) {
  constexpr std::string_view kScheme = "bearer";
  if (header.size() <= kScheme.size() || !startsWithIgnoreCase(header, kScheme) ||
      header[kScheme.size()] != ' ')
    return std::nullopt;
  header.remove_prefix(kScheme.size());
  while (!header.empty() && header.front() == ' ') header.remove_prefix(1);
  while (!header.empty() && (header.back() == ' ' || header.back() == '\t')) header.remove_suffix(1);
  if (header.empty()) return std::nullopt;
  return header;
}

HttpResponse unauthorized() {
  HttpResponse w;
  w.status = 401;
  w.setHeader("WWW-Authenticate", "Bearer");
  writeEnvelope(w, false, "unauthorized");
  return w;
}

}  // namespace

bool constantTimeEqual(std::string_view a, std::string_view b) {
  // The loop runs over all of b whatever a holds, so the time says nothing
  // about where the two differ.
  volatile unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < b.size(); ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    diff = diff | (x ^ static_cast<unsigned char>(b[i]));
  }
  return diff == 0;
}

TokenGate::TokenGate(std::vector<std::string> tokens) {
  for (std::string& t : tokens)
    if (!t.empty()) tokens_.push_back(std::move(t));
}

bool TokenGate::admits(const HttpRequest& r) const {
  if (tokens_.empty()) return true;
  const std::string* header = r.findHeader("Authorization");
  if (!header) return false;
  const std::optional<std::string_view> given = bearerCredentials(*header);
  if (!given) return false;
  bool match = false;
  for (const std::string& t : tokens_) match |= constantTimeEqual(*given, t);
  return match;
}

AsyncHandler TokenGate::guard(AsyncHandler h) const {
  if (!enabled()) return h;
  return [gate = *this, h = std::move(h)](HttpRequest r, Respond respond) {
    if (!gate.admits(r)) return respond(unauthorized());
    h(std::move(r), std::move(respond));
  };
}

}  // namespace vostrel::service
