// System information: small diagnostic values that components publish about themselves, each under
// a namespace (one per publishing component), a folder key within it and the second it was
// published, kept in a database of their own with a short history per key.
//
// A component registers its namespace once and keeps the sender it gets. Sending never waits and
// never fails for the caller: the value is encoded on the caller's thread and queued for the one
// writer task, which stores what is queued in batches; a value that cannot be stored is logged and
// counted ("zelto.system_info.updates_dropped", labelled `reason`). The vacuum task keeps the newest
// `system_info_max_folder_elements` values of every key. Reads see what the writer has committed.
//
// Switched off (`SystemInfo::noop()`), registration hands out the no-op sender and reads find
// nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "cbor/codec.h"
#include "cbor/error.h"
#include "runtime/channel.h"
#include "runtime/task.h"
#include "service_registry/service_registry.h"
#include "shutdown/residue.h"
#include "shutdown/until_shutdown.h"
#include "store_backend/backend.h"
#include "store_backend/error.h"
#include "types/value/value.h"

namespace zelto::system_info {

// ------------------------------------------------------------------------------------------ errors

class Error {
 public:
  struct DuplicateNamespace {
    std::string name;
  };
  struct Backend {
    store_backend::BackendError error;
  };
  struct Serialization {
    cbor::Error error;
  };
  struct UntilShutdown {
    shutdown::UntilShutdownError error;
  };
  using Variant = std::variant<DuplicateNamespace, Backend, Serialization, UntilShutdown>;

  explicit Error(Variant v) : v_(std::move(v)) {}
  const Variant& get() const noexcept { return v_; }

  // "duplicate namespace \"store\" can't be registered", the backend's own text,
  // "error (de)serializing raw bytes: ...", or "Attempted to ... after the Zelto instance was closed".
  std::string message() const;
  // The variant's name.
  std::string_view name() const;

 private:
  Variant v_;
};

template <class T>
using Result = std::expected<T, Error>;

// ------------------------------------------------------------------------------------------ folders

// The address of one series of values of type T within a namespace. `key` outlives every use.
template <class T>
struct Folder {
  std::string_view key;
};

// The full key of one index of an indexed folder: "<base>[<index>]", the index taken as it stands.
std::string indexed_key(std::string_view base, std::string_view index);

// A family of folders sharing a base key, one per index. A folder made for an index lives as long
// as the indexed folder, so the keys it hands out stay valid; declare indexed folders as statics.
template <class T>
class IndexedFolder {
 public:
  explicit IndexedFolder(std::string_view key) : key_(key) {}
  IndexedFolder(const IndexedFolder&) = delete;
  IndexedFolder& operator=(const IndexedFolder&) = delete;

  std::string_view key() const noexcept { return key_; }

  // The same folder object for the same index, every time.
  const Folder<T>& at(std::string_view index) const {
    std::string full = indexed_key(key_, index);
    std::lock_guard lock(mu_);
    auto it = folders_.find(full);
    if (it == folders_.end()) {
      it = folders_.emplace(std::move(full), std::make_unique<Folder<T>>()).first;
      it->second->key = it->first;
    }
    return *it->second;
  }

 private:
  std::string_view key_;
  mutable std::mutex mu_;
  mutable std::map<std::string, std::unique_ptr<Folder<T>>, std::less<>> folders_;
};

// ------------------------------------------------------------------------------------------ payloads

struct KeyValuePayload {
  std::string ns;
  std::string key_name;
  std::uint64_t timestamp = 0;  // whole seconds since the UNIX epoch
  std::vector<std::uint8_t> bytes;  // the value's CBOR encoding
  friend bool operator==(const KeyValuePayload&, const KeyValuePayload&) = default;
};
struct KeyPayload {
  std::string ns;
  std::string key_name;
  friend bool operator==(const KeyPayload&, const KeyPayload&) = default;
};
struct PrefixPayload {
  std::string ns;
  std::string prefix;  // an indexed folder's base key
  friend bool operator==(const PrefixPayload&, const PrefixPayload&) = default;
};

// What a sender hands the writer: store a value, remove a folder, clear an indexed folder.
struct Payload {
  std::variant<KeyValuePayload, KeyPayload, PrefixPayload> v;
  // "Write(KeyValuePayload { namespace: \"logs\", key_name: \"enabled\", timestamp: 2, bytes: 1 })", ...
  std::string debug() const;
  friend bool operator==(const Payload&, const Payload&) = default;
};

// ------------------------------------------------------------------------------------------ senders

// The publishing side of one namespace. Every operation returns at once and reports nothing: what
// cannot be stored is logged and counted.
class SystemInfoSender {
 public:
  virtual ~SystemInfoSender() = default;
  // Queues the value (encoded as CBOR) under the key, stamped with the current second.
  virtual void send(std::string_view key, types::Value value) = 0;
  // The same for a value already in its CBOR form (records with an encoding of their own).
  virtual void send_cbor(std::string_view key, std::vector<std::uint8_t> bytes) {}
  // As send, unless the last value this sender handed over for the key was the same.
  virtual void send_debounced(std::string_view key, types::Value value) { send(key, std::move(value)); }
  // Deletes every folder "<folder>[...]" of an indexed folder.
  virtual void send_clear(std::string_view folder) {}
  // Deletes one folder (a key, or `indexed_key(...)`) with its whole history.
  virtual void send_removal(std::string_view key) {}
  virtual bool is_noop() const { return false; }
  // Later sends (not removals or clears) are dropped.
  [[nodiscard]] virtual runtime::Task<shutdown::Residue> shutdown() const;

