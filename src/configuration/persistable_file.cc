/*
 * Holds parameter overrides in a map in memory and, for Persist writes, in a JSON file as well.
 * The file is loaded into the map when the layer is made, and reads are then answered from the map
 * alone. A Persist write keeps the exclusive lock while it rereads the file, edits what it found,
 * replaces the file and only then changes the map, so a failed file step leaves the map as it was.
 * A change to the map raises the version inside the lock; the update event follows once the lock
 * is released.
 */
#include "configuration/persistable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include <fmt/format.h>

#include "configuration/index.h"
#include "configuration/lowercase.h"
#include "logging/log.h"
#include "shutdown/runtime.h"
#include "types/value/value_json.h"
#include "utils/coop.h"

namespace zelto::configuration {

namespace {
constexpr std::string_view kTarget = "zelto_configuration::layer::persistable_file";

std::string random_suffix() {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string out;
  // The array ends with a terminating NUL, so the modulus is sizeof minus one, 62, and the NUL is
  // never picked. The generator is thread_local, so concurrent callers need no lock.
  for (int i = 0; i < 6; ++i) out += kChars[rng() % (sizeof kChars - 1)];
  return out;
}

std::string errno_text(int e) { return std::strerror(e); }

// Runs file work as blocking work of the runtime, inside a debug span of the given name.
template <class F>
auto blocking(std::string_view span_name, F&& work) {
  return utils::coop_try_block_in_place(logging::Span(logging::Level::Debug, span_name), std::forward<F>(work));
}
}  // namespace

// Only the sending half of the channel is kept. Receivers come into being through observe().
PersistableFileLayer::PersistableFileLayer(std::filesystem::path path, Map values, std::size_t capacity)
    : path_(std::move(path)), values_(std::move(values)),
      sender_(runtime::broadcast::channel<UpdateEvent>(capacity).first) {}

std::expected<PersistableFileLayer::Loaded, Error> PersistableFileLayer::load_persisted_values(
    const std::filesystem::path& path) {
  Loaded out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is the normal state before the first Persist write and counts as an empty map
    // with unparsable left false.
    if (errno == ENOENT) return out;
    return std::unexpected(Error::config_file_read(fmt::format("{}: {}", path.string(), errno_text(errno))));
  }
  std::string bytes;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so the error of the read is saved first.
      int e = errno;
      ::close(fd);
      return std::unexpected(Error::config_file_read(fmt::format("{}: {}", path.string(), errno_text(e))));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto parsed = Value::from_json_str(bytes);
  std::string error;
  if (!parsed) {
    error = parsed.error().message;
  } else if (!parsed->is_object()) {
    error = "expected a JSON object";
  }
  if (!error.empty()) {
    ZLOG_ERROR(kTarget, "failed to parse persistent system parameter overrides; using an empty map",
               logging::field("path", path.string()), logging::display("error", error));
    // Bad content is not returned as an error: the caller gets an empty map, and this flag tells
    // set() to move the file aside before writing to that path.
    out.unparsable = true;
    return out;
  }
  for (auto& [key, value] : parsed->object_ref()) {
    // Keys are matched in lower case, so two keys that differ only in case, such as "Abc" and
    // "abc", end up as one entry, and the one visited later replaces the earlier.
    std::string name = unicode_lowercase(key);
    if (const auto* record = find_parameter(name)) {
      auto validated = record->validate_value(value);
      if (!validated) {
        ZLOG_WARN(kTarget, "skipping invalid persistent system parameter override",
                  logging::field("parameter_name", name), logging::display("error", validated.error().to_string()));
        continue;
      }
      out.values.insert_or_assign(std::string(record->name), std::move(value));
    } else {
      // Names without a catalogue record are kept unvalidated. persist() writes out the whole
      // loaded map, so leaving them out here would delete them from the file at the next write.
      out.values.insert_or_assign(std::move(name), std::move(value));
    }
  }
  return out;
}

std::expected<std::shared_ptr<PersistableFileLayer>, Error> PersistableFileLayer::with_capacity(
    std::filesystem::path path, std::size_t capacity) {
  // The lambda borrows path, which is moved from only in the return below, after the load has
  // finished.
  auto loaded = blocking("load_system_parameter_overrides", [&] { return load_persisted_values(path); });
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return std::make_shared<PersistableFileLayer>(std::move(path), std::move(loaded->values), capacity);
}

