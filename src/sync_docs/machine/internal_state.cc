#include "sync_docs/machine/internal_state.h"

#include <fmt/format.h>

#include "logging/log.h"
#include "sync_docs/metadata/records/protocol_meta.h"
#include "sync_docs/metadata/records/session_state.h"
#include "time/instant.h"

namespace zelto::sync_docs::machine {
namespace {
constexpr std::string_view kTarget = "zelto_sync_docs::machine";

error::Error to_error(storage::SessionStorageResetError e) {
  if (const auto* m = e.metadata_error()) return error::Error::from(*m);
  return error::Error::from(*e.blob_store_error());
}

// The protocol meta and the last-seen time of a freshly cleared session, in one transaction.
runtime::Task<error::Result<void>> reinitialize(const metadata::SessionMetadata& meta,
                                                const metadata::ProtocolMeta& protocol) {
  auto txn = co_await meta.write_transaction();
  if (!txn) co_return std::unexpected(error::Error::from(std::move(txn.error())));
  auto seen = co_await metadata::set_last_seen(*txn, time::wall_clock());
  if (!seen) co_return std::unexpected(error::Error::from(std::move(seen.error())));
  auto stored = co_await metadata::set_protocol_meta(*txn, protocol);
  if (!stored) co_return std::unexpected(error::Error::from(std::move(stored.error())));
  auto committed = co_await txn->commit();
  if (!committed) co_return std::unexpected(error::Error::from(std::move(committed.error())));
  co_return error::Result<void>{};
}
}  // namespace

runtime::Task<error::Result<void>> DocsMachineInternalState::reset() {
  logging::Span span(logging::Level::Debug, "documents_peer", logging::field("operation", "reset"));
  {
    auto cleared = co_await documents_peer.session_storage().clear();
    if (!cleared) {
      auto e = to_error(std::move(cleared.error()));
      span.in_scope([&] { ZLOG_WARN(kTarget, "failed to reset documents peer", logging::field("error", e.message())); });
      co_return std::unexpected(std::move(e));
    }
  }
  auto protocol = metadata::ProtocolMeta::from_validated(protocol_version, local_flags, remote_flags);
  auto stored = co_await reinitialize(documents_peer.metadata(), protocol);
  if (!stored) {
    span.in_scope([&] {
      ZLOG_WARN(kTarget, "failed to reinitialize session protocol metadata",
                logging::field("error", stored.error().message()));
    });
    co_return std::unexpected(std::move(stored.error()));
  }
  co_return error::Result<void>{};
}

std::string DocsMachineInternalState::debug() const {
  return fmt::format("Inner {{ protocol: {} }}", protocol::to_string(protocol_version));
}

}  // namespace zelto::sync_docs::machine
