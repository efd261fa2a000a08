#include "vostrel/base/metrics.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>

namespace vostrel::metrics {
namespace {

enum class Type { kCounter, kGauge, kHistogram };

struct Histogram {
  std::vector<double> bounds;
  std::vector<unsigned long long> counts;  // per bound, not cumulative
  unsigned long long total = 0;
  double sum = 0;
};

struct Family {
  Type type = Type::kCounter;
  bool typed = false;  // false while only describe() has seen it: the first recorder fixes the type
  std::string help;
  std::map<Labels, double> values;  // counters and gauges
  Histogram histogram;
};

struct Registry {
  std::mutex mu;
  std::map<std::string, Family, std::less<>> families;  // guarded by mu
};

Registry& registry() {
  static Registry* r = new Registry();  // never freed: recorders may run at exit
  return *r;
}

std::string formatNumber(double v) {
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (std::isnan(v)) return "NaN";
  if (v == std::floor(v) && std::fabs(v) < 1e15) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f", v);
    return buf;
  }
  // The shortest text that reads back as v: 0.005, not 0.0050000000000000001.
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

void appendEscaped(std::string& out, std::string_view s, bool quoteToo) {
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (quoteToo && c == '"') out += "\\\"";
    else out += c;
  }
}

std::string labelText(const Labels& labels, const char* extraName = nullptr,
                      const std::string& extraValue = {}) {
  if (labels.empty() && extraName == nullptr) return "";
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : labels) {
    if (!first) out += ',';
    first = false;
    out += k;
    out += "=\"";
    appendEscaped(out, v, true);
    out += '"';
  }
  if (extraName != nullptr) {
    if (!first) out += ',';
    out += extraName;
    out += "=\"";
    out += extraValue;
    out += '"';
  }
  out += '}';
  return out;
}

Family& familyLocked(Registry& r, std::string_view name, Type type) {
  auto it = r.families.find(name);
  if (it == r.families.end()) it = r.families.emplace(std::string(name), Family{}).first;
  if (!it->second.typed) {
    it->second.type = type;
    it->second.typed = true;
  }
  return it->second;
}

}  // namespace

void count(std::string_view name, const Labels& labels, double v) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  familyLocked(r, name, Type::kCounter).values[labels] += v;
}

void gauge(std::string_view name, double v, const Labels& labels) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  familyLocked(r, name, Type::kGauge).values[labels] = v;
}

void declareHistogram(std::string_view name, std::vector<double> buckets) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  Family& f = familyLocked(r, name, Type::kHistogram);
  f.type = Type::kHistogram;
  if (f.histogram.bounds.empty()) {
    f.histogram.bounds = std::move(buckets);
    f.histogram.counts.assign(f.histogram.bounds.size(), 0);
  }
}

void observe(std::string_view name, double v) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.families.find(name);
  if (it == r.families.end() || it->second.type != Type::kHistogram) return;
  Histogram& h = it->second.histogram;
  for (size_t i = 0; i < h.bounds.size(); ++i) {
    if (v <= h.bounds[i]) {
      ++h.counts[i];
      break;
    }
  }
  ++h.total;
  h.sum += v;
}

void describe(std::string_view name, std::string_view help) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.families.find(name);
  if (it == r.families.end()) {
    // A guess until the first recorder fixes the type.
    it = r.families.emplace(std::string(name), Family{}).first;
    it->second.type = name.ends_with("_total") ? Type::kCounter : Type::kGauge;
  }
  it->second.help = std::string(help);
}

std::string exposition() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  std::string out;
  for (const auto& [name, f] : r.families) {
    if (!f.help.empty()) {
      out += "# HELP " + name + ' ';
      appendEscaped(out, f.help, false);
      out += '\n';
    }
    out += "# TYPE " + name + ' ';
    out += f.type == Type::kCounter ? "counter" : f.type == Type::kGauge ? "gauge" : "histogram";
    out += '\n';
    if (f.type == Type::kHistogram) {
      const Histogram& h = f.histogram;
      unsigned long long cumulative = 0;
      for (size_t i = 0; i < h.bounds.size(); ++i) {
        cumulative += h.counts[i];
        out += name + "_bucket" + labelText({}, "le", formatNumber(h.bounds[i])) + ' ' +
               std::to_string(cumulative) + '\n';
      }
      out += name + "_bucket" + labelText({}, "le", "+Inf") + ' ' + std::to_string(h.total) + '\n';
      out += name + "_sum " + formatNumber(h.sum) + '\n';
      out += name + "_count " + std::to_string(h.total) + '\n';
      continue;
    }
    for (const auto& [labels, v] : f.values) out += name + labelText(labels) + ' ' + formatNumber(v) + '\n';
  }
  return out;
}

double value(std::string_view name, const Labels& labels) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  const auto it = r.families.find(name);
  if (it == r.families.end()) return 0;
  const auto v = it->second.values.find(labels);
  return v == it->second.values.end() ? 0 : v->second;
}

void resetForTest() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.families.clear();
}

}  // namespace vostrel::metrics