std::expected<void, Error> PersistableFileLayer::persist(const Map& map) const {
  auto parent = path_.parent_path();
  // The temporary file and the directory sync both need a directory, so a bare file name such as
  // "a.json" is refused; "./a.json" would pass.
  if (parent.empty()) {
    return std::unexpected(Error::config_file_write(fmt::format("{} has no parent directory", path_.string())));
  }
  auto fail = [&](int e) { return std::unexpected(Error::config_file_write(fmt::format("{}: {}", path_.string(), errno_text(e)))); };
  types::ValueObject sorted(map.begin(), map.end());
  std::string text = types::to_json_pretty(Value(std::move(sorted)));
  std::filesystem::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    // The temporary file sits in the target's own directory because rename cannot move a file
    // across file systems.
    tmp = parent / (".tmp" + random_suffix());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    // O_EXCL makes open fail with EEXIST when the name is taken, and only that case draws a new
    // suffix; other errors end the call at once. After 16 taken names the call gives up with
    // EEXIST.
    if (fd < 0 && errno != EEXIST) return fail(errno);
  }
  if (fd < 0) return fail(EEXIST);
  std::size_t off = 0;
  // write may accept only part of the data. With 10000 bytes and 4096 accepted, the next round
  // starts at offset 4096 with 5904 bytes left.
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail(e);
    }
    off += static_cast<std::size_t>(n);
  }
  // The contents must reach the disk before the rename; otherwise a crash could leave the final
  // name pointing at incomplete data.
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(e);
  }
  ::close(fd);
  // rename replaces the target in one step, so another reader of the path sees either the whole
  // old file or the whole new one.
  if (::rename(tmp.c_str(), path_.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail(e);
  }
  // The rename is durable only once the directory entry is: without this, a power failure
  // can bring the old file back.
  int dfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return fail(errno);
  int rc = ::fsync(dfd);
  int e = errno;
  ::close(dfd);
  if (rc != 0) return fail(e);
  return {};
}

// The unlink runs only after the link has succeeded, so the contents keep at least one name
// throughout. The new name is the old path plus ".unparsable-", the time in seconds and a random
// suffix.
std::expected<void, Error> PersistableFileLayer::move_unparsable_aside() const {
  auto aside = path_;
  aside += fmt::format(".unparsable-{}-{}", static_cast<long long>(::time(nullptr)), random_suffix());
  // link + unlink never replaces an existing file of that name.
  if (::link(path_.c_str(), aside.c_str()) != 0 || ::unlink(path_.c_str()) != 0) {
    return std::unexpected(Error::config_file_write(fmt::format("{}: {}", path_.string(), errno_text(errno))));
  }
  ZLOG_WARN(kTarget, "moved the unparsable system parameter overrides file aside before overwriting it",
            logging::field("path", path_.string()), logging::field("moved_to", aside.string()));
  return {};
}

// Returns a copy of the value, since a reference into the map would outlive the lock. The shared
// lock is first tried without waiting; only when a writer holds it, perhaps during file work, does
// the wait move into blocking work.
std::expected<std::optional<Value>, Error> PersistableFileLayer::get(std::string_view name) const {
  auto read = [&]() -> std::optional<Value> {
    if (values_.empty()) return std::nullopt;
    auto it = values_.find(std::string(name));
    if (it == values_.end()) return std::nullopt;
    return it->second;
  };
  if (mu_.try_lock_shared()) {
    // try_lock_shared has already taken the lock, so the guard adopts it and merely releases it.
    std::shared_lock lock(mu_, std::adopt_lock);
    return read();
  }
  return blocking("read_system_parameter_overrides", [&] {
    std::shared_lock lock(mu_);
    return read();
  });
}

std::optional<UpdateReceiver> PersistableFileLayer::observe() const { return sender_.subscribe(); }

void PersistableFileLayer::send_updates(const std::vector<UpdateEvent>& events) const {
  for (const auto& event : events) {
    // A failed send is logged and not passed on, because the change itself has already been made.
    if (!sender_.send(event)) {
      ZLOG_ERROR(kTarget, fmt::format("error sending update {}; there are no receivers", event.debug_string()));
    }
  }
}

namespace {
// Runs `work` under the exclusive lock: at once when MemoryOnly finds the lock free,
// otherwise as blocking work.
template <class F>
auto under_write_lock(std::shared_mutex& mu, PersistMode mode, F&& work) {
  // A Persist write goes to the blocking path even when the lock is free, since its work reads,
  // writes and syncs files.
  if (mode == PersistMode::MemoryOnly && mu.try_lock()) {
    std::unique_lock lock(mu, std::adopt_lock);
    return work();
  }
  return blocking("write_system_parameter_overrides", [&] {
    std::unique_lock lock(mu);
    return work();
  });
}
}  // namespace

