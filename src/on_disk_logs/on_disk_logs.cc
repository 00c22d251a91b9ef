/*
 * Keeps one writer and one watcher for the whole process in two mutex-guarded slots and routes
 * formatted log lines to whichever writer is in place. A set-up reads the limits, opens a file
 * set, puts its writer in the slot and starts a coroutine that applies later parameter changes to
 * the installed file set. Export, diagnostics and limit changes copy a shared pointer under the
 * slot's lock, let go of it and only then lock the file set, so the two locks are not nested here.
 * Events are logged with writer_mutex free, because delivering one may lock it again.
 */
#include "on_disk_logs/on_disk_logs.h"

#include <sys/stat.h>

#include <atomic>
#include <limits>
#include <mutex>

#include <boost/json.hpp>

#include "logging/lume_peer.h"
#include "runtime/select.h"
#include "text_utils/json_keys.h"
#include "text_utils/utf8.h"

namespace zelto::on_disk_logs {

using logging::display;
using logging::field;

namespace {

// Never destroyed: lines are written from static destructors and threads that outlive main.
// Each installed writer and watcher has a number of its own, by which its set-up's Installation
// tells it from a later one.
struct Slots {
  std::mutex writer_mutex;
  std::unique_ptr<rotating_file::BackgroundWriter> writer;
  // Changes together with `writer` under writer_mutex; 0 while the slot is empty.
  std::uint64_t writer_number = 0;
  std::mutex watcher_mutex;
  std::optional<utils::KronTaskHandle<void>> watcher;
  std::uint64_t watcher_number = 0;
  // One counter serves writers and watchers and is never reset, so no number is handed out twice.
  // It is atomic because set-ups draw from it before they take a slot's lock.
  std::atomic<std::uint64_t> last_number{0};
};

Slots& slots() {
  static Slots* s = new Slots;
  return *s;
}

// The process subscriber's on-disk branch writes through this into whichever writer is installed.
class SubscriberOutput final : public logging::lume_peer::RotatingOutput {
 public:
  // A prefix test, so targets nested below the file set's own are refused as well.
  bool wants(std::string_view target) const override {
    return !target.starts_with(rotating_file::kRotatingFileTarget);
  }
  void write_line(std::string_view target, std::string line) override { write_rotating_output(target, std::move(line)); }
  void pass_line(std::string_view target, std::string& line) override { pass_rotating_output(target, line); }
  void pass_lines(std::vector<std::string>& lines) override { pass_rotating_lines(lines); }
  void flush() override { flush_rotating_file(); }
};

// Fits export_on_disk_logs to the subscriber's callback: success is reduced to the copied count,
// and a failure without an I/O cause carries an empty error code, leaving the message to tell what
// happened.
std::expected<std::uint64_t, logging::lume_peer::ExportFailure> export_for_host(const std::string& path) {
  auto r = export_on_disk_logs(path);
  if (r) return r->copied;
  std::error_code io;
  if (r.error().error) io = r.error().error->io_cause().value_or(std::error_code{});
  return std::unexpected(logging::lume_peer::ExportFailure{io, r.error().message()});
}

// Once per process: the subscriber's seam outlives every writer installed behind it.
void connect_subscriber() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The output object has no state and looks the slot up on each call, so replacing the writer
    // needs no new connection.
    logging::lume_peer::set_rotating_output(std::make_shared<SubscriberOutput>());
    logging::lume_peer::set_on_disk_log_export(&export_for_host);
  });
}

// Saturates instead of wrapping: a count of 5 gives 100,000,000 bytes, while 922,337,203,686 or
// more would overflow 64 bits and gives the largest value.
std::uint64_t size_limit_of(configuration::Megabytes mb) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  return mb.count > kMax / kSizeUnitBytes ? kMax : mb.count * kSizeUnitBytes;
}

// Scales the duration's count by 1000 to microseconds, so 3,600,000 becomes 3,600,000,000. Counts
// above 9,223,372,036,854,775 are clamped to the largest value, as the product would overflow a
// signed 64-bit integer.
std::chrono::microseconds age_limit_of(configuration::Hours h) {
  const auto ms = configuration::to_duration(h).count();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  return std::chrono::microseconds(ms > kMax / 1000 ? kMax : ms * 1000);
}

