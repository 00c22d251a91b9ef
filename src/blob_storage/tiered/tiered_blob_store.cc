/*
 * Keeps blobs in memory while the configured limits allow and in files otherwise, behind one
 * path-based interface. Most operations turn the caller's path into a registry key, take the
 * registry's read or write lock, and let the node found there decide whether memory or the file
 * store serves the request. A write that no longer fits replaces its memory node with a file node
 * and carries the bytes over. Temporary blobs hold their own bytes or file and enter the registry
 * only when persisted. Shutdown, or else the destructor of the shared state, writes the remaining
 * in-memory blobs to disk and gives the registry back, once per store.
 */
#include "blob_storage/tiered/tiered_blob_store.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "blob_storage/paths.h"
#include "blob_storage/tiered/error.h"
#include "configuration/service_names.h"
#include "configuration/store.h"
#include "hashio/io.h"
#include "logging/log.h"
#include "logging/panic.h"

namespace zelto::blob_storage::tiered {

namespace detail {

struct Inner {
  // `limits` is built from the member `parameters`, not from `p`, which has been moved from by
  // then. Members are initialised in declaration order, so `parameters` must stay declared before
  // `limits`.
  Inner(SharedRegistry r, std::shared_ptr<AggregateMemoryTracker> a, FsBlobStore f,
        std::shared_ptr<configuration::ParameterStore> p)
      : registry(std::move(r)), aggregate(std::move(a)), fs(std::move(f)), parameters(std::move(p)), limits(*parameters) {}
  Inner(const Inner&) = delete;
  Inner& operator=(const Inner&) = delete;
  ~Inner();

  SharedRegistry registry;
  std::shared_ptr<AggregateMemoryTracker> aggregate;
  FsBlobStore fs;
  // Shared with the instance, which shuts it down; the store only reads its limits from it.
  std::shared_ptr<configuration::ParameterStore> parameters;
  LimitParameters limits;
  // Set once the store has given its registry back (at shutdown, or when dropped unshut).
  std::atomic<bool> released{false};
};

}  // namespace detail

namespace {

using detail::Inner;
using Kind = TieredBlobStoreError::Kind;
namespace fs = std::filesystem;

constexpr std::string_view kTarget = "zelto_blob_storage_tiered";
constexpr std::string_view kReplaceTask = "BlobStore replace mem with file";
// Largest step by which write_all grows its buffer. The total it may read can be as high as the
// 64-bit maximum, so the buffer cannot be sized for that in advance.
constexpr std::size_t kReadChunk = 64 * 1024;

void moving_to_disk(MemoryLimitExceeded reason) {
  ZLOG_DEBUG(kRegistryTarget, "moving blob to disk", logging::field("reason", std::string(to_text(reason))));
}

// The registry's key of a caller's path, or the error of a path that is not simple-relative.
BlobResult<fs::path> key_of(const Inner& inner, const fs::path& path) {
  // The joined path only serves as the validity check and is then discarded. Registry keys are
  // made from the relative path, without the working directory.
  auto joined = join_working_dir(inner.fs.working_dir(), path);
  if (!joined) return std::unexpected(std::move(joined.error()));
  return registry_key(path);
}

// Runs `work` on the blocking pool under `name`; a failed join is `Spawn`. Callers pass a named
// closure: g++ 12 destroys a closure made as a temporary inside a co_await expression twice.
template <class F, class R = std::invoke_result_t<std::decay_t<F>&>>
Task<R> blocking(std::string_view name, F&& work) {
  // The closure is decayed and moved into the pool's task, so whatever it captures by value stays
  // alive there without help from the waiting coroutine.
  auto handle = utils::TaskExecutor::current().spawn_blocking(name, std::decay_t<F>(std::forward<F>(work)));
  auto joined = co_await handle.join();
  if (!joined) co_return R(std::unexpected(BlobStoreError::spawn(std::move(joined.error()))));
  co_return std::move(*joined);
}

// Writes in-memory content to the blob's file without copying it: the handle keeps the bytes.
Task<BlobResult<void>> write_memory_to_file(const FsBlobStore& store, fs::path path, SharedMemoryData data,
                                            bool sync_data) {
  // The store, path and data handle are captured by value because the work runs on another thread.
  // The handle must live as long as the closure, since write_all_owned_blocking is given a
  // reference into its bytes.
  auto work = [store, path = std::move(path), data = std::move(data), sync_data]() -> BlobResult<void> {
    return store.write_all_owned_blocking(path, data->data(), sync_data);
  };
  co_return co_await blocking(kReplaceTask, std::move(work));
}

// Every in-memory blob of the registry, with its path.
std::vector<std::pair<fs::path, SharedMemoryData>> memory_blobs(const Registry& registry) {
  // Handles are collected first so that callers can replace nodes afterwards without changing the
  // map while it is being walked. The caller must hold the registry's lock.
  std::vector<std::pair<fs::path, SharedMemoryData>> out;
  for (const auto& [key, node] : registry.nodes) {
    if (const auto* mem = std::get_if<SharedMemoryData>(&node)) out.emplace_back(key, *mem);
  }
  return out;
}

// Writes each in-memory blob to its file and flushes it; each one written becomes a file node.
// A blob that cannot be written stays in memory and is reported: nothing else could keep it.
std::vector<bool> write_blobs_blocking(const FsBlobStore& store,
                                       const std::vector<std::pair<fs::path, SharedMemoryData>>& blobs) {
  // Results are positional: written[i] belongs to blobs[i]. One failed blob does not stop the
  // loop, so the others still reach the disk.
  std::vector<bool> written;
  written.reserve(blobs.size());
  for (const auto& [path, data] : blobs) {
    auto ok = store.write_all_owned_blocking(path, data->data(), true);
    if (!ok) {
      ZLOG_ERROR(kTarget, "could not write an in-memory blob to disk", logging::field("path", path.string()),
                 logging::field("error", ok.error().message()));
    }
    written.push_back(ok.has_value());
  }
  return written;
}

// The write lock must be held from memory_blobs until this call. Otherwise a path could have
// received newer in-memory bytes in between, and the file node set here would hide them. Entries
// that failed keep their memory node.
void mark_written(Registry& registry, const std::vector<std::pair<fs::path, SharedMemoryData>>& blobs,
                  const std::vector<bool>& written) {
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    if (written[i]) registry.nodes.insert_or_assign(blobs[i].first, Node(FileTrackingGuard{}));
  }
}

// Needs the write lock, because it changes `closed`. Once that flag is set, persist_temp sends
// even unsynced bytes to files.
void give_back(Inner& inner, Registry& registry) {
  if (close_registry(inner.fs.working_dir(), inner.registry)) registry.closed = true;
}

// A reader that yields `prefix` and then the rest of `rest`.
class PrefixedReader final : public AsyncReader {
 public:
  PrefixedReader(BlobBytes prefix, BoxedAsyncReader rest)
      : prefix_(std::move(prefix)), rest_(std::move(rest)) {}
  Task<std::expected<std::size_t, IoError>> read(std::span<std::uint8_t> buf) override {
    // A read never mixes the two sources. With a prefix of 100 bytes and a 64-byte buffer, the
    // reads return 64, then 36, and only then whatever `rest` yields. An empty prefix goes
    // straight to `rest`, so no zero-length result is mistaken for the end.
    if (pos_ < prefix_.size()) {
      const std::size_t n = std::min(buf.size(), prefix_.size() - pos_);
      std::memcpy(buf.data(), prefix_.data() + pos_, n);
      pos_ += n;
      co_return n;
    }
    co_return co_await rest_->read(buf);
  }

