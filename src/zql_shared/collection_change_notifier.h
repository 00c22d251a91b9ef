// The broadcast through which components announce that the contents of a collection changed, so
// that live queries reading it run again. It serves above all the virtual "system:" collections,
// whose rows live in memory or are computed. One per core instance: the core builds it right
// after its service registry and registers it there.
//
// The channel keeps one current value and coalesces changes between two looks of a receiver;
// the value records the revision of each collection's last change, so a receiver that sleeps
// through several notifies still sees every collection that changed: those whose revision is
// above the revision it read last.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/channel.h"
#include "shutdown/shutdown.h"

namespace zelto::zql_shared {

// Names announced through the notifier.
namespace system_collections {
inline constexpr std::string_view kCollections = "system:collections";
inline constexpr std::string_view kAllCollections = "system:all_collections";  // affected with kCollections
inline constexpr std::string_view kIndexes = "system:indexes";
inline constexpr std::string_view kRequestHistory = "system:request_history";
inline constexpr std::string_view kSystemInfo = "system:system_info";
inline constexpr std::string_view kPeers = "system:peers";
inline constexpr std::string_view kTransportConnections = "system:transport_connections";
inline constexpr std::string_view kTransportsInfo = "system:transports_info";
inline constexpr std::string_view kDataSyncInfo = "system:data_sync_info";
inline constexpr std::string_view kNetworkRoutes = "system:network_routes";
inline constexpr std::string_view kNetworkQuic = "system:network_quic";
}  // namespace system_collections

class CollectionChangeInfo {
 public:
  using Revisions = std::map<std::string, std::uint64_t, std::less<>>;

  // The revision of the last change recorded for each collection ever announced. Readers may
  // keep the map after releasing the channel's lock: a later change copies it rather than
  // writing under them.
  std::shared_ptr<const Revisions> collection_revisions() const noexcept { return revisions_; }
  // The number of changes recorded so far: the revision of the latest change.
  std::uint64_t revision() const noexcept { return revision_; }
  // The recorded revision of one collection; nothing when it was never announced.
  std::optional<std::uint64_t> revision_of(std::string_view collection) const;

  // Records one change of `collection` under the next revision.
  void record_change(std::string collection);

 private:
  std::shared_ptr<Revisions> revisions_ = std::make_shared<Revisions>();
  std::uint64_t revision_ = 0;
};

class CollectionChangeNotifier final : public shutdown::Shutdown {
 public:
  using Receiver = runtime::watch::Receiver<CollectionChangeInfo>;
  // How the service registry names it.
  static constexpr std::string_view kServiceName = "zelto_zql_shared::collection_change::CollectionChangeNotifier";

  // Revision 0, no collection, no receiver.
  CollectionChangeNotifier();

  // Records one change of `collection` and wakes every waiting receiver. Never fails, with or
  // without receivers; callable from any thread (it blocks only for the channel's write lock).
  void notify(std::string collection) const;

  // A receiver positioned at the current value: it reads that value at once but reports a
  // change only after a later notify.
  Receiver subscribe() const { return sender_.subscribe(); }

  // Completes at once. Closes nothing: notifies still record and wake receivers; receivers see
  // the channel closed only once the notifier is dropped.
  [[nodiscard]] runtime::Task<shutdown::Residue> shutdown() const override;

 private:
  runtime::watch::Sender<CollectionChangeInfo> sender_;
};

}  // namespace zelto::zql_shared
