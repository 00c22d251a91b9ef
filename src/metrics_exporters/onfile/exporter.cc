/*
 * Writes the process's metrics to a rotating file set at a regular interval. The exporter
 * registers a registry with the global recorder and spawns one task, which turns changed entries
 * into rows, collects old entries and follows parameter changes. The task and the exporter object
 * share the registry and the files; the files' mutex keeps dumps and exports apart. The first
 * exporter installed is kept in a global pointer, through which later export requests find it.
 * Startup has to open the files and validate the parameters before the task begins.
 */
#include "metrics_exporters/onfile/exporter.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <random>
#include <vector>

#include "logging/log.h"
#include "logging/panic.h"
#include "metrics_exporters/onfile/record.h"
#include "metrics_exporters/trelix/watch_support.h"
#include "time/instant.h"
#include "utils/task_executor.h"

namespace zelto::metrics_exporters::onfile {
namespace {

using configuration::Seconds;

constexpr std::string_view kDumpTask = "MetricsExporter OnFile dump and SystemParameter watch task";

// Guards the pointer below, not the exporter it points to.
std::mutex g_onfile_mutex;
MetricsExporterOnFile* g_onfile = nullptr;  // never freed: lives as long as the process

// Ticks at start, start + period, start + 2 × period, ...: a late tick is
// followed by every missed one, so each dump covers one period of the grid.
struct Schedule {
  time::Instant next;
  std::int64_t period_secs;
};

// The clock's spans are nanoseconds in 64 bits; a tick beyond them never comes.
constexpr std::int64_t kMaxClockSecs = std::numeric_limits<time::Duration::rep>::max() / 1'000'000'000;

// An empty result means no ticks at all. Otherwise the first tick is due at start itself, not one
// period later.
std::optional<Schedule> schedule_from(time::Instant start, std::uint64_t period_secs) {
  // A zero period would tick without pause.
  if (period_secs == 0 || period_secs > static_cast<std::uint64_t>(kMaxClockSecs)) return std::nullopt;
  return Schedule{start, static_cast<std::int64_t>(period_secs)};
}

// The schedule must hold a value; the callers have just served its tick.
void advance(std::optional<Schedule>& s) {
  // A negative clock reading counts as 0, so the subtraction below cannot overflow.
  const std::int64_t secs = s->next.secs() > 0 ? s->next.secs() : 0;
  if (s->period_secs > kMaxClockSecs - secs) {
    // The next tick would lie past the clock's range, so the schedule ends and the task stops
    // waiting for it.
    s.reset();
    return;
  }
  // Added to the planned tick, not to the current time: with a period of 60, a tick planned for 60
  // but served at 130 is followed by one for 120, due at once.
  s->next += std::chrono::seconds(s->period_secs);
}

// What the dump task keeps between dumps.
struct DumpState {
  std::shared_ptr<metrics::MetricsRegistry> registry;
  std::shared_ptr<rotating_file::SharedFile> files;
  metrics::Level level;
  Quantiles quantiles;
  Summaries summaries;
};

std::string now_timestamp() { return rfc3339_local(std::chrono::system_clock::now()); }

// Gathers the rows of all three metric kinds in memory, then writes them in one go. A failure
// comes back as text, and the caller decides what follows.
std::expected<void, std::string> dump(DumpState& st) {
  const metrics::Level level = st.level;
  // Each row reads the clock as it is written, so the rows of one dump may differ.
  std::string buffer;
  st.registry->counters().for_each_shard([&](auto& map) {
    for (auto& [key, entry] : map) {
      // The flush comes before the filter, so an entry left out of the file because of its level
      // has been flushed all the same.
      auto f = metrics::MetricsRegistry::flush_counter_inner(entry);
      // Skips metrics below the configured level and those with no update since the previous
      // flush; an idle counter therefore adds no row.
      if (f.info->level < level || f.updates == f.previous_updates) continue;
      buffer += counter_row(f, level, now_timestamp());
    }
  });
  st.registry->gauges().for_each_shard([&](auto& map) {
    for (auto& [key, entry] : map) {
      auto f = metrics::MetricsRegistry::flush_gauge_inner(entry);
      if (f.info->level < level || f.updates == f.previous_updates) continue;
      buffer += gauge_row(f, level, now_timestamp());
    }
  });
  st.registry->histograms().for_each_shard([&](auto& map) {
    for (auto& [key, entry] : map) {
      auto f = metrics::MetricsRegistry::flush_histogram_inner(entry);
      // Histograms have their sample count compared in place of an update number.
      if (f.info->level < level || f.sample.count == f.previous.count) continue;
      // The summary is kept between dumps, so its quantiles cover the samples of earlier dumps as
      // well as those added now.
      DDSketch& summary = st.summaries.get_or_insert(f.info->key);
      for (double v : f.sample.samples) summary.add(v);
      buffer += histogram_row(f, summary, level, st.quantiles, now_timestamp());
    }
  });
  // Taken only after the rows are built, so an export waits for the write and not for the walk
  // over the registry. With nothing changed the buffer is empty and the calls below still run.
  std::lock_guard lock(st.files->mutex);
  if (auto w = st.files->file->write(buffer); !w) return std::unexpected(w.error().message());
  if (auto fl = st.files->file->flush(); !fl) return std::unexpected(fl.error().message());
  return {};
}

// The parameters that can change while the task runs. Settings missing here, such as the file
// limits, are read once at startup.
struct Watches {
  runtime::watch::Receiver<std::string> level;
  runtime::watch::Receiver<Seconds> interval;
  runtime::watch::Receiver<std::string> quantiles;
  runtime::watch::Receiver<Seconds> gc_interval;
  runtime::watch::Receiver<Seconds> gc_age;
};

// Clamps before converting, as nanoseconds in 64 bits hold at most 9,223,372,036 whole seconds. A
// larger age becomes that maximum instead of wrapping to a negative one.
std::chrono::nanoseconds age_of(std::uint64_t secs) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(secs, kMax)));
}