 private:
  BlobBytes prefix_;
  std::size_t pos_ = 0;
  BoxedAsyncReader rest_;
};

// TieredTempBlob::write may only report an IoError, so an underlying one is passed through
// unchanged and other failures become a general I/O error that keeps their message.
IoError io_error_of(const BlobStoreError& e) {
  if (const IoError* io = e.io_error()) return *io;
  return IoError{std::make_error_code(std::errc::io_error), e.message()};
}

IoError unexpected_eof() {
  return IoError{hashio::make_error_code(hashio::IoErrc::kUnexpectedEof), "failed to fill whole buffer"};
}

// Unsynced memory normally becomes a registry node with no file involved. Synced memory is first
// turned into a temporary file, and then shares the last part with blobs that were already files.
Task<BlobResult<std::uint64_t>> persist_temp(TieredTempBlob::Data data, std::shared_ptr<Inner> inner, fs::path path,
                                             bool sync_data) {
  auto key = key_of(*inner, path);
  if (!key) co_return std::unexpected(std::move(key.error()));
  const FsBlobStore& store = inner->fs;

  if (auto* mem = std::get_if<TieredTempBlob::Memory>(&data); mem != nullptr && !sync_data) {
    // The lock is held until the coroutine returns, also across a file write. The parent check,
    // the lookup and the node change therefore act as one step for other users of the registry.
    auto guard = co_await inner->registry->write();
    Registry& registry = *guard;
    if (auto ok = co_await check_parent(registry, store, *key); !ok) co_return std::unexpected(std::move(ok.error()));
    auto found = co_await node_entry(registry, store, *key);
    Node* node = found ? *found : nullptr;  // a failed lookup counts as no node
    if (node != nullptr && is_directory(*node)) co_return std::unexpected(tiered_error(Kind::NotData, *key));
    // The length has to be read before the next line moves the bytes away.
    const std::uint64_t len = mem->data.size();
    auto shared = SharedMemoryData::make(std::move(mem->data));
    if ((node != nullptr && is_file(*node)) || registry.closed) {
      // A blob that is a file stays one: its durable content is replaced, never deleted in favour
      // of bytes that a crash would lose. After the last store closed, memory would keep nothing.
      if (node == nullptr) registry.nodes.insert_or_assign(*key, Node(FileTrackingGuard{}));
      // The last argument asks for a flush. Replacing a file in an open registry is left
      // unflushed, as the caller requested, while after closing the bytes are flushed although
      // `sync_data` is false.
      auto written = co_await write_memory_to_file(store, *key, std::move(shared), registry.closed);
      if (!written) co_return std::unexpected(std::move(written.error()));
      co_return len;
    }
    if (node != nullptr) {
      *node = std::move(shared);
    } else {
      registry.nodes.insert_or_assign(*key, Node(std::move(shared)));
    }
    co_return len;
  }

  // Reached only with `sync_data` set. The temporary file is filled before the registry lock is
  // taken, so a large write does not hold up other blobs.
  if (auto* mem = std::get_if<TieredTempBlob::Memory>(&data)) {
    // Durable bytes go through a temporary file renamed onto the blob.
    BlobBytes bytes = mem->data.take_bytes();
    auto temp = co_await store.new_temp_blob();
    if (!temp) co_return std::unexpected(std::move(temp.error()));
    auto fill = [temp = std::move(*temp), bytes = std::move(bytes)]() mutable -> BlobResult<FsTempBlob> {
      if (auto ok = write_all_to(temp, bytes); !ok) return std::unexpected(BlobStoreError::io(std::move(ok.error())));
      // `temp` is a capture of the closure and not a local variable, so a plain return would not
      // move it.
      return std::move(temp);
    };
    auto filled = co_await blocking(kReplaceTask, std::move(fill));
    if (!filled) co_return std::unexpected(std::move(filled.error()));
    data = std::move(*filled);
  }

  // By now `data` holds a file on either route: unsynced memory has returned above, and synced
  // memory was exchanged for a temporary file. The std::get therefore cannot throw.
  auto& temp = std::get<FsTempBlob>(data);
  auto guard = co_await inner->registry->write();
  Registry& registry = *guard;
  if (auto ok = co_await check_parent(registry, store, *key); !ok) co_return std::unexpected(std::move(ok.error()));
  auto found = co_await node_entry(registry, store, *key);
  Node* node = found ? *found : nullptr;
  // An existing file node is left as it is, since only the file behind it changes. A missing or
  // memory node becomes a file node before the file is put in place, which others cannot observe
  // because the lock lasts until the persist has finished.
  if (node == nullptr) {
    registry.nodes.insert_or_assign(*key, Node(FileTrackingGuard{}));
  } else if (is_directory(*node)) {
    co_return std::unexpected(tiered_error(Kind::NotData, *key));
  } else if (is_memory(*node)) {
    *node = FileTrackingGuard{};
  }
  co_return co_await std::move(temp).persist_to_path(std::move(*key), sync_data);
}

// The `len` bytes at `offset` of a blob: read from its file by `from_file` (given the registry's
// key), or copied out of memory by `from_memory`.
template <class T, class FromFile, class FromMemory>
Task<BlobResult<T>> read_exact_from_tier(const Inner& inner, fs::path path, std::uint64_t offset, std::size_t len,
                                         FromFile from_file, FromMemory from_memory) {
  auto key = key_of(inner, path);
  if (!key) co_return std::unexpected(std::move(key.error()));
  // The read lock is kept through the file read or the memory copy, so a writer, which needs the
  // write lock, cannot change the blob or move it between tiers meanwhile.
  auto guard = co_await inner.registry->read();
  auto data = co_await get_data(*guard, inner.fs, *key);
  if (!data) co_return std::unexpected(std::move(data.error()));
  const auto* mem = std::get_if<SharedMemoryData>(&*data);
  if (mem == nullptr) {
    auto reading = from_file(*key);
    co_return co_await std::move(reading);
  }
  const auto& bytes = (*mem)->data();
  // The first test keeps `offset + len` from wrapping round. With 10 bytes stored, offset 8 and
  // length 4 end at 12 and fail, whereas offset 6 and length 4 end at exactly 10 and succeed. A
  // short read is never returned.
  if (offset > std::numeric_limits<std::uint64_t>::max() - len || offset + len > bytes.size()) {
    // An empty read succeeds at any offset. It is answered here because subspan must not be given
    // an offset beyond the end, such as 50 in a blob of 10 bytes.
    if (len == 0) co_return from_memory(std::span<const std::uint8_t>());
    co_return std::unexpected(BlobStoreError::io(unexpected_eof()));
  }
  co_return from_memory(std::span<const std::uint8_t>(bytes).subspan(static_cast<std::size_t>(offset), len));
}

}  // namespace

