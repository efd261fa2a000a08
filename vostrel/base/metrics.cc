/*
 * Keeps the service's counters, gauges and histograms in one process-wide registry and renders
 * them in the Prometheus text format. The first call that needs the registry builds it from the
 * declaration table, so declared metrics are exposed before anything is recorded. Recording
 * functions find a family by name and change it under the registry's mutex, and exposition() walks
 * the families under the same mutex. A family's type comes from the table or, for a name outside
 * it, from the first recorder.
 */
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
  // Same length as bounds, index for index; observe() relies on this. A value above the last bound
  // is in no bucket and shows only in total and sum.
  std::vector<unsigned long long> counts;  // per bound, not cumulative
  unsigned long long total = 0;
  double sum = 0;
};

struct Family {
  Type type = Type::kCounter;
  bool typed = false;  // false while only describe() has seen it: the first recorder fixes the type
  std::string help;
  // Keyed by the full label set, so a recorder must pass the labels a declared zero uses; other
  // labels start a second series and leave the zero standing.
  std::map<Labels, double> values;  // counters and gauges
  Histogram histogram;
};

// One metric of the table: its name, type and HELP text, a histogram's
// buckets, and the series shown (at 0) before anything is recorded.
struct Declaration {
  const char* name;
  Type type;
  const char* help;
  std::vector<double> buckets = {};
  std::vector<Labels> zeros = {};
};

// Every metric the service records, in one place. A family with labels
// and no zeros (its label values are not known in advance) shows only its
// HELP and TYPE until its first series is recorded.
const std::vector<Declaration>& table() {
  // In the last column {{}} is one series without labels, shown at 0 from the start. A gauge with
  // no zeros shows no sample until it is first set, so a value not yet known is not reported as 0.
  static const std::vector<Declaration>* t = new std::vector<Declaration>{
      // The poll loop (vostrel/watch).
      {"vostrel_passes_total", Type::kCounter, "Poll passes run.", {}, {{}}},
      {"vostrel_pass_duration_seconds", Type::kHistogram, "Time taken by one poll pass.",
       {0.01, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300}},
      {"vostrel_announcements_total", Type::kCounter, "Payments claimed and announced.", {}, {{}}},
      {"vostrel_watched_addresses", Type::kGauge, "Addresses in the watched set at the last pass."},
      {"vostrel_entries_skipped_total", Type::kCounter,
       "TronGrid entries skipped because they could not be read or are not a payment to the watched "
       "address, by reason.", {},
       {{{"reason", "unreadable"}}, {{"reason", "amount"}}, {{"reason", "address"}},
        {{"reason", "recipient"}}, {{"reason", "contract"}}, {{"reason", "type"}}, {{"reason", "failed"}}}},
      // TronGrid (vostrel/tron).
      {"vostrel_trongrid_requests_total", Type::kCounter, "TronGrid requests, by HTTP status."},
      {"vostrel_trongrid_pauses_total", Type::kCounter,
       "Pauses of every TronGrid request after a rate-limit answer.", {}, {{}}},
      {"vostrel_trongrid_requests_projected_per_day", Type::kGauge,
       "TronGrid requests a day that the running scan mode, address count, poll interval and rate imply.", {},
       {{}}},
      // The node source (vostrel/tron/node_source.cc).
      {"vostrel_node_requests_total", Type::kCounter, "JSON-RPC requests to the node, by HTTP status."},
      {"vostrel_node_failures_total", Type::kCounter,
       "Node requests that brought no usable answer (no answer, an error answer, an unreadable one).", {},
       {{}}},
      {"vostrel_node_head_block", Type::kGauge, "The node's head block at the last pass."},
      {"vostrel_node_lag_blocks", Type::kGauge, "Blocks between the node's head and the last block handled."},
      {"vostrel_node_lag_seconds", Type::kGauge, "Age of the node's head block against wall time, in seconds."},
      // Redis (vostrel/redis).
      {"vostrel_redis_errors_total", Type::kCounter, "Redis commands that failed.", {}, {{}}},
      // Webhook delivery (vostrel/delivery).
      {"vostrel_webhook_deliveries_total", Type::kCounter,
       "Webhook deliveries by outcome: delivered, retried, failed, dropped.", {},
       {{{"outcome", "delivered"}}, {{"outcome", "retried"}}, {{"outcome", "failed"}}, {{"outcome", "dropped"}}}},
      {"vostrel_delivery_queue_length", Type::kGauge, "Entries on the webhook delivery stream."},
      {"vostrel_deliveries_resent_total", Type::kCounter,
       "Failed deliveries put back on the delivery queue by an operator.", {}, {{}}},
      // The HTTP server and the process (vostrel/api).
      {"vostrel_http_requests_total", Type::kCounter,
       "HTTP requests answered, by route (\"other\": no such route) and status code."},
      {"vostrel_build_info", Type::kGauge, "Always 1; the version and git revision of the running binary as labels."},
      {"process_resident_memory_bytes", Type::kGauge, "Resident memory size in bytes."},
      {"process_start_time_seconds", Type::kGauge, "Start time of the process since unix epoch in seconds."},
  };
  return *t;
}