// A new period from a changed parameter, on the grid of the same start. A zero
// period would tick without pause: it is refused and the previous one kept.
void reschedule(runtime::watch::Receiver<Seconds>& rx, time::Instant start, std::optional<Schedule>& schedule,
                std::string_view parameter) {
  const std::uint64_t secs = rx.borrow_and_update()->count;
  if (secs == 0) {
    ZLOG_WARN(kOnFileTarget, "metrics OnFile period of 0 seconds refused; keeping the previous one",
              logging::field("parameter", std::string(parameter)));
    return;
  }
  // Unlike zero, a period beyond the clock's range is accepted: the schedule becomes empty and its
  // ticks stop until the parameter changes again.
  schedule = schedule_from(start, secs);
}

// The state and the watches are taken by value, so they live in the coroutine's frame for as long
// as the task does.
runtime::Task<void> dump_task(DumpState st, Watches w) {
  using trelix::WakeTag;
  // The first five tags double as indexes into open. A closed watch reports kClosed plus its
  // index: kClosed is 7, so tag 9 says that the quantiles watch (2) has closed.
  enum : WakeTag { kLevel, kInterval, kQuantiles, kGcInterval, kGcAge, kDump, kGc, kClosed };
  // Both schedules count from this one instant.
  const time::Instant start = time::Instant::now();
  std::optional<Schedule> dumps = schedule_from(start, w.interval.borrow_and_update()->count);
  std::optional<Schedule> gcs = schedule_from(start, w.gc_interval.borrow_and_update()->count);
  std::uint64_t gc_age = w.gc_age.borrow_and_update()->count;
  bool open[5] = {true, true, true, true, true};
  std::minstd_rand order(std::random_device{}());
  // Bounded by the task's life: every turn waits for a change or a tick.
  for (;;) {
    // Built afresh each turn, since the vector is moved into first_of and the set of waits depends
    // on the open watches and the live schedules.
    std::vector<runtime::Task<WakeTag>> waits;
    if (open[kLevel]) waits.push_back(trelix::watch_wake(w.level, kLevel, kClosed + kLevel));
    if (open[kInterval]) waits.push_back(trelix::watch_wake(w.interval, kInterval, kClosed + kInterval));
    if (open[kQuantiles]) waits.push_back(trelix::watch_wake(w.quantiles, kQuantiles, kClosed + kQuantiles));
    if (open[kGcInterval]) waits.push_back(trelix::watch_wake(w.gc_interval, kGcInterval, kClosed + kGcInterval));
    if (open[kGcAge]) waits.push_back(trelix::watch_wake(w.gc_age, kGcAge, kClosed + kGcAge));
    if (dumps) waits.push_back(trelix::timer_wake(dumps->next, kDump));
    if (gcs) waits.push_back(trelix::timer_wake(gcs->next, kGc));
    // With the watches closed and both schedules empty nothing could wake the task again, so it
    // ends.
    if (waits.empty()) co_return;
    // When several are ready, none of them is always served first.
    std::shuffle(waits.begin(), waits.end(), order);
    const WakeTag woke = co_await trelix::first_of(std::move(waits));
    switch (woke) {
      case kLevel: {
        const std::string text = *w.level.borrow_and_update();
        // Text that does not parse is logged and the level in force stays.
        if (auto parsed = metrics::parse_level(text)) {
          st.level = *parsed;
        } else {
          ZLOG_WARN(kOnFileTarget, "error parsing metrics level",
                    logging::field("error", std::string(metrics::ParseLevelError::message())));
        }
        break;
      }
      case kInterval:
        reschedule(w.interval, start, dumps, "metrics_exporter_onfile_interval_secs");
        break;
      case kQuantiles: {
        const std::string text = *w.quantiles.borrow_and_update();
        if (auto parsed = Quantiles::from_str(text)) {
          // Replaced only after a successful parse, so a bad list leaves the previous quantiles in
          // use.
          st.quantiles = std::move(*parsed);
        } else {
          ZLOG_WARN(kOnFileTarget, "error parsing metrics quantiles",
                    logging::field("error", std::string(ParseQuantilesError::message())));
        }
        break;
      }
      case kGcInterval:
        reschedule(w.gc_interval, start, gcs, "metrics_exporter_onfile_garbage_collection_interval_secs");
        break;
      // Takes effect at the next collection; the schedule is not touched.
      case kGcAge: gc_age = w.gc_age.borrow_and_update()->count; break;
      case kDump:
        // If the wake came before the tick, the schedule is left alone and the next turn waits for
        // the same instant again.
        if (time::Instant::now() < dumps->next) break;
        // A failed write ends the whole task, so garbage collection and the handling of parameter
        // changes stop with it.
        if (auto r = dump(st); !r) {
          ZLOG_WARN(kOnFileTarget, "failed writing metrics to disk", logging::field("error", r.error()));
          ZLOG_WARN(kOnFileTarget, "stopped writing metrics to disk; task exited");
          co_return;
        }
        advance(dumps);
        break;
      case kGc:
        if (time::Instant::now() < gcs->next) break;
        st.registry->garbage_collect(age_of(gc_age));
        advance(gcs);
        break;
      // Clearing the flag keeps the next turn from waiting on a watch that has nothing more to
      // report. A tag outside the known range ends the task.
      default:
        // A closed watch: its parameter can no longer change, the last value stays.
        if (woke >= kClosed && woke < kClosed + 5) open[woke - kClosed] = false;
        else co_return;
        break;
    }
  }
}

}  // namespace

