#include "vostrel/api/health.h"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>

#include "vostrel/http/router.h"
#include "vostrel/base/json.h"
#include "vostrel/delivery/queue.h"
#include "vostrel/base/metrics.h"
#include "vostrel/base/text.h"
#include "vostrel_version.h"

namespace vostrel::service {
namespace {

using std::chrono::system_clock;

// Counted by the TronGrid rate budget.
constexpr char kRateLimitPauses[] = "vostrel_trongrid_pauses_total";

int64_t unixMs(system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The resident set of this process, from /proc; nullopt where there is none.
std::optional<double> residentBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return std::nullopt;
  unsigned long long size = 0, resident = 0;
  const int n = std::fscanf(f, "%llu %llu", &size, &resident);
  std::fclose(f);
  if (n != 2) return std::nullopt;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

HttpResponse methodNotAllowed() {
  HttpResponse w = plainTextResponse(405, "405 method not allowed\n");
  w.setHeader("Allow", "GET, HEAD");
  return w;
}

bool isGet(const HttpRequest& r) { return r.method == "GET" || r.method == "HEAD"; }

}  // namespace

Health::Health(HealthOptions options) : options_(std::move(options)), startedAt_(options_.now()) {}

void Health::passEnded(const PassReport& report) {
  std::lock_guard<std::mutex> lock(mu_);
  lastPass_ = report;
}

HttpResponse Health::handleHealthz(const HttpRequest& r) {
  if (!isGet(r)) return methodNotAllowed();
  std::optional<PassReport> last;
  {
    std::lock_guard<std::mutex> lock(mu_);
    last = lastPass_;
  }
  const bool redisUp = options_.redis->ping().ok();
  const long long queued = redisUp ? DeliveryQueue(options_.redis).length().valueOr(0) : 0;

  const system_clock::time_point now = options_.now();
  const auto window = std::chrono::duration_cast<system_clock::duration>(3 * options_.pollInterval);
  const bool passesRun = now - startedAt_ < window || (last && now - last->end <= window);
  // Components that are not ok, by name (the whole probe around them is
  // still to come: until then only these show, so a healthy body stays as
  // it was).
  json::Value::Record troubled;
  bool componentRed = false;
  for (const HealthComponent& c : options_.components) {
    const HealthState state = c.state();
    if (state.level == HealthLevel::kOk) continue;
    componentRed = componentRed || state.level == HealthLevel::kRed;
    troubled.emplace_back(c.name, json::Value::Record{{"level", state.level == HealthLevel::kRed ? "red" : "degraded"},
                                                      {"reason", state.reason}});
  }
  const bool ok = redisUp && passesRun && !componentRed;

  json::Value lastPass;
  if (last) {
    lastPass = json::Value::Record{
        {"start", unixMs(last->start)},
        {"end", unixMs(last->end)},
        {"duration_ms", unixMs(last->end) - unixMs(last->start)},
        {"addresses", static_cast<int64_t>(last->addresses)},
        {"trongrid_failures", static_cast<int64_t>(last->trongridFailures)},
    };
  }
  json::Value::Record members{
      {"ok", ok},
      {"redis", redisUp},
      {"started_at", unixMs(startedAt_)},
      {"last_pass", std::move(lastPass)},
      {"rate_limit_pauses", static_cast<int64_t>(metrics::value(kRateLimitPauses))},
      {"delivery_queue", static_cast<int64_t>(queued)},
      {"version", serviceVersion()},
      {"network", options_.network},
      {"scan_mode", options_.scanMode},
  };
  if (!troubled.empty()) members.emplace_back("components", std::move(troubled));
  const json::Value body = std::move(members);
  HttpResponse w;
  w.status = ok ? 200 : 503;
  w.setHeader("Content-Type", "application/json");
  w.setHeader("Cache-Control", "no-store");
  w.body = body.text() + '\n';
  return w;
}

HttpResponse Health::handleMetrics(const HttpRequest& r) {
  if (!isGet(r)) return methodNotAllowed();
  if (const auto rss = residentBytes()) metrics::gauge("process_resident_memory_bytes", *rss);
  HttpResponse w;
  w.setHeader("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  w.setHeader("Cache-Control", "no-store");
  w.body = metrics::exposition();
  return w;
}

void describeMetrics() {
  // Every family is declared by the registry's table (metrics.h); these
  // are the series known only here.
  metrics::gauge("vostrel_build_info", 1, {{"version", kVostrelVersion}, {"revision", kVostrelRevision}});
  const double start = std::chrono::duration<double>(system_clock::now().time_since_epoch()).count();
  metrics::gauge("process_start_time_seconds", start);
}

std::string serviceVersion() {
  std::string text = kVostrelVersion;
  if (*kVostrelRevision) text += std::string(" (git ") + kVostrelRevision + ")";
  return text;
}

std::string networkName(std::string_view trongridUrl) {
  std::string_view host = trongridUrl;
  if (const size_t scheme = host.find("://"); scheme != std::string_view::npos) host.remove_prefix(scheme + 3);
  host = host.substr(0, host.find_first_of("/?#"));
  if (const size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  std::string lower;
  for (char c : host) lower += asciiLower(c);
  if (lower.ends_with(":443")) lower.resize(lower.size() - 4);
  if (lower == "api.trongrid.io") return "mainnet";
  if (lower == "api.shasta.trongrid.io") return "Shasta";
  if (lower == "nile.trongrid.io" || lower == "api.nileex.io") return "Nile";
  return std::string(host);
}

AsyncHandler countRequests(const Router& router) {
  return [&router](HttpRequest r, Respond respond) {
    std::string path = r.path();
    if (!router.has(path)) path = "other";
    router.serve(std::move(r), [path = std::move(path), respond = std::move(respond)](HttpResponse w) {
      metrics::count("vostrel_http_requests_total", {{"path", path}, {"code", std::to_string(w.status)}});
      respond(std::move(w));
    });
  };
}

}  // namespace vostrel::service
