#include "vostrel/http/message.h"

#include <algorithm>
#include <utility>

#include "vostrel/base/text.h"

namespace vostrel::service {
namespace {

bool isControlByte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The length of the "scheme://authority" (or "scheme:") that begins an
// absolute-form target, or 0 when the target does not begin with one. The
// path that follows must be empty or begin with "/", as Go reads request
// targets.
size_t absoluteFormPrefix(std::string_view target) {
  if (target.empty() || !isAsciiLetter(target[0])) return 0;
  size_t i = 1;
  while (i < target.size() && (isAsciiLetter(target[i]) || (target[i] >= '0' && target[i] <= '9') ||
                               target[i] == '+' || target[i] == '-' || target[i] == '.')) {
    ++i;
  }
  if (i == target.size() || target[i] != ':') return 0;
  ++i;
  if (target.substr(i, 2) != "//") return i < target.size() && target[i] == '/' ? i : 0;
  return std::min(target.find_first_of("/?", i + 2), target.size());
}

const std::string* firstHeader(const std::vector<std::pair<std::string, std::string>>& headers,
                               std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoreCase(key, name)) return &value;
  }
  return nullptr;
}

}  // namespace

std::string HttpRequest::header(std::string_view name) const {
  const std::string* value = firstHeader(headers, name);
  return value ? *value : "";
}

const std::string* HttpRequest::findHeader(std::string_view name) const { return firstHeader(headers, name); }

// A target that is neither origin-form nor absolute-form (it begins with
// neither "/" nor a scheme), holds a control byte, or has a "%" not followed
// by two hex digits yields "", which no valid target decodes to; the router
// answers those with 400.
std::string HttpRequest::path() const {
  for (char c : target) {
    if (isControlByte(c)) return "";
  }
  std::string_view raw = std::string_view(target).substr(0, target.find('?'));
  if (const size_t prefix = absoluteFormPrefix(raw); prefix > 0) {
    raw.remove_prefix(prefix);
    if (raw.empty()) return "/";
  }
  if (raw.empty() || raw.front() != '/') return "";
  return percentDecode(raw).value_or("");
}

std::string HttpRequest::rawQuery() const {
  const size_t mark = target.find('?');
  return mark == std::string::npos ? "" : target.substr(mark + 1);
}

void HttpResponse::setHeader(std::string_view name, std::string value) {
  std::erase_if(headers, [name](const auto& field) { return equalsIgnoreCase(field.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

void HttpResponse::shareBody() {
  if (sharedBody) return;
  sharedBody = std::make_shared<const std::string>(std::move(body));
  body.clear();
}

std::string HttpResponse::header(std::string_view name) const {
  const std::string* value = firstHeader(headers, name);
  return value ? *value : "";
}

HttpResponse plainTextResponse(int status, std::string body) {
  HttpResponse response;
  response.status = status;
  response.setHeader("Content-Type", kTextPlain);
  response.setHeader("X-Content-Type-Options", "nosniff");
  response.body = std::move(body);
  return response;
}

}  // namespace vostrel::service
