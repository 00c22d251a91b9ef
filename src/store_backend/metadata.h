#pragma once
// Metadata folders: one backend table seen as a tree of folders of CBOR values.
//
// A value lives at a path, a short list of byte-string components (a component name, a peer
// id, a document id, ...). The table key of a path is the concatenation of each component's
// order-preserving byte-string encoding (0x02, the bytes with every 0x00 written 0x00 0xFF,
// then 0x00), so keys sort as paths do, component by component, and everything under a folder
// is one contiguous key range: from the folder's key (the folder's own entry) up to the
// folder's key followed by 0xFF. Values are stored as CBOR.
//
// Every operation runs inside the caller's transaction; Metadata holds only the table handle.
// Range reads and deletes pass the tombstone filter false (live rows only).
//
// An entry that breaks the folder's shape (a key that is not a list of byte strings, more
// than kMaxRelativeComponents components below the folder, a value of another type) ends a
// folder stream with a Deserialization error; the process goes on.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "cbor/codec.h"
#include "runtime/task.h"
#include "store_backend/backend.h"

namespace zelto::store_backend {

// ---------------------------------------------------------------- errors

class MetadataError {
 public:
  enum class Kind : std::uint8_t { Backend, Serialization, Deserialization };

  static MetadataError backend(BackendError e) { return MetadataError(Kind::Backend, std::move(e)); }
  static MetadataError serialization(cbor::Error e) { return MetadataError(Kind::Serialization, std::move(e)); }
  static MetadataError deserialization(cbor::Error e) { return MetadataError(Kind::Deserialization, std::move(e)); }

  Kind kind() const noexcept { return kind_; }
  // The wrapped backend error (Backend), else null.
  const BackendError* backend_error() const noexcept { return std::get_if<BackendError>(&inner_); }
  // The wrapped CBOR error (Serialization, Deserialization), else null.
  const cbor::Error* cbor_error() const noexcept { return std::get_if<cbor::Error>(&inner_); }
  // The wrapped error's message.
  std::string message() const;
  // The variant name with the wrapped error's debug form in parentheses.
  std::string debug() const;

  friend bool operator==(const MetadataError&, const MetadataError&) = default;

 private:
  MetadataError(Kind k, std::variant<BackendError, cbor::Error> inner) : kind_(k), inner_(std::move(inner)) {}
  Kind kind_;
  std::variant<BackendError, cbor::Error> inner_;
};

template <class T>
using MetadataResult = std::expected<T, MetadataError>;

// ---------------------------------------------------------------- paths and keys

// A path: the components as views into the caller's bytes.
//   Path{as_bytes("replication"), peer_id_bytes}
class Path {
 public:
  Path() = default;
  Path(std::initializer_list<ByteView> components) : parts_(components) {}
  Path(std::span<const Bytes> components) : parts_(components.begin(), components.end()) {}
  Path(const std::vector<Bytes>& components) : Path(std::span<const Bytes>(components)) {}
  Path(std::span<const ByteView> components) : parts_(components.begin(), components.end()) {}

  std::span<const ByteView> components() const noexcept { return parts_; }
  std::size_t size() const noexcept { return parts_.size(); }
  bool empty() const noexcept { return parts_.empty(); }

 private:
  std::vector<ByteView> parts_;
};

// An owned path, as folder reads give it back.
using OwnedPath = std::vector<Bytes>;

// The key of a path (the empty path has the empty key).
Bytes join_path(const Path& path);
// The components of a key written by join_path; std::nullopt when the key is not such a list.
std::optional<OwnedPath> parse_path(ByteView key);

// The most components a folder item's relative path (or a matching delete's full path) has.
inline constexpr std::size_t kMaxRelativeComponents = 5;

// A half-open key range with the depth of the folder it was made for.
struct MetadataRange {
  Bytes start;  // included
  Bytes end;    // excluded
  std::size_t depth = 0;

  // The folder's own entry and everything below it.
  static MetadataRange folder(const Path& folder);
  // Below the folder, from folder + sub (included) on.
  static MetadataRange folder_from(const Path& folder, const Path& sub);
  // Below the folder, up to folder + sub (excluded).
  static MetadataRange folder_up_to(const Path& folder, const Path& sub);

  KeyRange key_range() const { return KeyRange::between(start, end); }
};

// One entry of a folder read: the path below the folder and the decoded value.
template <class T>
struct FolderItem {
  OwnedPath path;
  T value;
  friend bool operator==(const FolderItem&, const FolderItem&) = default;
};

template <class T>
using FolderStream = Stream<FolderItem<T>, MetadataError>;

// The unit value, stored as the single CBOR byte 0xF6 (null).
struct Unit {
  friend bool operator==(Unit, Unit) = default;
};
void cbor_encode(cbor::Writer& w, Unit);
cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, Unit&);

