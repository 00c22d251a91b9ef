/*
 * Checks the text that PrometheusRecorder renders, by comparing strings and by feeding it to
 * promtool and the Python Prometheus client. Metrics are registered, updated through the returned
 * handles and then rendered. The handles have to stay in scope until render(), because a series
 * leaves the output once its last handle is gone. Separate tests cover the choice of histogram
 * bounds, clashes between names, and the formatting of numbers and names.
 */
#include "metrics_exporters/trelix/prometheus_recorder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "test_support/run.h"

namespace zelto::metrics_exporters::trelix::prometheus_recorder_test {
namespace {

namespace facade = metrics::facade;
using test_support::run_python;
using test_support::run_with_input;

const facade::Metadata kMeta{"zelto_test", facade::Level::Info, "zelto_test"};

// Every sample the Python client parses, one "name{labels sorted} value" a
// line, sorted: what a scraper takes from the text.
constexpr const char* kParse = R"(
import sys
from prometheus_client.parser import text_string_to_metric_families
out = []
for fam in text_string_to_metric_families(open(sys.argv[1]).read()):
    out.append("family %s %s %s" % (fam.name, fam.type, fam.documentation))
    for s in fam.samples:
        labels = ",".join("%s=%s" % kv for kv in sorted(s.labels.items()))
        out.append("%s{%s} %r" % (s.name, labels, s.value))
print("\n".join(sorted(out)))
)";

// The script opens its input by path, so the text goes through a temporary file, closed before
// Python starts so that buffered bytes have reached it. The process id in the name keeps parallel
// test processes apart.
std::string parse_with_client(const std::string& text) {
  auto path = std::filesystem::temp_directory_path() / ("zelto-prom-" + std::to_string(::getpid()) + ".txt");
  {
    std::FILE* f = std::fopen(path.c_str(), "w");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  auto out = run_python(kParse, path.string());
  std::filesystem::remove(path);
  return out;
}

TEST(PrometheusRecorder, ExpositionIsReadByScrapersAsWritten) {
  PrometheusBuilder builder;
  // Set for a prefix, not a full name: the histogram registered below as zelto.test.latency_secs
  // starts with it and so gets these three bounds plus +Inf.
  ASSERT_TRUE(builder.set_buckets_for_metric("zelto.test.latency", {0.1, 0.5, 2.5}).has_value());
  PrometheusRecorder recorder(std::move(builder));

  recorder.describe_counter("zelto.test.sent", facade::Unit::Count, "Messages sent\nper peer, with \\ in it");
  auto sent = recorder.register_counter({"zelto.test.sent", {{"peer", "a\"b\\c\nd"}, {"kind", "tcp"}}}, kMeta);
  sent.increment(3);
  sent.increment(4);
  auto other = recorder.register_counter({"zelto.test.sent", {{"peer", "plain"}, {"kind", "tcp"}}}, kMeta);
  // absolute() sets the total instead of adding to it, so this series reads 12 beside the 3 + 4 =
  // 7 of the first.
  other.absolute(12);

  recorder.describe_gauge("zelto.test.depth", facade::Unit::Bytes, "Queue depth");
  auto depth = recorder.register_gauge({"zelto.test.depth", {}}, kMeta);
  depth.set(10);
  depth.increment(0.5);
  depth.decrement(3);

  recorder.describe_gauge("zelto.test.ratio", std::nullopt, "Ratio");
  // A label name may not start with a digit or hold a dash, so this one is written as _0bad_label.
  auto nan = recorder.register_gauge({"zelto.test.ratio", {{"0bad-label", "x"}}}, kMeta);
  nan.set(std::numeric_limits<double>::infinity());

  recorder.describe_histogram("zelto.test.latency_secs", facade::Unit::Seconds, "Latency");
  auto latency = recorder.register_histogram({"zelto.test.latency_secs", {{"op", "get"}}}, kMeta);
  // Buckets are cumulative and their upper bounds inclusive: 0.05 and 0.1 give 2 at le=0.1, 0.3
  // makes 3 at le=0.5, nothing is added at 2.5, and 3.0 and 7.0 count only under +Inf, making 5.
  // The sum is 10.45.
  for (double v : {0.05, 0.1, 0.3, 3.0, 7.0}) latency.record(v);

  const std::string text = recorder.render();
  int status = 0;
  auto lint = run_with_input("promtool check metrics", text, &status);
  EXPECT_EQ(test_support::exit_code(status), 0) << lint << "\n" << text;

  // The client drops _total from a counter's family name but keeps it on the samples. +Inf comes
  // first among the buckets because the lines are sorted as text and '+' precedes the digits.
  EXPECT_EQ(parse_with_client(text),
            "family zelto_test_depth gauge Queue depth\n"
            "family zelto_test_latency_secs histogram Latency\n"
            "family zelto_test_ratio gauge Ratio\n"
            "family zelto_test_sent counter Messages sent\nper peer, with \\ in it\n"
            "zelto_test_depth{} 7.5\n"
            "zelto_test_latency_secs_bucket{le=+Inf,op=get} 5.0\n"
            "zelto_test_latency_secs_bucket{le=0.1,op=get} 2.0\n"
            "zelto_test_latency_secs_bucket{le=0.5,op=get} 3.0\n"
            "zelto_test_latency_secs_bucket{le=2.5,op=get} 3.0\n"
            "zelto_test_latency_secs_count{op=get} 5.0\n"
            "zelto_test_latency_secs_sum{op=get} 10.45\n"
            "zelto_test_ratio{_0bad_label=x} inf\n"
            "zelto_test_sent_total{kind=tcp,peer=a\"b\\c\nd} 7.0\n"
            "zelto_test_sent_total{kind=tcp,peer=plain} 12.0\n");
}

TEST(PrometheusRecorder, HistogramBoundsFollowTheLongestPrefix) {
  PrometheusBuilder builder;
  ASSERT_TRUE(builder.set_buckets_for_metric("zelto.a", {1}).has_value());
  ASSERT_TRUE(builder.set_buckets_for_metric("zelto.a.long", {1, 2}).has_value());
  EXPECT_FALSE(builder.set_buckets_for_metric("zelto.b", {}).has_value());
  EXPECT_FALSE(builder.set_buckets_for_metric("zelto.b", {2, 1}).has_value());
  EXPECT_FALSE(builder.set_buckets_for_metric("zelto.b", {1, std::nan("")}).has_value());
  // Matches both zelto.a and zelto.a.long; the longer prefix wins. Prefixes are compared as plain
  // text, with no need to end at a dot.
  EXPECT_EQ(builder.buckets_for("zelto.a.longer"), (std::vector<double>{1, 2}));
  EXPECT_EQ(builder.buckets_for("zelto.a.b"), (std::vector<double>{1}));
  EXPECT_EQ(builder.buckets_for("zelto.c"), std::nullopt);

  PrometheusRecorder recorder(std::move(builder));
  auto h = recorder.register_histogram({"zelto.c", {}}, kMeta);
  h.record(0.2);
  const std::string text = recorder.render();
  // No prefix: the default bounds, with the value in every bucket from 0.25 up.
  EXPECT_NE(text.find("zelto_c_bucket{le=\"0.1\"} 0\nzelto_c_bucket{le=\"0.25\"} 1\n"), std::string::npos) << text;
}

TEST(PrometheusRecorder, OneKindPerNameAndReleasedSeriesLeave) {
  PrometheusRecorder recorder;
  auto a = recorder.register_counter({"zelto.x", {{"k", "1"}}}, kMeta);
  auto again = recorder.register_counter({"zelto.x", {{"k", "1"}}}, kMeta);
  EXPECT_EQ(a.inner(), again.inner());  // one series per key
  auto clash = recorder.register_counter({"zelto_x", {{"k", "2"}}}, kMeta);  // same family after sanitising
  EXPECT_NE(clash.inner(), nullptr);
  // The gauge's name sanitises to zelto_x_total, which already belongs to the counters above, so
  // the handle comes back empty.
  auto wrong = recorder.register_gauge({"zelto.x_total", {}}, kMeta);  // a counter's family
  EXPECT_EQ(wrong.inner(), nullptr);
  a.increment(1);
  clash.increment(2);
  EXPECT_EQ(recorder.render(),
            "# TYPE zelto_x_total counter\nzelto_x_total{k=\"1\"} 1\nzelto_x_total{k=\"2\"} 2\n");

  // Both handles share one series, so both must be dropped before it goes.
  a = facade::Counter();
  again = facade::Counter();
  EXPECT_EQ(recorder.render(), "# TYPE zelto_x_total counter\nzelto_x_total{k=\"2\"} 2\n");
  clash = facade::Counter();
  EXPECT_EQ(recorder.render(), "");
}

TEST(PrometheusRecorder, NumbersInExpositionForm) {
  const std::vector<std::pair<double, std::string>> cases{
      {0, "0"}, {3, "3"}, {-2.5, "-2.5"}, {1e-9, "1e-09"}, {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::infinity(), "+Inf"}, {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"}};
  for (const auto& [v, want] : cases) EXPECT_EQ(prometheus_number(v), want);
  // A colon is legal in a metric name but not in a label name.
  EXPECT_EQ(prometheus_metric_name("zelto.peer:x-y"), "zelto_peer:x_y");
  EXPECT_EQ(prometheus_label_name("a:b"), "a_b");
  EXPECT_EQ(prometheus_metric_name(""), "_");
}

}  // namespace
}  // namespace zelto::metrics_exporters::trelix::prometheus_recorder_test