namespace detail {

Inner::~Inner() {
  // The exchange lets exactly one of shutdown and this destructor do the final work, so the
  // registry is not given back twice.
  if (released.exchange(true)) return;
  // Dropped without a shutdown: the in-memory blobs are written here, on whatever thread lets go,
  // rather than lost. Nothing else holds the lock unless a caller broke the shutdown order.
  if (auto guard = registry->try_write()) {
    Registry& r = **guard;
    const auto blobs = memory_blobs(r);
    mark_written(r, blobs, write_blobs_blocking(fs, blobs));
    give_back(*this, r);
  } else {
    ZLOG_ERROR(kTarget, "tiered blob store dropped while its registry was in use; in-memory blobs were not written");
    (void)close_registry(fs.working_dir(), registry);
  }
}

}  // namespace detail

// TieredBlob

std::expected<std::size_t, IoError> TieredBlob::read(std::span<std::uint8_t> buf) {
  if (auto* file = std::get_if<FsBlob>(&inner_)) return file->read(buf);
  auto& mem = std::get<Memory>(inner_);
  const auto& bytes = mem.data->data();
  // The clamp keeps the subtraction below from wrapping. With 10 bytes, position 8 and a 4-byte
  // buffer, this call returns 2 and the next returns 0, which marks the end.
  const std::uint64_t p = std::min<std::uint64_t>(mem.position, bytes.size());
  const std::size_t n = std::min<std::size_t>(bytes.size() - p, buf.size());
  if (n > 0) std::memcpy(buf.data(), bytes.data() + p, n);
  mem.position += n;
  return n;
}