// ---------------------------------------------------------------- the folder view

namespace metadata_detail {

template <class T>
MetadataResult<T> decode(ByteView bytes) {
  auto v = cbor::from_bytes<T>(bytes);
  if (!v) return std::unexpected(MetadataError::deserialization(std::move(v.error())));
  return std::move(*v);
}

inline MetadataError bad_path() {
  return MetadataError::deserialization(cbor::Error{cbor::ErrorKind::Custom, "Failed to deserialize path component"});
}

// Maps rows of a folder range to folder items; a row that does not fit ends the stream.
template <class T>
class FolderSource final : public StreamSource<FolderItem<T>, MetadataError> {
 public:
  FolderSource(RowStream rows, std::size_t depth) : rows_(std::move(rows)), depth_(depth) {}

  runtime::Task<MetadataResult<bool>> fill(std::vector<FolderItem<T>>& out) override {
    if (pending_) co_return std::unexpected(std::move(*pending_));
    auto batch = co_await rows_.next_batch();
    if (!batch) co_return false;
    if (!*batch) co_return std::unexpected(MetadataError::backend(std::move(batch->error())));
    for (auto& row : **batch) {
      auto path = parse_path(row.key);
      if (!path || path->size() < depth_ || path->size() - depth_ > kMaxRelativeComponents) {
        pending_ = bad_path();
        break;
      }
      auto value = decode<T>(row.value);
      if (!value) {
        pending_ = std::move(value.error());
        break;
      }
      path->erase(path->begin(), path->begin() + static_cast<std::ptrdiff_t>(depth_));
      out.push_back(FolderItem<T>{std::move(*path), std::move(*value)});
    }
    // The items mapped before a bad entry come first; the error is the stream's last item.
    if (pending_ && out.empty()) co_return std::unexpected(std::move(*pending_));
    co_return true;
  }

 private:
  RowStream rows_;
  std::size_t depth_;
  std::optional<MetadataError> pending_;
};

}  // namespace metadata_detail

class Metadata {
 public:
  template <class T>
  using Task = runtime::Task<T>;
  // The deletion predicate: the entry's full path and its decoded value; true deletes.
  template <class T>
  using Predicate = std::function<bool(const OwnedPath& path, const T& value)>;

  explicit Metadata(Table table) : table_(std::move(table)) {}
  const Table& table() const noexcept { return table_; }

  Task<MetadataResult<std::optional<Bytes>>> get_raw(ReadTransaction& txn, Path path) const;
  Task<MetadataResult<void>> put_raw(WriteTransaction& txn, Path path, ByteView bytes) const;

  template <class T>
  Task<MetadataResult<std::optional<T>>> get_vesk(ReadTransaction& txn, Path path) const {
    auto raw = co_await get_raw(txn, std::move(path));
    if (!raw) co_return std::unexpected(std::move(raw.error()));
    if (!*raw) co_return std::optional<T>();
    auto v = metadata_detail::decode<T>(**raw);
    if (!v) co_return std::unexpected(std::move(v.error()));
    co_return std::optional<T>(std::move(*v));
  }

  template <class T>
  Task<MetadataResult<void>> put_vesk(WriteTransaction& txn, Path path, const T& value) const {
    auto bytes = cbor::to_bytes(value);
    co_return co_await put_raw(txn, std::move(path), bytes);
  }

  // One put_batch of every entry (at most the backend's max_batch_size; callers split).
  template <class T>
  Task<MetadataResult<void>> put_vesk_batch(WriteTransaction& txn, std::span<const std::pair<OwnedPath, T>> entries) const {
    if (entries.empty()) co_return MetadataResult<void>();
    std::vector<PutEntry> rows;
    rows.reserve(entries.size());
    for (const auto& [path, value] : entries) rows.push_back(PutEntry{join_path(path), cbor::to_bytes(value), false});
    auto r = co_await txn.put_batch(table_, rows);
    if (!r) co_return std::unexpected(MetadataError::backend(std::move(r.error())));
    co_return MetadataResult<void>();
  }