  // Typed forms over the folders above.
  template <class T>
  void send_to(const Folder<T>& folder, const T& value) {
    send_cbor(folder.key, cbor::to_bytes(value));
  }
  void send_to(const Folder<types::Value>& folder, types::Value value) { send(folder.key, std::move(value)); }
  template <class T>
  void send_removal_of(const Folder<T>& folder) {
    send_removal(folder.key);
  }
  template <class T>
  void send_clear_of(const IndexedFolder<T>& folder) {
    send_clear(folder.key());
  }
};

class NoopSystemInfoSender final : public SystemInfoSender {
 public:
  void send(std::string_view, types::Value) override {}
  void send_cbor(std::string_view, std::vector<std::uint8_t>) override {}
  void send_debounced(std::string_view, types::Value) override {}
  bool is_noop() const override { return true; }
};

using AbstractSystemInfoSender = std::shared_ptr<SystemInfoSender>;

// ------------------------------------------------------------------------------------------ reads

using Instant = std::chrono::sys_seconds;

// A stored timestamp segment (8 bytes, the negated seconds, big-endian) as an instant; nothing for
// a segment of another length or one that does not negate.
std::optional<Instant> folder_timestamp_to_systemtime(std::span<const std::uint8_t> segment);
// The segment the writer stores for a timestamp (at most the largest signed 64-bit value).
std::array<std::uint8_t, 8> timestamp_segment(std::uint64_t timestamp);

// One stored entry of any namespace: the value's CBOR bytes as stored.
struct DumpEntry {
  std::vector<std::uint8_t> value;
  Instant instant;
  std::string ns;
  std::string key;
  friend bool operator==(const DumpEntry&, const DumpEntry&) = default;
};

// ------------------------------------------------------------------------------------------ service

// The clock of the stamps: whole seconds since the UNIX epoch.
using Timestamper = std::function<std::uint64_t()>;
// The wall clock of the clock abstraction (virtual under test time control), in whole seconds.
std::uint64_t default_timestamper();

struct Options {
  Timestamper timestamper = &default_timestamper;
};

class BackendSystemInfo;
class Arrival;

// The instance's system-information service, as the service registry holds it.
class SystemInfo {
 public:
  static constexpr std::string_view kServiceName = "zelto_system_info::SystemInfo";

  // Over an opened backend: creates the table "system_info" when missing and starts the writer
  // and the vacuum on the current task executor. The parameter store and the collection change
  // notifier (when there is one) are taken from the registry.
  static runtime::Task<Result<SystemInfo>> over_backend(std::shared_ptr<store_backend::Backend> backend,
                                                        const service_registry::ServiceRegistry& registry,
                                                        Options options = {});
  // The service before its database is open, so that an opening can register and send while the
  // database opens beside it: what is sent queues for the writer, and the writer, the vacuum and
  // the reads wait until the returned arrival hands over the backend (or its refusal).
  static std::pair<SystemInfo, std::shared_ptr<Arrival>> before_backend(const service_registry::ServiceRegistry& registry,
                                                                        Options options = {});
  // Stores nothing: its senders are no-op senders, its reads find nothing.
  static SystemInfo noop();

  bool is_noop() const noexcept { return inner_ == nullptr; }

  // The sender of a namespace; each name is accepted once (any number of times when switched off).
  Result<AbstractSystemInfoSender> register_namespace(std::string_view name) const;