std::string ExportMetricsError::message() const {
  switch (kind) {
    // The text comes from the file set's error; without one the message is empty.
    case Kind::Export: return error ? error->message() : std::string();
    case Kind::Unsupported: return "on-disk metrics are unsupported on this platform";
    case Kind::Unexpected: return "an unexpected error occurred when exporting on-disk metrics";
  }
  // Reached only if kind holds a value outside the enumerators.
  return {};
}

// Builds a running exporter or returns the reason as text. The order is: check the limits, open
// the files, register, parse the parameters, write the header, spawn the task. It has to be called
// where TaskExecutor::current() is available.
std::expected<std::unique_ptr<MetricsExporterOnFile>, std::string> MetricsExporterOnFile::run(
    std::filesystem::path directory, const configuration::ParameterStore& parameters) {
  const std::uint64_t max_size = parameters.get<configuration::Bytes>("metrics_exporter_onfile_max_file_size").count;
  const std::uint64_t max_age = parameters.get<Seconds>("metrics_exporter_onfile_max_file_age_secs").count;
  const std::uint64_t max_files = parameters.get<configuration::Usize>("metrics_exporter_onfile_max_files").value;
  // An age above the limit is refused with a message, not lowered silently.
  if (max_age > kMaxFileAgeSecs) {
    return std::unexpected("metrics_exporter_onfile_max_file_age_secs of " + std::to_string(max_age) +
                           " seconds is above the largest age limit, " + std::to_string(kMaxFileAgeSecs));
  }
  // Ages beyond what the file set's microseconds hold never come: they saturate.
  constexpr std::uint64_t kMicrosSecs = std::numeric_limits<std::int64_t>::max() / 1'000'000;
  // The comparison comes before the multiplication because seconds × 1,000,000 would overflow 64
  // bits above 9,223,372,036,854 seconds.
  const auto age_limit = max_age > kMicrosSecs ? std::chrono::microseconds::max()
                                               : std::chrono::microseconds(static_cast<std::int64_t>(max_age) * 1'000'000);
  auto file = rotating_file::RotatingFile::try_init(
      rotating_file::Storage(directory).with_prefix(std::string(kMetricsFilePrefix)),
      rotating_file::RotationLimits{.size_limit = max_size, .age_limit = age_limit, .max_files = max_files});
  if (!file) return std::unexpected(file.error().message());

  std::unique_ptr<MetricsExporterOnFile> e(new MetricsExporterOnFile());
  e->directory_ = std::move(directory);
  e->files_ = std::make_shared<rotating_file::SharedFile>(std::move(*file));
  auto registration = metrics::global_metrics_recorder().register_exporter(e->registry_);
  // A refused registration is treated as a broken program and panics, while the other failures
  // here are returned to the caller.
  if (!registration) zelto::panic("Failed to register the metrics OnFile exporter");
  // From here on a failure drops `e`, which unregisters and closes the file set.
  e->registration_ = *registration;

  // The watches are created before the first values are read through them, so the task goes on
  // with the same receivers.
  Watches w{
      parameters.watch<std::string>("metrics_exporter_onfile_level"),
      parameters.watch<Seconds>("metrics_exporter_onfile_interval_secs"),
      parameters.watch<std::string>("metrics_exporter_onfile_histogram_quantiles"),
      parameters.watch<Seconds>("metrics_exporter_onfile_garbage_collection_interval_secs"),
      parameters.watch<Seconds>("metrics_exporter_onfile_garbage_collection_age_secs"),
  };
  // Unparsable text fails the start, since there is no earlier level to fall back on as there is
  // in the running task. The quantiles below follow the same rule.
  auto level = metrics::parse_level(*w.level.borrow_and_update());
  if (!level) return std::unexpected(std::string(metrics::ParseLevelError::message()));
  auto quantiles = Quantiles::from_str(*w.quantiles.borrow_and_update());
  if (!quantiles) return std::unexpected(std::string(ParseQuantilesError::message()));
  const bool overwrite = parameters.get<bool>("metrics_exporter_onfile_overwrite");
  // Read once: the summaries keep these settings for the life of the exporter.
  Summaries summaries(parameters.get<double>("metrics_exporter_onfile_histogram_summary_alpha"),
                      parameters.get<std::uint32_t>("metrics_exporter_onfile_histogram_summary_max_buckets"),
                      parameters.get<double>("metrics_exporter_onfile_histogram_summary_min_value"));
  // The header row is written only in overwrite mode, and before the task exists, so no row of
  // this run can come ahead of it.
  if (overwrite) {
    std::lock_guard lock(e->files_->mutex);
    if (auto r = e->files_->file->write(header_row()); !r) return std::unexpected(r.error().message());
  }
  // Copies the shared pointers, leaving the exporter its own hold on the registry and the files
  // for exports.
  DumpState st{e->registry_, e->files_, *level, std::move(*quantiles), std::move(summaries)};
  // Spawning is the last step, after everything that can return an error, so a failed start leaves
  // no task behind.
  e->task_.emplace(utils::TaskExecutor::current().spawn_unscoped(
      utils::TaskSpan::named(kDumpTask), dump_task(std::move(st), std::move(w))));
  return e;
}

