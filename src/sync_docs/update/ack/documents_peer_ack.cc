// The documents peer's entry points for the remote's answer to a sent update file.
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "logging/log.h"
#include "sync_docs/documents_peer/documents_peer.h"
#include "sync_docs/record/trailer.h"
#include "sync_docs/sync_controller/sync_controller.h"
#include "sync_docs/update/ack/ack.h"
#include "sync_docs/update/ack/companion.h"
#include "utils/kron.h"
#include "utils/task_executor.h"

namespace zelto::sync_docs::documents_peer {

struct CompanionFinding {
  update::AckCompanion companion;
};

void DropCompanionFinding::operator()(CompanionFinding* finding) const noexcept { delete finding; }

namespace {
constexpr std::string_view kTarget = "zelto_sync_docs::update::ack";
using error::Error;
using Finding = std::unique_ptr<CompanionFinding, DropCompanionFinding>;
// Entered around every resumption of the acknowledgement, so that its events carry it.
logging::Span ack_span() { return logging::Span(logging::Level::Info, "acknowledge_sending_update"); }

// Reads `blob`, which must outlive what is returned.
update::CompanionRead companion_read(blob_storage::DynamicBlob& blob) {
  return [&blob](std::span<std::uint8_t> into) -> std::expected<std::size_t, std::string> {
    auto n = blob.read(into);
    if (!n) return std::unexpected(std::move(n.error().message));
    return *n;
  };
}

std::span<const std::uint8_t> bytes_of(const metadata::Checksum& checksum) {
  return std::span<const std::uint8_t>(checksum.bytes.data(), checksum.bytes.size());
}

// Hashing the companion and reading every entry never waits, and for a large file it takes the
// better part of a second of processor time: on a runtime worker it held the session's links
// (their keep-alives and reads) behind it.
utils::KronTaskHandle<std::expected<update::AckCompanion, std::string>> check_on_blocking_pool(
    blob_storage::DynamicBlob blob, const metadata::Checksum& expected) {
  return utils::TaskExecutor::current().spawn_blocking(
      "read_ack_companion", [blob = std::move(blob), expected]() mutable {
        return update::check_ack_companion(companion_read(blob), bytes_of(expected));
      });
}

// The check update_acked makes, made while the Ack is awaited.
runtime::Task<Finding> check_ahead(storage::UpdateFile file, metadata::Checksum expected) {
  auto opened = co_await file.open_companion();
  if (!opened) co_return nullptr;
  auto job = check_on_blocking_pool(std::move(*opened), expected);
  auto read = co_await job.join();
  if (!read || !*read) co_return nullptr;
  co_return Finding(new CompanionFinding{std::move(**read)});
}

// The companion the check ahead found, while the companion's bytes are still those it checked.
runtime::Task<std::optional<update::AckCompanion>> still_checked(const storage::UpdateFile& file, CompanionCheck early) {
  auto joined = co_await early.join();
  if (!joined || !*joined) co_return std::nullopt;
  auto opened = co_await file.open_companion();
  if (!opened) co_return std::nullopt;
  // Copied into the job, which may outlive this frame.
  const update::AckCompanion::Checked checked = (*joined)->companion.checked();
  auto job = utils::TaskExecutor::current().spawn_blocking(
      "read_ack_companion", [blob = std::move(*opened), checked]() mutable {
        return update::same_companion_bytes(companion_read(blob), checked);
      });
  auto same = co_await job.join();
  if (!same || !*same || !**same) co_return std::nullopt;
  co_return std::move((*joined)->companion);
}
}  // namespace

CompanionCheck DocumentsPeer::start_companion_check(const storage::UpdateFile& sent, const metadata::Checksum& checksum) {
  return utils::TaskExecutor::current().spawn_scoped(utils::TaskSpan::named("ack_companion_check_ahead"),
                                                     check_ahead(sent, checksum));
}

runtime::Task<error::Result<metadata::Transaction>> DocumentsPeer::update_acked(
    const storage::UpdateFile& sent, const metadata::Checksum& checksum,
    std::span<const message::ProgressDirective> directives, std::optional<CompanionCheck> early) {
  // Copied before the first suspension: the caller's arguments need not outlive it.
  storage::UpdateFile file_access = sent;
  blob_storage::DynamicBlobStore store = sent.store();
  std::filesystem::path path = sent.path();
  metadata::Checksum expected = checksum;
  std::vector<message::ProgressDirective> given(directives.begin(), directives.end());
  const logging::Span span(logging::Level::Debug, "documents_peer", logging::field("operation", "update_acked"));

  auto txn = co_await metadata().write_transaction();
  if (!txn) co_return std::unexpected(Error::from(std::move(txn.error())));
  if (!given.empty()) {
    auto applied = co_await sync_controller::SyncController::apply_directives(*txn, given, protocol_version());
    if (!applied) co_return std::unexpected(std::move(applied.error()));
  }

  // The companion is checked whole before anything of it is used, so that one refused leaves the
  // transaction as the file's reading expects it; it is read as a stream, then read again for the
  // acknowledgement, so that a large file's Ack holds one entry of it at a time.
  std::optional<update::AckCompanion> companion;
  if (early) companion = co_await still_checked(file_access, std::move(*early));
  if (!companion) {
    auto opened = co_await file_access.open_companion();
    if (!opened) {
      ZLOG_DEBUG(kTarget, "no acknowledgement companion; reading the sent file", logging::field("path", path.string()),
                 logging::field("error", opened.error().message()));
    } else {
      auto job = check_on_blocking_pool(std::move(*opened), expected);
      auto read = co_await job.join();
      if (!read) co_return std::unexpected(Error::unexpected_failure(error::dyn_error(read.error().message())));
      if (!*read) {
        ZLOG_INFO(kTarget, "acknowledgement companion refused; reading the sent file",
                  logging::field("path", path.string()), logging::field("reason", read->error()));
      } else {
        companion.emplace(std::move(**read));
      }
    }
  }
  std::optional<blob_storage::DynamicBlob> companion_again;
  if (companion) {
    auto again = co_await file_access.open_companion();
    if (again) {
      companion_again.emplace(std::move(*again));
    } else {
      ZLOG_INFO(kTarget, "acknowledgement companion gone since it was checked; reading the sent file",
                logging::field("path", path.string()), logging::field("error", again.error().message()));
      companion.reset();
    }
  }

  error::Result<void> result;
  std::optional<blob_storage::BlobResult<blob_storage::DynamicBlob>> blob;
  if (!companion) blob.emplace(co_await store.open_blob(path));
  if (companion) {
    auto ack = update::acknowledge_from_companion(metadata(), *txn, *companion,
                                                  update::AckCompanion::entries(companion_read(*companion_again)),
                                                  protocol_version());
    result = co_await utils::detail::in_span(ack_span(), std::move(ack));
  } else if (!*blob) {
    result = std::unexpected(Error::from(std::move(blob->error())));
  } else if (auto file = record::VerifyingUpdateFile::open_blob(std::move(**blob), std::nullopt); !file) {
    result = std::unexpected(
        Error(error::ResetRequired::data_verification_failure(error::dyn_error(file.error().message()))));
  } else {
    auto ack = update::acknowledge_sent_file(metadata(), *txn, std::move(*file), protocol_version());
    result = co_await utils::detail::in_span(ack_span(), std::move(ack));
  }
  if (result) co_return std::move(*txn);

  Error e = std::move(result.error());
  ZLOG_WARN(kTarget, "failed to integrate acknowledgement of sending update", logging::field("error", e.message()));
  if (e.kind() == Error::Kind::BadUpdateFile) {
    ZLOG_INFO(kTarget, "bad update file detected when receiving acknowledgment of sent update",
              logging::field("error", e.message()));
    co_return std::unexpected(Error(error::ResetRequired::bad_update_file_on_ack(error::dyn_error(e.message()))));
  }
  ZLOG_INFO(kTarget, "unexpected error when acking sent update", logging::field("error", e.message()));
  co_return std::unexpected(std::move(e));
}

runtime::Task<error::Result<metadata::Transaction>> DocumentsPeer::update_nacked(
    limited_text::LimitedText reason, std::span<const message::ProgressDirective> directives) {
  std::vector<message::ProgressDirective> given(directives.begin(), directives.end());
  const logging::Span span(logging::Level::Debug, "documents_peer", logging::field("operation", "update_nacked"));

  auto txn = co_await metadata().write_transaction();
  if (!txn) co_return std::unexpected(Error::from(std::move(txn.error())));
  if (!given.empty()) {
    auto applied = co_await sync_controller::SyncController::apply_directives(*txn, given, protocol_version());
    if (!applied) co_return std::unexpected(std::move(applied.error()));
  }
  auto nack = update::nack_sending_update(*txn, reason.str());
  auto nacked = co_await utils::detail::in_span(logging::Span(logging::Level::Info, "nack_sending_update"), std::move(nack));
  if (!nacked) co_return std::unexpected(std::move(nacked.error()));
  co_return std::move(*txn);
}

}  // namespace zelto::sync_docs::documents_peer
