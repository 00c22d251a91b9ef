/*
 * Runs the exporter under a virtual clock and reads its files back with outside tools: gzip, zcat
 * and Python's csv module. A test sets parameters, runs `install` on the host's runtime, updates
 * metrics, advances the clock and compares the rows that the dumps added. An installed exporter is
 * never removed, so a test that expects its own install, or none, needs a process where no earlier
 * test left one.
 */
#include "metrics_exporters/onfile/exporter.h"

#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "configuration/host_test_support.h"
#include "logging/test_sink.h"
#include "metrics/handles.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"

namespace zelto::metrics_exporters::onfile::exporter_test {
namespace {

using configuration::Seconds;
using configuration::test_host::VirtualHost;
using metrics::Level;
using metrics::MetricInfo;
using metrics::MetricUnit;
namespace fs = std::filesystem;

constinit const MetricInfo kSentInfo{metrics::kStatic, "zelto.onfile_test.sent", "Messages sent", "zelto_test::onfile",
                                     Level::Info, MetricUnit::Count};
// Debug, unlike the other two, so that the exporter's level decides whether its updates reach the
// files.
constinit const MetricInfo kDepthInfo{metrics::kStatic, "zelto.onfile_test.depth", "Depth", "zelto_test::onfile",
                                      Level::Debug, MetricUnit::Bytes};
constinit const MetricInfo kLatencyInfo{metrics::kStatic, "zelto.onfile_test.latency", "Latency",
                                        "zelto_test::onfile", Level::Info, MetricUnit::Seconds};
constinit const metrics::HistogramConfig kLatencyConfig{metrics::ExponentialBuckets{0.001, 2, 10}, 64};

// Wraps `install` in a task because it must run on a thread of the instance's runtime. The
// coroutine holds `params` by reference, so the store has to outlive the run.
runtime::Task<void> install_task(fs::path dir, const configuration::ParameterStore& params) {
  install(std::move(dir), params);
  co_return;
}

// The records of CSV text as an outside reader parses them (TAB, apostrophe
// quoting), one line per record with its fields after the timestamp joined by
// "|": the header and this test's metrics (the process has others).
std::string parse_csv(const std::string& text) {
  test_support::TempDir tmp("zelto-onfile-csv");
  test_support::write_file(tmp / "rows", text);
  // The reader is strict: malformed quoting raises, and a row split by an unquoted TAB fails the
  // count of 8. `newline=''` leaves line ends to the csv module. `row[1:]` drops the timestamp, so
  // expected texts need no clock value.
  return test_support::run_python(R"(
import csv, sys
with open(sys.argv[1], newline='') as f:
    for row in csv.reader(f, delimiter='\t', quotechar="'", lineterminator='\n', strict=True):
        assert len(row) == 8, row
        if row[0] == 'timestamp' or row[3].startswith('zelto.onfile_test.'):
            print('|'.join(row[1:]))
)", (tmp / "rows").string());
}

// The files of the set in name order (creation order), decompressed.
std::vector<std::string> file_texts(const fs::path& dir) {
  std::vector<fs::path> paths;
  for (const auto& e : fs::directory_iterator(dir)) paths.push_back(e.path());
  // Directory iteration has no set order; the sort makes the last path the newest file.
  std::sort(paths.begin(), paths.end());
  std::vector<std::string> out;
  for (const auto& p : paths) {
    const std::string q = test_support::shell_quote(p.string());
    if (p.extension() == ".gz") {
      // `gzip -t` checks the file's integrity, so a damaged one fails here rather than as a
      // missing row later.
      test_support::run_checked("gzip -t " + q);
      out.push_back(test_support::run_checked("zcat " + q));
    } else {
      out.push_back(test_support::read_text(p));
    }
  }
  return out;
}

// Joins the files before parsing, as only the first one has a header. While files are only added
// to, a later result starts with the earlier one, so tests cut off the old length to get the new
// rows.
std::string all_rows(const fs::path& dir) {
  std::string joined;
  for (const auto& t : file_texts(dir)) joined += t;
  return parse_csv(joined);
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // Masks off the file type bits, leaving the nine permission bits to compare with values such as
  // 0600.
  return st.st_mode & 0777;
}

// Keeps only this exporter's warnings, so that other targets in the log can't upset the exact
// lists the tests compare. Callers read `back()` as the latest one.
std::vector<std::string> warnings(const logging::LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& e : log.events()) {
    if (e.level == logging::Level::Warn && e.target == kOnFileTarget) out.push_back(e.message);
  }
  return out;
}

// Sets no parameter at all, so it also holds that the exporter is off by default.
TEST(OnFileExporter, DisabledOpensNothing) {
  logging::LogCapture log;
  VirtualHost host;
  test_support::TempDir dir("zelto-onfile");
  host.vt.run(install_task(dir.path(), *host.params));
  EXPECT_TRUE(log.has("metrics OnFile exporter is not enabled"));
  EXPECT_EQ(installed(), nullptr);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// Dumps on the grid anchored at start, only of what changed, at the
// exporter's level, as rows an outside CSV reader reads back.
TEST(OnFileExporter, DumpsChangedMetricsOnTheIntervalGrid) {
  logging::LogCapture log;
  VirtualHost host;
  test_support::TempDir dir("zelto-onfile");
  ASSERT_TRUE(host.params->set<bool>("metrics_exporter_onfile_enabled", true).has_value());
  host.vt.run(install_task(dir.path(), *host.params));
  ASSERT_NE(installed(), nullptr);
  EXPECT_TRUE(warnings(log).empty());
  // Without "timestamp", which `parse_csv` cuts from the header as from the rows.
  const std::string header = "level|kind|key|updates|current|delta|summary\n";
  EXPECT_EQ(all_rows(dir.path()), header) << "the dump at start found nothing updated";

  static constinit metrics::MetricsCounter sent(kSentInfo);
  static constinit metrics::MetricsGauge depth(kDepthInfo);
  static constinit metrics::MetricsHistogram latency(kLatencyInfo, kLatencyConfig);
  // The label holds both the quote character and the separator, so this key can only be read back
  // if the field is quoted and its apostrophe doubled. It shares the histogram's name but not its
  // key, and gets a row of its own.
  metrics::MetricsGauge quoted(metrics::ArcPtr<MetricInfo>::make_shared(
      metrics::labelled_info(kLatencyInfo, {metrics::Label("peer", "o'hara\tb")})));
  sent.increment(40);
  // The interval is left at its default, and the checks below rely on that being 30 seconds: dumps
  // fall at 30 s and 60 s.
  host.vt.advance(std::chrono::seconds(30));
  // Two updates between dumps make one row: 2 updates, value 45, and a delta of 5 from the 40 of
  // the dump before.
  sent.increment(2);
  sent.increment(3);
  depth.set(1);  // debug: below the default level
  quoted.set(2.5);
  // The p90 of 2.800 expected below is interpolated: 0.9 of the way over three sorted values is
  // position 1.8, so 2 + 0.8 * (3 - 2).
  for (double v : {1.0, 2.0, 3.0}) latency.record(v);
  // Stops at 59 s, one second short of the next dump, so `first` must still hold only the row from
  // 30 s.
  host.vt.advance(std::chrono::seconds(29));
  const std::string first = all_rows(dir.path());
  host.vt.advance(std::chrono::seconds(1));
  const std::string second = all_rows(dir.path());
  EXPECT_EQ(first, header + "info|counter|zelto.onfile_test.sent|1|40|40|40\n");
  ASSERT_EQ(second.substr(0, first.size()), first);
  const std::string rows = second.substr(first.size());
  EXPECT_NE(rows.find("info|counter|zelto.onfile_test.sent|2|45|5|45\n"), std::string::npos) << rows;
  EXPECT_NE(rows.find("info|gauge|zelto.onfile_test.latency{peer=\"o'hara\tb\"}|1|2.500|2.500|2.500\n"),
            std::string::npos)
      << rows;
  EXPECT_NE(rows.find("info|histogram|zelto.onfile_test.latency|3|min:1.000 p50:2.000 p90:2.800 "), std::string::npos)
      << rows;
  EXPECT_NE(rows.find(" scount:3\n"), std::string::npos) << rows;
  EXPECT_EQ(rows.find("depth"), std::string::npos) << rows;

  // Nothing changed: the next dump adds nothing.
  host.vt.advance(std::chrono::seconds(30));
  EXPECT_EQ(all_rows(dir.path()), second);

  // A bad level is refused and the old one kept; a good one applies to later updates.
  ASSERT_TRUE(host.params->set<std::string>("metrics_exporter_onfile_level", "warn").has_value());
  // The store accepts the value; it is the exporter that refuses it, and it needs a turn on the
  // runtime before its warning is in the log.
  host.vt.run_until_idle();
  EXPECT_EQ(warnings(log), (std::vector<std::string>{"error parsing metrics level"}));
  ASSERT_TRUE(host.params->set<std::string>("metrics_exporter_onfile_level", "DEBUG").has_value());
  ASSERT_TRUE(host.params->set<std::string>("metrics_exporter_onfile_histogram_quantiles", "").has_value());
  host.vt.run_until_idle();
  EXPECT_EQ(warnings(log).back(), "error parsing metrics quantiles");
  ASSERT_TRUE(host.params->set<std::string>("metrics_exporter_onfile_histogram_quantiles", "0.5").has_value());
  host.vt.run_until_idle();
  // The expected delta is 2.000 because the gauge already stood at 1. That earlier set was below
  // the level, gave no row, and isn't among this row's updates.
  depth.set(3);
  latency.record(8);
  host.vt.advance(std::chrono::seconds(30));
  const std::string third = all_rows(dir.path()).substr(second.size());
  EXPECT_NE(third.find("debug|gauge|zelto.onfile_test.depth|1|3.000|2.000|3.000\n"), std::string::npos) << third;
  // The flush's figures count from the first value; the summary holds every value seen.
  EXPECT_NE(third.find("|dp50:NaN dcount:1 "), std::string::npos) << "the previous dump's sample was empty";
  EXPECT_NE(third.find(" scount:4\n"), std::string::npos) << third;
  // The level column shows the exporter's level, not the metric's: this histogram is Info but its
  // row now says debug. p50 is 8.000 since the flush's sample holds only the new value, while
  // count:4 runs from the first one.
  EXPECT_NE(third.find("debug|histogram|zelto.onfile_test.latency|1|p50:8.000 count:4 "), std::string::npos) << third;

  // A shorter interval set off the grid: missed ticks come at once, the next one on the
  // grid anchored at start (start + 3610 s), not one period after the change.
  host.vt.advance(std::chrono::seconds(3605 - 120));
  // The clock stands at 3605 s, 120 of them used up by the steps above. The last 30-second dump
  // fell at 3600; a period counted from this change would end at 3615, so a row at 3610 proves the
  // grid.
  ASSERT_TRUE(host.params->set<Seconds>("metrics_exporter_onfile_interval_secs", {10}).has_value());
  host.vt.run_until_idle();
  // Taken once the overdue ticks have run, and before the increment; otherwise one of those ticks
  // could write the row that should only come at 3610 s.
  const std::string before = all_rows(dir.path());
  sent.increment(1);
  host.vt.advance(std::chrono::seconds(4));
  EXPECT_EQ(all_rows(dir.path()), before);
  host.vt.advance(std::chrono::seconds(1));
  EXPECT_NE(all_rows(dir.path()).substr(before.size()).find("debug|counter|zelto.onfile_test.sent|1|46|1|46\n"),
            std::string::npos);

  // A zero period is refused: the dumps keep their 10-second grid.
  ASSERT_TRUE(host.params->set<Seconds>("metrics_exporter_onfile_interval_secs", {0}).has_value());
  host.vt.run_until_idle();
  EXPECT_EQ(warnings(log).back(), "metrics OnFile period of 0 seconds refused; keeping the previous one");
  const std::string kept = all_rows(dir.path());
  sent.increment(1);
  // From 3610 s to 3620 s, exactly one period of the kept grid.
  host.vt.advance(std::chrono::seconds(10));
  EXPECT_NE(all_rows(dir.path()).substr(kept.size()).find("|counter|zelto.onfile_test.sent|1|47|1|47\n"),
            std::string::npos);
  // Refused settings only warn; unlike a failed dump, they don't end the task.
  EXPECT_FALSE(installed()->task_finished());
}

// Rotated files are valid gzip, the header goes only into the file current at
// start, every file is private to the user, and an export holds every row.
TEST(OnFileExporter, RotatesCompressesAndExportsOnlyItsOwnFiles) {
  logging::LogCapture log;
  VirtualHost host;
  test_support::TempDir dir("zelto-onfile");
  test_support::TempDir out("zelto-onfile-export");
  ASSERT_TRUE(host.params->set<bool>("metrics_exporter_onfile_enabled", true).has_value());
  // A row for `sent` takes at least 70 bytes, so a file of 150 holds two at most and six dumps
  // have to rotate.
  ASSERT_TRUE(host.params->set<configuration::Bytes>("metrics_exporter_onfile_max_file_size", {150}).has_value());
  ASSERT_TRUE(host.params->set<Seconds>("metrics_exporter_onfile_interval_secs", {5}).has_value());
  host.vt.run(install_task(dir.path(), *host.params));
  ASSERT_NE(installed(), nullptr);
  static constinit metrics::MetricsCounter sent(kSentInfo);
  for (int i = 1; i <= 6; ++i) {
    sent.increment(1);
    host.vt.advance(std::chrono::seconds(5));
  }
  {
    // Waits until the compressions are done, so that the checks below don't meet a half-written
    // file. The braces give up the set's mutex before anything else uses the files.
    auto files = installed()->file_set();
    std::lock_guard lock(files->mutex);
    EXPECT_FALSE(files->file->wait_for_compressions().has_value());
  }
  const auto texts = file_texts(dir.path());
  ASSERT_GE(texts.size(), 3u);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // Offset 0 in the first file means that the header opens it; in the others it must not occur
    // at all.
    EXPECT_EQ(texts[i].find("timestamp\t"), i == 0 ? 0 : std::string::npos) << i;
  }
  std::size_t compressed = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    EXPECT_TRUE(e.path().filename().string().starts_with("zelto-metrics-")) << e.path();
    EXPECT_EQ(mode_of(e.path()), 0600u) << e.path();
    compressed += e.path().extension() == ".gz";
  }
  // Only the file still being written stays uncompressed.
  EXPECT_EQ(compressed, texts.size() - 1);
  const std::string rows = all_rows(dir.path());
  for (int i = 1; i <= 6; ++i) {
    // One increment per dump: for i = 3 the row has 1 update, value 3 and delta 1. A dump lost or
    // doubled by a rotation would break the sequence.
    const std::string row = "|counter|zelto.onfile_test.sent|1|" + std::to_string(i) + "|1|";
    EXPECT_NE(rows.find(row), std::string::npos) << row << rows;
  }

