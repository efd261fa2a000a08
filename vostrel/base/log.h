// The process-wide logger: one line per call on standard error, prefixed by
// the local date and time ("YYYY/MM/DD HH:MM:SS "). Lines never interleave.
// Any thread may call it.
#pragma once

#include <string_view>

namespace vostrel::service {

void logLine(std::string_view message);
// Logs the line, then ends the process with exit status 1.
[[noreturn]] void logFatal(std::string_view message);

}  // namespace vostrel::service
