/*
 * Derives the paths of one session's metadata database and update files and turns each file
 * operation into a call on the blob store. The session's config is built once by its factory and
 * only read afterwards. An update file holds nothing but a store handle and a path, so two objects
 * with the same path address the same file. The operations are coroutines that hand a store's
 * error back as a value; deleting a whole session instead gathers its failures into one error.
 */
#include "sync_docs/storage/layout.h"

#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "backend_sqlite3/environment.h"
#include "blob_storage/io.h"
#include "logging/log.h"

namespace zelto::sync_docs::storage {

namespace {
constexpr std::string_view kTarget = "zelto_sync_docs::storage";

// Gives Variant("message"), for example Io("..."), the form a blob failure has both in the log and
// in the combined error of do_delete_all().
std::string blob_error_debug(const blob_storage::BlobStoreError& e) {
  return fmt::format("{}(\"{}\")", e.variant_name(), e.message());
}
}  // namespace

std::string update_file_name(std::string_view prefix, message::UpdateFileIndex index) {
  // {:05} only pads, it never cuts: 7 becomes 00007, but 123456 would keep its six digits. The
  // modulo is what holds the name to five, 123456 % 100000 = 23456.
  return fmt::format("{}{:05}", prefix, index.value() % 100000);
}

std::shared_ptr<const SessionStorageConfig> SessionStorageConfig::make(std::string local_text, std::string remote_text,
                                                                       const std::filesystem::path& root,
                                                                       blob_storage::DynamicBlobStore blob_store,
                                                                       std::optional<text_utils::Passphrase> passphrase) {
  std::filesystem::path metadata_dir = root / local_text / remote_text;
  // No root in front, unlike metadata_dir: the blob store resolves this path against its own
  // working directory.
  std::filesystem::path blob_dir = std::filesystem::path(local_text + "/" + remote_text);
  std::shared_ptr<const text_utils::Passphrase> key;
  // Without a passphrase `key` stays null, so readers of passphrase() must expect a null pointer.
  if (passphrase) key = std::make_shared<const text_utils::Passphrase>(std::move(*passphrase));
  // Both directories have to be built before this line, as remote_text is moved from here.
  return std::make_shared<const SessionStorageConfig>(std::move(remote_text), std::move(metadata_dir),
                                                      std::move(blob_dir), std::move(blob_store), std::move(key));
}

runtime::Task<store_backend::Result<bool>> SessionStorageConfig::metadata_db_exists() const {
  co_return co_await backend_sqlite3::Backend::exists(metadata_dir_);
}

runtime::Task<std::expected<void, StorageError>> SessionStorageConfig::do_delete_all() const {
  std::vector<std::string> errors;
  ZLOG_TRACE(kTarget, "deleting metadata DB... " + metadata_dir_.string());
  // A failure is collected, not returned, so that the directory below is still tried. Pushing it
  // first also puts the database's line first in the combined error.
  if (auto deleted = co_await backend_sqlite3::Backend::delete_(metadata_dir_); !deleted) {
    ZLOG_ERROR(kTarget, "failed to delete metadata DB! " + metadata_dir_.string() + ", " + deleted.error().debug());
    errors.push_back(deleted.error().debug());
  }
  ZLOG_TRACE(kTarget, "deleting blob store root... " + blob_dir_.string());
  // A directory that is already gone counts as a failure here, so a second call reports an Io
  // error for it.
  if (auto removed = co_await blob_store_.remove_dir_all(blob_dir_); !removed) {
    ZLOG_ERROR(kTarget, "failed to delete blob store root! " + blob_dir_.string() + ", " + blob_error_debug(removed.error()));
    errors.push_back(blob_error_debug(removed.error()));
  }
  if (errors.empty()) co_return std::expected<void, StorageError>{};
  // Two levels: the outer message names the peer, its cause holds one line per failure. With both
  // steps failed the cause reads "BackendInUse", a newline, then "Io(...".
  co_return std::unexpected(
      StorageError::msg("SessionStorage for remote peer " + remote_peer_text_ + " failed to delete_all()")
          .caused_by(StorageError::msg(fmt::format("{}", fmt::join(errors, "\n")))));
}

runtime::Task<blob_storage::BlobResult<void>> UpdateFile::create() const {
  // A whole-file write lands in a staged file that is renamed over the old one: the leftover is
  // replaced in one step on every back end, and an encrypted file gets a fresh header.
  auto reader = std::make_unique<blob_storage::SliceReader>(std::span<const std::uint8_t>{});
  // The false is sync_data: emptying the file asks for no sync, which is left to the writes that
  // follow.
  auto written = co_await store_.write_all(path_, std::move(reader), false);
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return blob_storage::BlobResult<void>{};
}

runtime::Task<blob_storage::BlobResult<std::uint64_t>> UpdateFile::write_at(std::span<const std::uint8_t> bytes,
                                                                            std::uint64_t offset, bool sync_data) const {
  // Writes in place and cuts nothing off, so a reused name needs create() first: 6 bytes at offset
  // 0 over a leftover of 39 would keep the other 33.
  co_return co_await store_.write_all_at(path_, bytes, offset, sync_data);
}

runtime::Task<blob_storage::BlobResult<std::uint64_t>> UpdateFile::persist(blob_storage::DynamicTempBlob temp,
                                                                           bool sync_data) const {
  // The temporary blob is used up by this call, whatever the outcome; a caller cannot persist it a
  // second time.
  co_return co_await std::move(temp).persist_to_path(path_, sync_data);
}

runtime::Task<blob_storage::BlobResult<blob_storage::DynamicBlob>> UpdateFile::open() const {
  co_return co_await store_.open_blob(path_);
}

runtime::Task<std::optional<std::uint64_t>> UpdateFile::size() const { co_return co_await store_.size(path_); }

std::filesystem::path UpdateFile::companion_path() const {
  std::filesystem::path p = path_;
  // += extends the file name itself, outbound_00001 to outbound_00001.ack; /= would make the
  // suffix an entry below it.
  p += std::string(kAckCompanionSuffix);
  return p;
}

runtime::Task<blob_storage::BlobResult<void>> UpdateFile::write_companion(std::span<const std::uint8_t> bytes,
                                                                          bool sync_data) const {
  // `bytes` is only a view that the task reads while it runs, so the caller must keep the data
  // alive until the task has finished.
  auto reader = std::make_unique<blob_storage::SliceReader>(bytes);
  auto written = co_await store_.write_all(companion_path(), std::move(reader), sync_data);
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return blob_storage::BlobResult<void>{};
}

runtime::Task<blob_storage::BlobResult<std::uint64_t>> UpdateFile::persist_companion(blob_storage::DynamicTempBlob temp,
                                                                                     bool sync_data) const {
  co_return co_await std::move(temp).persist_to_path(companion_path(), sync_data);
}

runtime::Task<blob_storage::BlobResult<blob_storage::DynamicBlob>> UpdateFile::open_companion() const {
  co_return co_await store_.open_blob(companion_path());
}

runtime::Task<blob_storage::BlobResult<std::vector<std::uint8_t>>> UpdateFile::read_companion() const {
  co_return co_await store_.read_blob(companion_path());
}

runtime::Task<blob_storage::BlobResult<void>> UpdateFile::remove_companion() const {
  auto removed = co_await store_.remove(companion_path());
  if (!removed) {
    const blob_storage::IoError* io = removed.error().io_error();
    // Only a missing file is forgiven, which makes removal repeatable. The null test comes first
    // because an error that is not an I/O error has no code to look at.
    if (io == nullptr || io->code != std::errc::no_such_file_or_directory) co_return std::unexpected(std::move(removed.error()));
  }
  co_return blob_storage::BlobResult<void>{};
}

}  // namespace zelto::sync_docs::storage
