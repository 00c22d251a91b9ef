/*
 * Checks the rows, labels, timestamps and quantile estimates of the on-file metrics exporter,
 * mostly against independent readers: Python's csv module, float formatting, datetime and numpy.
 * Small helpers build metric infos and histogram samples, the row functions turn them into text,
 * and that text goes to a Python script whose printed answer is compared with what is expected.
 * Numbers handed to Python are written in their shortest round-trip form, so both sides work on
 * the same doubles. Random data come from fixed seeds. The timestamp test changes the process's
 * time zone and sets it to UTC when it ends.
 */
#include "metrics_exporters/onfile/record.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <random>

#include <fmt/format.h>

#include "test_support/run.h"
#include "test_support/temp_dir.h"

namespace zelto::metrics_exporters::onfile::record_test {
namespace {

using metrics::ArcPtr;
using metrics::Label;
using metrics::Level;
using metrics::MetricInfo;
using metrics::MetricUnit;

// An empty label list takes the default KeyLabels instead of one built from an empty vector.
// Description, module, level and unit are fixed fillers, and the level printed in a row is the one
// passed to the row function, not the Debug set here: the counter T1 prints "info".
ArcPtr<MetricInfo> info(std::string name, std::vector<Label> labels = {}) {
  return ArcPtr<MetricInfo>::make_shared(metrics::Key(metrics::ArcStr::shared(name), labels.empty()
                                                                                  ? metrics::KeyLabels()
                                                                                  : metrics::KeyLabels(std::move(labels))),
                                         metrics::ArcStr::shared("d"), metrics::ArcStr::shared("m"), 1, Level::Debug,
                                         MetricUnit::Count);
}

// Derives count, sum and maximum from the values, so the totals in a row agree with its samples.
// An empty list leaves sum and maximum at the struct's defaults, which stands for a histogram with
// no previous dump.
metrics::MetricsHistogramSample sample(std::vector<double> v) {
  metrics::MetricsHistogramSample s;
  s.count = v.size();
  for (double x : v) {
    s.sum += x;
    s.max = std::max(s.max, x);
  }
  // The move comes last because the count and the loop above still read v.
  s.samples = std::move(v);
  return s;
}

// The rows as Python's csv module reads them back: one line per field, a
// blank line after each record.
std::string read_back(const std::string& rows, char quote) {
  test_support::TempDir dir;
  // The rows pass through a file opened with newline="" so that line feeds inside quoted fields
  // reach the csv reader unchanged. Printing each field with repr turns tabs and line feeds into
  // escapes, which keeps one output line per field.
  test_support::write_file(dir / "rows.csv", rows);
  return test_support::run_python(R"(
import csv, sys
with open(sys.argv[1], newline="") as f:
    for rec in csv.reader(f, delimiter="\t", quotechar=sys.argv[2], lineterminator="\n"):
        print("%d fields" % len(rec))
        for x in rec: print(repr(x))
)",
                                  (dir / "rows.csv").string() + " " + test_support::shell_quote(std::string(1, quote)));
}

TEST(MetricsCsv, RowsReadBackFieldForField) {
  const auto q = *Quantiles::from_str("0,0.5,1");
  std::string rows = header_row();
  // The numbers are the current value and update count, then the previous value and update count.
  // The row shows the differences: 7 - 5 = 2 updates and a delta of 45 - 40 = 5.
  rows += counter_row({info("zelto.a.sent", {Label("peer", "x")}), 45, 7, 40, 5}, Level::Info, "T1");
  // The same order holds for a gauge: 9 - 7 = 2 updates, and 2.5 - 4 gives the delta -1.500.
  rows += gauge_row({info("zelto.a.depth"), 2.5, 9, 4, 7}, Level::Info, "T2");
  rows += counter_row({info("zelto.a.odd", {Label("v", "it's\ta\nb")}), 1, 1, 0, 0}, Level::Trace, "T3");
  // Current and previous samples are chosen so that each difference can be worked out by hand. The
  // medians are 2 and 3, giving dp50 -1.000; the counts 3 and 2 give dcount 1; both sums are 6,
  // giving dsum 0.000.
  metrics::MetricsHistogramFlush h{info("zelto.a.lat"), sample({1, 2, 3}), sample({2, 4})};
  // The tight alpha keeps the estimates exact to three decimals: at 3 the error is at most 0.0003,
  // below the 0.0005 that could change the last digit.
  DDSketch summary(0.0001, 32768, 1e-9);
  for (double v : {1.0, 2.0, 3.0}) summary.add(v);
  rows += histogram_row(h, summary, Level::Debug, q, "T4");
  // With no previous samples there are no quantiles to subtract, so those differences print NaN,
  // while count, sum and maximum still give numbers, such as 5 - 0 = 5.000. The empty summary on
  // the next row call likewise prints NaN quantiles and scount:0.
  metrics::MetricsHistogramFlush first{info("zelto.a.lat"), sample({5}), sample({})};
  rows += histogram_row(first, DDSketch(0.01, 10, 1e-9), Level::Debug, q, "T5");

  EXPECT_EQ(read_back(header_row(), '"'),
            "8 fields\n'timestamp'\n'level'\n'kind'\n'key'\n'updates'\n'current'\n'delta'\n'summary'\n");
  // The header is cut off because its quote character differs from that of the metric rows, and
  // one csv reader takes a single quote character.
  const std::string got = read_back(rows.substr(header_row().size()), '\'');
  EXPECT_EQ(got,
            "8 fields\n'T1'\n'info'\n'counter'\n'zelto.a.sent{peer=\"x\"}'\n'2'\n'45'\n'5'\n'45'\n"
            "8 fields\n'T2'\n'info'\n'gauge'\n'zelto.a.depth'\n'2'\n'2.500'\n'-1.500'\n'2.500'\n"
            "8 fields\n'T3'\n'trace'\n'counter'\n'zelto.a.odd{v=\"it\\'s\\ta\\nb\"}'\n'1'\n'1'\n'1'\n'1'\n"
            "8 fields\n'T4'\n'debug'\n'histogram'\n'zelto.a.lat'\n'1'\n"
            "'min:1.000 p50:2.000 max:3.000 count:3 sum:6.000 abs_max:3.000 sample_rate:1.000'\n"
            "'dmin:-1.000 dp50:-1.000 dmax:-1.000 dcount:1 dsum:0.000 dabs_max:-1.000 dsample_rate:0.000'\n"
            "'smin:1.000 sp50:2.000 smax:3.000 scount:3'\n"
            "8 fields\n'T5'\n'debug'\n'histogram'\n'zelto.a.lat'\n'1'\n"
            "'min:5.000 p50:5.000 max:5.000 count:1 sum:5.000 abs_max:5.000 sample_rate:1.000'\n"
            "'dmin:NaN dp50:NaN dmax:NaN dcount:1 dsum:5.000 dabs_max:5.000 dsample_rate:0.000'\n"
            "'smin:NaN sp50:NaN smax:NaN scount:0'\n")
      << rows;
  // The key with labels is not quoted for its double quotes; the odd one is.
  EXPECT_NE(rows.find("\tzelto.a.sent{peer=\"x\"}\t"), std::string::npos);
  // Inside a quoted field the apostrophe is doubled, while the tab and line feed stay as they are.
  EXPECT_NE(rows.find("\t'zelto.a.odd{v=\"it''s\ta\nb\"}'\t"), std::string::npos);
}

TEST(MetricsCsv, QuantileListsParseOrAreRefused) {
  struct Case {
    std::string text;
    std::optional<std::vector<double>> want;
  };
  // White space around an item is dropped, including the two non-ASCII spaces written as UTF-8
  // bytes. That literal is split in two because a hex escape takes in all hex digits that follow,
  // and would swallow the 0 of 0.25. An empty item refuses the whole list wherever it stands, as
  // do values outside 0 to 1, NaN and hexadecimal forms.
  const std::vector<Case> cases{
      {" 0.5 , 1 ", std::vector<double>{0.5, 1}},
      {"1,0", std::vector<double>{1, 0}},
      {"0.5,0.5", std::vector<double>{0.5, 0.5}},
      {"1e-1", std::vector<double>{0.1}},
      {"\xc2\xa0" "0.25\xe3\x80\x80", std::vector<double>{0.25}},
      {"+0.5", std::vector<double>{0.5}},
      {"", std::nullopt}, {",0.5", std::nullopt}, {"0.5,", std::nullopt}, {"0.5,,1", std::nullopt},
      {"1.5", std::nullopt}, {"-0.1", std::nullopt}, {"NaN", std::nullopt}, {"inf", std::nullopt},
      {"abc", std::nullopt}, {"0x0.8", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = Quantiles::from_str(c.text);
    if (c.want) {
      // The assertion ends the test on a refused list, so the next line does not read a value that
      // is not there.
      ASSERT_TRUE(r.has_value()) << c.text;
      EXPECT_EQ(r->values, *c.want) << c.text;
    } else {
      EXPECT_FALSE(r.has_value()) << c.text;
    }
  }
  EXPECT_EQ(ParseQuantilesError::message(),
            "provided string must be a comma-separated list of f64 included between 0.0 and 1.0");
  std::vector<std::string> labels;
  // Held by name: a range over a member of a temporary outlives it only from C++23's compilers on.
  const auto quantiles = Quantiles::from_str("0,0.5,0.9,0.95,0.99,1");
  ASSERT_TRUE(quantiles.has_value());
  for (double v : quantiles->values) labels.push_back(quantile_label(v));
  EXPECT_EQ(labels, (std::vector<std::string>{"min", "p50", "p90", "p95", "p99", "max"}));
}

// Labels and three-decimal forms against Python's own float formatting.
TEST(MetricsCsv, NumberFormsMatchPython) {
  const std::vector<double> qs{0.25, 0.999, 0.07, 0.333, 0.1, 0.0001, 0.123456789, 0.99999};
  std::string mine;
  std::string args;
  for (double q : qs) {
    mine += quantile_label(q) + "\n";
    args += fmt::format("{} ", q);
  }
  // The script repeats the label rule with Python's repr: 0.999 × 100 is 99.9 and gives p999, and
  // 0.0001 × 100 is 0.01 and gives p001. None of the inputs is 0 or 1, which have names of their
  // own.
  EXPECT_EQ(mine, test_support::run_python(R"(
import sys
for a in sys.argv[1:]:
    t = repr(float(a) * 100)
    if t.endswith(".0"): t = t[:-2]
    print("p" + t.replace(".", ""))
)",
                                           args));
  // In doubles 0.07 × 100 is 7.000000000000001, and the label keeps all of those digits instead of
  // rounding to p7.
  EXPECT_EQ(quantile_label(0.07), "p7000000000000001");

  // Values close to a half in the fourth decimal show that rounding follows the stored double, not
  // the decimal text: 1.0005 is stored slightly below the half and prints 1.000. A small negative
  // keeps its sign, so -0.0004 prints -0.000, and 1e17 is written out without an exponent.
  const std::vector<double> vs{2.5, -1.5, 0.0005, 0.0015, 1.0005, 2.675, -0.0004, 1e17, 123.4565, 1e-300};
  std::string formatted, values;
  for (double v : vs) {
    formatted += three_decimal(v) + "\n";
    values += fmt::format("{} ", v);
  }
  EXPECT_EQ(formatted, test_support::run_python("import sys\nfor a in sys.argv[1:]: print('%.3f' % float(a))", values));
  // Checked apart from the list above because Python spells this value "nan".
  EXPECT_EQ(three_decimal(std::nan("")), "NaN");
  EXPECT_EQ(three_decimal(-HUGE_VAL), "-inf");
}

// Timestamps in two zones, read back by Python's ISO parser, name the same
// instant with the zone's offset.
TEST(MetricsCsv, TimestampsAreLocalRfc3339) {
  using namespace std::chrono;
  // The instants need no fraction, three, six and nine digits in turn. The last is one nanosecond
  // before 2024 in UTC but already 00:59:59 on 1 January in Berlin, so the year must come from the
  // local time too.
  const std::vector<std::pair<std::int64_t, std::string>> instants{
      {1714558530000000000, "whole second"},    // 2024-05-01T10:15:30Z
      {1714558530123000000, "milliseconds"},
      {1714558530123456000, "microseconds"},
      {1704067199999999999, "nanoseconds before a new year"},
  };
  // The C library rereads TZ on tzset, so both calls come before any conversion in that zone.
  // Berlin is at +02:00 for the May instants and +01:00 for the winter one, which tests the offset
  // of the instant rather than one fixed for the zone.
  for (const char* zone : {"UTC", "Europe/Berlin"}) {
    ::setenv("TZ", zone, 1);
    ::tzset();
    for (const auto& [ns, what] : instants) {
      const std::string text = rfc3339_local(system_clock::time_point(duration_cast<system_clock::duration>(nanoseconds(ns))));
      // The text is cut by position: 19 characters of date and time, the last six for the offset,
      // and the fraction between them. The script prints True when the local time, the offset and
      // the fraction digits all agree.
      const std::string checked = test_support::run_python(R"(
import sys, datetime, zoneinfo
text, ns, zone = sys.argv[1], int(sys.argv[2]), sys.argv[3]
# fromisoformat keeps microseconds: compare the rest of the digits by hand.
head, frac = (text[:19], text[19:-6])
d = datetime.datetime.fromisoformat(text[:19] + text[-6:])
want = datetime.datetime.fromtimestamp(ns // 10**9, zoneinfo.ZoneInfo(zone))
sub = ns % 10**9
wfrac = "" if sub == 0 else ("." + ("%09d" % sub).rstrip("0").ljust(3, "0") if sub % 10**6 == 0 else
        "." + ("%09d" % sub)[:6] if sub % 1000 == 0 else "." + "%09d" % sub)
print(d == want and d.utcoffset() == want.utcoffset() and frac == wfrac and not text.endswith("Z"))
)",
                                                            test_support::shell_quote(text) + " " + std::to_string(ns) +
                                                                " " + zone);
      EXPECT_EQ(checked, "True\n") << zone << " " << what << ": " << text;
    }
  }
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(rfc3339_local(system_clock::time_point(seconds(1714558530))), "2024-05-01T10:15:30+00:00");
}

// The row's sample quantiles interpolate as numpy does.
TEST(MetricsCsv, SampleQuantilesInterpolateLinearly) {
  std::mt19937_64 rng(7);
  std::lognormal_distribution<double> dist(0, 2);
  // With 101 values the rank is 100 × q, so 0.25 stands for index 25 and these quantiles fall on
  // list entries up to rounding.
  std::vector<double> v(101);
  for (auto& x : v) x = dist(rng);
  std::sort(v.begin(), v.end());
  const auto q = *Quantiles::from_str("0,0.1,0.25,0.5,0.77,0.9,0.99,1");
  metrics::MetricsHistogramFlush f{info("zelto.h"), sample(v), sample({})};
  const std::string row = histogram_row(f, DDSketch(0.01, 2048, 1e-9), Level::Info, q, "T");
  std::string values;
  for (double x : v) values += fmt::format("{} ", x);
  const std::string want = test_support::run_python(R"(
import sys, numpy
v = [float(a) for a in sys.argv[1:]]
names = ["min", "p10", "p25", "p50", "p77", "p90", "p99", "max"]
qs = [0, 0.1, 0.25, 0.5, 0.77, 0.9, 0.99, 1]
print(" ".join("%s:%.3f" % (n, numpy.quantile(v, q, method="linear")) for n, q in zip(names, qs)))
)",
                                                    values);
  // The leading tab and the trailing count pin the match to the start and end of the quantile part
  // of the field; the substr drops the line feed that print adds.
  EXPECT_NE(row.find("\t" + want.substr(0, want.size() - 1) + " count:101"), std::string::npos) << row << "\n" << want;
  // Falls between two entries: rank 0.5 × 3 = 1.5 lies halfway from 2 to 3.
  EXPECT_EQ(*sample({1, 2, 3, 4}).quantile(0.5), 2.5);
}

