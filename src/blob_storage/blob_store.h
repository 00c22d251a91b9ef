// The file-storage interface of the instance. Every back end (plain files, encrypted, tiered,
// and the dynamic store that holds one of them) owns one working directory and names each blob
// by a simple relative path under it (see paths.h); the empty path is the working directory.
//
// Users are generic over the back end (`template <BlobStore S>`). A back end is a cheap shared
// handle and provides, besides `shutdown`:
//
//   static Task<expected<S, BlobStoreError>> create(BlobStoreConfig);
//   const std::filesystem::path& working_dir() const;
//   Task<bool> exist(path);                       // never fails: unreadable reads as absent
//   Task<expected<void>> create_dir_all(path);
//   Task<std::optional<uint64_t>> size(path);     // never fails
//   Task<expected<void>> remove(path), remove_dir(path), remove_dir_all(path);
//   Task<expected<uint64_t>> write_all(path, BoxedAsyncReader, bool sync_data);
//   Task<expected<uint64_t>> write_all_at(path, span<const uint8_t>, uint64_t offset, bool sync_data);
//   Task<expected<vector<uint8_t>>> read_exact_at_vec(path, uint64_t offset, size_t len);
//   Task<expected<HeadroomBytes>> read_exact_at_room(path, uint64_t offset, size_t len, size_t room);
//                                                 // the same bytes, never zero-filled, behind `room` free bytes
//   Task<expected<Blob>> open_blob(path);         // Blob: synchronous ReadableBlob
//   Task<expected<vector<uint8_t>>> read_blob(path);
//   Task<expected<TempBlobType>> new_temp_blob();
//   Task<expected<vector<path>>> get_child_dirs(path), get_child_files(path);
//
// and inherits the default operations of `BlobStoreDefaults` (persisting a temporary blob, the
// operations on files outside the store, and batch forms of remove, remove_dir and
// get_child_files that a back end may do in one blocking job). Paths are taken by value, since operations are
// coroutines that may outlive the caller's expression. `sync_data` asks that the written data and
// its directory entry reach stable storage before the operation completes.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/headroom_bytes.h"
#include "blob_storage/config.h"
#include "blob_storage/error.h"
#include "blob_storage/io.h"
#include "runtime/task.h"
#include "utils/task_executor.h"

namespace zelto::blob_storage {

using runtime::Task;
template <class T>
using BlobResult = std::expected<T, BlobStoreError>;

// Consecutive byte ranges written as one run, and the owner that keeps them alive. A write job on
// the blocking pool holds the owner, so a caller abandoned mid-write leaves it reading valid
// memory, and bytes received in pieces are written without being gathered into one buffer.
class BytePieces {
 public:
  BytePieces() = default;
  // One piece that the value owns.
  explicit BytePieces(std::vector<std::uint8_t> bytes) {
    auto owned = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    if (!owned->empty()) pieces_.emplace_back(*owned);
    size_ = owned->size();
    owner_ = std::move(owned);
  }
  // `pieces` in order, which `owner` keeps alive; empty ones are left out.
  BytePieces(std::vector<std::span<const std::uint8_t>> pieces, std::shared_ptr<const void> owner)
      : owner_(std::move(owner)) {
    for (auto piece : pieces) {
      if (piece.empty()) continue;
      size_ += piece.size();
      pieces_.push_back(piece);
    }
  }
  std::span<const std::span<const std::uint8_t>> pieces() const noexcept { return pieces_; }
  std::uint64_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