// Applies one limit to the installed file set under its lock; with none installed (every set-up
// failed so far) the change has nothing to apply to and is skipped.
template <class Fn>
void apply_limit(const char* failure, Fn&& set) {
  // This reference keeps the file set alive even if another set-up replaces the writer while the
  // limit is being applied.
  auto shared = installed_file_set();
  if (!shared) return;
  std::expected<void, rotating_file::SetLimitError> r;
  {
    std::lock_guard lock(shared->mutex);
    r = set(*shared->file);
  }
  // Logged once the file set is free again: the event may go into it.
  if (!r) ZLOG_WARN(kOnDiskLogsTarget, failure, display("error", r.error().message()));
}

using Changed = std::expected<void, std::error_code>;

// Returns the result of whichever task finishes first. If the winning side carries no result, the
// caller gets operation_canceled, which the watch loop treats like other errors and stops on.
runtime::Task<Changed> first_changed(runtime::Task<Changed> a, runtime::Task<Changed> b) {
  auto raced = co_await runtime::select(std::move(a), std::move(b));
  if (raced.index == 0 && raced.first) co_return std::move(*raced.first);
  if (raced.index == 1 && raced.second) co_return std::move(*raced.second);
  co_return std::unexpected(std::make_error_code(std::errc::operation_canceled));
}

// Builds a three-way race from two two-way ones: size against the winner of age and files. A
// change of files, for example, first wins the inner race and then the outer one. The result
// doesn't say which receiver changed. The receivers are held by reference and must outlive the
// returned task.
runtime::Task<Changed> any_changed(runtime::watch::Receiver<configuration::Megabytes>& size,
                                   runtime::watch::Receiver<configuration::Hours>& age,
                                   runtime::watch::Receiver<std::uint64_t>& files) {
  auto a = size.changed();
  auto b = age.changed();
  auto c = files.changed();
  auto bc = first_changed(std::move(b), std::move(c));
  co_return co_await first_changed(std::move(a), std::move(bc));
}

constexpr std::string_view kSizeParam = "rotating_log_file_max_size_mb";
constexpr std::string_view kAgeParam = "rotating_log_file_max_age_h";
constexpr std::string_view kFilesParam = "rotating_log_file_max_files_on_disk";

// The parameter values last acted on, against which the watcher compares after each wake-up.
struct Applied {
  configuration::Megabytes size;
  configuration::Hours age;
  std::uint64_t files;
};

// Takes the receivers by value so that they live in this coroutine's frame, where the references
// held by any_changed stay valid across each wait.
runtime::Task<void> watch_parameters(runtime::watch::Receiver<configuration::Megabytes> size,
                                     runtime::watch::Receiver<configuration::Hours> age,
                                     runtime::watch::Receiver<std::uint64_t> files, Applied applied) {
  ZLOG_DEBUG(kOnDiskLogsTarget, "starting to watch for rotating file configuration parameter changes");
  for (;;) {
    auto changed = co_await any_changed(size, age, files);
    if (!changed) {
      // The parameter store closes its watches when its instance closes: the watcher's usual end,
      // which every clean exit would otherwise log as an error.
      if (changed.error() != runtime::make_error_code(runtime::Errc::closed)) {
        ZLOG_ERROR(kOnDiskLogsTarget, "error receiving param", display("error", changed.error().message()));
      }
      // Any error ends the watch; only the closed one does so without an error event.
      break;
    }
    // A wait cancelled by the race may have taken a change already: compare every value.
    const auto new_size = *size.borrow_and_update();
    const auto new_age = *age.borrow_and_update();
    const auto new_files = *files.borrow_and_update();
    if (new_size != applied.size) {
      // Recorded before the limit is applied, so a limit that is refused or skipped is not tried
      // again until the parameter changes once more. With 5 applied and 8 read, the limit becomes
      // 160,000,000 bytes; a later wake-up for the age finds 8 equal to 8 and leaves the size
      // alone.
      applied.size = new_size;
      apply_limit("failed to set new file size limit for rotating file logger",
                  [&](rotating_file::RotatingFile& f) { return f.set_size_limit(size_limit_of(new_size)); });
    }
    if (new_age != applied.age) {
      applied.age = new_age;
      apply_limit("failed to set new file age limit for rotating file logger",
                  [&](rotating_file::RotatingFile& f) { return f.set_age_limit(age_limit_of(new_age)); });
    }
    if (new_files != applied.files) {
      applied.files = new_files;
      apply_limit("failed to set new max files limit for rotating file logger",
                  [&](rotating_file::RotatingFile& f) { return f.set_max_files(new_files); });
    }
  }
  ZLOG_DEBUG(kOnDiskLogsTarget, "rotating file configuration parameter watcher exiting");
}

}  // namespace

