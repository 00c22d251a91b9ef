/*
 * Checks bucket bounds, the description list, quantiles and sampling against worked values, and
 * compares quantiles with Python's statistics module. The suite therefore needs /usr/bin/python3
 * and a place for temporary files. The reservoir's random draws are not seeded here, so tests that
 * overfill it check sizes, totals and membership rather than which values survive.
 */
#include "metrics/histogram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "test_support/run.h"
#include "test_support/temp_dir.h"

namespace zelto::metrics {

namespace {
constexpr HistogramConfig kTestConfig{ExponentialBuckets{1.0, 10.0, 3}, 64};
// ListBuckets holds only a span, so the array needs static storage to outlive the configurations
// that refer to it.
constexpr double kListBounds[] = {0.5, 1.0, 5.0};
constexpr HistogramConfig kTestListConfig{ListBuckets{kListBounds}, 64};
}  // namespace

// Two descriptions of one name, registered at load time in this order.
ZELTO_HISTOGRAM_META(kTestMetaFirst, kTestConfig, "zelto.test.histogram_dup");
// Within one source file static objects are initialised in order of definition, so this one is
// pushed last and sits ahead of the first.
ZELTO_HISTOGRAM_META(kTestMetaSecond, kTestListConfig, "zelto.test.histogram_dup");

namespace {

TEST(HistogramBuckets, ExponentialAndList) {
  auto b = HistogramBucketsConfig(ExponentialBuckets{0.0005, 2.0, 22}).buckets();
  ASSERT_EQ(b.size(), 22u);
  EXPECT_EQ(b.front(), 0.0005);
  // The last bound is 0.0005 * 2^21. Doubling a double adds no rounding error here, so exact
  // equality holds.
  EXPECT_EQ(b.back(), 1048.576);
  EXPECT_TRUE(HistogramBucketsConfig(ExponentialBuckets{0.0005, 2.0, 0}).buckets().empty());
  auto small = HistogramBucketsConfig(ExponentialBuckets{0.99, 2.0, 18}).buckets();
  EXPECT_DOUBLE_EQ(small.back(), 129761.28);
  EXPECT_EQ(HistogramBucketsConfig(ListBuckets{kListBounds}).buckets(), (std::vector<double>{0.5, 1.0, 5.0}));
}

TEST(HistogramMeta, LoadTimeListFindsTheLastAdded) {
  auto metas = histogram_metas();
  auto first = std::find(metas.begin(), metas.end(), &kTestMetaFirst);
  auto second = std::find(metas.begin(), metas.end(), &kTestMetaSecond);
  ASSERT_NE(first, metas.end());
  ASSERT_NE(second, metas.end());
  // Iterators into the same vector: the smaller one is nearer the head of the list.
  EXPECT_LT(second, first);  // most recently added first
  // Both descriptions share the name, so the lookup returns the list bounds of the second rather
  // than 1, 10, 100.
  EXPECT_EQ(histogram_buckets_for("zelto.test.histogram_dup"), (std::vector<double>{0.5, 1.0, 5.0}));
  EXPECT_FALSE(histogram_buckets_for("zelto.test.none").has_value());
}

TEST(HistogramSample, QuantileExamples) {
  MetricsHistogramSample s;
  EXPECT_FALSE(s.quantile(0.5).has_value());
  s.samples = {1, 2, 3, 4};
  EXPECT_EQ(s.quantile(0.5), 2.5);
  EXPECT_EQ(s.quantile(0.0), 1.0);
  EXPECT_EQ(s.quantile(1.0), 4.0);
  // Rank -1.5 saturates to index 0, as does the NaN rank below.
  EXPECT_EQ(s.quantile(-0.5), 1.0);
  EXPECT_EQ(s.quantile(std::nan("")), 1.0);
  // With one sample the rank is 0 for every finite q, so the answer is that sample.
  s.samples = {7};
  for (double q : {0.0, 0.3, 0.99, 1.0}) EXPECT_EQ(s.quantile(q), 7.0);
}

// Percentiles 1..99 of `values` from Python's statistics module (linear
// interpolation between closest ranks), an implementation we did not write.
std::vector<double> python_percentiles(const std::vector<double>& values) {
  test_support::TempDir dir("zelto-quantiles");
  const std::string path = dir.file("values").string();
  {
    std::ofstream out(path);
    // Seventeen significant digits let a double survive the trip through text unchanged.
    out.precision(17);
    for (double v : values) out << v << "\n";
  }
  // The inclusive method places ranks over n - 1 intervals, as quantile does; the default method
  // would give other values.
  std::string cmd = std::string("/usr/bin/python3 -c \"import statistics,sys; d=[float(l) for l in open('") + path +
                    "')]; print('\\n'.join(repr(x) for x in statistics.quantiles(d, n=100, method='inclusive')))\"";
  std::istringstream lines(test_support::run_checked(cmd));
  std::vector<double> out;
  for (std::string line; std::getline(lines, line);) out.push_back(std::strtod(line.c_str(), nullptr));
  return out;
}

TEST(HistogramSample, QuantilesMatchAnOutsideOracle) {
  // A fixed seed keeps the generated inputs the same from run to run with a given standard
  // library.
  std::mt19937_64 rng(7);
  std::lognormal_distribution<double> dist(0.0, 2.0);
  for (std::size_t n : {2u, 3u, 10u, 101u, 500u}) {
    SCOPED_TRACE(n);
    std::vector<double> values(n);
    for (auto& v : values) v = dist(rng);
    // Larger than the biggest n, so no value is dropped and the sample can be compared with the
    // full data.
    AtomicHistogram h(512);
    for (double v : values) h.record(v);
    auto sample = h.sample();
    ASSERT_EQ(sample.samples.size(), n);
    EXPECT_TRUE(std::is_sorted(sample.samples.begin(), sample.samples.end()));
    auto oracle = python_percentiles(values);
    ASSERT_EQ(oracle.size(), 99u);
    for (int k = 1; k <= 99; ++k) {
      double ours = *sample.quantile(k / 100.0);
      // The tolerance is relative for large percentiles and absolute below 1, since the two sides
      // may round differently.
      EXPECT_NEAR(ours, oracle[k - 1], 1e-9 * std::max(1.0, std::abs(oracle[k - 1]))) << k;
    }
  }
}

TEST(AtomicHistogram, ReservoirBoundsTheSample) {
  AtomicHistogram h(128);
  for (int i = 1; i <= 1000; ++i) h.record(i);
  auto s = h.sample();
  EXPECT_EQ(s.samples.size(), 128u);
  // 128 kept / 1000 offered.
  EXPECT_DOUBLE_EQ(s.sample_rate, 0.128);
  EXPECT_EQ(s.count, 1000u);
  // The sum 1 + ... + 1000 is 1000 * 1001 / 2: the totals include values the reservoir dropped.
  EXPECT_EQ(s.sum, 500500.0);
  EXPECT_EQ(s.max, 1000.0);
  std::set<double> distinct(s.samples.begin(), s.samples.end());
  // The inputs are all different and each is written to at most one slot, so a duplicate would
  // mean a slot was misread.
  EXPECT_EQ(distinct.size(), 128u);  // every kept value is one recorded value
  for (double v : s.samples) EXPECT_TRUE(v >= 1 && v <= 1000 && v == std::floor(v));

  // An interval with no value: empty sample, rate 1, running figures kept.
  auto empty = h.sample();
  EXPECT_TRUE(empty.samples.empty());
  EXPECT_EQ(empty.sample_rate, 1.0);
  EXPECT_EQ(empty.count, 1000u);
  EXPECT_EQ(empty.sum, 500500.0);
  EXPECT_FALSE(empty.quantile(0.5).has_value());

  // The next interval starts afresh in the drained buffer.
  h.record(5);
  // The two earlier drains flipped the index twice, so 5 lands in the first buffer again. Its
  // counter was reset, so only slot 0 is read and the 127 old values behind it stay out.
  EXPECT_EQ(h.sample().samples, std::vector<double>{5});
}

TEST(AtomicHistogram, MaxStartsAtZeroAndIgnoresNaN) {
  AtomicHistogram neg(8);
  neg.record(-3);
  neg.record(-1);
  // The running maximum begins at 0.0, so it stays there when only negative values are recorded.
  EXPECT_EQ(neg.max(), 0.0);
  EXPECT_EQ(neg.sum(), -4.0);

  AtomicHistogram nan(8);
  nan.record(2);
  // Placed between two numbers to show that NaN neither replaces the maximum nor stops later
  // values from being compared. It still takes a reservoir slot, hence three samples below.
  nan.record(std::nan(""));
  nan.record(1);
  EXPECT_EQ(nan.max(), 2.0);
  auto s = nan.sample();
  EXPECT_EQ(s.samples.size(), 3u);
  // The sort stays well-defined with a NaN present; the numbers keep their order.
  std::vector<double> numbers;
  for (double v : s.samples)
    if (!std::isnan(v)) numbers.push_back(v);
  EXPECT_EQ(numbers, (std::vector<double>{1, 2}));
}

TEST(AtomicHistogram, ConcurrentRecording) {
  AtomicHistogram h(1024);
  constexpr int kThreads = 4, kPer = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Each thread records its own range, so together they cover 0 to 19999 once each.
      for (int i = 0; i < kPer; ++i) h.record(t * kPer + i);
    });
  // Joining first means no recording overlaps the drain, so the exact totals below can be
  // expected.
  for (auto& t : threads) t.join();
  auto s = h.sample();
  EXPECT_EQ(s.count, std::uint64_t{kThreads * kPer});
  constexpr double n = kThreads * kPer;
  // The total is 199990000, far below 2^53, so the result does not depend on the order of the
  // additions.
  EXPECT_EQ(s.sum, n * (n - 1) / 2);  // integers: every partial sum is exact
  EXPECT_EQ(s.max, n - 1);
  EXPECT_EQ(s.samples.size(), 1024u);
  EXPECT_DOUBLE_EQ(s.sample_rate, 1024.0 / n);
}

}  // namespace
}  // namespace zelto::metrics
