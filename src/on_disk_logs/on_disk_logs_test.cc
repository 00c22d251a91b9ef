/*
 * Exercises on-disk logging through its public calls: what set-up installs, how written lines
 * reach the files, how parameter changes alter the rotation limits, and what export and
 * diagnostics report. The tests share one installed file set per process, which the two helpers
 * read under its mutex. Written lines are queued, so a test flushes, replaces, ends or exports the
 * set before it compares contents. The watcher runs on the virtual host's executor, so a test runs
 * that until idle before it looks at changed limits.
 */
#include "on_disk_logs/on_disk_logs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include <boost/json.hpp>

#include "configuration/host_test_support.h"
#include "logging/test_sink.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"

namespace zelto::on_disk_logs {
namespace on_disk_logs_test {
namespace {

namespace fs = std::filesystem;
using configuration::test_host::VirtualHost;
using test_support::TempDir;

// Every test runs in a process of its own: the installed writer is process-wide.

fs::path live_file() {
  // Needs an installed file set, since the pointer is used unchecked. The path names whichever
  // file is live now, so a test that goes on to replace or end the writer has to save it first.
  auto shared = installed_file_set();
  std::lock_guard lock(shared->mutex);
  return shared->file->current().path();
}

// Returns a copy taken under the lock, so a test must call it again to see a later change.
rotating_file::RotationLimits installed_limits() {
  auto shared = installed_file_set();
  std::lock_guard lock(shared->mutex);
  return shared->file->limits();
}

TEST(OnDiskLogs, DefaultLimitsAndTheWatcherFollowsParameterChanges) {
  VirtualHost host;
  TempDir dir;
  flush_rotating_file();  // nothing installed yet: returns at once
  auto set_up = set_up_on_disk_logging(dir.path(), *host.params, host.executor);
  ASSERT_TRUE(set_up.result.has_value());
  // Gives the watcher its first turn before the limits are read.
  host.vt.run_until_idle();
  auto limits = installed_limits();
  EXPECT_EQ(limits.size_limit, 20'000'000u);
  EXPECT_EQ(limits.age_limit, std::chrono::hours(24));
  EXPECT_EQ(limits.max_files, 15u);
  ASSERT_TRUE(host.params->set("rotating_log_file_max_size_mb", configuration::Megabytes{3}).has_value());
  host.vt.run_until_idle();
  // The setting is not the limit itself: 3 is expected to give 60'000'000, and in later tests 2
  // gives 40'000'000.
  EXPECT_EQ(installed_limits().size_limit, 60'000'000u);
  ASSERT_TRUE(host.params->set("rotating_log_file_max_age_h", configuration::Hours{2}).has_value());
  ASSERT_TRUE(host.params->set("rotating_log_file_max_files_on_disk", std::uint64_t{4}).has_value());
  // Both changes are made before the watcher gets a turn, so one run has to pick up the two of
  // them.
  host.vt.run_until_idle();
  limits = installed_limits();
  EXPECT_EQ(limits.age_limit, std::chrono::hours(2));
  EXPECT_EQ(limits.max_files, 4u);
  // The earlier size change must survive changes to the age and the file count.
  EXPECT_EQ(limits.size_limit, 60'000'000u);
}

// An instance's close drops its parameter store, which closes the watches: the watcher's usual
// end, and no error.
TEST(OnDiskLogs, TheWatcherEndsWithoutAnErrorWhenItsParameterStoreCloses) {
  VirtualHost host;
  TempDir dir;
  logging::LogCapture log;
  // Held in an optional so that the store can be destroyed while the host, the executor and the
  // installation stay alive.
  std::optional<configuration::ParameterStore> params = configuration::test_host::in_memory_parameters(host.executor);
  auto set_up = set_up_on_disk_logging(dir.path(), *params, host.executor);
  ASSERT_TRUE(set_up.result.has_value());
  host.vt.run_until_idle();
  // Destroys the store under a watcher that has already had its turn; the next run lets it notice
  // and log its exit.
  params.reset();
  host.vt.run_until_idle();
  EXPECT_TRUE(log.has("rotating file configuration parameter watcher exiting"));
  for (const auto& e : log.events()) EXPECT_NE(e.level, logging::Level::Error) << e.message;
}

TEST(OnDiskLogs, ASecondSetUpReplacesTheWriterAfterTheFirstWroteItsQueue) {
  VirtualHost host;
  TempDir first;
  TempDir second;
  auto first_set_up = set_up_on_disk_logging(first.path(), *host.params, host.executor);
  ASSERT_TRUE(first_set_up.result.has_value());
  // Saved now, because live_file() follows the second writer once that is installed.
  const auto first_file = live_file();
  std::string expected;
  for (int i = 0; i < 500; ++i) {
    std::string line = "first " + std::to_string(i) + "\n";
    expected += line;
    write_rotating_output("zelto_core", line);
  }
  auto second_set_up = set_up_on_disk_logging(second.path(), *host.params, host.executor);
  ASSERT_TRUE(second_set_up.result.has_value());
  // No flush comes between the 500 writes and this read, so the second set-up itself must have
  // written out the first writer's queue, complete and in order.
  EXPECT_EQ(test_support::read_text(first_file), expected);
  write_rotating_output("zelto_core", "second\n");
  flush_rotating_file();
  EXPECT_EQ(test_support::read_text(live_file()), "second\n");
  EXPECT_EQ(live_file().parent_path(), second.path());
  // One watcher runs: a change is applied once, not once more by the first set-up's watcher.
  logging::LogCapture log;
  // The capture starts after both set-ups, so the counts below cover this one change only.
  ASSERT_TRUE(host.params->set("rotating_log_file_max_size_mb", configuration::Megabytes{2}).has_value());
  host.vt.run_until_idle();
  EXPECT_EQ(installed_limits().size_limit, 40'000'000u);
  EXPECT_EQ(log.count("log file size limit increased; no immediate rotation needed"), 1u);
  // A leftover watcher would apply 40'000'000 a second time and find the limit already there,
  // which is the message counted here.
  EXPECT_EQ(log.count("log file size limit set to the same value as before; no rotation needed"), 0u);
}

TEST(OnDiskLogs, PassedLinesGoToTheInstalledWriterInOrderAndNowhereWithoutOne) {
  std::vector<std::string> lines{"dropped\n"};
  // With no writer installed the lines are discarded, yet the vector is still emptied, so a caller
  // can reuse it either way.
  pass_rotating_lines(lines);
  EXPECT_TRUE(lines.empty());
  VirtualHost host;
  TempDir dir;
  auto set_up = set_up_on_disk_logging(dir.path(), *host.params, host.executor);
  ASSERT_TRUE(set_up.result.has_value());
  lines = {"one\n", "two\n", "three\n"};
  pass_rotating_lines(lines);
  flush_rotating_file();
  // The comparison is exact, so the line passed before the set-up must not have been kept and
  // written late.
  EXPECT_EQ(test_support::read_text(live_file()), "one\ntwo\nthree\n");
}

TEST(OnDiskLogs, AnEndedInstallationTakesOutOnlyWhatIsStillItsOwn) {
  VirtualHost host;
  TempDir first;
  TempDir second;
  auto first_set_up = set_up_on_disk_logging(first.path(), *host.params, host.executor);
  ASSERT_TRUE(first_set_up.result.has_value());
  // Both paths are saved while their writer is installed; after the last end there is no file set
  // to ask.
  const auto first_file = live_file();
  write_rotating_output("zelto_core", "first\n");
  auto second_set_up = set_up_on_disk_logging(second.path(), *host.params, host.executor);
  ASSERT_TRUE(second_set_up.result.has_value());
  // Being replaced is enough to lose the writer; the first installation has not been ended yet.
  EXPECT_FALSE(first_set_up.installation.holds_writer());
  EXPECT_TRUE(second_set_up.installation.holds_writer());
  // The first owner's end leaves the second's writer and watcher running.
  first_set_up.installation.end();
  ASSERT_TRUE(installed_file_set());
  const auto second_file = live_file();
  EXPECT_EQ(second_file.parent_path(), second.path());
  ASSERT_TRUE(host.params->set("rotating_log_file_max_size_mb", configuration::Megabytes{2}).has_value());
  host.vt.run_until_idle();
  EXPECT_EQ(installed_limits().size_limit, 40'000'000u);
  std::string expected;
  for (int i = 0; i < 500; ++i) {
    std::string line = "second " + std::to_string(i) + "\n";
    expected += line;
    write_rotating_output("zelto_core", line);
  }
  // The second's end writes out its queue; after it no line goes into either file.
  second_set_up.installation.end();
  EXPECT_FALSE(second_set_up.installation.holds_writer());
  EXPECT_FALSE(installed_file_set());
  // Again there is no flush before the read, so end() must return only after the queued lines are
  // in the file.
  EXPECT_EQ(test_support::read_text(second_file), expected);
  // Direct writes, a flush and the logging macro must all do nothing to the files once no writer
  // is installed.
  write_rotating_output("zelto_core", "after the end\n");
  flush_rotating_file();
  ZLOG_ERROR("zelto_core", "logged after the end");
  EXPECT_EQ(test_support::read_text(second_file), expected);
  EXPECT_EQ(test_support::read_text(first_file), "first\n");
  // Nothing watches the parameters any more, and a change finds nothing to apply to.
  ASSERT_TRUE(host.params->set("rotating_log_file_max_size_mb", configuration::Megabytes{3}).has_value());
  host.vt.run_until_idle();
  EXPECT_FALSE(installed_file_set());
  // Dropping an installation ends it too; a moved-from one ends nothing.
  TempDir third;
  {
    // The inner block bounds the lifetime of both installation objects, while the directory
    // outlives them.
    auto third_set_up = set_up_on_disk_logging_with_limits(third.path(), {});
    ASSERT_TRUE(third_set_up.has_value());
    Installation moved = std::move(*third_set_up);
    // Ownership went to the new object, so ending the old one must leave the writer in place;
    // leaving the block then removes it through the destructor.
    third_set_up->end();
    EXPECT_TRUE(moved.holds_writer());
  }
  EXPECT_FALSE(installed_file_set());
}

TEST(OnDiskLogs, FailedSetUpKeepsThePreviousWriter) {
  logging::LogCapture log;
  TempDir dir;
  auto installed = set_up_on_disk_logging_with_limits(dir.path(), {});
  ASSERT_TRUE(installed.has_value());
  // The subdirectory was never created, so opening a file in it fails. The failure must come
  // before the installed writer is touched, which the write below proves.
  auto r = set_up_on_disk_logging_with_limits(dir / "missing", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(log.has("failed to create new rotating file writer"));
  write_rotating_output("zelto_core", "still here\n");
  flush_rotating_file();
  EXPECT_EQ(test_support::read_text(live_file()), "still here\n");
}

TEST(OnDiskLogs, SinkWritesEveryDebugLineButNeverTheFileSetsOwnEvents) {
  TempDir dir;
  auto installed = set_up_on_disk_logging_with_limits(dir.path(), {});
  ASSERT_TRUE(installed.has_value());
  logging::ScopedSinks sinks(logging::SinkList{std::make_shared<RotatingOutputSink>()});
  // The expected text shows only the part of the target before the double colon: zelto_core::open
  // is written as zelto_core.
  ZLOG_DEBUG("zelto_core::open", "kept", logging::field("n", 1));
  // Both the bare target and one below it are left out, even at error level.
  ZLOG_ERROR("zelto_rotating_file", "left out");
  ZLOG_ERROR("zelto_rotating_file::background_writer", "left out too");
  ZLOG_INFO("zelto_core", "kept again");
  flush_rotating_file();
  const std::string text = test_support::read_text(live_file());
  // Each match ends in the newline, so nothing may follow the message and its fields; what stands
  // before the level is not compared.
  EXPECT_NE(text.find("DEBUG zelto_core: kept n=1\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" INFO zelto_core: kept again\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("left out"), std::string::npos) << text;
}

TEST(OnDiskLogs, ExportGivesTheInstalledSetAsOneGzipFile) {
  TempDir dir;
  TempDir out;
  // Without an installed set the export is an error, not an empty archive.
  auto none = export_on_disk_logs(out / "none.gz");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "an unexpected error occurred when exporting on-disk logs");
  // The 20 lines below come to 330 bytes (ten of 16 and ten of 17), more than five times this
  // limit, so the export has to join rotated files in the order they were written.
  auto installed = set_up_on_disk_logging_with_limits(dir.path(), {.size_limit = 64});
  ASSERT_TRUE(installed.has_value());
  std::string expected;
  for (int i = 0; i < 20; ++i) {
    std::string line = "exported line " + std::to_string(i) + "\n";
    expected += line;
    write_rotating_output("zelto_core", line);
  }
  // There is no flush before this call, so the export must include lines that are still queued.
  // The second argument is the directory the caller expects the installed set to be in.
  auto summary = export_on_disk_logs(out / "all.gz", dir.path());
  ASSERT_TRUE(summary.has_value()) << summary.error().message();
  const auto path = test_support::shell_quote((out / "all.gz").string());
  // The system's gzip and zcat read the result, so the check does not depend on the project's own
  // compression code.
  test_support::run_checked("gzip -t " + path);
  EXPECT_EQ(test_support::run_checked("zcat " + path), expected);
  // The count is of compressed bytes in the output file, not of log text.
  EXPECT_EQ(summary->copied, fs::file_size(out / "all.gz"));
  // Another instance's directory gets none of these files.
  auto other = export_on_disk_logs(out / "other.gz", out.path());
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().kind, ExportLogsError::Kind::Unexpected);
  // The refusal must leave no output file behind, not even an empty one.
  EXPECT_FALSE(fs::exists(out / "other.gz"));
  // An existing output is never overwritten: the second export to the same path reports
  // file_exists as its cause.
  auto again = export_on_disk_logs(out / "all.gz");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().error->io_cause(), std::make_error_code(std::errc::file_exists));
}

TEST(OnDiskLogs, DiagnosticsListEveryEntryAndRoundTripThroughJson) {
  TempDir dir;
  auto off = on_disk_logs_diagnostics(logging::Level::Info);
  ASSERT_FALSE(off.has_value());
  EXPECT_EQ(off.error().message(), "on-disk logging is not enabled");
  // The two files hold plain bytes despite their names; only their paths and sizes matter here.
  test_support::write_file(dir / "zelto-logs-2024-05-01-10-00-00.000000.log.gz", "aa");
  test_support::write_file(dir / "zelto-logs-2024-05-01-11-00-00.000000.log.gz", "bbb");
  fs::create_directory(dir / "sub");
  auto installed = set_up_on_disk_logging_with_limits(dir.path(), {});
  ASSERT_TRUE(installed.has_value());
  auto d = on_disk_logs_diagnostics(logging::Level::Warn);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->current_log_level, "WARN");
  EXPECT_EQ(d->root_dir, dir.path());
  // Four entries: the two files written above, the subdirectory, and the live file that the set-up
  // opened.
  ASSERT_EQ(d->raw_files.size(), 4u);
  for (const auto& f : d->raw_files) {
    ASSERT_TRUE(f.size_bytes.has_value()) << f.path;
    // The newline is added because stat prints one after the size. The subdirectory is compared
    // too, so its size must be what stat reports.
    EXPECT_EQ(std::to_string(*f.size_bytes) + "\n",
              test_support::run_checked("stat -c %s " + test_support::shell_quote(f.path.string())))
        << f.path;
  }
  auto json = to_json(*d);
  ASSERT_TRUE(json.has_value());
  // An outside parser sees the members in ascending key order.
  const std::string text = boost::json::serialize(*json);
  // keys_unsorted keeps the order of the text, where jq's plain keys would sort the names and hide
  // a wrong order.
  EXPECT_EQ(test_support::run_checked("printf %s " + test_support::shell_quote(text) + " | jq -c 'keys_unsorted'"),
            "[\"current_log_level\",\"raw_files\",\"root_dir\"]\n");
  auto back = diagnostics_from_json(*json);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, *d);
  auto without_root = boost::json::parse(R"({"current_log_level":"INFO","raw_files":[]})");
  auto refused = diagnostics_from_json(without_root);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("root_dir"), std::string::npos);
  // A size that is absent and one that is null both read as no size, whereas a missing root_dir is
  // refused.
  auto no_size = diagnostics_from_json(
      boost::json::parse(R"({"current_log_level":"INFO","root_dir":"/r","raw_files":[{"path":"/r/a"},{"path":"/r/b","size_bytes":null}]})"));
  ASSERT_TRUE(no_size.has_value());
  EXPECT_EQ(no_size->raw_files, (std::vector<RawFile>{{"/r/a", std::nullopt}, {"/r/b", std::nullopt}}));
}

