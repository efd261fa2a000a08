// The scale settings of the service: FETCH_CONCURRENCY, TRONGRID_RPS,
// SCAN_MODE, SCAN_PAGES and TOKEN_DECIMALS, read and checked at start-up.
#pragma once

#include <functional>
#include <string>

#include "vostrel/watch/scale_options.h"

namespace vostrel::service {

// Reads the variables through env (which gives "" for an unset variable),
// leaving the defaults in *out for unset ones. "" when every value is good;
// otherwise the line that names the first bad variable and its value.
std::string readScaleSettings(const std::function<std::string(const char*)>& env,
                              ScaleOptions* out);

}  // namespace vostrel::service