// TieredTempBlob

std::expected<std::size_t, IoError> TieredTempBlob::write(std::span<const std::uint8_t> bytes) {
  if (auto* file = std::get_if<FsTempBlob>(&data_)) return file->write(bytes);
  auto& mem = std::get<Memory>(data_);
  // A refused append moves the blob to a file for good: first the bytes held so far, then the new
  // ones. If 8 bytes are held and 4 more are refused, the file receives the 8 and then the 4. This
  // relies on a refused append having added nothing.
  auto admitted = mem.data.try_append(bytes, mem.limits);
  if (admitted) return bytes.size();
  ZLOG_DEBUG(kTarget, "moving temp blob to disk", logging::field("reason", std::string(to_text(admitted.error()))));
  auto file = inner_->fs.new_temp_blob_sync();
  if (!file) return std::unexpected(io_error_of(file.error()));
  // A failure here drops the new file (deleting it) and leaves the bytes in memory.
  if (auto ok = write_all_to(*file, mem.data.data()); !ok) return std::unexpected(std::move(ok.error()));
  // The file already holds all earlier bytes, so it takes over even if this write fails or is
  // partial, and the caller gets the file's own result. `mem` refers into `data_` and is invalid
  // after the assignment that follows.
  auto written = file->write(bytes);
  data_ = std::move(*file);
  return written;
}

std::expected<void, IoError> TieredTempBlob::flush() {
  if (auto* file = std::get_if<FsTempBlob>(&data_)) return file->flush();
  return {};
}

Task<BlobResult<std::uint64_t>> TieredTempBlob::persist_to_path(std::filesystem::path path, bool sync_data) && {
  // Everything is handed over by value, so the running task needs nothing from this temporary
  // blob, which is used up by the call.
  return persist_temp(std::move(data_), std::move(inner_), std::move(path), sync_data);
}

// TieredBlobStore

Task<BlobResult<TieredBlobStore>> TieredBlobStore::create(BlobStoreConfig config) {
  // Must come before the file store is created, because `config` is moved into that call. A
  // missing parameter store is treated as a setup mistake and panics instead of returning an
  // error.
  auto parameters = config.registry.try_get<configuration::ParameterStore>();
  if (!parameters) zelto::panic("the tiered blob store needs the instance's parameter store in its registry");
  auto aggregate = process_aggregate();
  auto checked = co_await FsBlobStore::create_on_one_volume(std::move(config));
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  // From here the registry has to be given back, which the Inner built below does on shutdown or
  // destruction.
  auto registry = open_registry(checked->working_dir());
  if (!registry) co_return std::unexpected(std::move(registry.error()));
  co_return TieredBlobStore(
      std::make_shared<Inner>(std::move(*registry), std::move(aggregate), std::move(*checked), std::move(parameters)));
}