std::expected<void, Error> PersistableFileLayer::set(std::string_view name, const ValidatedValue& value,
                                                     PersistMode mode) {
  ZLOG_TRACE(kTarget, fmt::format("write layer setting {} to {}", name, value.debug_string()),
             logging::field("persistence", persist_mode_name(mode)));
  const auto* record = find_parameter(name);
  std::string_view static_name = record ? record->name : std::string_view();
  auto changed = under_write_lock(mu_, mode, [&]() -> std::expected<bool, Error> {
    if (mode == PersistMode::Persist) {
      // The edit starts from the file and not from values_, so MemoryOnly overrides do not leak
      // into the file and entries edited on disk since the load are taken over.
      auto loaded = load_persisted_values(path_);
      if (!loaded) return std::unexpected(std::move(loaded.error()));
      auto it = loaded->values.find(std::string(name));
      if (it == loaded->values.end() || !(it->second == value.dynamic_value) || loaded->unparsable) {
        if (loaded->unparsable) {
          if (auto moved = move_unparsable_aside(); !moved) return std::unexpected(std::move(moved.error()));
        }
        loaded->values.insert_or_assign(std::string(name), value.dynamic_value);
        if (auto w = persist(loaded->values); !w) return std::unexpected(std::move(w.error()));
      }
    }
    // Compared apart from the file: if a MemoryOnly write already set 5, a Persist write of 5
    // updates the file but raises no version and sends no event.
    auto it = values_.find(std::string(name));
    if (it != values_.end() && it->second == value.dynamic_value) return false;
    values_.insert_or_assign(std::string(name), value.dynamic_value);
    // Raised while the exclusive lock is held and after the map has changed, so a reader that sees
    // the new version and then calls get() finds the new value.
    version_.fetch_add(1, std::memory_order_seq_cst);
    return true;
  });
  if (!changed) return std::unexpected(std::move(changed.error()));
  // Sent outside the lock. A name without a catalogue record is stored but not announced.
  if (*changed && !static_name.empty()) send_updates({UpdateEvent{static_name}});
  return {};
}

std::expected<void, Error> PersistableFileLayer::reset(std::string_view name, PersistMode mode) {
  ZLOG_TRACE(kTarget, fmt::format("write layer resetting parameter {}", name),
             logging::field("persistence", persist_mode_name(mode)));
  const auto* record = find_parameter(name);
  std::string_view static_name = record ? record->name : std::string_view();
  auto changed = under_write_lock(mu_, mode, [&]() -> std::expected<bool, Error> {
    if (mode == PersistMode::Persist) {
      auto loaded = load_persisted_values(path_);
      if (!loaded) return std::unexpected(std::move(loaded.error()));
      if (loaded->values.erase(std::string(name)) > 0) {
        if (auto w = persist(loaded->values); !w) return std::unexpected(std::move(w.error()));
      }
    }
    // The result tells whether memory changed. Removing an entry found only in the file sends no
    // event.
    if (values_.erase(std::string(name)) == 0) return false;
    version_.fetch_add(1, std::memory_order_seq_cst);
    return true;
  });
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (*changed && !static_name.empty()) send_updates({UpdateEvent{static_name}});
  return {};
}

std::expected<void, Error> PersistableFileLayer::reset_all(PersistMode mode) {
  ZLOG_TRACE(kTarget, "write layer resetting all parameters", logging::field("persistence", persist_mode_name(mode)));
  auto events = under_write_lock(mu_, mode, [&]() -> std::expected<std::vector<UpdateEvent>, Error> {
    if (mode == PersistMode::Persist) {
      auto loaded = load_persisted_values(path_);
      if (!loaded) return std::unexpected(std::move(loaded.error()));
      // A missing or unparsable file loads as an empty map, so neither is written here.
      if (!loaded->values.empty()) {
        if (auto w = persist({}); !w) return std::unexpected(std::move(w.error()));
      }
    }
    // The names are collected before the map is cleared. Clearing three known overrides yields
    // three events but raises the version once.
    std::vector<UpdateEvent> out;
    for (const auto& [name, value] : values_) {
      if (const auto* record = find_parameter(name)) out.push_back(UpdateEvent{record->name});
    }
    if (!values_.empty()) {
      values_.clear();
      version_.fetch_add(1, std::memory_order_seq_cst);
    }
    return out;
  });
  if (!events) return std::unexpected(std::move(events.error()));
  send_updates(*events);
  return {};
}

runtime::Task<shutdown::Residue> PersistableFileLayer::shutdown() const {
  // The path, the overrides behind their blocking lock (neither taken nor walked), the change
  // sender (left open) and the version: nothing is written, flushed or closed.
  return shutdown::shutdown_fields(path_, mu_, sender_, version_);
}

}  // namespace zelto::configuration