TEST(OnDiskLogs, DiagnosticsTextRefusesAMemberGivenTwice) {
  struct Case {
    const char* text;
    const char* error;  // empty: read
  };
  // The first case also has an unknown member, x, which must be ignored and not refused.
  const Case cases[] = {
      {R"({"current_log_level":"INFO","root_dir":"/r","raw_files":[{"path":"/r/a","size_bytes":3}],"x":1})", ""},
      {R"({"current_log_level":"INFO","root_dir":"/r","root_dir":"/s","raw_files":[]})", "duplicate field `root_dir`"},
      {R"({"current_log_level":"INFO","root_dir":"/r","raw_files":[{"path":"/r/a","path":"/r/b"}]})",
       "duplicate field `path`"},
      // The same name in two objects is no repetition.
      {R"({"current_log_level":"INFO","root_dir":"/r","raw_files":[{"path":"/r/a"},{"path":"/r/b"}]})", ""},
      {R"({"current_log_level":"INFO","raw_files":[]})", "missing field `root_dir`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Python's own reader agrees that the refused texts repeat a member.
    const std::string repeats = test_support::run_checked(
        "printf %s " + test_support::shell_quote(c.text) +
        " | python3 -c 'import json,sys; r=[]; json.load(sys.stdin, object_pairs_hook=lambda p: r.append(len(p) != "
        "len(dict(p))) or dict(p)); print(any(r))'");
    // The Python hook sees each object's pairs and compares their number with that of the dict
    // made from them. The missing field case is refused too but repeats nothing, so the expected
    // answer depends on the error's wording and not on whether there is one.
    EXPECT_EQ(repeats, std::string(c.error).starts_with("duplicate") ? "True\n" : "False\n");
    // Reads the text itself, because a parsed boost::json object holds each key once and could no
    // longer show a repetition.
    auto read = diagnostics_from_json_text(c.text);
    if (*c.error == '\0') {
      EXPECT_TRUE(read.has_value()) << read.error();
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace on_disk_logs_test
}  // namespace zelto::on_disk_logs
