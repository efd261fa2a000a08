// The "/admin" route: the operator's console, one HTML page built into the
// program at compile time. Any thread may call it; it reads constant data only.
#pragma once

#include "cmd/vostrel/http_message.h"

namespace vostrel::service {

// Answers every method alike: status 200, Content-Type
// "text/html; charset=utf-8" and the whole page as the body. No cross-origin
// headers: the page is only ever used from its own origin.
HttpResponse handleAdmin(const HttpRequest& request);

}  // namespace vostrel::service