// Every estimate within alpha of the value at its rank, for values of both
// signs, zeros and a wide range; with too few buckets only the values near
// zero lose accuracy.
TEST(MetricsCsv, SummaryEstimatesKeepTheirRelativeErrorBound) {
  std::mt19937_64 rng(11);
  std::lognormal_distribution<double> dist(0, 3);
  std::vector<double> v;
  // Each fifth value is negative, so the data hold 1000 negatives, 4000 positives and then 100
  // zeros.
  for (int i = 0; i < 5000; ++i) v.push_back((i % 5 == 0 ? -1 : 1) * dist(rng));
  for (int i = 0; i < 100; ++i) v.push_back(0.0);
  // Infinity must stay the last element, since the sorted copies below leave it out with end() -
  // 1. The sketch skips it, hence a count of 5100 for 5101 values.
  v.push_back(std::numeric_limits<double>::infinity());  // not added
  for (double alpha : {0.0001, 0.01, 0.05}) {
    DDSketch sketch(alpha, 32768, 1e-9);
    for (double x : v) sketch.add(x);
    ASSERT_EQ(sketch.count(), 5100u);
    std::vector<double> sorted(v.begin(), v.end() - 1);
    std::sort(sorted.begin(), sorted.end());
    for (double q = 0; q <= 1.0; q += 0.01) {
      // The rank is rounded down: for q = 0.5 it is 0.5 × 5099 = 2549.5, so index 2549 is
      // compared.
      const double exact = sorted[static_cast<std::size_t>(std::floor(q * (sorted.size() - 1)))];
      const double est = *sketch.quantile(q);
      // The bound scales with the exact value, so a zero must be estimated as exactly zero; ranks
      // 1000 to 1099 are such cases. The factor just above one leaves room for rounding in the
      // comparison itself.
      EXPECT_LE(std::fabs(est - exact), alpha * std::fabs(exact) * (1 + 1e-12)) << alpha << " q=" << q;
    }
  }
  // Eight buckets are far too few for this spread, so just the largest value is held to the one
  // percent bound.
  DDSketch few(0.01, 8, 1e-9);
  for (double x : v) few.add(x);
  const double top = *few.quantile(1.0);
  std::vector<double> sorted(v.begin(), v.end() - 1);
  std::sort(sorted.begin(), sorted.end());
  EXPECT_LE(std::fabs(top - sorted.back()), 0.01 * sorted.back());
  // An empty sketch has no quantile, and a q above 1 gives none even when values are present.
  EXPECT_EQ(DDSketch(0.01, 8, 1e-9).quantile(0.5), std::nullopt);
  EXPECT_EQ(few.quantile(1.5), std::nullopt);
}

}  // namespace
}  // namespace zelto::metrics_exporters::onfile::record_test
