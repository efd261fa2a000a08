/*
 * Polls a service over HTTP and reads its metrics. Each look is a separate httpCall, and the await
 * functions repeat theirs through eventually, with a failed exchange counting as "not yet".
 */
#include "tests/support/service_probe.h"

#include "tests/support/eventually.h"
#include "tests/support/http_call.h"

namespace vostrel::testing {

std::optional<double> metricSample(const std::string& text, const std::string& series) {
  const std::string line = "\n" + series + " ";
  const size_t at = ("\n" + text).find(line);
  if (at == std::string::npos) return std::nullopt;
  // The search text has one newline more than text, hence the -1: for series "up" in "up 1", at is
  // 0 and line has 4 characters, so the number starts at 3.
  return std::stod(text.substr(at + line.size() - 1));
}

bool awaitHttp(int port, std::chrono::milliseconds timeout) {
  return eventually([&] { return httpCall(port, "GET", "/admin").has_value(); }, timeout);
}

std::optional<long long> passesEnded(int port, const std::vector<std::string>& headers) {
  const std::optional<HttpAnswer> a = httpCall(port, "GET", "/metrics", "", headers);
  if (!a || a->status != 200) return std::nullopt;
  const std::optional<double> n = metricSample(a->body, "vostrel_passes_total");
  if (!n) return std::nullopt;
  return static_cast<long long>(*n);
}

bool awaitPasses(int port, int passes, std::chrono::milliseconds timeout,
                 const std::vector<std::string>& headers) {
  std::optional<long long> start;
  // The count starts from the first reading that succeeds; this wait and the next may each take
  // the whole timeout.
  if (!eventually([&] { return (start = passesEnded(port, headers)).has_value(); }, timeout)) return false;
  return eventually(
      [&] {
        const std::optional<long long> now = passesEnded(port, headers);
        return now && *now >= *start + passes;
      },
      timeout, std::chrono::milliseconds(20));
}

}  // namespace vostrel::testing