// The way for the set-up functions to fill in and take out an Installation's private numbers.
struct InstallationAccess {
  static Installation of(std::uint64_t writer, std::uint64_t watcher) {
    Installation i;
    i.writer_ = writer;
    i.watcher_ = watcher;
    return i;
  }
  // Leaves 0 behind, so that the emptied Installation's destructor doesn't end the writer whose
  // number was handed on.
  static std::uint64_t take_writer(Installation& i) { return std::exchange(i.writer_, 0); }
};

// The source is zeroed, otherwise its destructor would take out what the new object now owns.
Installation::Installation(Installation&& o) noexcept
    : writer_(std::exchange(o.writer_, 0)), watcher_(std::exchange(o.watcher_, 0)) {}

Installation& Installation::operator=(Installation&& o) noexcept {
  if (this != &o) {
    // What this object held is ended before the numbers are overwritten, since nothing else would
    // remember them. The self-check keeps an assignment to itself from ending its own writer and
    // watcher.
    end();
    writer_ = std::exchange(o.writer_, 0);
    watcher_ = std::exchange(o.watcher_, 0);
  }
  return *this;
}

// Takes out a slot's content only if its number still matches. If the first set-up got writer 1
// and watcher 2 and a second one got 3 and 4, ending the first finds no match and leaves both
// slots as they are. The numbers are zeroed at the end, so a second call does nothing.
void Installation::end() noexcept {
  auto& s = slots();
  std::unique_ptr<rotating_file::BackgroundWriter> writer;
  if (writer_ != 0) {
    std::lock_guard lock(s.writer_mutex);
    if (s.writer_number == writer_) {
      writer = std::move(s.writer);
      s.writer_number = 0;
    }
  }
  std::optional<utils::KronTaskHandle<void>> watcher;
  if (watcher_ != 0) {
    std::lock_guard lock(s.watcher_mutex);
    if (s.watcher_number == watcher_) {
      watcher = std::move(s.watcher);
      // Moving from an optional leaves it engaged with a moved-from handle, so the slot has to be
      // emptied explicitly; the writer's unique_ptr above becomes null by the move itself.
      s.watcher.reset();
      s.watcher_number = 0;
    }
  }
  writer_ = 0;
  watcher_ = 0;
  // Outside the slots' locks: the writer writes out its queue and stops, the watcher stops.
  writer.reset();
  watcher.reset();
}

bool Installation::holds_writer() const {
  // Needed because an empty slot also has number 0: without this check an Installation that owns
  // nothing would match it and claim to hold a writer.
  if (writer_ == 0) return false;
  auto& s = slots();
  std::lock_guard lock(s.writer_mutex);
  return s.writer_number == writer_;
}

std::shared_ptr<rotating_file::SharedFile> installed_file_set() {
  auto& s = slots();
  std::lock_guard lock(s.writer_mutex);
  return s.writer ? s.writer->shared() : nullptr;
}

std::expected<Installation, rotating_file::NewError> set_up_on_disk_logging_with_limits(
    std::filesystem::path dir, rotating_file::RotationLimits limits) {
  // The new file set is opened before the slot is touched, so a failure returns with the installed
  // writer still in place.
  auto opened = rotating_file::RotatingFile::try_init(
      rotating_file::Storage(std::move(dir)).with_prefix(std::string(kLogFilePrefix)), limits);
  if (!opened) {
    ZLOG_ERROR(kOnDiskLogsTarget, "failed to create new rotating file writer", display("error", opened.error().message()));
    return std::unexpected(std::move(opened.error()));
  }
  auto writer = rotating_file::BackgroundWriter::spawn(std::move(*opened));
  auto& s = slots();
  // Adding 1 to the counter's old value makes the first number 1, keeping 0 free to mean none.
  const std::uint64_t number = s.last_number.fetch_add(1) + 1;
  {
    std::lock_guard lock(s.writer_mutex);
    // After the swap the local variable owns the previous writer, if there was one. Pointer and
    // number change under one lock, so no other thread can see the new writer with the old number.
    std::swap(s.writer, writer);
    s.writer_number = number;
  }
  // The previous writer writes out its queue and stops here, outside the slot's lock.
  writer.reset();
  connect_subscriber();
  // Must come after the slot's lock is released: the event may return through the subscriber's
  // output, which locks writer_mutex.
  ZLOG_DEBUG(kOnDiskLogsTarget, "installed new rotating file writer");
  return InstallationAccess::of(number, 0);
}

