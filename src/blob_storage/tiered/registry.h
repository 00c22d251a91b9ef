// The tiered store's record of which paths under one working directory are directories, in-memory
// blobs or file blobs. It starts empty and learns paths from the store's writes and from lookups
// that miss and ask the disk (the mutating operations remember what the disk said). The store holds
// it behind an asynchronous read-write lock and calls the operations below with that lock held.
//
// One registry per working directory lives in the process-wide root while a store is open on that
// directory; when the last one closes, the root forgets it, so a store opened later learns the
// directory afresh from the disk.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <unordered_map>
#include <variant>
#include <vector>

#include "blob_storage/fs/fs_blob_store.h"
#include "blob_storage/tiered/limits.h"
#include "blob_storage/tiered/mem_data.h"
#include "metrics/handles.h"
#include "metrics/metadata.h"
#include "runtime/semaphore.h"

namespace zelto::blob_storage::tiered {
// The event target of the registry's moves between tiers.
inline constexpr std::string_view kRegistryTarget = "zelto_blob_storage_tiered::registry";
}  // namespace zelto::blob_storage::tiered

namespace zelto::blob_storage::tiered {

inline constinit metrics::MetricInfo NUM_FILES_INFO{
    metrics::kStatic, "zelto.blob_storage_tiered.num_files",
    "Number of file entries present in the registry, i.e., that the `TieredBlobStore` is aware of. Do note that "
    "there may be more files from previous sessions which just have not been discovered yet.",
    "zelto_blob_storage_tiered::metrics", metrics::Level::Info, metrics::MetricUnit::Count};
inline const metrics::MetricsGauge NUM_FILES_GAUGE{NUM_FILES_INFO};

// Counts one file node in "zelto.blob_storage_tiered.num_files" while it lives.
class FileTrackingGuard {
 public:
  FileTrackingGuard() { NUM_FILES_GAUGE.increment(1.0); }
  FileTrackingGuard(FileTrackingGuard&& o) noexcept : live_(std::exchange(o.live_, false)) {}
  FileTrackingGuard& operator=(FileTrackingGuard&& o) noexcept {
    if (this != &o) {
      if (live_) NUM_FILES_GAUGE.decrement(1.0);
      live_ = std::exchange(o.live_, false);
    }
    return *this;
  }
  FileTrackingGuard(const FileTrackingGuard&) = delete;
  FileTrackingGuard& operator=(const FileTrackingGuard&) = delete;
  ~FileTrackingGuard() {
    if (live_) NUM_FILES_GAUGE.decrement(1.0);
  }

 private:
  bool live_ = true;
};

struct DirectoryNode {};
using Node = std::variant<DirectoryNode, SharedMemoryData, FileTrackingGuard>;

inline bool is_directory(const Node& n) { return std::holds_alternative<DirectoryNode>(n); }
inline bool is_memory(const Node& n) { return std::holds_alternative<SharedMemoryData>(n); }
inline bool is_file(const Node& n) { return std::holds_alternative<FileTrackingGuard>(n); }

// `path` with repeated separators, a trailing separator and "." components dropped, so that keys
// compare and hash component by component.
std::filesystem::path registry_key(const std::filesystem::path& path);
// Whether `path` is `dir` or lies below it, component-wise (a/bc is not below a/b).
bool is_within(const std::filesystem::path& path, const std::filesystem::path& dir);

struct PathHash {
  std::size_t operator()(const std::filesystem::path& p) const noexcept { return std::filesystem::hash_value(p); }
};

struct Registry {
  std::unordered_map<std::filesystem::path, Node, PathHash> nodes;
  std::shared_ptr<AggregateMemoryTracker> aggregate;
  // Set once the last store on the directory has shut down: a late writer (a temporary blob that
  // outlived its store) then goes to the disk, since nothing would keep its bytes for a later store.
  bool closed = false;
};
using SharedRegistry = std::shared_ptr<runtime::RwLock<Registry>>;

// What a read finds at a path.
struct FileData {};
using DataRef = std::variant<SharedMemoryData, FileData>;

// The disk's view of `path`, not inserted: a directory, a regular file, or nothing.
Task<BlobResult<std::optional<Node>>> check_for_fs_node(const FsBlobStore& fs, std::filesystem::path path);
// The path's node, learnt from the disk (and inserted) on a miss; nullptr when there is none.
Task<BlobResult<Node*>> node_entry(Registry& registry, const FsBlobStore& fs, std::filesystem::path path);
// The parent of a path below the top level must be a directory (`NoSuchDirectory` naming it).
Task<BlobResult<void>> check_parent(Registry& registry, const FsBlobStore& fs, std::filesystem::path path);
// The path's node, created when missing: in memory unless `sync_data` or the limits say otherwise.
Task<BlobResult<Node*>> get_or_create_data_node(Registry& registry, const FsBlobStore& fs, std::filesystem::path path,
                                                bool sync_data, const BlobMemoryLimits& limits);
// A new data node at `path`, which has none: in memory unless `sync_data`, a closed registry or
// the limits say otherwise (a refusal is a debug event "creating blob on disk").
Node* insert_data_node(Registry& registry, std::filesystem::path path, bool sync_data, const BlobMemoryLimits& limits);
// The data at a path (`NotData` for a directory, `NoSuchData` for nothing); inserts nothing.
Task<BlobResult<DataRef>> get_data(const Registry& registry, const FsBlobStore& fs, std::filesystem::path path);
// Drops every entry at or below `path` (in-memory blobs there are discarded), then removes the
// directory from the disk.
Task<BlobResult<void>> remove_dir_all(Registry& registry, const FsBlobStore& fs, std::filesystem::path path);
// The file store's listing of `dir` without the paths the registry knows, then the registry's
// children of `dir` of the wanted kind (directories, or in-memory and file blobs).
std::vector<std::filesystem::path> merge_listing(const Registry& registry, const std::filesystem::path& dir,
                                                 std::vector<std::filesystem::path> from_fs, bool dirs);

// The process-wide aggregate that every registry and store shares.
std::shared_ptr<AggregateMemoryTracker> process_aggregate();
// The registry of `working_dir` (an absolute path), made when no open store uses it; refused when
// it nests inside, or holds, the working directory of an open store.
BlobResult<SharedRegistry> open_registry(const std::filesystem::path& working_dir);
// One store on `working_dir` is done with `registry`; true when it was the last, and the root
// has forgotten the directory.
bool close_registry(const std::filesystem::path& working_dir, const SharedRegistry& registry);

}  // namespace zelto::blob_storage::tiered