// Both members are optional because run() may drop a half-built exporter, for instance after
// registration but before the task is spawned.
MetricsExporterOnFile::~MetricsExporterOnFile() {
  if (task_) task_->abort();
  if (registration_) metrics::global_metrics_recorder().unregister_exporter(*registration_);
}

// An exporter whose task was never spawned counts as finished.
bool MetricsExporterOnFile::task_finished() const { return !task_ || task_->is_finished(); }

std::expected<rotating_file::ExportSummary, ExportMetricsError> MetricsExporterOnFile::export_on_disk_metrics(
    const std::filesystem::path& destination) const {
  // The same mutex that dump() holds while writing, so an export does not see half of a dump.
  std::lock_guard lock(files_->mutex);
  auto r = files_->file->export_to(destination);
  if (!r) return std::unexpected(ExportMetricsError{ExportMetricsError::Kind::Export, std::move(r.error())});
  return *r;
}

// Reports its outcome through the log alone. The exporter is fully started before the global slot
// is checked.
void install(std::filesystem::path directory, const configuration::ParameterStore& parameters) {
  if (!parameters.get<bool>("metrics_exporter_onfile_enabled")) {
    ZLOG_INFO(kOnFileTarget, "metrics OnFile exporter is not enabled");
    return;
  }
  auto exporter = MetricsExporterOnFile::run(directory, parameters);
  if (!exporter) {
    ZLOG_WARN(kOnFileTarget, "unable to initialize metrics OnFile exporter", logging::field("error", exporter.error()));
    return;
  }
  {
    std::lock_guard lock(g_onfile_mutex);
    // The first exporter gives up its owner here and stays for good. A later one remains in the
    // unique_ptr, whose destructor aborts its task and unregisters it on return.
    if (g_onfile == nullptr) {
      g_onfile = exporter->release();
      ZLOG_INFO(kOnFileTarget, "metrics OnFile exporter initialized",
                logging::field("directory", g_onfile->directory().string()));
      return;
    }
  }
  ZLOG_WARN(kOnFileTarget, "metrics OnFile exporter already installed; verify Zelto is initialized only once");
}

