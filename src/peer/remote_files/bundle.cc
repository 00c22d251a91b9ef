#include "peer/remote_files/bundle.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <system_error>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "configuration/config_snapshot.h"
#include "configuration/service_names.h"
#include "configuration/store.h"
#include "logging/panic.h"
#include "lume_peer_info/namespaces.h"
#include "lume_peer_info/reads.h"
#include "peer/peers_virtual_collection/peers.h"
#include "peer/remote_files/diagnostic_query.h"
#include "sdk_version/sdk_version.h"
#include "system_info/system_info.h"
#include "time/instant.h"
#include "types/ids/transport_config.h"
#include "types/value/value_json.h"

namespace zelto::peer::remote_files {

namespace {

// Indented JSON: one member or element per line, two spaces per level.
void append_pretty(std::string& out, const boost::json::value& v, int depth) {
  const std::string pad(static_cast<std::size_t>(depth + 1) * 2, ' ');
  const std::string close_pad(static_cast<std::size_t>(depth) * 2, ' ');
  if (const auto* o = v.if_object(); o && !o->empty()) {
    out += "{\n";
    bool first = true;
    for (const auto& m : *o) {
      if (!first) out += ",\n";
      first = false;
      out += pad + boost::json::serialize(boost::json::value(m.key())) + ": ";
      append_pretty(out, m.value(), depth + 1);
    }
    out += "\n" + close_pad + "}";
  } else if (const auto* a = v.if_array(); a && !a->empty()) {
    out += "[\n";
    for (std::size_t i = 0; i < a->size(); ++i) {
      if (i != 0) out += ",\n";
      out += pad;
      append_pretty(out, (*a)[i], depth + 1);
    }
    out += "\n" + close_pad + "]";
  } else {
    out += boost::json::serialize(v);
  }
}

std::string pretty(const boost::json::value& v) {
  std::string out;
  append_pretty(out, v, 0);
  return out;
}

// RFC 3339 with "+00:00" and 0, 3, 6 or 9 fraction digits.
std::string rfc3339_plus_zero(std::chrono::sys_time<std::chrono::nanoseconds> t) {
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{t - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                                hms.minutes().count(), hms.seconds().count());
  const auto ns = hms.subseconds().count();
  if (ns != 0) {
    if (ns % 1000000 == 0) {
      out += fmt::format(".{:03}", ns / 1000000);
    } else if (ns % 1000 == 0) {
      out += fmt::format(".{:06}", ns / 1000);
    } else {
      out += fmt::format(".{:09}", ns);
    }
  }
  return out + "+00:00";
}

// One tar archive with GNU headers written into a file this writer owns.
class TarWriter {
 public:
  static std::expected<std::unique_ptr<TarWriter>, std::string> create(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()).message());
    auto w = std::unique_ptr<TarWriter>(new TarWriter(fd));
    if (archive_write_set_format_gnutar(w->a_) != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(w->a_, 1) != ARCHIVE_OK ||
        archive_write_open_fd(w->a_, fd) != ARCHIVE_OK) {
      return std::unexpected(w->error());
    }
    return w;
  }
  ~TarWriter() {
    archive_write_free(a_);
    if (fd_ >= 0) ::close(fd_);
  }

