/*
 * Copies the page bytes linked in from the build into a fresh response on each call, whatever the
 * request.
 */
#include "cmd/vostrel/admin.h"

#include <cstddef>
#include <string>

namespace vostrel::service {

// Generated from admin.html by the build (cmake/embed.cmake).
extern const unsigned char kAdminHtml[];
extern const std::size_t kAdminHtmlSize;

HttpResponse handleAdmin(const HttpRequest& /*request*/) {
  HttpResponse response;
  response.status = 200;
  response.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
  // The length is passed because kAdminHtml is declared without a bound.
  response.body.assign(reinterpret_cast<const char*>(kAdminHtml), kAdminHtmlSize);
  return response;
}

}  // namespace vostrel::service