const std::filesystem::path& TieredBlobStore::working_dir() const { return inner_->fs.working_dir(); }

Task<bool> TieredBlobStore::exist(std::filesystem::path path) const {
  auto key = key_of(*inner_, path);
  // An invalid path is reported as absent, since this method has no way to return an error.
  if (!key) co_return false;
  auto guard = co_await inner_->registry->read();
  if (auto it = guard->nodes.find(*key); it != guard->nodes.end()) {
    // A file deleted behind the store's back is known but absent.
    if (is_file(it->second)) co_return co_await inner_->fs.exist(*key);
    co_return true;
  }
  // Read from the disk just now: a directory or a file that is there.
  auto found = co_await check_for_fs_node(inner_->fs, *key);
  // A failed disk lookup also counts as absent. The result is not entered in the registry, as only
  // the read lock is held.
  co_return found && found->has_value();
}

Task<BlobResult<void>> TieredBlobStore::create_dir_all(std::filesystem::path path) const {
  auto key = key_of(*inner_, path);
  if (!key) co_return std::unexpected(std::move(key.error()));
  auto guard = co_await inner_->registry->write();
  Registry& registry = *guard;
  // Only nodes added by this call are listed, so undoing never removes a directory that was known
  // before. For a/b/c with `a` already registered, the list holds a/b/c and a/b.
  std::vector<fs::path> inserted;
  const auto undo = [&] {
    for (const auto& p : inserted) registry.nodes.erase(p);
  };
  // Bounded by the path's components.
  for (fs::path a = *key; !a.empty(); a = a.parent_path()) {
    if (auto it = registry.nodes.find(a); it != registry.nodes.end()) {
      // The walk goes from the deepest directory up and does not stop at a known one, so every
      // ancestor is checked for being a file.
      if (is_directory(it->second)) continue;
      undo();
      co_return std::unexpected(tiered_error(Kind::NotADirectory, a));
    }
    auto found = co_await check_for_fs_node(inner_->fs, a);
    if (!found) {
      // No directory was made: the registry must not claim one.
      undo();
      co_return std::unexpected(std::move(found.error()));
    }
    if (found->has_value() && is_directory(**found)) continue;
    if (found->has_value() && is_file(**found)) {
      undo();
      co_return std::unexpected(tiered_error(Kind::NotADirectory, a));
    }
    registry.nodes.insert_or_assign(a, Node(DirectoryNode{}));
    inserted.push_back(a);
  }
  auto made = co_await inner_->fs.create_dir_all(*key);
  // Nodes are entered before the disk is touched, so a failed creation has to take them out again.
  // The write lock keeps others from seeing them in between.
  if (!made) undo();
  co_return made;
}

Task<std::optional<std::uint64_t>> TieredBlobStore::size(std::filesystem::path path) const {
  auto key = key_of(*inner_, path);
  if (!key) co_return std::nullopt;
  auto guard = co_await inner_->registry->read();
  auto data = co_await get_data(*guard, inner_->fs, *key);
  if (!data) co_return std::nullopt;
  // An in-memory blob may have no file, so its size must come from the registry's data.
  if (const auto* mem = std::get_if<SharedMemoryData>(&*data)) co_return (*mem)->size();
  co_return co_await inner_->fs.size(*key);
}

Task<BlobResult<void>> TieredBlobStore::remove(std::filesystem::path path) const {
  auto key = key_of(*inner_, path);
  if (!key) co_return std::unexpected(std::move(key.error()));
  auto guard = co_await inner_->registry->write();
  auto data = co_await get_data(*guard, inner_->fs, *key);
  if (!data) co_return std::unexpected(std::move(data.error()));
  // `data` is separate from the node, so it can still be examined after the erase. Erasing a key
  // that has no node does nothing.
  guard->nodes.erase(*key);
  if (std::holds_alternative<SharedMemoryData>(*data)) co_return BlobResult<void>{};
  co_return co_await inner_->fs.remove(*key);
}

Task<BlobResult<void>> TieredBlobStore::remove_dir(std::filesystem::path path) const {
  auto key = key_of(*inner_, path);
  if (!key) co_return std::unexpected(std::move(key.error()));
  auto guard = co_await inner_->registry->write();
  Registry& registry = *guard;
  auto node = co_await node_entry(registry, inner_->fs, *key);
  if (!node) co_return std::unexpected(std::move(node.error()));
  if (*node == nullptr) co_return std::unexpected(tiered_error(Kind::NoSuchDirectory, *key));
  if (!is_directory(**node)) co_return std::unexpected(tiered_error(Kind::NotADirectory, *key));
  // In-memory children do not show up on disk, so the registry is searched before the directory is
  // removed. The empty key is skipped because its parent path is also empty, which would make the
  // root its own child.
  for (const auto& [k, n] : registry.nodes) {
    if (!k.empty() && k.parent_path() == *key) co_return std::unexpected(tiered_error(Kind::DirNotEmpty, *key));
  }
  auto removed = co_await inner_->fs.remove_dir(*key);
  // The node is dropped only after the disk has agreed, so a refused removal leaves the directory
  // registered.
  if (removed) registry.nodes.erase(*key);
  co_return removed;
}