  // A regular file of the given bytes, mode 0664, owned by nobody in particular.
  std::expected<void, std::string> add_bytes(const std::string& name, std::string_view bytes, std::int64_t mtime) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0664);
    archive_entry_set_size(e, static_cast<la_int64_t>(bytes.size()));
    archive_entry_set_mtime(e, mtime, 0);
    auto r = write_header(e);
    archive_entry_free(e);
    if (!r) return r;
    return write_data(bytes.data(), bytes.size());
  }

  // A file on disk under its own name, with its own metadata, streamed in pieces.
  std::expected<void, std::string> add_file(const std::filesystem::path& path) {
    const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return std::unexpected(std::error_code(errno, std::generic_category()).message());
    struct stat st {};
    if (::fstat(in, &st) != 0) {
      const auto ec = std::error_code(errno, std::generic_category());
      ::close(in);
      return std::unexpected(ec.message());
    }
    archive_entry* e = archive_entry_new();
    archive_entry_copy_stat(e, &st);
    archive_entry_set_pathname(e, path.filename().c_str());
    auto r = write_header(e);
    archive_entry_free(e);
    std::array<char, 64 * 1024> buf{};
    std::int64_t left = st.st_size;
    while (r && left > 0) {
      const auto n = ::read(in, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        r = std::unexpected(n < 0 ? std::error_code(errno, std::generic_category()).message()
                                  : std::string("the file ended before its size"));
        break;
      }
      const auto take = std::min<std::int64_t>(n, left);
      r = write_data(buf.data(), static_cast<std::size_t>(take));
      left -= take;
    }
    ::close(in);
    return r;
  }

  // The two zero blocks, then the contents to stable storage.
  std::expected<void, std::string> finish() {
    if (archive_write_close(a_) != ARCHIVE_OK) return std::unexpected("finalizing bundle: " + error());
    if (::fsync(fd_) != 0) {
      return std::unexpected("syncing bundle contents to disk: " +
                             std::error_code(errno, std::generic_category()).message());
    }
    return {};
  }

 private:
  explicit TarWriter(int fd) : a_(archive_write_new()), fd_(fd) {}
  std::string error() const {
    const char* s = archive_error_string(a_);
    return s ? s : "archive error";
  }
  std::expected<void, std::string> write_header(archive_entry* e) {
    if (archive_write_header(a_, e) != ARCHIVE_OK) return std::unexpected(error());
    return {};
  }
  std::expected<void, std::string> write_data(const void* p, std::size_t n) {
    if (n == 0) return {};
    if (archive_write_data(a_, p, n) != static_cast<la_ssize_t>(n)) return std::unexpected(error());
    return {};
  }

  struct archive* a_;
  int fd_;
};

runtime::Task<FulfillResult> run_part(const std::shared_ptr<const RemoteFileFulfiller>& f,
                                      service_registry::ServiceRegistry registry,
                                      std::optional<FlamegraphParameters> parameters) {
  if (!f) co_return std::unexpected(FulfillError{"flamegraph profiles are not available on this platform"});
  auto running = f->fulfill(std::move(registry), parameters);
  co_return co_await std::move(running);
}

}  // namespace

runtime::Task<boost::json::object> config_snapshot(service_registry::ServiceRegistry registry) {
  boost::json::object out;
  if (const auto info = registry.try_get<system_info::SystemInfo>()) {
    auto reading = lume_peer_info::publish::lume_peer_single<lume_peer_info::publish::namespaces::Core>(
        *info, system_info::Folder<types::TransportConfig>{"transport_config"});
    auto read = co_await std::move(reading);
    if (read && *read) {
      // The redacting form: the bundle leaves the device.
      if (auto json = (*read)->to_json()) out["transport_config"] = std::move(*json);
    }
  }
  if (const auto config = registry.try_get<configuration::ZeltoConfigSnapshot>()) {
    out["zelto_config"] = types::to_json_value(config->value);
  }
  if (const auto params = registry.try_get<configuration::ParameterStore>()) {
    // Shown as the instance's own configuration shows them: the bundle leaves the device.
    const boost::json::value redacted(types::kRedacted);
    boost::json::object values;
    for (const auto& [name, value] : params->get_all_values()) {
      values[name] = configuration::is_secret_parameter_name(name) ? redacted : types::to_json_value(value);
    }
    out["system_parameters"] = std::move(values);
  }
  out["sdk_version"] = sdk_version::with_sdk_version([](const types::SdkVersion& v) {
    boost::json::object o;
    o["platform"] = std::string(types::platform_name(v.platform));
    o["language"] = std::string(types::language_name(v.language));
    o["sdk_semver"] = v.version;
    o["core_commit"] = v.commit;
    return o;
  });
  out["snapshot_timestamp"] = rfc3339_plus_zero(std::chrono::time_point_cast<std::chrono::nanoseconds>(time::datetime()));
  // Keys in ascending byte order, whatever order they were found in.
  boost::json::object sorted;
  std::vector<std::string> keys;
  for (const auto& m : out) keys.emplace_back(m.key());
  std::sort(keys.begin(), keys.end());
  for (const auto& k : keys) sorted[k] = out.at(k);
  co_return sorted;
}