SetUp set_up_on_disk_logging(std::filesystem::path dir, const configuration::ParameterStore& params,
                             const utils::TaskExecutor& executor) {
  // Each parameter is read once, so the limits given to the file set and the watcher's starting
  // values come from the same reading.
  const Applied applied{params.get<configuration::Megabytes>(kSizeParam),
                        params.get<configuration::Hours>(kAgeParam),
                        params.get<std::uint64_t>(kFilesParam)};
  const rotating_file::RotationLimits limits{size_limit_of(applied.size), age_limit_of(applied.age), applied.files};
  auto size = params.watch<configuration::Megabytes>(kSizeParam);
  auto age = params.watch<configuration::Hours>(kAgeParam);
  auto files = params.watch<std::uint64_t>(kFilesParam);
  auto installed = set_up_on_disk_logging_with_limits(std::move(dir), limits);
  auto span = logging::Span(logging::Level::Error, "rotating_file_param_watcher");
  span.follows_from(logging::Span::current());
  // Started whether or not the writer was made; on failure it applies changes to a writer that is
  // still installed from before, or skips them if there is none.
  auto handle = executor.spawn_scoped(utils::TaskSpan{std::move(span), "rotating_file_param_watcher"},
                                      watch_parameters(std::move(size), std::move(age), std::move(files), applied));
  auto& s = slots();
  const std::uint64_t number = s.last_number.fetch_add(1) + 1;
  std::optional<utils::KronTaskHandle<void>> previous;
  {
    std::lock_guard lock(s.watcher_mutex);
    previous = std::exchange(s.watcher, std::move(handle));
    s.watcher_number = number;
  }
  previous.reset();  // stops the previous watcher
  // The Installation carries only the watcher's number here, so ending it can't remove an earlier
  // set-up's writer.
  if (!installed) return SetUp{InstallationAccess::of(0, number), std::unexpected(std::move(installed.error()))};
  // The writer's number moves into the returned Installation beside the watcher's. If it were
  // merely copied, `installed` would end the new writer on leaving this function.
  return SetUp{InstallationAccess::of(InstallationAccess::take_writer(*installed), number), {}};
}

void flush_rotating_file() {
  auto& s = slots();
  // Tries the lock rather than waiting, so a panic is not held up by a thread that has the slot.
  std::unique_lock lock(s.writer_mutex, std::try_to_lock);
  if (!lock.owns_lock() || !s.writer) return;
  auto handle = s.writer->flush_handle();
  // Released before the wait, so other threads can go on queueing lines while the flush runs.
  lock.unlock();
  if (handle.has_sender()) handle.flush();
}

void write_rotating_output(std::string_view target, std::string line) {
  // Checked before locking: an event of the file set's own logged by a thread already inside
  // writer_mutex returns here instead of locking the mutex a second time.
  if (target.starts_with(rotating_file::kRotatingFileTarget)) return;
  auto& s = slots();
  std::lock_guard lock(s.writer_mutex);
  if (s.writer) (void)s.writer->write(std::move(line));
}

void pass_rotating_output(std::string_view target, std::string& line) {
  if (!target.starts_with(rotating_file::kRotatingFileTarget)) {
    auto& s = slots();
    std::lock_guard lock(s.writer_mutex);
    if (s.writer) {
      (void)s.writer->pass(line);
      return;
    }
  }
  // Reached for a refused target or an empty slot. The dropped text is cleared so that the
  // caller's next line doesn't start with it.
  line.clear();
}

// There is no target to test here, so callers must have left out the file set's own lines
// beforehand, as SubscriberOutput::wants lets them do.
void pass_rotating_lines(std::vector<std::string>& lines) {
  auto& s = slots();
  std::lock_guard lock(s.writer_mutex);
  if (s.writer) {
    (void)s.writer->pass_lines(lines);
    return;
  }
  lines.clear();
}