Task<BlobResult<void>> TieredBlobStore::remove_dir_all(std::filesystem::path path) const {
  auto key = key_of(*inner_, path);
  if (!key) co_return std::unexpected(std::move(key.error()));
  auto guard = co_await inner_->registry->write();
  // The namespace is needed: the member function of the same name would otherwise hide the free
  // function.
  co_return co_await tiered::remove_dir_all(*guard, inner_->fs, std::move(*key));
}

Task<BlobResult<std::uint64_t>> TieredBlobStore::write_all(std::filesystem::path path, BoxedAsyncReader reader,
                                                           bool sync_data) const {
  auto key = key_of(*inner_, path);
  if (!key) co_return std::unexpected(std::move(key.error()));
  // Limits are read once, so the whole write is judged by the same values even if the parameters
  // change meanwhile.
  const BlobMemoryLimits limits = inner_->limits.current();
  // This lock is held while the caller's reader is drained. A reader that itself waits for an
  // operation on the same registry would therefore never finish.
  auto guard = co_await inner_->registry->write();
  Registry& registry = *guard;
  auto found = co_await get_or_create_data_node(registry, inner_->fs, *key, sync_data, limits);
  if (!found) co_return std::unexpected(std::move(found.error()));
  Node* node = *found;
  if (is_directory(*node)) co_return std::unexpected(tiered_error(Kind::NotData, *key));

  BlobBytes prefix;
  if (is_memory(*node) && !sync_data) {
    auto mut = SharedMemoryData::reset_and_try_make_mut(std::get<SharedMemoryData>(*node), limits);
    if (!mut) {
      moving_to_disk(mut.error());
    } else {
      TrackedMemoryData& data = **mut;
      const std::uint64_t remaining = data.estimate_remaining_space(limits);
      // One byte more than fits is requested, to tell a blob that just fits from one that is too
      // large. With 100 bytes remaining, the bound is 101: a 100-byte blob ends below it and stays
      // in memory, while a longer one reaches it and moves to disk. The maximum is left alone
      // because adding one would wrap to zero.
      const std::uint64_t bound = remaining == std::numeric_limits<std::uint64_t>::max() ? remaining : remaining + 1;
      BlobBytes& buf = data.unadmitted_buffer();
      // Bounded by `bound` bytes.
      while (buf.size() < bound) {
        const std::size_t old = buf.size();
        const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunk, bound - old));
        // The buffer is grown by a full chunk to read into and then cut back to what arrived, so
        // its size is always the number of bytes received when the loop tests it.
        buf.resize(old + chunk);
        auto n = co_await reader->read(std::span(buf.data() + old, chunk));
        if (!n) {
          buf.resize(old);
          if (n.error().code == std::errc::interrupted) continue;
          // Partly read content is discarded, so a failed write leaves an empty buffer in the node
          // and not a truncated blob. Nothing was counted against the limits yet.
          buf.clear();
          co_return std::unexpected(BlobStoreError::io(std::move(n.error())));
        }
        buf.resize(old + *n);
        if (*n == 0) break;
      }
      const std::uint64_t n = buf.size();
      auto admitted = data.tracker().add_byte_count(n, limits);
      // Both conditions are needed: the limits must accept the bytes, and the reader must have
      // ended before the bound. Otherwise there may be more to read, and the blob goes to disk.
      if (admitted && n < bound) co_return n;
      // The bytes must be taken out before the node is overwritten below, which drops the node's
      // hold on them.
      prefix = data.take_bytes();
      moving_to_disk(admitted ? MemoryLimitExceeded::PerBlob : admitted.error());
    }
  }
  // A file node is replaced by a new one: the count of file nodes stays as it was.
  *node = FileTrackingGuard{};
  // The reader has already given up the prefix, so it is played back ahead of the rest. If memory
  // was never tried, the prefix is empty and the file store reads straight from the caller's
  // reader.
  auto rest = std::make_unique<PrefixedReader>(std::move(prefix), std::move(reader));
  co_return co_await inner_->fs.write_all(*key, std::move(rest), sync_data);
}