runtime::Task<FulfillResult> BundleFulfiller::fulfill(service_registry::ServiceRegistry registry,
                                                      std::optional<FlamegraphParameters>) const {
  // The logs exported next print peers by their key's prefix; these lines relate each to its key.
  if (const auto peers = registry.try_get<peers_virtual_collection::PeersDataProviderService>()) {
    if (const auto listed = peers->peers()) {
      for (const auto& peer : *listed) peers_virtual_collection::log_peer_key(peer.peer_key, "bundle dump");
    }
  }
  // The parts, one after another: the exports do their file work inline, so only the flame
  // graph's wait would overlap with anything.
  auto logs_task = run_part(logs_, registry, std::nullopt);
  FulfillResult logs = co_await std::move(logs_task);
  auto metrics_task = run_part(metrics_, registry, std::nullopt);
  FulfillResult metrics = co_await std::move(metrics_task);
  auto flame_task = run_part(flamegraph_, registry, FlamegraphParameters{});
  FulfillResult flame = co_await std::move(flame_task);
  auto history_task = query_request_history(registry);
  DiagnosticQueryService::Result history = co_await std::move(history_task);

  auto dir = TempDirectory::create_in(dir_);
  if (!dir) co_return std::unexpected(FulfillError{"creating tempdir: " + dir.error().message()});
  const auto path = dir->path() / "zelto-bundle.tar";
  auto tar = TarWriter::create(path);
  if (!tar) co_return std::unexpected(FulfillError{"creating bundle file: " + tar.error()});

  const std::pair<std::string_view, FulfillResult*> parts[] = {
      {"device_logs", &logs}, {"device_metrics", &metrics}, {"flamegraph", &flame}};
  for (const auto& [key, part] : parts) {
    const std::string k(key);
    if (!*part) {
      const std::string text = boost::json::serialize(boost::json::value(part->error().message));
      if (auto r = (*tar)->add_bytes(k + "_ERROR.json", text, 0); !r) {
        co_return std::unexpected(FulfillError{"appending " + k + " error message: " + r.error()});
      }
      continue;
    }
    if (auto r = (*tar)->add_file((*part)->file); !r) {
      co_return std::unexpected(FulfillError{"appending " + k + " export: " + r.error()});
    }
    const std::string meta = boost::json::serialize((*part)->metadata_json);
    if (auto r = (*tar)->add_bytes(k + "_METADATA.json", meta, 0); !r) {
      co_return std::unexpected(FulfillError{"appending " + k + " metadata: " + r.error()});
    }
    (*part)->directory.remove();
  }

  const bool history_ok = history.has_value();
  const std::string history_text = pretty(history_ok ? *history : boost::json::value(history.error()));
  if (auto r = (*tar)->add_bytes(history_ok ? "request_history.json" : "request_history_ERROR.json", history_text, 0);
      !r) {
    co_return std::unexpected(FulfillError{"appending request history: " + r.error()});
  }

  auto snapshotting = config_snapshot(registry);
  const boost::json::object snapshot = co_await std::move(snapshotting);
  const auto now = std::chrono::floor<std::chrono::seconds>(time::datetime()).time_since_epoch().count();
  if (auto r = (*tar)->add_bytes("config_snapshot.json", pretty(snapshot), std::max<std::int64_t>(now, 0)); !r) {
    co_return std::unexpected(FulfillError{"appending config snapshot: " + r.error()});
  }
  if (auto r = (*tar)->finish(); !r) co_return std::unexpected(FulfillError{r.error()});
  tar->reset();
  co_return TempfileAndMetadata{std::move(*dir), path, types::Value::object(), boost::json::object()};
}

}  // namespace zelto::peer::remote_files
