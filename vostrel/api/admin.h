// The "/admin" route: the operator's console, one HTML page built into the
// program at compile time. Any thread may call it; it reads constant data only.
#pragma once

#include <string>
#include <string_view>

#include "vostrel/http/message.h"

namespace vostrel::service {

// Answers every method alike: status 200, Content-Type
// "text/html; charset=utf-8", the Content-Security-Policy of the page,
// "X-Frame-Options: DENY" and the whole page as the body. No cross-origin
// headers: the page is only ever used from its own origin.
HttpResponse handleAdmin(const HttpRequest& request);

// The Content-Security-Policy for an HTML page whose scripts and styles are
// all inline: only those exact <script> and <style> element contents run
// (by their SHA-256 hashes), requests go to the page's own origin only, and
// the page may not be framed, nor carry a <base> or submit a form.
std::string contentSecurityPolicy(std::string_view page);

}  // namespace vostrel::service