  // The newest value of a folder of namespace `ns`, decoded, with its instant.
  template <class T>
  runtime::Task<Result<std::optional<std::pair<T, Instant>>>> get(std::string_view ns, Folder<T> folder) const;
  // Every stored value of the folder, newest first.
  template <class T>
  runtime::Task<Result<std::vector<std::pair<T, Instant>>>> get_series(std::string_view ns, Folder<T> folder) const;
  // The indexes of an indexed folder that hold at least one value.
  template <class T>
  runtime::Task<Result<std::set<std::string>>> get_indexes(std::string_view ns, const IndexedFolder<T>& folder) const {
    return get_indexes_raw(std::string(ns), std::string(folder.key()));
  }
  // Every stored entry, by namespace, then key, newest first within a key.
  runtime::Task<Result<std::vector<DumpEntry>>> dump() const;
  // How many entries dump would give.
  runtime::Task<Result<std::uint64_t>> dump_len() const;

  // The payloads the writer has handled, each once its batch's commit was tried: those of a batch
  // whose commit failed too (they were published, though not stored), but not those of a batch
  // whose write transaction never began. The 4096 most recent are kept for a receiver that falls
  // behind.
  std::optional<runtime::broadcast::Receiver<Payload>> subscribe_payloads() const;
  // Completed vacuum runs, failed or not.
  std::uint64_t vacuum_runs() const;

  // Empties the internals: the writer and the vacuum end, registration and reads fail from then on.
  // Senders handed out keep accepting values until their own shutdown.
  [[nodiscard]] runtime::Task<shutdown::Residue> shutdown() const;

  // The newest entry's bytes of (ns, key); the series' bytes, newest first.
  runtime::Task<Result<std::optional<std::pair<std::vector<std::uint8_t>, Instant>>>> get_raw(std::string ns,
                                                                                              std::string key) const;
  runtime::Task<Result<std::vector<std::pair<std::vector<std::uint8_t>, Instant>>>> get_series_raw(
      std::string ns, std::string key) const;
  runtime::Task<Result<std::set<std::string>>> get_indexes_raw(std::string ns, std::string base) const;

 private:
  explicit SystemInfo(std::shared_ptr<const BackendSystemInfo> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<const BackendSystemInfo> inner_;  // none: switched off
};

// The database of a service made before it, handed over once.
class Arrival {
 public:
  struct State;
  explicit Arrival(std::unique_ptr<State> state);
  // Never handed over: the reads fail.
  ~Arrival();
  Arrival(const Arrival&) = delete;
  Arrival& operator=(const Arrival&) = delete;

  // As over_backend over the service made before: creates the table "system_info" when missing,
  // starts the writer (which stores what was queued meanwhile first) and the vacuum. A failure is
  // over_backend's, and the reads then fail with it. Nothing starts for a service shut down before.
  runtime::Task<Result<void>> arrive(std::shared_ptr<store_backend::Backend> backend);
  // The database could not be opened: the reads fail with this from now on.
  void refuse(store_backend::BackendError error);

 private:
  std::unique_ptr<State> state_;
};

// How a folder's value type is read back from its CBOR bytes.
template <class T>
struct FolderCodec {
  static std::expected<T, cbor::Error> decode(std::span<const std::uint8_t> bytes) { return cbor::from_bytes<T>(bytes); }
};
template <>
struct FolderCodec<types::Value> {
  static std::expected<types::Value, cbor::Error> decode(std::span<const std::uint8_t> bytes) {
    return types::Value::from_cbor_bytes(bytes);
  }
};

template <class T>
runtime::Task<Result<std::optional<std::pair<T, Instant>>>> SystemInfo::get(std::string_view ns, Folder<T> folder) const {
  auto raw = co_await get_raw(std::string(ns), std::string(folder.key));
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  if (!*raw) co_return std::optional<std::pair<T, Instant>>();
  auto value = FolderCodec<T>::decode((*raw)->first);
  if (!value) co_return std::unexpected(Error(Error::Serialization{std::move(value.error())}));
  co_return std::optional<std::pair<T, Instant>>(std::pair<T, Instant>(std::move(*value), (*raw)->second));
}

template <class T>
runtime::Task<Result<std::vector<std::pair<T, Instant>>>> SystemInfo::get_series(std::string_view ns,
                                                                                 Folder<T> folder) const {
  auto raw = co_await get_series_raw(std::string(ns), std::string(folder.key));
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  std::vector<std::pair<T, Instant>> out;
  out.reserve(raw->size());
  for (auto& [bytes, at] : *raw) {
    auto value = FolderCodec<T>::decode(bytes);
    if (!value) co_return std::unexpected(Error(Error::Serialization{std::move(value.error())}));
    out.emplace_back(std::move(*value), at);
  }
  co_return out;
}

}  // namespace zelto::system_info