Task<BlobResult<std::uint64_t>> TieredBlobStore::write_all_at(std::filesystem::path path,
                                                              std::span<const std::uint8_t> input_buffer,
                                                              std::uint64_t offset, bool sync_data) const {
  // `input_buffer` is only a view, so the caller must keep its bytes alive until the task has
  // finished.
  auto key = key_of(*inner_, path);
  if (!key) co_return std::unexpected(std::move(key.error()));
  const BlobMemoryLimits limits = inner_->limits.current();
  auto guard = co_await inner_->registry->write();
  Registry& registry = *guard;
  auto found = co_await get_or_create_data_node(registry, inner_->fs, *key, sync_data, limits);
  if (!found) co_return std::unexpected(std::move(found.error()));
  Node* node = *found;
  if (is_directory(*node)) co_return std::unexpected(tiered_error(Kind::NotData, *key));

  if (auto* mem = std::get_if<SharedMemoryData>(node)) {
    bool to_disk = sync_data;
    if (!to_disk) {
      // The end saturates at the 64-bit maximum instead of wrapping to a small number that would
      // seem to fit. Offset 90 with 20 bytes gives 110, and the blob goes to disk if the estimate
      // is 110 or less.
      const std::uint64_t end = offset > std::numeric_limits<std::uint64_t>::max() - input_buffer.size()
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : offset + input_buffer.size();
      to_disk = end >= (*mem)->estimate_remaining_space(limits);
    }
    if (!to_disk) {
      auto mut = SharedMemoryData::try_make_mut(*mem, limits);
      if (mut) {
        auto written = (*mut)->try_write_at(input_buffer, offset, limits);
        // The result is the size of the whole blob after the write, not the number of bytes passed
        // in.
        if (written) co_return (*mut)->size();
        moving_to_disk(written.error());
      } else {
        moving_to_disk(mut.error());
      }
    }
    // The handle is copied first because assigning the node destroys what `mem` points to.
    SharedMemoryData data = *mem;
    *node = FileTrackingGuard{};
    // The old content must be in the file before the new bytes are placed over it. For a 10-byte
    // blob and 4 bytes at offset 8, the file first gets all 10 and then bytes 8 to 11. This step
    // asks for no flush; `sync_data` goes with the write that follows.
    auto moved = co_await write_memory_to_file(inner_->fs, *key, std::move(data), false);
    if (!moved) co_return std::unexpected(std::move(moved.error()));
  }
  co_return co_await inner_->fs.write_all_at(*key, input_buffer, offset, sync_data);
}

Task<BlobResult<std::vector<std::uint8_t>>> TieredBlobStore::read_exact_at_vec(std::filesystem::path path,
                                                                               std::uint64_t offset,
                                                                               std::size_t len) const {
  const FsBlobStore& disk = inner_->fs;
  // The task is created in its own statement so that the two closures are not temporaries inside a
  // co_await expression, for the reason given at `blocking`.
  auto reading = read_exact_from_tier<std::vector<std::uint8_t>>(
      *inner_, std::move(path), offset, len,
      [&disk, offset, len](fs::path key) { return disk.read_exact_at_vec(std::move(key), offset, len); },
      [](std::span<const std::uint8_t> bytes) { return std::vector<std::uint8_t>(bytes.begin(), bytes.end()); });
  co_return co_await std::move(reading);
}

Task<BlobResult<base::HeadroomBytes>> TieredBlobStore::read_exact_at_room(std::filesystem::path path,
                                                                         std::uint64_t offset, std::size_t len,
                                                                         std::size_t room) const {
  const FsBlobStore& disk = inner_->fs;
  auto reading = read_exact_from_tier<base::HeadroomBytes>(
      *inner_, std::move(path), offset, len,
      [&disk, offset, len, room](fs::path key) { return disk.read_exact_at_room(std::move(key), offset, len, room); },
      [room](std::span<const std::uint8_t> bytes) { return base::HeadroomBytes::copy_of(bytes, room); });
  co_return co_await std::move(reading);
}

Task<BlobResult<TieredBlob>> TieredBlobStore::open_blob(std::filesystem::path path) const {
  auto key = key_of(*inner_, path);
  if (!key) co_return std::unexpected(std::move(key.error()));
  auto guard = co_await inner_->registry->read();
  auto data = co_await get_data(*guard, inner_->fs, *key);
  if (!data) co_return std::unexpected(std::move(data.error()));
  // The handle moved here is the local one, so the registry's node is untouched. The reader keeps
  // its content through that handle after the lock is released.
  if (auto* mem = std::get_if<SharedMemoryData>(&*data)) co_return TieredBlob(TieredBlob::Memory{std::move(*mem), 0});
  auto file = co_await inner_->fs.open_blob(*key);
  if (!file) co_return std::unexpected(std::move(file.error()));
  co_return TieredBlob(std::move(*file));
}