 private:
  std::vector<std::span<const std::uint8_t>> pieces_;
  std::shared_ptr<const void> owner_;
  std::uint64_t size_ = 0;
};


// A blob read from its start with synchronous reads; 0 bytes read means the end.
template <class B>
concept ReadableBlob = requires(B& b, std::span<std::uint8_t> buf) {
  { b.read(buf) } -> std::same_as<std::expected<std::size_t, IoError>>;
};

// A writable file that is not yet part of the store. Writes are synchronous; persisting consumes
// it and makes its bytes the blob at a path (replacing one there), yielding the blob's size.
// Dropping it unpersisted deletes what it wrote.
template <class T>
concept TempBlob = std::movable<T> && requires(T& t, std::span<const std::uint8_t> bytes, std::filesystem::path p,
                                               bool sync_data) {
  { t.write(bytes) } -> std::same_as<std::expected<std::size_t, IoError>>;
  { t.flush() } -> std::same_as<std::expected<void, IoError>>;
  { std::move(t).persist_to_path(p, sync_data) } -> std::same_as<Task<BlobResult<std::uint64_t>>>;
};

// Writes all of `bytes` to a temporary blob, repeating short writes.
template <TempBlob T>
std::expected<void, IoError> write_all_to(T& temp, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto n = temp.write(bytes);
    if (!n) {
      if (n.error().code == std::errc::interrupted) continue;
      return std::unexpected(std::move(n.error()));
    }
    if (*n == 0) return std::unexpected(IoError{std::make_error_code(std::errc::io_error), "failed to write whole buffer"});
    bytes = bytes.subspan(*n);
  }
  return {};
}

template <class S>
concept BlobStore = std::copyable<S> && requires(const S& s, std::filesystem::path p, BoxedAsyncReader reader,
                                                 std::span<const std::uint8_t> bytes, std::uint64_t offset,
                                                 std::size_t len, bool sync_data, BlobStoreConfig config) {
  typename S::Blob;
  typename S::TempBlobType;
  requires ReadableBlob<typename S::Blob>;
  requires TempBlob<typename S::TempBlobType>;
  { S::create(std::move(config)) } -> std::same_as<Task<BlobResult<S>>>;
  { s.working_dir() } -> std::convertible_to<const std::filesystem::path&>;
  { s.exist(p) } -> std::same_as<Task<bool>>;
  { s.create_dir_all(p) } -> std::same_as<Task<BlobResult<void>>>;
  { s.size(p) } -> std::same_as<Task<std::optional<std::uint64_t>>>;
  { s.remove(p) } -> std::same_as<Task<BlobResult<void>>>;
  { s.remove_dir(p) } -> std::same_as<Task<BlobResult<void>>>;
  { s.remove_dir_all(p) } -> std::same_as<Task<BlobResult<void>>>;
  { s.write_all(p, std::move(reader), sync_data) } -> std::same_as<Task<BlobResult<std::uint64_t>>>;
  { s.write_all_at(p, bytes, offset, sync_data) } -> std::same_as<Task<BlobResult<std::uint64_t>>>;
  { s.write_pieces_at(p, BytePieces{}, offset, sync_data) } -> std::same_as<Task<BlobResult<std::uint64_t>>>;
  { s.read_exact_at_vec(p, offset, len) } -> std::same_as<Task<BlobResult<std::vector<std::uint8_t>>>>;
  { s.read_exact_at_room(p, offset, len, len) } -> std::same_as<Task<BlobResult<base::HeadroomBytes>>>;
  { s.open_blob(p) } -> std::same_as<Task<BlobResult<typename S::Blob>>>;
  { s.read_blob(p) } -> std::same_as<Task<BlobResult<std::vector<std::uint8_t>>>>;
  { s.new_temp_blob() } -> std::same_as<Task<BlobResult<typename S::TempBlobType>>>;
  { s.get_child_dirs(p) } -> std::same_as<Task<BlobResult<std::vector<std::filesystem::path>>>>;
  { s.get_child_files(p) } -> std::same_as<Task<BlobResult<std::vector<std::filesystem::path>>>>;
  { s.persist_temp_blob(std::declval<typename S::TempBlobType>(), p, sync_data) }
      -> std::same_as<Task<BlobResult<std::uint64_t>>>;
  { s.copy_external_file_to(p, p, sync_data) } -> std::same_as<Task<BlobResult<std::uint64_t>>>;
  { s.move_external_file_to(p, p, sync_data) } -> std::same_as<Task<BlobResult<void>>>;
};

// Opens a file outside every store for reading, on the blocking pool of the calling task's
// runtime. Failures are `ExternalIo`.
Task<BlobResult<BoxedAsyncReader>> open_external_file(std::filesystem::path external);

// The same as a file its owner reads synchronously (in blocking jobs of its own).
Task<BlobResult<ExternalFile>> open_external_file_blocking(std::filesystem::path external);