// The level is not looked at; the lower bound comes from max_level.
bool RotatingOutputSink::enabled(logging::Level, std::string_view target) const noexcept {
  return !target.starts_with(rotating_file::kRotatingFileTarget);
}

void RotatingOutputSink::on_event(const logging::Event& event) {
  write_rotating_output(event.target, logging::format_line(event));
}

// ---------------------------------------------------------------------------------------------
// Export

std::string ExportLogsError::message() const {
  switch (kind) {
    case Kind::Export: return error ? error->message() : std::string();
    case Kind::Unsupported: return "on-disk logs are unsupported on this platform";
    case Kind::Unexpected: return "an unexpected error occurred when exporting on-disk logs";
  }
  // Reached only if `kind` holds a value outside the enumerators.
  return {};
}

std::expected<rotating_file::ExportSummary, ExportLogsError> export_on_disk_logs(
    const std::filesystem::path& destination, const std::optional<std::filesystem::path>& logs_dir) {
  std::shared_ptr<rotating_file::SharedFile> shared;
  std::optional<rotating_file::FlushHandle> handle;
  {
    auto& s = slots();
    std::lock_guard lock(s.writer_mutex);
    if (!s.writer) return std::unexpected(ExportLogsError{ExportLogsError::Kind::Unexpected, std::nullopt});
    // File set and flush handle are taken under one lock, so both belong to the same writer even
    // if a set-up replaces it during the export.
    shared = s.writer->shared();
    handle = s.writer->flush_handle();
  }
  if (logs_dir) {
    std::error_code ec;
    std::filesystem::path root;
    {
      std::lock_guard lock(shared->mutex);
      root = shared->file->storage().root_dir;
    }
    // Compares the directories themselves, not their spelling, so a symlink or a relative path to
    // the same place matches. If the comparison fails, for instance because a path doesn't exist,
    // it yields false and the export is refused.
    if (!std::filesystem::equivalent(root, *logs_dir, ec)) {
      return std::unexpected(ExportLogsError{ExportLogsError::Kind::Unexpected, std::nullopt});
    }
  }
  // Gets the lines queued so far written ahead of the copy, with neither the slot nor the file set
  // locked during the wait.
  if (handle->has_sender()) handle->flush();
  std::expected<rotating_file::ExportSummary, rotating_file::ExportError> r;
  {
    // Held for the whole export, so a limit change from the watcher waits until the copy is done.
    std::lock_guard lock(shared->mutex);
    r = shared->file->export_to(destination);
  }
  if (!r) return std::unexpected(ExportLogsError{ExportLogsError::Kind::Export, std::move(r.error())});
  return *r;
}

// ---------------------------------------------------------------------------------------------
// Diagnostics

std::string OnDiskLogsDiagnosticsError::message() const {
  return kind == Kind::NotEnabled ? "on-disk logging is not enabled" : "failed to list files in logs directory";
}

std::expected<OnDiskLogsDiagnostics, OnDiskLogsDiagnosticsError> on_disk_logs_diagnostics(logging::Level host_level) {
  auto shared = installed_file_set();
  if (!shared) return std::unexpected(OnDiskLogsDiagnosticsError{OnDiskLogsDiagnosticsError::Kind::NotEnabled, {}});
  std::filesystem::path root;
  {
    std::lock_guard lock(shared->mutex);
    root = shared->file->storage().root_dir;
  }
  OnDiskLogsDiagnostics out{std::string(logging::level_name(host_level)), root, {}};
  std::error_code ec;
  std::filesystem::directory_iterator it(root, ec);
  // Entries are not filtered by prefix, so subdirectories and unrelated files are listed too, in
  // no particular order. An error on opening or advancing ends the loop, and the check below then
  // returns it instead of a partial list.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const auto path = root / it->path().filename();
    struct stat st {};
    std::optional<std::uint64_t> size;
    // lstat reports a symlink's own size, not its target's. If it fails, say because the file was
    // removed after being listed, the entry stays in the list without a size.
    if (::lstat(path.c_str(), &st) == 0) size = static_cast<std::uint64_t>(st.st_size);
    out.raw_files.push_back(RawFile{path, size});
  }
  if (ec) return std::unexpected(OnDiskLogsDiagnosticsError{OnDiskLogsDiagnosticsError::Kind::ListFiles, ec});
  return out;
}