// The lock covers just the read of the pointer. Callers may keep using the result after it is
// released, because the installed exporter is not destroyed.
const MetricsExporterOnFile* installed() noexcept {
  std::lock_guard lock(g_onfile_mutex);
  return g_onfile;
}

std::expected<rotating_file::ExportSummary, ExportMetricsError> export_on_disk_metrics(
    const std::filesystem::path& destination, const std::optional<std::filesystem::path>& metrics_dir) {
  const MetricsExporterOnFile* exporter = installed();
  // Without an installed exporter there are no files to export, which is reported as Unexpected
  // with no underlying error.
  if (exporter == nullptr) return std::unexpected(ExportMetricsError{ExportMetricsError::Kind::Unexpected, std::nullopt});
  if (metrics_dir) {
    std::error_code ec;
    // Compares the directories themselves, not their spelling, so a relative and an absolute path
    // to one directory match. If a path cannot be examined, the call returns false and the request
    // is refused like a mismatch.
    if (!std::filesystem::equivalent(exporter->directory(), *metrics_dir, ec)) {
      return std::unexpected(ExportMetricsError{ExportMetricsError::Kind::Unexpected, std::nullopt});
    }
  }
  return exporter->export_on_disk_metrics(destination);
}

}  // namespace zelto::metrics_exporters::onfile
