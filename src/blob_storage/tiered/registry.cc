/*
 * Decides for each path of a working directory whether its data lives in memory or on disk, and
 * hands out one shared registry per directory. Lookups try the node map first and ask the disk on
 * a miss; the mutating ones store the answer, while reads leave the map alone. The map must win
 * over the disk, which need not know an in-memory blob. Path operations rely on the caller's
 * registry lock, whereas opening and closing go through a process-wide root with its own mutex.
 */
#include "blob_storage/tiered/registry.h"

#include <map>
#include <mutex>

#include "blob_storage/tiered/error.h"
#include "logging/log.h"

namespace zelto::blob_storage::tiered {

namespace {

using Kind = TieredBlobStoreError::Kind;

// `open_stores` counts opens not yet matched by a close; the entry is erased when it reaches 0.
struct RootEntry {
  SharedRegistry registry;
  std::size_t open_stores = 0;
};

// Taken only while a store opens or closes, never across a wait.
struct RootRegistry {
  std::mutex mutex;
  std::shared_ptr<AggregateMemoryTracker> aggregate = std::make_shared<AggregateMemoryTracker>();
  // Ordered component by component, so the keys below a directory follow it at once.
  std::map<std::filesystem::path, RootEntry> registries;
};

// The static's initialisation is thread-safe, so the first callers may race. The root also keeps
// the aggregate alive, so weak pointers to it do not expire.
RootRegistry& root() {
  // Never destroyed: stores may close while the process exits.
  static RootRegistry* r = new RootRegistry();
  return *r;
}

}  // namespace

// Iterating a path already merges repeated separators and yields an empty last component for a
// trailing one. So a//./b/ becomes a/b. A ".." component is kept as it is, and symbolic links are
// not resolved.
std::filesystem::path registry_key(const std::filesystem::path& path) {
  std::filesystem::path out;
  for (const auto& c : path) {
    if (c.empty() || c == ".") continue;
    out /= c;
  }
  return out;
}

// Both paths should be in key form: a trailing separator on `dir` would add an empty component
// that matches nothing below it. An empty `dir` contains every path.
bool is_within(const std::filesystem::path& path, const std::filesystem::path& dir) {
  auto p = path.begin();
  for (const auto& c : dir) {
    if (p == path.end() || *p != c) return false;
    ++p;
  }
  return true;
}

Task<BlobResult<std::optional<Node>>> check_for_fs_node(const FsBlobStore& fs, std::filesystem::path path) {
  // On the caller's thread: a new update file of a sync session asks this before its first
  // write, and a blocking-pool round trip there cost more than the rest of the write.
  auto meta = fs.file_metadata_sync(path);
  if (!meta) co_return std::unexpected(std::move(meta.error()));
  if (!meta->has_value()) co_return std::optional<Node>();
  if ((*meta)->is_dir) co_return std::optional<Node>(Node(DirectoryNode{}));
  // The guard raises the file gauge from here on and moves with the node; a caller that drops the
  // node lowers it again.
  if ((*meta)->is_file) co_return std::optional<Node>(Node(FileTrackingGuard{}));
  co_return std::optional<Node>();
}

// The returned pointer stays good when the map grows, since unordered_map does not move its
// elements, but not once the entry is erased. Use it only under the registry lock.
Task<BlobResult<Node*>> node_entry(Registry& registry, const FsBlobStore& fs, std::filesystem::path path) {
  if (auto it = registry.nodes.find(path); it != registry.nodes.end()) co_return &it->second;
  auto found = co_await check_for_fs_node(fs, path);
  if (!found) co_return std::unexpected(std::move(found.error()));
  // Absence is not remembered, so the next lookup asks the disk again.
  if (!found->has_value()) co_return static_cast<Node*>(nullptr);
  auto [it, inserted] = registry.nodes.insert_or_assign(std::move(path), std::move(**found));
  co_return &it->second;
}

Task<BlobResult<void>> check_parent(Registry& registry, const FsBlobStore& fs, std::filesystem::path path) {
  const std::filesystem::path parent = path.parent_path();
  // A top-level path such as "a" has an empty parent, the working directory itself, which gets no
  // node.
  if (parent.empty()) co_return BlobResult<void>{};
  auto node = co_await node_entry(registry, fs, parent);
  if (!node) co_return std::unexpected(std::move(node.error()));
  if (*node == nullptr || !is_directory(**node)) co_return std::unexpected(tiered_error(Kind::NoSuchDirectory, parent));
  co_return BlobResult<void>{};
}

Task<BlobResult<Node*>> get_or_create_data_node(Registry& registry, const FsBlobStore& fs, std::filesystem::path path,
                                                bool sync_data, const BlobMemoryLimits& limits) {
  if (auto ok = co_await check_parent(registry, fs, path); !ok) co_return std::unexpected(std::move(ok.error()));
  auto node = co_await node_entry(registry, fs, path);
  if (!node) co_return std::unexpected(std::move(node.error()));
  // An existing node comes back unchanged, so `sync_data` and `limits` have no say in it. It may
  // be a directory, and the caller has to check.
  if (*node != nullptr) co_return *node;
  co_return insert_data_node(registry, std::move(path), sync_data, limits);
}

Node* insert_data_node(Registry& registry, std::filesystem::path path, bool sync_data, const BlobMemoryLimits& limits) {
  // The file tier is the fallback, replaced only once memory is granted. This function records the
  // choice and does not create a file.
  Node created = FileTrackingGuard{};
  if (!sync_data) {
    // A closed registry borrows the `Aggregate` refusal, so both cases take the same path to the
    // disk.
    auto data = registry.closed ? LimitResult<TrackedMemoryData>(std::unexpected(MemoryLimitExceeded::Aggregate))
                                : TrackedMemoryData::create(registry.aggregate, limits);
    if (data) {
      created = SharedMemoryData::make(std::move(*data));
    } else {
      ZLOG_DEBUG(kRegistryTarget, "creating blob on disk",
                 logging::field("reason", std::string(to_text(data.error()))));
    }
  }
  return &registry.nodes.insert_or_assign(std::move(path), std::move(created)).first->second;
}

Task<BlobResult<DataRef>> get_data(const Registry& registry, const FsBlobStore& fs, std::filesystem::path path) {
  if (auto it = registry.nodes.find(path); it != registry.nodes.end()) {
    if (is_directory(it->second)) co_return std::unexpected(tiered_error(Kind::NotData, path));
    // Copies the handle, not the bytes. The reader can go on after the lock is released, because a
    // later writer finds the data shared and switches to a copy.
    if (const auto* mem = std::get_if<SharedMemoryData>(&it->second)) co_return DataRef(*mem);
    co_return DataRef(FileData{});
  }
  auto found = co_await check_for_fs_node(fs, path);
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (!found->has_value()) co_return std::unexpected(tiered_error(Kind::NoSuchData, path));
  if (is_directory(**found)) co_return std::unexpected(tiered_error(Kind::NotData, path));
  co_return DataRef(FileData{});
}

Task<BlobResult<void>> remove_dir_all(Registry& registry, const FsBlobStore& fs, std::filesystem::path path) {
  // The empty path means the whole working directory, which has no node to look up.
  if (path.empty()) {
    registry.nodes.clear();
    co_return co_await fs.remove_dir_all(std::move(path));
  }
  std::optional<bool> dir;  // absent: nothing there
  if (auto it = registry.nodes.find(path); it != registry.nodes.end()) {
    dir = is_directory(it->second);
  } else {
    auto found = co_await check_for_fs_node(fs, path);
    if (!found) co_return std::unexpected(std::move(found.error()));
    if (found->has_value()) dir = is_directory(**found);
  }
  if (!dir) co_return std::unexpected(tiered_error(Kind::NoSuchDirectory, path));
  if (!*dir) co_return std::unexpected(tiered_error(Kind::NotADirectory, path));
  // Entries go before the disk is touched. If the removal then fails, paths still on disk can be
  // learnt again, but in-memory blobs are already gone.
  std::erase_if(registry.nodes, [&](const auto& entry) { return is_within(entry.first, path); });
  co_return co_await fs.remove_dir_all(std::move(path));
}

std::vector<std::filesystem::path> merge_listing(const Registry& registry, const std::filesystem::path& dir,
                                                 std::vector<std::filesystem::path> from_fs, bool dirs) {
  std::vector<std::filesystem::path> out;
  out.reserve(from_fs.size());
  for (auto& p : from_fs) {
    // A known path is dropped whatever its kind, since the loop below adds it back if the kind
    // fits. A file blob that is both on disk and in the registry is thus listed once.
    if (!registry.nodes.contains(registry_key(p))) out.push_back(std::move(p));
  }
  for (const auto& [key, node] : registry.nodes) {
    // Direct children only, and `dir` must be in key form to compare equal. Top-level keys have an
    // empty parent, so an empty `dir` lists them.
    if (key.parent_path() != dir) continue;
    if (is_directory(node) == dirs) out.push_back(key);
  }
  return out;
}

std::shared_ptr<AggregateMemoryTracker> process_aggregate() {
  RootRegistry& r = root();
  std::lock_guard lock(r.mutex);
  return r.aggregate;
}

BlobResult<SharedRegistry> open_registry(const std::filesystem::path& working_dir) {
  RootRegistry& r = root();
  std::lock_guard lock(r.mutex);
  // The first key not ordered before `working_dir`: the directory itself, or else the place where
  // keys below it would start.
  auto it = r.registries.lower_bound(working_dir);
  if (it != r.registries.end() && it->first == working_dir) {
    ++it->second.open_stores;
    return it->second.registry;
  }
  // With /a/b/c open, opening /a/b lands on /a/b/c and is refused. Looking at this one key is
  // enough, as keys below a directory follow it directly.
  if (it != r.registries.end() && is_within(it->first, working_dir)) {
    return std::unexpected(tiered_error(Kind::NotARegistry, working_dir));
  }
  // Open directories never nest, so no other key can stand between an open ancestor and
  // `working_dir`. With /a open, the key before /a/c is /a itself.
  if (it != r.registries.begin() && is_within(working_dir, std::prev(it)->first)) {
    return std::unexpected(tiered_error(Kind::NotADirectory, std::prev(it)->first));
  }
  auto registry = std::make_shared<runtime::RwLock<Registry>>(Registry{{}, r.aggregate, false});
  r.registries.emplace(working_dir, RootEntry{registry, 1});
  return registry;
}

bool close_registry(const std::filesystem::path& working_dir, const SharedRegistry& registry) {
  RootRegistry& r = root();
  std::lock_guard lock(r.mutex);
  auto it = r.registries.find(working_dir);
  // The directory may have been forgotten and opened again with a new registry. A late close with
  // the old one must not lower the new one's count.
  if (it == r.registries.end() || it->second.registry != registry) return true;
  if (--it->second.open_stores > 0) return false;
  r.registries.erase(it);
  return true;
}

}  // namespace zelto::blob_storage::tiered
