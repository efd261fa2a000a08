// The metrics registry's table: every family declared, with HELP and TYPE,
// before anything is recorded, and every metric the sources name in it.

#include "vostrel/base/metrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace vostrel {
namespace {

TEST(MetricsTable, EveryFamilyHasHelpAndTypeBeforeAnythingIsRecorded) {
  // The registry is shared by the whole process, so values left by an earlier test would spoil the
  // zeros expected below.
  metrics::resetForTest();
  const std::string text = metrics::exposition();
  const std::vector<std::string> names = metrics::declaredNames();
  // With no names the loop below would check nothing and pass.
  ASSERT_FALSE(names.empty());
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    // The space after the name stops a family from being satisfied by a longer name that begins
    // with it.
    EXPECT_NE(text.find("# HELP " + name + " "), std::string::npos) << text;
    EXPECT_NE(text.find("# TYPE " + name + " "), std::string::npos) << text;
  }
  // Plain counters and the delivery outcomes start at 0; a histogram shows its buckets.
  for (const char* zero : {"\nvostrel_passes_total 0\n", "\nvostrel_deliveries_resent_total 0\n",
                           "\nvostrel_webhook_deliveries_total{outcome=\"retried\"} 0\n",
                           "\nvostrel_pass_duration_seconds_bucket{le=\"+Inf\"} 0\n"})
    EXPECT_NE(text.find(zero), std::string::npos) << zero << text;
  EXPECT_NE(text.find("# TYPE vostrel_pass_duration_seconds histogram\n"), std::string::npos);
  EXPECT_NE(text.find("# TYPE vostrel_delivery_queue_length gauge\n"), std::string::npos);
  EXPECT_NE(text.find("# TYPE vostrel_entries_skipped_total counter\n"), std::string::npos);
}

TEST(MetricsTable, RecordingAddsNoFamilyAndKeepsTheDeclaredType) {
  metrics::resetForTest();
  const std::string before = metrics::exposition();
  // The amount is given here, so the counter goes to 2 at once; the next call leaves it out and
  // adds 1.
  metrics::count("vostrel_deliveries_resent_total", {}, 2);
  metrics::count("vostrel_entries_skipped_total", {{"reason", "amount"}});
  metrics::gauge("vostrel_delivery_queue_length", 3);
  metrics::observe("vostrel_pass_duration_seconds", 0.2);
  const std::string after = metrics::exposition();
  // Gathers whole TYPE lines, name and type together, so both a new family and a changed type make
  // the sets differ.
  const auto types = [](const std::string& text) {
    std::set<std::string> out;
    const std::regex type("# TYPE [^\n]+");
    for (std::sregex_iterator it(text.begin(), text.end(), type), end; it != end; ++it) out.insert(it->str());
    return out;
  };
  EXPECT_EQ(types(after), types(before));
  // The leading newline ties the match to the start of a sample line, and the trailing one keeps 2
  // from matching 20.
  EXPECT_NE(after.find("\nvostrel_deliveries_resent_total 2\n"), std::string::npos) << after;
  EXPECT_NE(after.find("\nvostrel_entries_skipped_total{reason=\"amount\"} 1\n"), std::string::npos) << after;
  // A histogram's count is the number of observations, 1 here, whatever the observed 0.2 was.
  EXPECT_NE(after.find("\nvostrel_pass_duration_seconds_count 1\n"), std::string::npos) << after;
  metrics::resetForTest();
  // Reset has to restore the text exactly, which means dropping the reason="amount" series and not
  // just setting it to 0.
  EXPECT_EQ(metrics::exposition(), before);
}

// Every metric name written in the service's sources ("vostrel_..." or
// "process_..." as a whole string literal) is one of the table's.
TEST(MetricsTable, EveryMetricTheSourcesNameIsDeclared) {
  const std::vector<std::string> declared = metrics::declaredNames();
  // The closing quote must follow the name directly, so a literal with labels or a value after the
  // name is passed over. The group leaves the quotes out.
  const std::regex literal("\"((?:vostrel|process)_[a-z0-9_]+)\"");
  std::set<std::string> named;
  // Reads the source tree while the test runs, so both directories must exist under
  // VOSTREL_SOURCE_DIR; the iterator throws if one is missing.
  for (const char* dir : {"vostrel", "cmd"}) {
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(std::filesystem::path(VOSTREL_SOURCE_DIR) / dir)) {
      const std::string ext = entry.path().extension().string();
      if (ext != ".cc" && ext != ".h") continue;
      std::ifstream in(entry.path());
      std::stringstream text;
      text << in.rdbuf();
      // The match iterators point into this string, so it needs a name and must live through the
      // loop.
      const std::string source = text.str();
      for (std::sregex_iterator it(source.begin(), source.end(), literal), end; it != end; ++it)
        named.insert((*it)[1]);
    }
  }
  // Guards against a scan that finds almost nothing and would then pass.
  EXPECT_GE(named.size(), 10u);
  // The check goes one way: a declared name that no source mentions is not reported, but any
  // literal of this shape has to be in the table, even one not meant as a metric.
  for (const std::string& name : named)
    EXPECT_NE(std::find(declared.begin(), declared.end(), name), declared.end()) << name << " is not in the table";
}

}  // namespace
}  // namespace vostrel
