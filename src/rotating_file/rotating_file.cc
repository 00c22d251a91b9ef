#include "rotating_file/rotating_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "rotating_file/io.h"

namespace zelto::rotating_file {

using logging::display;
using logging::field;

namespace {

using io::last_error;

Timestamp to_timestamp(time::DateTime t) { return std::chrono::time_point_cast<std::chrono::microseconds>(t); }

bool parse_digits(std::string_view s, int& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// "YYYY-mm-dd-HH-MM-SS" then, optionally, "." and the fraction; anything else after the seconds
// is ignored.
std::optional<Timestamp> parse_time_text(std::string_view s) {
  if (s.size() < 19) return std::nullopt;
  for (std::size_t i : {4u, 7u, 10u, 13u, 16u}) {
    if (s[i] != '-') return std::nullopt;
  }
  int y, mo, d, h, mi, se;
  if (!parse_digits(s.substr(0, 4), y) || !parse_digits(s.substr(5, 2), mo) || !parse_digits(s.substr(8, 2), d) ||
      !parse_digits(s.substr(11, 2), h) || !parse_digits(s.substr(14, 2), mi) || !parse_digits(s.substr(17, 2), se)) {
    return std::nullopt;
  }
  using namespace std::chrono;
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return std::nullopt;
  Timestamp t = sys_days(ymd) + hours(h) + minutes(mi) + seconds(se);
  std::string_view rest = s.substr(19);
  if (rest.size() >= 2 && rest.size() <= 10 && rest[0] == '.' &&
      std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    std::string digits(rest.substr(1));
    digits.resize(9, '0');
    t += microseconds(std::stoll(digits) / 1000);
  }
  return t;
}

std::string describe_size(const std::optional<std::uint64_t>& v) {
  if (!v) return "unlimited";
  return fmt::format("{} bytes", *v);
}
std::string describe_age(const std::optional<std::chrono::microseconds>& v) {
  if (!v) return "unlimited";
  auto us = v->count();
  if (us % 1'000'000 == 0) return fmt::format("{}s", us / 1'000'000);
  return fmt::format("{}us", us);
}

}  // namespace

std::string format_timestamp(Timestamp t) {
  using namespace std::chrono;
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss<microseconds> hms{t - day};
  return fmt::format("{:04}-{:02}-{:02}-{:02}-{:02}-{:02}.{:06}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
}

// ---------------------------------------------------------------------------------------------
// Current

Current::~Current() {
  (void)flush();
  (void)sync();
  ::close(fd_);
}

std::expected<void, std::error_code> Current::write_through(std::string_view bytes) {
  if (!buffer_.empty()) {
    std::string pending = std::move(buffer_);
    buffer_.clear();
    if (auto w = io::write_all(fd_, pending); !w) return w;
  }
  return io::write_all(fd_, bytes);
}

std::expected<void, std::error_code> Current::write(std::string_view bytes) {
  const auto nl = bytes.rfind('\n');
  std::string_view tail = bytes;
  if (nl != std::string_view::npos) {
    if (auto w = write_through(bytes.substr(0, nl + 1)); !w) return w;
    tail = bytes.substr(nl + 1);
  }
  if (buffer_.size() + tail.size() > kBuffer) {
    if (auto w = write_through(tail); !w) return w;
  } else {
    buffer_.append(tail);
  }
  size_ += bytes.size();
  return {};
}

std::expected<void, std::error_code> Current::flush() {
  if (buffer_.empty()) return {};
  std::string pending = std::move(buffer_);
  buffer_.clear();
  return io::write_all(fd_, pending);
}

std::expected<void, std::error_code> Current::sync() {
  if (::fsync(fd_) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<std::unique_ptr<Current>, std::pair<std::filesystem::path, std::error_code>> open_new_file(
    const std::filesystem::path& root_dir, const std::string& prefix, Timestamp now) {
  // The clock reads milliseconds: the next 999 microseconds are free for files made in one reading.
  constexpr int kAttempts = 1000;
  std::filesystem::path path;
  std::error_code error;
  for (int i = 0; i < kAttempts; ++i) {
    const Timestamp t = now + std::chrono::microseconds(i);
    const std::string text = format_timestamp(t);
    path = root_dir / (prefix + text + ".log");
    // A name whose compressed form exists is taken too: its compression would overwrite it.
    if (::access((path.native() + ".gz").c_str(), F_OK) == 0) {
      error = std::make_error_code(std::errc::file_exists);
      continue;
    }
    ZLOG_TRACE(kRotatingFileTarget, "opening new log output file", display("event_time", text), field("event_time_str", text),
               field("new_path", path.native()));
    // Logs may hold anything a component wrote: only the owner reads them.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ZLOG_DEBUG(kRotatingFileTarget, "opened new log output file", field("path", path.native()));
      return std::make_unique<Current>(fd, path, 0, t);
    }
    error = last_error();
    if (error != std::errc::file_exists) break;
  }
  ZLOG_ERROR(kRotatingFileTarget, "failed to open new log output file", field("path", path.native()),
             display("error", error.message()));
  return std::unexpected(std::pair{path, error});
}

// ---------------------------------------------------------------------------------------------
// RotatingFile

RotatingFile::RotatingFile(Storage storage, RotationLimits limits, Clock clock)
    : limits_(limits),
      storage_(std::move(storage)),
      clock_(std::move(clock)),
      files_(std::make_shared<State>()),
      work_(std::make_unique<Work>()) {}

RotatingFile::~RotatingFile() {
  // The compressions read files this object may still close; let them end first.
  work_->finish();
  current_.reset();
}

Timestamp RotatingFile::now() const { return to_timestamp(clock_()); }

std::expected<std::unique_ptr<RotatingFile>, NewError> RotatingFile::try_init(Storage storage, RotationLimits limits) {
  return try_init_with_clock(std::move(storage), limits, [] { return time::datetime(); });
}

std::expected<std::unique_ptr<RotatingFile>, NewError> RotatingFile::try_init_with_clock(Storage storage,
                                                                                         RotationLimits limits,
                                                                                         Clock clock) {
  std::unique_ptr<RotatingFile> file(new RotatingFile(std::move(storage), limits, std::move(clock)));
  ZLOG_TRACE(kRotatingFileTarget, "current time on init", display("time", format_timestamp(file->now())));
  auto current = file->scan_existing_files();
  if (!current) return std::unexpected(NewError{std::move(current.error())});
  file->current_ = std::move(*current);
  return file;
}

std::expected<Timestamp, std::filesystem::path> RotatingFile::parse_timestamp(const std::filesystem::path& path,
                                                                             const Storage& storage) {
  if (!path.has_filename()) return std::unexpected(path);
  const auto filename = path.filename();
  std::string_view name = filename.native();
  if (!name.starts_with(storage.prefix)) return std::unexpected(path);
  name.remove_prefix(storage.prefix.size());
  if (name.ends_with(".gz")) name.remove_suffix(3);
  if (!name.ends_with(".log")) return std::unexpected(path);
  name.remove_suffix(4);
  auto t = parse_time_text(name);
  if (!t) return std::unexpected(path);
  return *t;
}

namespace {
struct ExistingFile {
  std::filesystem::path path;
  std::optional<Timestamp> timestamp;
  bool compressed;
  std::size_t order = 0;
};
}  // namespace

std::expected<std::unique_ptr<Current>, ScanFilesError> RotatingFile::scan_existing_files() {
  auto span = logging::Span(logging::Level::Trace, "scan_existing_files");
  auto entered = span.enter();
  const auto& root = storage_.root_dir;
  ZLOG_TRACE(kRotatingFileTarget, "scanning existing log files from the root directory", field("root_dir", root.native()));
  std::error_code ec;
  std::filesystem::directory_iterator it(root, ec);
  if (ec) return std::unexpected(ScanFilesError{ScanFilesError::Kind::ReadDir, root, ec});
  std::vector<ExistingFile> records;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(ScanFilesError{ScanFilesError::Kind::ReadDirEntry, root, ec});
    const auto path = it->path();
    auto status = std::filesystem::symlink_status(path, ec);
    if (ec) return std::unexpected(ScanFilesError{ScanFilesError::Kind::AccessMetadata, path, ec});
    if (status.type() != std::filesystem::file_type::regular) {
      ZLOG_TRACE(kRotatingFileTarget, "skipping non-file (e.g. directory)", field("path", path.native()));
      continue;
    }
    const auto ext = path.extension().native();
    if (ext != ".log" && ext != ".gz") {
      ZLOG_DEBUG(kRotatingFileTarget, "skipping file with unrecognised or no extension", field("path", path.native()),
                 field("extension", ext.empty() ? std::string() : ext.substr(1)));
      continue;
    }
    auto t = parse_timestamp(path, storage_);
    records.push_back(ExistingFile{path, t ? std::optional(*t) : std::nullopt, ext == ".gz", 0});
  }
  if (ec) return std::unexpected(ScanFilesError{ScanFilesError::Kind::ReadDirEntry, root, ec});

  std::unique_ptr<Current> current;
  const bool all_parsed = std::all_of(records.begin(), records.end(), [](auto& r) { return r.timestamp.has_value(); });
  if (all_parsed) {
    ZLOG_INFO(kRotatingFileTarget, "timestamps were parsed from all existing files; trying to reopen the latest");
    // Stable: records of one time keep their listing order.
    for (std::size_t i = 0; i < records.size(); ++i) records[i].order = i;
    std::sort(records.begin(), records.end(), [](auto& a, auto& b) {
      return std::tie(*a.timestamp, a.order) < std::tie(*b.timestamp, b.order);
    });
    if (!records.empty()) {
      const auto& latest = records.back();
      const bool unique = records.size() == 1 || *records[records.size() - 2].timestamp != *latest.timestamp;
      if (!latest.compressed && unique) {
        ZLOG_INFO(kRotatingFileTarget, "suitable latest log file found; trying to open it", field("path", latest.path.native()));
        ZLOG_TRACE(kRotatingFileTarget, "opening existing log output file", field("path", latest.path.native()));
        int fd = ::open(latest.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        std::error_code failure;
        if (fd < 0) {
          failure = last_error();
          ZLOG_ERROR(kRotatingFileTarget, "failed to open existing log output file", field("path", latest.path.native()),
                     display("error", failure.message()));
        } else {
          struct stat st {};
          if (::fstat(fd, &st) != 0) {
            failure = last_error();
            ZLOG_ERROR(kRotatingFileTarget, "failed to get metadata of existing log output file to determine its size",
                       field("path", latest.path.native()), display("error", failure.message()));
            ::close(fd);
          } else {
            const auto size = static_cast<std::uint64_t>(st.st_size);
            ZLOG_DEBUG(kRotatingFileTarget, "opened existing log output file", field("path", latest.path.native()),
                       field("size", size));
            current = std::make_unique<Current>(fd, latest.path, size, *latest.timestamp);
          }
        }
        if (!current) {
          ZLOG_WARN(kRotatingFileTarget, "failed to open existing log file as output file; falling back to new file",
                    field("path", latest.path.native()), display("error", failure.message()));
        }
      }
    }
  }
  if (!current) {
    auto opened = open_new_file(root, storage_.prefix, now());
    if (!opened) {
      return std::unexpected(ScanFilesError{ScanFilesError::Kind::NewFile, opened.error().first, opened.error().second});
    }
    current = std::move(*opened);
  }
  for (auto& r : records) {
    if (r.compressed) {
      ZLOG_TRACE(kRotatingFileTarget, "found already-compressed file", field("path", r.path.native()));
      std::lock_guard lock(files_->mutex);
      files_->paths.insert(r.path);
    } else if (r.timestamp && *r.timestamp == current->opened_at()) {
      ZLOG_TRACE(kRotatingFileTarget, "not compressing current output file, we're still writing to it",
                 field("path", r.path.native()));
    } else {
      ZLOG_TRACE(kRotatingFileTarget, "compressing existing uncompressed file", field("path", r.path.native()));
      enqueue(r.path, true, CompressionReason{CompressionReason::Kind::Found, {}});
    }
  }
  return current;
}

void RotatingFile::enqueue(std::filesystem::path path, bool remove_input, CompressionReason reason) {
  work_->enqueue_compression(CompressJob{std::move(path), remove_input, reason, files_});
}

std::optional<LimitKind> RotatingFile::should_rotate(std::uint64_t incoming_len, Timestamp now) const {
  if (limits_.size_limit) {
    const std::uint64_t limit = *limits_.size_limit;
    const std::uint64_t size = current_->size();
    if (incoming_len > limit || size > limit - incoming_len) return LimitKind::Size;
  }
  if (limits_.age_limit && now - current_->opened_at() >= *limits_.age_limit) return LimitKind::Age;
  return std::nullopt;
}

std::expected<void, RotateError> RotatingFile::enforce_max_files(std::uint64_t max, std::uint64_t extra) {
  std::lock_guard lock(files_->mutex);
  auto& paths = files_->paths;
  while (paths.size() + extra > max) {
    ZLOG_TRACE(kRotatingFileTarget, "rotation would breach the limit for files on disk, removing oldest",
               field("current", paths.size() + extra), field("max", max));
    if (paths.empty()) break;
    auto oldest = paths.extract(paths.begin());
    if (::unlink(oldest.value().c_str()) != 0 && errno != ENOENT) {
      auto e = last_error();
      ZLOG_ERROR(kRotatingFileTarget, "failed to remove oldest log file on disk", field("path", oldest.value().native()),
                 display("error", e.message()));
      auto path = oldest.value();
      paths.insert(std::move(oldest));
      return std::unexpected(RotateError{RotateError::Kind::RemoveCompressed, path, e});
    }
    ZLOG_DEBUG(kRotatingFileTarget, "removed oldest log file to avoid breaching configured limit", field("max_files", max),
               field("path", oldest.value().native()));
  }
  ZLOG_TRACE(kRotatingFileTarget, "number of log files on disk will not breach configured limit",
             field("current", paths.size() + extra), field("max", max));
  return {};
}

std::expected<void, RotateError> RotatingFile::rotate(RotationReason reason) {
  ZLOG_DEBUG(kRotatingFileTarget, "rotating to new log output file", display("reason", reason.text()));
  const auto old_path = current_->path();
  if (auto f = current_->flush(); !f) {
    ZLOG_ERROR(kRotatingFileTarget, "failed to flush currently active log file", field("path", old_path.native()),
               display("error", f.error().message()));
    return std::unexpected(RotateError{RotateError::Kind::Flush, old_path, f.error()});
  }
  if (auto s = current_->sync(); !s) {
    ZLOG_ERROR(kRotatingFileTarget, "failed to fsync currently active log file", field("path", old_path.native()),
               display("error", s.error().message()));
    return std::unexpected(RotateError{RotateError::Kind::Sync, old_path, s.error()});
  }
  if (limits_.max_files) {
    if (auto p = enforce_max_files(*limits_.max_files, 2); !p) return std::unexpected(std::move(p.error()));
  }
  // The new file first: when it cannot be made the old one stays current and untouched, and the
  // compressor never reads a file that may still be written to.
  // Later than the file it follows even when the clock went back, so name order stays file order.
  const Timestamp at = std::max(now(), current_->opened_at() + std::chrono::microseconds(1));
  auto opened = open_new_file(storage_.root_dir, storage_.prefix, at);
  if (!opened) {
    return std::unexpected(RotateError{RotateError::Kind::NewFile, opened.error().first, opened.error().second});
  }
  current_ = std::move(*opened);  // the old file is flushed, synced and closed here
  enqueue(old_path, true, CompressionReason{CompressionReason::Kind::Rotation, reason});
  return {};
}

template <class V>
std::expected<void, SetLimitError> RotatingFile::set_limit(std::optional<V>& limit, std::optional<V> value,
                                                           LimitKind kind) {
  const std::string name = kind == LimitKind::Size ? "log file size limit" : "log file age limit";
  auto describe = [&](const std::optional<V>& v) {
    if constexpr (std::is_same_v<V, std::uint64_t>) {
      return describe_size(v);
    } else {
      return describe_age(v);
    }
  };
  const std::string old_text = describe(limit);
  const std::string new_text = describe(value);
  auto note = [&](std::string_view suffix) {
    ZLOG_DEBUG(kRotatingFileTarget, name + std::string(suffix), field("old_limit", old_text), field("new_limit", new_text));
  };
  if (!value) {
    note(limit ? " removed; no rotation needed" : " set to the same value as before; no rotation needed");
    limit.reset();
    return {};
  }
  if (limit && *value == *limit) {
    note(" set to the same value as before; no rotation needed");
    return {};
  }
  if (limit && *value > *limit) {
    note(" increased; no immediate rotation needed");
    limit = value;
    return {};
  }
  note(" reduced");
  limit = value;
  if (should_rotate(0, now())) {
    if (auto r = rotate(RotationReason{true, kind}); !r) {
      return std::unexpected(SetLimitError{SetLimitError::Kind::Rotate, std::move(r.error()), {}, {}});
    }
  }
  return {};
}

std::expected<void, SetLimitError> RotatingFile::set_size_limit(std::optional<std::uint64_t> bytes) {
  auto span = logging::Span(logging::Level::Error, "set_size_limit");
  auto entered = span.enter();
  return set_limit(limits_.size_limit, bytes, LimitKind::Size);
}

std::expected<void, SetLimitError> RotatingFile::set_age_limit(std::optional<std::chrono::microseconds> age) {
  auto span = logging::Span(logging::Level::Error, "set_age_limit");
  auto entered = span.enter();
  return set_limit(limits_.age_limit, age, LimitKind::Age);
}

std::expected<void, SetLimitError> RotatingFile::set_max_files(std::optional<std::uint64_t> max) {
  auto span = logging::Span(logging::Level::Error, "set_max_files");
  auto entered = span.enter();
  if (max) {
    if (auto p = enforce_max_files(*max, 1); !p) {
      return std::unexpected(
          SetLimitError{SetLimitError::Kind::RemoveCompressed, std::nullopt, p.error().path, p.error().error});
    }
  }
  limits_.max_files = max;
  return {};
}

std::expected<std::size_t, std::error_code> RotatingFile::write(std::string_view bytes) {
  if (auto kind = should_rotate(bytes.size(), now())) {
    if (auto r = rotate(RotationReason{false, *kind}); !r) return std::unexpected(r.error().error);
  }
  if (auto w = current_->write(bytes); !w) {
    ZLOG_ERROR(kRotatingFileTarget, "failed to write to log file", field("path", current_->path().native()),
               display("error", w.error().message()));
    return std::unexpected(w.error());
  }
  return bytes.size();
}

std::expected<void, std::error_code> RotatingFile::flush() { return current_->flush(); }

std::optional<CompressError> RotatingFile::wait_for_compressions() {
  std::optional<CompressError> first;
  for (auto& ticket : work_->drain_handles()) {
    auto failure = ticket->wait();
    if (failure && !first) first = std::move(failure);
  }
  return first;
}

std::vector<std::filesystem::path> RotatingFile::tracked_files() const {
  std::lock_guard lock(files_->mutex);
  return {files_->paths.begin(), files_->paths.end()};
}

}  // namespace zelto::rotating_file