struct Registry {
  std::mutex mu;
  // The transparent comparison lets find() take a string_view without building a string, and the
  // map's order makes the exposition sorted by name.
  std::map<std::string, Family, std::less<>> families;  // guarded by mu
};

// The table's families, each typed and described, with its zeros.
void declareTableLocked(Registry& r) {
  for (const Declaration& d : table()) {
    Family& f = r.families[d.name];
    f.type = d.type;
    f.typed = true;
    f.help = d.help;
    if (d.type == Type::kHistogram) {
      f.histogram.bounds = d.buckets;
      // Sized together with the bounds, since observe() indexes counts by the position of the
      // bound.
      f.histogram.counts.assign(d.buckets.size(), 0);
    }
    for (const Labels& labels : d.zeros) f.values[labels] = 0;
  }
}

Registry& registry() {
  static Registry* r = [] {
    auto* made = new Registry();  // never freed: recorders may run at exit
    // Called without the lock: the registry is still local to this initializer, which the language
    // runs once while other callers wait.
    declareTableLocked(*made);
    return made;
  }();
  return *r;
}

std::string formatNumber(double v) {
  // Infinities and NaN are handled first because to_chars would spell them "inf" and "nan", not in
  // the exposition's usual form.
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (std::isnan(v)) return "NaN";
  // Whole numbers are printed in plain digits, since the shortest form of 100000 would be "1e+05".
  // Below 1e15 there are at most 15 digits and a sign, well within the buffer.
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

// Quotation marks are escaped only in label values, where they would end the value. HELP text runs
// to the end of its line, so there only backslash and line feed matter and ("other": no such
// route) keeps its quotes.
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
  // Without labels the braces are left out altogether, so the sample reads "name 0".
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
    // Not escaped, unlike the label values above: exposition() passes only formatted bounds and
    // "+Inf", giving for example {le="0.05"}.
    out += extraValue;
    out += '"';
  }
  out += '}';
  return out;
}

Family& familyLocked(Registry& r, std::string_view name, Type type) {
  auto it = r.families.find(name);
  if (it == r.families.end()) it = r.families.emplace(std::string(name), Family{}).first;
  // Replaces the type describe() guessed. Once fixed, the type is kept even when a later caller
  // asks for another. The caller must hold the mutex for as long as it uses the returned
  // reference.
  if (!it->second.typed) {
    it->second.type = type;
    it->second.typed = true;
  }
  return it->second;
}

}  // namespace

std::vector<std::string> declaredNames() {
  std::vector<std::string> names;
  for (const Declaration& d : table()) names.emplace_back(d.name);
  return names;
}

void count(std::string_view name, const Labels& labels, double v) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  // A label set seen for the first time starts at 0 before v is added, and a name outside the
  // table gets a new family here.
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
  // The first buckets stay: counts already collected belong to those bounds, so a second
  // declaration, or one for a histogram of the table, changes nothing. Bounds must ascend, as
  // observe() stops at the first that fits.
  if (f.histogram.bounds.empty()) {
    f.histogram.bounds = std::move(buckets);
    f.histogram.counts.assign(f.histogram.bounds.size(), 0);
  }
}

void observe(std::string_view name, double v) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.families.find(name);
  // A name that is unknown or not a histogram is ignored, because there are no bounds to sort the
  // value into.
  if (it == r.families.end() || it->second.type != Type::kHistogram) return;
  Histogram& h = it->second.histogram;
  // Only the first bucket that fits is counted; exposition() adds them up. With bounds 0.01, 0.05
  // and 0.1, a value of 0.03 raises the second count, and the buckets are then written as 0, 1 and
  // 1.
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
    // typed stays false, so a later count() or gauge() may still correct this. A family already
    // present keeps its type and only gets the new text.
    it->second.type = name.ends_with("_total") ? Type::kCounter : Type::kGauge;
  }
  it->second.help = std::string(help);
}

std::string exposition() {
  Registry& r = registry();
  // Held for the whole rendering, so a histogram's buckets, sum and count describe the same
  // moment; recorders wait meanwhile.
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
      // Uses total rather than the running sum, which lacks the values above the last bound, so
      // this bucket equals _count.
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
  // find() rather than [], so reading a series that does not exist answers 0 without creating it.
  // Histograms keep nothing in values and also read as 0.
  const auto v = it->second.values.find(labels);
  return v == it->second.values.end() ? 0 : v->second;
}

void resetForTest() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  // Clearing and declaring again under one lock keeps other threads from seeing an empty registry.
  // Families made outside the table are gone afterwards, while declared ones are back at their
  // zeros.
  r.families.clear();
  declareTableLocked(r);
}

}  // namespace vostrel::metrics