std::expected<boost::json::value, std::string> to_json(const OnDiskLogsDiagnostics& d) {
  // JSON strings have to be UTF-8 while file names may hold other bytes; one such path fails the
  // whole conversion instead of being altered or left out.
  auto text = [](const std::filesystem::path& p) -> std::expected<std::string, std::string> {
    if (!text_utils::is_utf8(p.native())) return std::unexpected("path contains invalid UTF-8 characters");
    return p.native();
  };
  boost::json::array files;
  for (const auto& f : d.raw_files) {
    auto p = text(f.path);
    if (!p) return std::unexpected(p.error());
    boost::json::object o;
    o["path"] = *p;
    if (f.size_bytes) {
      o["size_bytes"] = *f.size_bytes;
    } else {
      // An unknown size is written as an explicit null, which diagnostics_from_json reads back as
      // no size.
      o["size_bytes"] = nullptr;
    }
    files.push_back(std::move(o));
  }
  auto root = text(d.root_dir);
  if (!root) return std::unexpected(root.error());
  boost::json::object o;
  o["current_log_level"] = d.current_log_level;
  o["raw_files"] = std::move(files);
  o["root_dir"] = *root;
  return boost::json::value(std::move(o));
}

// Rebuilds the record, stopping at the first problem in the order level, root directory, files.
// Members it doesn't know are ignored.
std::expected<OnDiskLogsDiagnostics, std::string> diagnostics_from_json(const boost::json::value& v) {
  const auto* o = v.if_object();
  if (!o) return std::unexpected("invalid type: expected struct OnDiskLogsDiagnostics");
  auto string_member = [&](const boost::json::object& obj, std::string_view name) -> std::expected<std::string, std::string> {
    const auto* m = obj.if_contains(name);
    if (!m) return std::unexpected("missing field `" + std::string(name) + "`");
    if (!m->is_string()) return std::unexpected("invalid type for field `" + std::string(name) + "`: expected a string");
    return std::string(m->as_string());
  };
  OnDiskLogsDiagnostics d;
  auto level = string_member(*o, "current_log_level");
  if (!level) return std::unexpected(level.error());
  d.current_log_level = *level;
  auto root = string_member(*o, "root_dir");
  if (!root) return std::unexpected(root.error());
  d.root_dir = *root;
  const auto* files = o->if_contains("raw_files");
  if (!files) return std::unexpected("missing field `raw_files`");
  if (!files->is_array()) return std::unexpected("invalid type for field `raw_files`: expected a sequence");
  for (const auto& e : files->as_array()) {
    const auto* eo = e.if_object();
    if (!eo) return std::unexpected("invalid type: expected struct RawFile");
    auto path = string_member(*eo, "path");
    if (!path) return std::unexpected(path.error());
    RawFile f{*path, std::nullopt};
    // A missing size and a null one both mean unknown.
    if (const auto* size = eo->if_contains("size_bytes"); size && !size->is_null()) {
      // The parser stores 42 as a signed integer and uses the unsigned kind only above
      // 9,223,372,036,854,775,807, whereas to_json stores sizes as unsigned, so both kinds are
      // accepted. A value of -1 or 1.5 is rejected.
      if (size->is_uint64()) {
        f.size_bytes = size->as_uint64();
      } else if (size->is_int64() && size->as_int64() >= 0) {
        f.size_bytes = static_cast<std::uint64_t>(size->as_int64());
      } else {
        return std::unexpected("invalid type for field `size_bytes`: expected u64");
      }
    }
    d.raw_files.push_back(std::move(f));
  }
  return d;
}

std::expected<OnDiskLogsDiagnostics, std::string> diagnostics_from_json_text(std::string_view text) {
  // Runs before the parse, so a repeated key is reported ahead of any syntax error the parser
  // would find.
  if (auto repeated = text_utils::first_repeated_json_key(text)) return std::unexpected("duplicate field `" + *repeated + "`");
  boost::system::error_code ec;
  auto value = boost::json::parse(boost::json::string_view(text.data(), text.size()), ec);
  if (ec) return std::unexpected(ec.message());
  return diagnostics_from_json(value);
}

}  // namespace zelto::on_disk_logs
