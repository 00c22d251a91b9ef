/*
 * Lists the peers that presence knows as collection rows, and logs their keys at intervals. Scans,
 * counts and the periodic log each look up the provider service in the registry when they run and
 * take a new list from it, so nothing is cached between calls. A scan hands its list to a
 * producer, which turns snapshots into rows as it sends them.
 */
#include "peer/peers_virtual_collection/peers.h"

#include <utility>

#include <boost/json/value.hpp>

#include "logging/log.h"
#include "peer/subsystems/mesh/presence.h"
#include "time/backend.h"
#include "types/value/value_json.h"

namespace zelto::peer::peers_virtual_collection {

namespace {

constexpr std::string_view kPeersTarget = "zelto_peer::peers_virtual_collection";
// The task (and its span) a scan of the peers runs on.
constexpr std::string_view kScanTask = "query_peers_scan";

// Owns its snapshots, so peers that come or go during a scan do not alter its rows.
class PeersProducer final : public zql::datasource::ScanProducer {
 public:
  explicit PeersProducer(std::vector<PeerSnapshot> snapshots) : snapshots_(std::move(snapshots)) {}
  runtime::Task<void> produce(zql::datasource::DocumentSender& sender) override {
    for (const auto& snapshot : snapshots_) {
      // A send that reports false ends the scan early, and the remaining snapshots are never
      // converted.
      if (!co_await zql::datasource::send_document(sender, peer_row(snapshot))) co_return;
    }
  }

 private:
  std::vector<PeerSnapshot> snapshots_;
};

// Keeps an absent map apart from an empty one; the difference is lost only later, in peer_row.
std::optional<boost::json::object> as_object(const std::optional<auth::keys::MetadataMap>& map) {
  if (!map) return std::nullopt;
  boost::json::object out;
  for (const auto& [key, value] : *map) out[key] = value;
  return out;
}

}  // namespace

types::Value peer_row(const PeerSnapshot& snapshot) {
  boost::json::object row;
  row["peerKey"] = snapshot.peer_key.to_string();
  row["peerMetadata"] = snapshot.peer_metadata.value_or(boost::json::object());
  row["identityServiceMetadata"] = snapshot.identity_service_metadata.value_or(boost::json::object());
  return types::from_json_value(boost::json::value(std::move(row)));
}

std::optional<std::vector<PeerSnapshot>> PresencePeersDataProvider::peers() const {
  std::vector<PeerSnapshot> out;
  auto presence = presence_.lock();
  // Presence being gone gives an empty list, not nullopt, which would mean that the provider has
  // no data.
  if (!presence) return out;
  for (const auto& record : presence->mesh_peer_records()) {
    // The fields are filled by position, and the first two share a type, so swapping them would
    // still compile.
    out.push_back(PeerSnapshot{as_object(record.peer_info), as_object(record.identity_service_info), record.peer_key});
  }
  return out;
}

PeersDataProviderService PeersDataProviderService::from_presence(
    std::shared_ptr<const subsystems::mesh::Presence> presence) {
  return PeersDataProviderService(std::make_shared<const PresencePeersDataProvider>(std::move(presence)));
}

void log_peer_key(const base::PeerPubkey& peer_key, std::string_view label) {
  ZLOG_INFO(kPeersTarget, "peer key mapping: " + std::string(label), logging::field("zelto.peer.key.full", peer_key.to_string()),
            logging::field("zelto.peer.key.prefix", peer_key.prefix_string()));
}

runtime::Task<void> log_peer_keys_periodically(service_registry::ServiceRegistry registry) {
  for (;;) {
    // The wait comes first, so the first round is logged one period after the start, and each
    // continue below leads back to a full wait.
    co_await time::delay_for(kPeriodicPeerKeyLog).wait();
    const auto service = registry.try_get<PeersDataProviderService>();
    if (!service) continue;
    const auto peers = service->peers();
    if (!peers) continue;
    for (const auto& peer : *peers) log_peer_key(peer.peer_key, "periodic");
  }
}

// No registered service, a provider without data and an empty list all come out as an empty
// vector, so callers need no error path.
std::vector<PeerSnapshot> PeersCollectionAccess::snapshots() const {
  auto service = registry_.try_get<PeersDataProviderService>();
  if (!service) return {};
  return service->peers().value_or(std::vector<PeerSnapshot>{});
}

runtime::Task<std::expected<zql::access::ScanReceiverPtr, zql::errors::Error>> PeersCollectionAccess::collection_scan(
    const zql::access::ScanDescriptor&) {
  co_return zql::datasource::start_scan(std::make_unique<PeersProducer>(snapshots()), kScanTask);
}

runtime::Task<std::expected<std::vector<zql::value::ScanItem>, zql::errors::Error>> PeersCollectionAccess::get_by_id(
    std::vector<types::Value>) {
  // Any ids, even none, give a successful empty result and not an error.
  co_return std::vector<zql::value::ScanItem>{};
}

runtime::Task<std::expected<std::uint64_t, zql::errors::Error>> PeersCollectionAccess::collection_count(
    const std::optional<zql_shared::ScalarExpr>&) {
  // Builds the whole list just to take its size, so a count costs as much as collecting the
  // snapshots for a scan.
  co_return static_cast<std::uint64_t>(snapshots().size());
}

}  // namespace zelto::peer::peers_virtual_collection