// Removes a file outside every store on the blocking pool; failures are `ExternalIo`.
Task<BlobResult<void>> remove_external_file(std::filesystem::path external);

// What a removal of many blobs did: how many of them, in order, went before the failure that
// stopped it (all of them without one).
struct BatchRemoval {
  std::size_t removed = 0;
  BlobResult<void> result;
};

// The operations every back end inherits; they use only the back end's public operations.
// `Derived` is the back end (CRTP).
template <class Derived>
class BlobStoreDefaults {
 public:
  template <TempBlob T>
  Task<BlobResult<std::uint64_t>> persist_temp_blob(T temp, std::filesystem::path path, bool sync_data) const {
    co_return co_await std::move(temp).persist_to_path(std::move(path), sync_data);
  }

  Task<BlobResult<BoxedAsyncReader>> open_external_file(std::filesystem::path external) const {
    return blob_storage::open_external_file(std::move(external));
  }

  // The external file's bytes become the blob at `path`; yields the bytes written.
  Task<BlobResult<std::uint64_t>> copy_external_file_to(std::filesystem::path external, std::filesystem::path path,
                                                        bool sync_data) const {
    auto reader = co_await blob_storage::open_external_file(std::move(external));
    if (!reader) co_return std::unexpected(std::move(reader.error()));
    co_return co_await self().write_all(std::move(path), std::move(*reader), sync_data);
  }

  // `bytes` written at `offset` as write_all_at would write them joined. A back end that writes
  // the pieces in place (one gathered write) overrides this; the default writes them in turn.
  Task<BlobResult<std::uint64_t>> write_pieces_at(std::filesystem::path path, BytePieces bytes, std::uint64_t offset,
                                                  bool sync_data) const {
    const auto pieces = bytes.pieces();
    if (pieces.empty()) co_return co_await self().write_all_at(std::move(path), {}, offset, sync_data);
    BlobResult<std::uint64_t> last = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      last = co_await self().write_all_at(path, pieces[i], offset, sync_data && i + 1 == pieces.size());
      if (!last) co_return last;
      offset += pieces[i].size();
    }
    co_return last;
  }

  // Removes the blobs in order; the first failure stops it. A back end whose removals are cheap
  // does all of them in one blocking job.
  Task<BatchRemoval> remove_each(std::vector<std::filesystem::path> paths) const {
    BatchRemoval out;
    for (auto& path : paths) {
      auto removed = co_await self().remove(std::move(path));
      if (!removed) {
        out.result = std::unexpected(std::move(removed.error()));
        co_return out;
      }
      ++out.removed;
    }
    co_return out;
  }

  // Removes each directory that is empty (remove_dir); every directory's result, in order.
  Task<std::vector<BlobResult<void>>> remove_dirs(std::vector<std::filesystem::path> paths) const {
    std::vector<BlobResult<void>> out;
    out.reserve(paths.size());
    for (auto& path : paths) {
      auto removed = co_await self().remove_dir(std::move(path));
      out.push_back(std::move(removed));
    }
    co_return out;
  }

  // The files of each directory (get_child_files), in order; the first failure ends it.
  Task<BlobResult<std::vector<std::vector<std::filesystem::path>>>> get_child_files_of_each(
      std::vector<std::filesystem::path> dirs) const {
    std::vector<std::vector<std::filesystem::path>> out;
    out.reserve(dirs.size());
    for (auto& dir : dirs) {
      auto files = co_await self().get_child_files(std::move(dir));
      if (!files) co_return std::unexpected(std::move(files.error()));
      out.push_back(std::move(*files));
    }
    co_return out;
  }

  // A copy followed by a delete, never a rename, so the external file may lie on any volume. A
  // failed copy leaves the external file in place; a failed delete leaves both files.
  Task<BlobResult<void>> move_external_file_to(std::filesystem::path external, std::filesystem::path path,
                                               bool sync_data) const {
    auto copied = co_await copy_external_file_to(external, std::move(path), sync_data);
    if (!copied) co_return std::unexpected(std::move(copied.error()));
    co_return co_await remove_external_file(std::move(external));
  }

 private:
  const Derived& self() const { return static_cast<const Derived&>(*this); }
};

}  // namespace zelto::blob_storage
