// Files of the earlier attachment store. It kept no records: a file at <shard>/<id text> was what
// made an attachment complete, written as plain bytes even when the instance was encrypted. Such
// a file is recorded complete here once its content is checked against the id its name gives;
// under an encrypted blob store its plain bytes are taken into the store first. A file whose
// content does not match its name is left alone (it never was this attachment).
//
// The pass runs once per directory: the marker file at the directory's top says it is done.
#include <fstream>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "blob_storage/blob_store.h"
#include "blob_storage/io.h"
#include "logging/log.h"
#include "peer/attachments/log_target.h"
#include "peer/attachments/attachments.h"
#include "peer/attachments/content_id.h"
#include "peer/attachments/metadata/attachment_metadata.h"
#include "peer/attachments/model/attachment.h"
#include "peer/attachments/model/error.h"
#include "utils/task_executor.h"

namespace zelto::peer::attachments {

namespace {

constexpr std::string_view kMarker = "__zelto_attachments_files_recorded";
constexpr std::size_t kEarlierShardLen = 6;

struct Candidate {
  types::AttachmentId id;
  std::filesystem::path file;
};

// The files named <shard>/<id text> directly under `root`, whose shard is their name's prefix.
std::vector<Candidate> list_candidates(const std::filesystem::path& root) {
  std::vector<Candidate> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator dirs(root, ec), end; !ec && dirs != end; dirs.increment(ec)) {
    const std::string shard = dirs->path().filename().string();
    if (shard.size() != kEarlierShardLen || !dirs->is_directory(ec)) continue;
    std::error_code inner;
    for (std::filesystem::directory_iterator files(dirs->path(), inner); !inner && files != end;
         files.increment(inner)) {
      if (!files->is_regular_file(inner)) continue;
      const std::string name = files->path().filename().string();
      if (!name.starts_with(shard)) continue;
      auto id = types::AttachmentId::from_text(name);
      if (!id || id->to_string() != name) continue;
      out.push_back(Candidate{std::move(*id), files->path()});
    }
  }
  return out;
}

// Read and hashed in pieces large enough that BLAKE3 hashes many chunks side by side, all in one
// blocking job: the files are read once, at the first start after the earlier layout.
constexpr std::size_t kEarlierHashPiece = std::size_t{1} << 20;

std::expected<IdAndLen, AttachmentPeerError> hash_earlier_file(blob_storage::ExternalFile file) {
  ContentHasher hasher;
  std::vector<std::uint8_t> piece(kEarlierHashPiece);
  auto nothing = [](std::span<const std::uint8_t>) -> std::expected<void, AttachmentPeerError> { return {}; };
  auto ended = hash_file_pieces(file, hasher, piece, std::numeric_limits<std::uint64_t>::max(), nothing);
  if (!ended) return std::unexpected(std::move(ended.error()));
  auto id = std::move(hasher).finish();
  if (!id) return std::unexpected(AttachmentPeerError(std::move(id.error())));
  return std::move(*id);
}

runtime::Task<std::expected<IdAndLen, AttachmentPeerError>> hash_external(std::filesystem::path path) {
  auto file = co_await blob_storage::open_external_file_blocking(std::move(path));
  if (!file) co_return std::unexpected(AttachmentPeerError(std::move(file.error())));
  auto job = [file = std::move(*file)]() mutable { return hash_earlier_file(std::move(file)); };
  auto handle = utils::TaskExecutor::current().spawn_blocking("attachment hash of earlier file", std::move(job));
  auto joined = co_await handle.join();
  if (!joined) co_return std::unexpected(AttachmentPeerError(blob_storage::BlobStoreError::spawn(std::move(joined.error()))));
  co_return std::move(*joined);
}

}  // namespace

runtime::Task<std::expected<void, AttachmentPeerError>> Attachments::adopt_unrecorded_files() const {
  const auto marker = directory_ / kMarker;
  std::error_code ec;
  if (std::filesystem::exists(marker, ec)) co_return std::expected<void, AttachmentPeerError>{};
  auto store = blob_store_.try_borrow_to("record the files of the earlier layout");
  if (!store) co_return std::unexpected(AttachmentPeerError::other(store.error().message()));

  const auto candidates = list_candidates(directory_);
  for (const auto& candidate : candidates) {
    {
      auto txn = co_await metadata_->read_transaction();
      if (!txn) co_return std::unexpected(std::move(txn.error()));
      auto record = co_await metadata_->get_attachment(**txn, candidate.id);
      if (!record) co_return std::unexpected(std::move(record.error()));
      if (*record) continue;
    }
    std::filesystem::path earlier_file = candidate.file;
    auto hashed = co_await hash_external(std::move(earlier_file));
    if (!hashed) {
      ZLOG_DEBUG(kAttachmentsTarget, "Cannot read the earlier file of attachment " + candidate.id.to_string(),
                 logging::display("error", hashed.error().message()));
      continue;
    }
    if (hashed->id != candidate.id) {
      ZLOG_WARN(kAttachmentsTarget, "The file of attachment " + candidate.id.to_string() +
                             " holds other content; it is not recorded");
      continue;
    }
    const auto internal = internal_attachment_path(candidate.id);
    // Under plain files the earlier file already is the store's; any other back end keeps its
    // own copy, so the plain bytes move in.
    if (!co_await (*store)->exist(internal)) {
      std::filesystem::path shard_dir = internal.parent_path();
      (void)co_await (*store)->create_dir_all(std::move(shard_dir));
      auto copied = co_await (*store)->copy_external_file_to(candidate.file, internal, true);
      if (!copied) co_return std::unexpected(AttachmentPeerError(std::move(copied.error())));
      auto removed = co_await blob_storage::remove_external_file(candidate.file);
      if (!removed) co_return std::unexpected(AttachmentPeerError(std::move(removed.error())));
      std::error_code dir_ec;
      std::filesystem::remove(candidate.file.parent_path(), dir_ec);  // only when empty
    }
    auto txn = co_await metadata_->write_transaction();
    if (!txn) co_return std::unexpected(std::move(txn.error()));
    const Attachment record = Attachment::complete(hashed->len);
    auto saved = co_await metadata_->save_attachment(**txn, candidate.id, record);
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    auto committed = co_await (*txn)->commit();
    if (!committed) co_return std::unexpected(AttachmentPeerError(std::move(committed.error())));
    ZLOG_DEBUG(kAttachmentsTarget, "Recorded the earlier file of attachment " + candidate.id.to_string());
  }
  std::ofstream(marker) << "1\n";
  co_return std::expected<void, AttachmentPeerError>{};
}

runtime::Task<std::expected<std::vector<std::uint8_t>, AttachmentPeerError>> Attachments::read_complete_attachment(
    AttachmentHandle handle) const {
  const auto& record = handle.attachment();
  if (!record.is_complete()) co_return std::unexpected(AttachmentPeerError::incomplete_attachment(handle.id()));
  auto store = blob_store_.try_borrow_to("read an attachment");
  if (!store) co_return std::unexpected(AttachmentPeerError::other(store.error().message()));
  std::filesystem::path internal = internal_attachment_path(handle.id());
  auto data = co_await (*store)->read_blob(std::move(internal));
  if (!data) co_return std::unexpected(AttachmentPeerError(std::move(data.error())));
  // A file shorter or longer than its record is not the attachment.
  if (data->size() != record.len()) co_return std::unexpected(AttachmentPeerError::incomplete_attachment(handle.id()));
  co_return std::move(*data);
}

}  // namespace zelto::peer::attachments
