#include "sync_docs/update/create/trigger.h"

#include "logging/log.h"
#include "sync_docs/metadata/session_state.h"
#include "sync_docs/update/gates.h"

namespace zelto::sync_docs::update {

namespace {
constexpr std::string_view kTarget = "zelto_sync_docs::update::create::trigger";

// Counted through the replication metrics of the diagnostics folder.
void count_remote_session_sync_required_locally() {}

// The newer of the two markers that say how far the remote's session syncs got here.
std::optional<SessionSyncMarker> awaited_or_integrated(const metadata::SessionSyncMeta& meta) {
  return meta.must_await_state ? meta.must_await_state : meta.last_integrated_complete;
}
}  // namespace

error::Result<bool> initial_diff_limit_applies(ProtocolVersion version,
                                               const std::optional<metadata::SessionSyncMeta>& meta,
                                               std::optional<SessionSyncMarker> resume_marker) {
  if (!gates::kInitialDiffLimit.allows(version)) return false;
  const auto reached = meta ? awaited_or_integrated(*meta) : std::nullopt;
  if (!reached) return true;
  if (!resume_marker) return false;
  auto next = resume_marker->try_next();
  if (!next) return std::unexpected(error::Error(std::move(next.error())));
  return *reached < *next;
}

error::Result<SessionSyncMarker> raise_must_await_for_backlog(metadata::SessionSyncMeta& meta) {
  SessionSyncMarker raised(0);
  if (auto base = awaited_or_integrated(meta)) {
    auto next = base->try_next();
    if (!next) return std::unexpected(error::Error(std::move(next.error())));
    raised = *next;
  }
  meta.must_await_state = raised;
  return raised;
}

runtime::Task<error::Result<void>> require_session_sync_for_backlog(const metadata::SessionMetadata& metadata,
                                                                    std::uint32_t diff_limit) {
  auto txn = co_await metadata.write_transaction();
  if (!txn) co_return std::unexpected(error::Error::from(std::move(txn.error())));
  ZLOG_INFO(kTarget, "requesting session sync from remote peer to avoid sending redundant diffs",
            logging::field("diff_limit", diff_limit), logging::field("reason", "significant outbound diff backlog"));
  auto stored = co_await metadata::get_session_sync_meta(*txn);
  if (!stored) co_return std::unexpected(error::Error::from(std::move(stored.error())));
  auto meta = stored->value_or(metadata::SessionSyncMeta{});
  auto raised = raise_must_await_for_backlog(meta);
  if (!raised) co_return std::unexpected(std::move(raised.error()));
  if (auto set = co_await metadata::set_session_sync_meta(*txn, meta); !set) {
    co_return std::unexpected(error::Error::from(std::move(set.error())));
  }
  count_remote_session_sync_required_locally();
  if (auto done = co_await txn->commit(); !done) co_return std::unexpected(error::Error::from(std::move(done.error())));
  co_return error::Result<void>();
}

}  // namespace zelto::sync_docs::update