Task<BlobResult<std::vector<std::uint8_t>>> TieredBlobStore::read_blob(std::filesystem::path path) const {
  auto key = key_of(*inner_, path);
  if (!key) co_return std::unexpected(std::move(key.error()));
  auto guard = co_await inner_->registry->read();
  auto data = co_await get_data(*guard, inner_->fs, *key);
  if (!data) co_return std::unexpected(std::move(data.error()));
  if (const auto* mem = std::get_if<SharedMemoryData>(&*data)) co_return (*mem)->data().to_vector();
  co_return co_await inner_->fs.read_blob(*key);
}

Task<BlobResult<TieredTempBlob>> TieredBlobStore::new_temp_blob() const {
  return new_temp_blob_within(std::numeric_limits<std::uint64_t>::max());
}

Task<BlobResult<TieredTempBlob>> TieredBlobStore::new_temp_blob_within(std::uint64_t max_memory_bytes) const {
  BlobMemoryLimits limits = inner_->limits.current();
  // The caller's cap can only tighten the configured limit: a limit of 10 with a cap of 4 gives 4,
  // and the maximum passed by new_temp_blob leaves 10.
  limits.max_blob_size = std::min(limits.max_blob_size, max_memory_bytes);
  // Once the store has given its registry back, new temporary blobs start as files.
  if (!inner_->released.load(std::memory_order_acquire)) {
    auto data = TrackedMemoryData::create(inner_->aggregate, limits);
    // The limits travel with the blob, so later appends are held to the same cap. Sharing `inner_`
    // keeps the file store and registry available for a later move to disk or persist, and delays
    // the destructor of Inner until the blob is gone.
    if (data) co_return TieredTempBlob(TieredTempBlob::Memory{std::move(*data), limits}, inner_);
  }
  ZLOG_DEBUG(kTarget, "creating temp blob on disk",
             logging::field("reason", std::string(to_text(MemoryLimitExceeded::Aggregate))));
  auto file = co_await inner_->fs.new_temp_blob();
  if (!file) co_return std::unexpected(std::move(file.error()));
  co_return TieredTempBlob(std::move(*file), inner_);
}

Task<BlobResult<std::vector<std::filesystem::path>>> TieredBlobStore::get_child_dirs(std::filesystem::path path) const {
  auto key = key_of(*inner_, path);
  if (!key) co_return std::unexpected(std::move(key.error()));
  auto guard = co_await inner_->registry->read();
  auto listed = co_await inner_->fs.get_child_dirs(*key);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  // The disk listing alone would miss what only the registry knows. Both are combined under one
  // read lock, so a blob moving between tiers cannot slip through. The final flag selects
  // directories.
  co_return merge_listing(*guard, *key, std::move(*listed), true);
}

Task<BlobResult<std::vector<std::filesystem::path>>> TieredBlobStore::get_child_files(
    std::filesystem::path path) const {
  auto key = key_of(*inner_, path);
  if (!key) co_return std::unexpected(std::move(key.error()));
  auto guard = co_await inner_->registry->read();
  auto listed = co_await inner_->fs.get_child_files(*key);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  co_return merge_listing(*guard, *key, std::move(*listed), false);
}

Task<shutdown::Residue> TieredBlobStore::shutdown() const {
  // A local reference keeps the shared state alive across the waits below, whatever happens to the
  // store object.
  auto inner = inner_;
  {
    // Waiting for the write lock lets operations already holding the registry finish, so their
    // in-memory results are included.
    auto guard = co_await inner->registry->write();
    // A repeated shutdown skips this part and goes on to the file store's own shutdown.
    if (!inner->released.exchange(true)) {
      auto blobs = memory_blobs(*guard);
      if (!blobs.empty()) {
        // The list is copied into the closure, not moved, because mark_written needs it afterwards
        // to match results with paths.
        auto work = [store = inner->fs, blobs]() { return write_blobs_blocking(store, blobs); };
        auto handle = utils::TaskExecutor::current().spawn_blocking(kReplaceTask, std::move(work));
        auto written = co_await handle.join();
        if (written) {
          // Nodes change only when the worker has reported back. If the join fails, it is unknown
          // which files were completed, so all blobs keep their memory nodes.
          mark_written(*guard, blobs, *written);
        } else {
          ZLOG_ERROR(kTarget, "could not write the in-memory blobs to disk", logging::field("error", written.error().message()));
        }
      }
      give_back(*inner, *guard);
    }
  }
  // The block above has ended, so the registry lock is free while the file store shuts down.
  co_return co_await inner->fs.shutdown();
}

}  // namespace zelto::blob_storage::tiered