  // One (path, value or none) per distinct path, in input order; one get_multiple.
  template <class T>
  Task<MetadataResult<std::vector<std::pair<OwnedPath, std::optional<T>>>>> get_vesk_multiple(
      ReadTransaction& txn, std::span<const OwnedPath> paths) const {
    std::vector<std::pair<OwnedPath, std::optional<T>>> out;
    if (paths.empty()) co_return out;
    std::vector<Bytes> keys;
    keys.reserve(paths.size());
    for (const auto& p : paths) keys.push_back(join_path(p));
    std::vector<Bytes> unique = keys;
    std::sort(unique.begin(), unique.end(), [](const Bytes& a, const Bytes& b) { return compare_keys(a, b) < 0; });
    unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
    auto stream = co_await txn.get_multiple(table_, unique, false);
    if (!stream) co_return std::unexpected(MetadataError::backend(std::move(stream.error())));
    std::unordered_map<Bytes, T, BytesHash> found;
    while (auto batch = co_await stream->next_batch()) {
      if (!*batch) co_return std::unexpected(MetadataError::backend(std::move(batch->error())));
      for (auto& row : **batch) {
        auto v = metadata_detail::decode<T>(row.value);
        if (!v) co_return std::unexpected(std::move(v.error()));
        found.insert_or_assign(std::move(row.key), std::move(*v));
      }
    }
    ByteSet seen;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      if (!seen.insert(keys[i]).second) continue;
      auto it = found.find(keys[i]);
      std::optional<T> value;
      if (it != found.end()) value.emplace(std::move(it->second));
      out.emplace_back(paths[i], std::move(value));
    }
    co_return out;
  }

  // Items of a range in path order. A failure of the request is the stream's only item.
  template <class T>
  Task<FolderStream<T>> get_vesk_range(ReadTransaction& txn, MetadataRange range) const {
    auto rows = co_await txn.get_range(table_, range.key_range(), std::nullopt, false);
    if (!rows) co_return FolderStream<T>::failed(MetadataError::backend(std::move(rows.error())));
    co_return FolderStream<T>(std::make_unique<metadata_detail::FolderSource<T>>(std::move(*rows), range.depth));
  }
  template <class T>
  Task<FolderStream<T>> folder_items(ReadTransaction& txn, Path folder) const {
    co_return co_await get_vesk_range<T>(txn, MetadataRange::folder(folder));
  }
  template <class T>
  Task<FolderStream<T>> folder_items_from(ReadTransaction& txn, Path folder, Path sub) const {
    co_return co_await get_vesk_range<T>(txn, MetadataRange::folder_from(folder, sub));
  }

  // Whether an entry was deleted.
  Task<MetadataResult<bool>> del_single(WriteTransaction& txn, Path path) const;
  // One del_key_batch (at most the backend's max_batch_size paths).
  Task<MetadataResult<void>> del_batch(WriteTransaction& txn, std::span<const OwnedPath> paths) const;
  Task<MetadataResult<std::uint64_t>> del_range(WriteTransaction& txn, MetadataRange range) const;
  // The empty path clears the whole table.
  Task<MetadataResult<std::uint64_t>> del_folder(WriteTransaction& txn, Path folder) const;
  Task<MetadataResult<void>> clear(WriteTransaction& txn) const;

  template <class T>
  Task<MetadataResult<std::uint64_t>> del_folder_matching(WriteTransaction& txn, Path folder,
                                                          std::optional<Predicate<T>> predicate) const {
    co_return co_await del_range_matching<T>(txn, MetadataRange::folder(folder), std::move(predicate));
  }

  // Without a predicate, del_range; with one, a scan of the range, then del_key of every entry
  // the predicate chose, in scan order.
  template <class T>
  Task<MetadataResult<std::uint64_t>> del_range_matching(WriteTransaction& txn, MetadataRange range,
                                                         std::optional<Predicate<T>> predicate) const {
    if (!predicate) co_return co_await del_range(txn, std::move(range));
    std::vector<Bytes> chosen;
    {
      auto rows = co_await txn.get_range(table_, range.key_range(), std::nullopt, false);
      if (!rows) co_return std::unexpected(MetadataError::backend(std::move(rows.error())));
      while (auto batch = co_await rows->next_batch()) {
        if (!*batch) co_return std::unexpected(MetadataError::backend(std::move(batch->error())));
        for (auto& row : **batch) {
          auto value = metadata_detail::decode<T>(row.value);
          if (!value) co_return std::unexpected(std::move(value.error()));
          auto path = parse_path(row.key);
          if (!path || path->size() > kMaxRelativeComponents) co_return std::unexpected(metadata_detail::bad_path());
          if ((*predicate)(*path, *value)) chosen.push_back(std::move(row.key));
        }
      }
    }
    for (const auto& key : chosen) {
      auto r = co_await txn.del_key(table_, key);
      if (!r) co_return std::unexpected(MetadataError::backend(std::move(r.error())));
    }
    co_return static_cast<std::uint64_t>(chosen.size());
  }

 private:
  Table table_;
};

}  // namespace zelto::store_backend