  // Another instance with its own directory finds this exporter in place and may not read its files.
  test_support::TempDir other("zelto-onfile-other");
  const MetricsExporterOnFile* first = installed();
  // The second install only warns: the first exporter, with its directory, stays in place.
  host.vt.run(install_task(other.path(), *host.params));
  EXPECT_EQ(warnings(log),
            (std::vector<std::string>{"metrics OnFile exporter already installed; verify Zelto is initialized only once"}));
  EXPECT_EQ(installed(), first);
  auto refused = export_on_disk_metrics(out / "other.gz", other.path());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "an unexpected error occurred when exporting on-disk metrics");
  // The refusal has to come before the destination is created.
  EXPECT_FALSE(fs::exists(out / "other.gz"));

  auto exported = export_on_disk_metrics(out / "metrics.gz", dir.path());
  ASSERT_TRUE(exported.has_value()) << exported.error().message();
  EXPECT_EQ(mode_of(out / "metrics.gz"), 0600u);
  const std::string q = test_support::shell_quote((out / "metrics.gz").string());
  test_support::run_checked("gzip -t " + q);
  // Equality with the rows read from the directory shows that the export includes the uncompressed
  // current file, keeps the order and repeats no header.
  EXPECT_EQ(parse_csv(test_support::run_checked("zcat " + q)), rows);
}

