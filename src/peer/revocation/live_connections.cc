/*
 * Walks one snapshot of the connected peers and tries the given entries on each until one matches,
 * then removes that peer from the repository. Peers that connect after the snapshot are not seen
 * here. Totals for evaluations, failures and drops go to the metrics, and the number of drops is
 * returned.
 */
#include "peer/revocation/live_connections.h"

#include <chrono>
#include <utility>

#include "auth/revocation/checker.h"
#include "auth/revocation/metrics.h"
#include "logging/log.h"
#include "peer/metrics/peer_metrics.h"

namespace zelto::peer::revocation {

namespace {
constexpr std::string_view kLiveTarget = "zelto_peer::revocation::service";
}  // namespace

runtime::Task<std::uint64_t> check_revocations_against_connections(
    RevocationServiceConfig config, std::vector<auth::revocation::RevocationEntry> entries) {
  namespace ar = auth::revocation;
  if (entries.empty()) co_return 0;
  // The switch is read on each call, so a change takes effect with the next batch of entries. A
  // Grom Peer, or a configuration without parameters, goes on to check.
  if (config.role == RevocationRole::LumePeer && config.params &&
      !config.params->get<bool>("peer_certificate_revocation_check_enabled")) {
    co_return 0;
  }
  // The configuration holds the repository weakly; once it is gone there is nothing to drop.
  auto repo = config.channel_repo.lock();
  if (!repo) co_return 0;
  auto peers = co_await repo->peer_identities();
  if (peers.empty()) co_return 0;
  const auto start = time::Instant::now();
  ZLOG_INFO(kLiveTarget, "Checking revocations against existing connections", logging::field("peer_count", peers.size()),
            logging::field("revocation_count", entries.size()));
  std::uint64_t evaluations = 0;
  std::uint64_t aborted = 0;
  for (const auto& [key, identity] : peers) {
    // Built once for each peer, as the identity is the same for all entries.
    const auto context = ar::build_identity_context(identity->user_id, identity->si);
    const std::string peer_text = key.to_string();
    for (const auto& entry : entries) {
      // Counts evaluations really made, failed ones included. With two peers and three entries, a
      // first peer that matches the first entry and a second that matches none give 1 + 3 = 4, not
      // 6.
      ++evaluations;
      auto matched = ar::evaluate_revocation_filter(entry.filter, context);
      if (!matched) {
        revocation_metrics::CHECK_FILTER_ERRORS.increment(1);
        ar::kFailOpen.increment(1);
        ZLOG_WARN(kLiveTarget, "Failed to evaluate revocation filter, not aborting (fail-open)",
                  logging::field("peer_pubkey", peer_text), logging::field("revocation_id", entry.revocation_id),
                  logging::field("error", matched.error()));
        continue;
      }
      if (!*matched) {
        ZLOG_TRACE(kLiveTarget, "Revocation filter did not match peer", logging::field("peer_pubkey", peer_text),
                   logging::field("revocation_id", entry.revocation_id));
        continue;
      }
      ZLOG_WARN(kLiveTarget, "Aborting connection: peer credentials revoked", logging::field("app_id", config.app_id),
                logging::field("peer_pubkey", peer_text), logging::field("user_id", identity->user_id.value_or("")),
                logging::field("revocation_id", entry.revocation_id), logging::field("reason", entry.reason));
      co_await repo->remove_peer(key);
      ++aborted;
      revocation_metrics::CONNECTION_ABORTS.increment(1);
      // One match is enough. Going on would remove and count the same connection again.
      break;
    }
  }
  revocation_metrics::EXISTING_CONNECTION_CHECKS.increment(evaluations);
  const auto elapsed = time::Instant::now().saturating_duration_since(start);
  peer_metrics::REVOCATION_EXISTING_CONNECTION_CHECK_LATENCY_HIST.record(std::chrono::duration<double>(elapsed).count());
  if (aborted > 0) {
    ZLOG_WARN(kLiveTarget, "Aborted connections due to revocations", logging::field("app_id", config.app_id),
              logging::field("aborted_count", aborted));
  }
  co_return aborted;
}

}  // namespace zelto::peer::revocation
