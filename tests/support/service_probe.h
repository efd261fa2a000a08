// What a running service shows of itself over HTTP, for black-box tests that
// wait for it: whether it answers, and how many poll passes it has ended
// (vostrel_passes_total on /metrics).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vostrel::testing {

// The value of one series ("name" or "name{labels}") in a /metrics text;
// nullopt when it is absent.
std::optional<double> metricSample(const std::string& text, const std::string& series);

// Waits until the service on port answers GET /admin.
bool awaitHttp(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The poll passes the service on port has ended; nullopt when /metrics does
// not answer. headers go with the request (a metrics token).
std::optional<long long> passesEnded(int port, const std::vector<std::string>& headers = {});

// Waits until the service on port has ended `passes` more poll passes than
// when called. Two, the default, means one whole pass began after the call:
// what it would have announced twice, or failed to announce, shows by then.
bool awaitPasses(int port, int passes = 2, std::chrono::milliseconds timeout = std::chrono::seconds(20),
                 const std::vector<std::string>& headers = {});

}  // namespace vostrel::testing