// A dump that cannot write ends the task with its two warnings; the exporter
// stays installed and its files can still be exported.
TEST(OnFileExporter, AFailedDumpEndsTheTaskAndKeepsTheFiles) {
  logging::LogCapture log;
  VirtualHost host;
  test_support::TempDir dir("zelto-onfile");
  test_support::TempDir out("zelto-onfile-export");
  // A subdirectory, so that it can be renamed away and back while the temporary directory around
  // it stays.
  const fs::path metrics = dir / "zelto_metrics";
  fs::create_directory(metrics);
  ASSERT_TRUE(host.params->set<bool>("metrics_exporter_onfile_enabled", true).has_value());
  // The header takes 55 bytes and a row at least 70, so both fit in one file, but a second row
  // would bring it to 195 or more.
  ASSERT_TRUE(host.params->set<configuration::Bytes>("metrics_exporter_onfile_max_file_size", {150}).has_value());
  host.vt.run(install_task(metrics, *host.params));
  ASSERT_NE(installed(), nullptr);
  static constinit metrics::MetricsCounter sent(kSentInfo);
  sent.increment(1);
  host.vt.advance(std::chrono::seconds(30));
  {
    // A compression still running when the directory moves would fail on the moved path.
    auto files = installed()->file_set();
    std::lock_guard lock(files->mutex);
    EXPECT_FALSE(files->file->wait_for_compressions().has_value());
  }
  // The next row needs a new file, and the directory has become a plain file.
  fs::rename(metrics, dir / "away");
  // Creating a file beneath a plain file fails even for root, whom a missing write permission
  // would not stop.
  test_support::write_file(metrics, "not a directory");
  sent.increment(1);
  host.vt.advance(std::chrono::seconds(30));
  EXPECT_EQ(warnings(log), (std::vector<std::string>{"failed writing metrics to disk",
                                                     "stopped writing metrics to disk; task exited"}));
  EXPECT_TRUE(installed()->task_finished());
  // Puts the real directory back, so that the export can open the files at the path the set knows.
  fs::remove(metrics);
  fs::rename(dir / "away", metrics);
  sent.increment(1);
  // Two default intervals pass with an update waiting; the ended task must not pick up again now
  // that the directory is back.
  host.vt.advance(std::chrono::seconds(60));
  auto exported = export_on_disk_metrics(out / "metrics.gz", metrics);
  ASSERT_TRUE(exported.has_value()) << exported.error().message();
  const std::string rows = parse_csv(test_support::run_checked("zcat " + test_support::shell_quote((out / "metrics.gz").string())));
  // Only the row from the first dump: the update of the failed dump and the one after it are both
  // absent.
  EXPECT_EQ(rows, "level|kind|key|updates|current|delta|summary\ninfo|counter|zelto.onfile_test.sent|1|1|1|1\n");
}

