/*
 * Routes blob operations to whichever of three back ends a variant holds. `create` picks the
 * alternative from the configuration, and the operations then reach it through `std::visit`,
 * mostly inside coroutines that await the back end's task. Paths and other owned arguments sit in
 * the coroutine's frame, but the store itself is reached through `this`, so it must outlive the
 * tasks it hands out. Readers and temporary blobs are wrapped in variants of their own on the way
 * back.
 */
#include "blob_storage/dynamic/dynamic_blob_store.h"

namespace zelto::blob_storage {

namespace {

// The held back end's result, with its value wrapped in the dynamic type.
template <class Out, class In>
Task<BlobResult<Out>> wrapped(Task<BlobResult<In>> task) {
  auto r = co_await std::move(task);
  if (!r) co_return std::unexpected(std::move(r.error()));
  // The variant picks its alternative from the type `In`. The three `Inner` variants list the back
  // ends in the same order, so a blob's index equals its store's index; the tests compare the two,
  // so keep the orders aligned.
  co_return Out(typename Out::Inner(std::move(*r)));
}

// Stops at the variant because the constructor of `DynamicBlobStore` is private: this free
// function cannot call it, while the member `create` can.
template <class Store>
Task<BlobResult<DynamicBlobStore::Inner>> build(BlobStoreConfig config) {
  auto store = co_await Store::create(std::move(config));
  if (!store) co_return std::unexpected(std::move(store.error()));
  co_return DynamicBlobStore::Inner(std::move(*store));
}

}  // namespace

// `std::visit` needs the same return type from every alternative, so a back end whose `read`
// differs fails to compile here.
std::expected<std::size_t, IoError> DynamicBlob::read(std::span<std::uint8_t> buf) {
  return std::visit([&](auto& blob) { return blob.read(buf); }, inner_);
}

std::expected<std::size_t, IoError> DynamicTempBlob::write(std::span<const std::uint8_t> bytes) {
  return std::visit([&](auto& temp) { return temp.write(bytes); }, inner_);
}

std::expected<void, IoError> DynamicTempBlob::flush() {
  return std::visit([](auto& temp) { return temp.flush(); }, inner_);
}

namespace {

// Owns the temporary blob in its frame, so the caller's handle may go before the persist ends.
Task<BlobResult<std::uint64_t>> persist_inner(DynamicTempBlob::Inner inner, std::filesystem::path path,
                                              bool sync_data) {
  co_return co_await std::visit(
      [&](auto& temp) { return std::move(temp).persist_to_path(std::move(path), sync_data); }, inner);
}

}  // namespace

// Deliberately not a coroutine: `inner_` is moved into the parameter of `persist_inner` during the
// call itself. A coroutine here would keep only `this` in its frame and depend on the caller's
// handle staying alive. Afterwards the handle holds a moved-from blob.
Task<BlobResult<std::uint64_t>> DynamicTempBlob::persist_to_path(std::filesystem::path path, bool sync_data) && {
  return persist_inner(std::move(inner_), std::move(path), sync_data);
}

Task<BlobResult<DynamicBlobStore>> DynamicBlobStore::create(BlobStoreConfig config) {
  // Comes before any back end is built, so a refused configuration leaves no working directory
  // behind.
  if (!config.storage_choice) {
    co_return std::unexpected(BlobStoreError::invalid_config("unspecified `DynStorageChoice` for `DynamicBlobStore`"));
  }
  if (std::holds_alternative<DynStorageChoice::Encrypted>(config.storage_choice->choice)) {
    auto inner = co_await build<encrypted::EncryptedBlobStore>(std::move(config));
    if (!inner) co_return std::unexpected(std::move(inner.error()));
    co_return DynamicBlobStore(std::move(*inner));
  }
  if (std::holds_alternative<DynStorageChoice::Tiered>(config.storage_choice->choice)) {
    auto inner = co_await build<tiered::TieredBlobStore>(std::move(config));
    if (!inner) co_return std::unexpected(std::move(inner.error()));
    co_return DynamicBlobStore(std::move(*inner));
  }
  // The plain store takes whatever the branches above did not match. A new alternative in
  // `DynStorageChoice` needs its own branch before this point, or it would be served by the plain
  // store.
  auto inner = co_await build<FsBlobStore>(std::move(config));
  if (!inner) co_return std::unexpected(std::move(inner.error()));
  co_return DynamicBlobStore(std::move(*inner));
}

// The explicit return type matters: with a deduced one the lambda would return a copy, and the
// reference given to the caller would dangle.
const std::filesystem::path& DynamicBlobStore::working_dir() const {
  return std::visit([](const auto& s) -> const std::filesystem::path& { return s.working_dir(); }, inner_);
}

Task<bool> DynamicBlobStore::exist(std::filesystem::path path) const {
  co_return co_await std::visit([&](const auto& s) { return s.exist(std::move(path)); }, inner_);
}

Task<BlobResult<void>> DynamicBlobStore::create_dir_all(std::filesystem::path path) const {
  co_return co_await std::visit([&](const auto& s) { return s.create_dir_all(std::move(path)); }, inner_);
}

Task<std::optional<std::uint64_t>> DynamicBlobStore::size(std::filesystem::path path) const {
  co_return co_await std::visit([&](const auto& s) { return s.size(std::move(path)); }, inner_);
}

Task<BlobResult<void>> DynamicBlobStore::remove(std::filesystem::path path) const {
  co_return co_await std::visit([&](const auto& s) { return s.remove(std::move(path)); }, inner_);
}

// The batch is passed on whole, so the back end sets the stopping rule. In the tests, three paths
// with the second one missing give `removed` 1 and leave the third blob in place.
Task<BatchRemoval> DynamicBlobStore::remove_each(std::vector<std::filesystem::path> paths) const {
  co_return co_await std::visit([&](const auto& s) { return s.remove_each(std::move(paths)); }, inner_);
}

// Unlike `remove_each`, a failure here does not end the batch: three directories give three
// results, in the order passed.
Task<std::vector<BlobResult<void>>> DynamicBlobStore::remove_dirs(std::vector<std::filesystem::path> paths) const {
  co_return co_await std::visit([&](const auto& s) { return s.remove_dirs(std::move(paths)); }, inner_);
}

Task<BlobResult<std::vector<std::vector<std::filesystem::path>>>> DynamicBlobStore::get_child_files_of_each(
    std::vector<std::filesystem::path> dirs) const {
  co_return co_await std::visit([&](const auto& s) { return s.get_child_files_of_each(std::move(dirs)); }, inner_);
}

Task<BlobResult<void>> DynamicBlobStore::remove_dir(std::filesystem::path path) const {
  co_return co_await std::visit([&](const auto& s) { return s.remove_dir(std::move(path)); }, inner_);
}

Task<BlobResult<void>> DynamicBlobStore::remove_dir_all(std::filesystem::path path) const {
  co_return co_await std::visit([&](const auto& s) { return s.remove_dir_all(std::move(path)); }, inner_);
}

Task<BlobResult<std::uint64_t>> DynamicBlobStore::write_all(std::filesystem::path path, BoxedAsyncReader reader,
                                                            bool sync_data) const {
  co_return co_await std::visit(
      [&](const auto& s) { return s.write_all(std::move(path), std::move(reader), sync_data); }, inner_);
}

// The result is the blob's size after the write, not the count of bytes written: two bytes at
// offset 40 of a 40-byte blob give 42.
Task<BlobResult<std::uint64_t>> DynamicBlobStore::write_all_at(std::filesystem::path path,
                                                               std::span<const std::uint8_t> input_buffer,
                                                               std::uint64_t offset, bool sync_data) const {
  co_return co_await std::visit(
      [&](const auto& s) { return s.write_all_at(std::move(path), input_buffer, offset, sync_data); }, inner_);
}

// Returns the resulting size as well, so a write with no bytes gives the current size. Starting
// past the end leaves a gap that reads as zeros.
Task<BlobResult<std::uint64_t>> DynamicBlobStore::write_pieces_at(std::filesystem::path path, BytePieces bytes,
                                                                  std::uint64_t offset, bool sync_data) const {
  co_return co_await std::visit(
      [&](const auto& s) { return s.write_pieces_at(std::move(path), std::move(bytes), offset, sync_data); }, inner_);
}

Task<BlobResult<std::vector<std::uint8_t>>> DynamicBlobStore::read_exact_at_vec(std::filesystem::path path,
                                                                                std::uint64_t offset,
                                                                                std::size_t len) const {
  co_return co_await std::visit([&](const auto& s) { return s.read_exact_at_vec(std::move(path), offset, len); },
                                inner_);
}

Task<BlobResult<base::HeadroomBytes>> DynamicBlobStore::read_exact_at_room(std::filesystem::path path,
                                                                          std::uint64_t offset, std::size_t len,
                                                                          std::size_t room) const {
  co_return co_await std::visit(
      [&](const auto& s) { return s.read_exact_at_room(std::move(path), offset, len, room); }, inner_);
}

// Each back end has its own reader type, so wrapping happens inside the visitor; otherwise the
// alternatives would return different task types and the visit would not compile.
Task<BlobResult<DynamicBlob>> DynamicBlobStore::open_blob(std::filesystem::path path) const {
  co_return co_await std::visit([&](const auto& s) { return wrapped<DynamicBlob>(s.open_blob(std::move(path))); },
                                inner_);
}

Task<BlobResult<std::vector<std::uint8_t>>> DynamicBlobStore::read_blob(std::filesystem::path path) const {
  co_return co_await std::visit([&](const auto& s) { return s.read_blob(std::move(path)); }, inner_);
}

Task<BlobResult<DynamicTempBlob>> DynamicBlobStore::new_temp_blob() const {
  co_return co_await std::visit([](const auto& s) { return wrapped<DynamicTempBlob>(s.new_temp_blob()); }, inner_);
}

// Uses `get_if` because a visit would require this method on all the back ends. Without a tiered
// store the limit is ignored.
Task<BlobResult<DynamicTempBlob>> DynamicBlobStore::new_temp_blob_within(std::uint64_t max_memory_bytes) const {
  if (const auto* tiered = std::get_if<tiered::TieredBlobStore>(&inner_)) {
    co_return co_await wrapped<DynamicTempBlob>(tiered->new_temp_blob_within(max_memory_bytes));
  }
  co_return co_await new_temp_blob();
}

Task<BlobResult<std::vector<std::filesystem::path>>> DynamicBlobStore::get_child_dirs(std::filesystem::path path) const {
  co_return co_await std::visit([&](const auto& s) { return s.get_child_dirs(std::move(path)); }, inner_);
}

// Paths come back relative to the working directory, as "docs/a" for "docs". No order is imposed
// here, so callers that need one must sort.
Task<BlobResult<std::vector<std::filesystem::path>>> DynamicBlobStore::get_child_files(
    std::filesystem::path path) const {
  co_return co_await std::visit([&](const auto& s) { return s.get_child_files(std::move(path)); }, inner_);
}

// Gives up the back end's directory lock, after which a new store can be created over the same
// working directory.
Task<shutdown::Residue> DynamicBlobStore::shutdown() const {
  co_return co_await std::visit([](const auto& s) { return s.shutdown(); }, inner_);
}

}  // namespace zelto::blob_storage
