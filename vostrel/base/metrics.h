// Process-wide metrics: counters, gauges and histograms with optional labels,
// written out in the Prometheus text exposition format (0.0.4). Any thread
// may record at any time; recording takes one short lock.
//
// Names follow Prometheus rules ([a-zA-Z_:][a-zA-Z0-9_:]*); a counter's name
// ends in "_total". Label values may hold any text; they are escaped on
// output.
//
// Every metric the service records is declared in one table, in metrics.cc:
// its type, HELP text, buckets and the series that start at zero. The
// registry holds the table from its first use, so the first scrape already
// names every family with its HELP and TYPE, whatever has happened yet.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vostrel::metrics {

using Labels = std::vector<std::pair<std::string, std::string>>;

// The families of the table (metrics.cc), in table order.
std::vector<std::string> declaredNames();

// Adds v (default 1) to the counter with these labels.
void count(std::string_view name, const Labels& labels = {}, double v = 1);
// Sets the gauge with these labels to v.
void gauge(std::string_view name, double v, const Labels& labels = {});
// Records one observation of a histogram declared with declareHistogram.
void observe(std::string_view name, double v);

// The HELP text of a metric not in the table, and the buckets of a
// histogram not in the table (upper bounds, ascending; +Inf is implied).
void describe(std::string_view name, std::string_view help);
void declareHistogram(std::string_view name, std::vector<double> buckets);

// Everything recorded so far, one family per metric name, families sorted
// by name.
std::string exposition();

// The current value of a counter or gauge (0 when never recorded).
double value(std::string_view name, const Labels& labels = {});

// Forgets everything recorded, back to the table's declarations; for tests.
void resetForTest();

}  // namespace vostrel::metrics