// A failed start leaves nothing installed, so the bad cases can share one process. The good start
// has to come last, as it would make each later install end in the "already installed" warning.
TEST(OnFileExporter, BadSettingsFailTheStartAndInstallNothing) {
  // `set` tells whether the store took the value, which it must: the failure under test comes from
  // the exporter's start. `error` is the text expected in the log event's "error" field, not in
  // its message.
  struct Case {
    std::function<bool(configuration::ParameterStore&)> set;
    std::string error;
  };
  const std::vector<Case> cases{
      {[](auto& p) { return p.template set<std::string>("metrics_exporter_onfile_histogram_quantiles", "").has_value(); },
       "provided string must be a comma-separated list of f64 included between 0.0 and 1.0"},
      {[](auto& p) { return p.template set<std::string>("metrics_exporter_onfile_level", "warn").has_value(); },
       "provided string was not `info`, `debug` or `trace`"},
      {[](auto& p) {
         return p.template set<Seconds>("metrics_exporter_onfile_max_file_age_secs", {kMaxFileAgeSecs + 1}).has_value();
       },
       "metrics_exporter_onfile_max_file_age_secs of 9223372036854776 seconds is above the largest age limit, "
       "9223372036854775"},
  };
  for (const auto& c : cases) {
    // A new capture and host for each case, so that neither warnings nor parameters carry over.
    logging::LogCapture log;
    VirtualHost host;
    test_support::TempDir dir("zelto-onfile");
    ASSERT_TRUE(host.params->set<bool>("metrics_exporter_onfile_enabled", true).has_value());
    ASSERT_TRUE(c.set(*host.params));
    host.vt.run(install_task(dir.path(), *host.params));
    EXPECT_EQ(installed(), nullptr) << c.error;
    EXPECT_EQ(warnings(log), (std::vector<std::string>{"unable to initialize metrics OnFile exporter"}));
    bool found = false;
    for (const auto& e : log.events()) {
      // The name is compared first because `std::get` throws when a field of another name holds
      // something other than a string.
      for (const auto& f : e.fields) found |= f.name == "error" && std::get<std::string>(f.value) == c.error;
    }
    EXPECT_TRUE(found) << c.error;
  }
  // The largest age the limit holds starts.
  logging::LogCapture log;
  VirtualHost host;
  test_support::TempDir dir("zelto-onfile");
  ASSERT_TRUE(host.params->set<bool>("metrics_exporter_onfile_enabled", true).has_value());
  ASSERT_TRUE(host.params->set<Seconds>("metrics_exporter_onfile_max_file_age_secs", {kMaxFileAgeSecs}).has_value());
  host.vt.run(install_task(dir.path(), *host.params));
  EXPECT_NE(installed(), nullptr);
  EXPECT_TRUE(warnings(log).empty());
}

}  // namespace
}  // namespace zelto::metrics_exporters::onfile::exporter_test
