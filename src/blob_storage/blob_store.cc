/*
 * Opens and deletes files by plain path, outside any store, without blocking the calling task.
 * Each coroutine hands the work to the current TaskExecutor, awaits it and turns a failure into a
 * BlobStoreError.
 */
#include "blob_storage/blob_store.h"

#include <unistd.h>

namespace zelto::blob_storage {

Task<BlobResult<BoxedAsyncReader>> open_external_file(std::filesystem::path external) {
  auto file = co_await AsyncFile::open(utils::TaskExecutor::current(), std::move(external));
  if (!file) co_return std::unexpected(BlobStoreError::external_io(std::move(file.error())));
  co_return BoxedAsyncReader(std::make_unique<AsyncFile>(std::move(*file)));
}

Task<BlobResult<ExternalFile>> open_external_file_blocking(std::filesystem::path external) {
  auto handle = utils::TaskExecutor::current().spawn_blocking(
      "BlobStore open external file",
      [external = std::move(external)]() -> std::expected<ExternalFile, IoError> { return ExternalFile::open(external); });
  auto joined = co_await handle.join();
  // Two layers of result: the outer one fails when the job itself could not be joined, the inner
  // one when the job ran but the open failed.
  if (!joined) co_return std::unexpected(BlobStoreError::spawn(std::move(joined.error())));
  if (!*joined) co_return std::unexpected(BlobStoreError::external_io(std::move(joined->error())));
  co_return std::move(**joined);
}

Task<BlobResult<void>> remove_external_file(std::filesystem::path external) {
  auto handle = utils::TaskExecutor::current().spawn_blocking(
      "BlobStore remove external file", [external = std::move(external)]() -> std::expected<void, IoError> {
        // A path that does not exist counts as a failure here, and a symbolic link is removed
        // itself, not its target.
        if (::unlink(external.c_str()) != 0) return std::unexpected(IoError::last());
        return {};
      });
  auto joined = co_await handle.join();
  if (!joined) co_return std::unexpected(BlobStoreError::spawn(std::move(joined.error())));
  if (!*joined) co_return std::unexpected(BlobStoreError::external_io(std::move(joined->error())));
  co_return BlobResult<void>{};
}

}  // namespace zelto::blob_storage
