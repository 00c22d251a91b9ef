// The presence of a peer that also knows the peers beyond its neighbours: the local manager's
// view, plus the multihop records that other peers publish in `__presence` and that replication
// carries across the mesh. Three tasks keep it current: the broadcaster rewrites the own
// document (shortly after a local change, and at the latest every keep-alive interval, so the
// record stays alive elsewhere), the query worker follows the collection with a live query under
// an internal sync subscription and evicts the documents that piled up, and the change observer
// merges both sources of news into one change channel.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lume_peer_store/live_query/results.h"
#include "presence/graph.h"
#include "presence/local/manager.h"
#include "presence/multihop_record.h"
#include "presence/multihop_store.h"
#include "presence/types.h"
#include "runtime/channel.h"
#include "runtime/task.h"
#include "service_registry/service_registry.h"
#include "sync_docs/local_subscriptions/ids.h"
#include "utils/kron.h"

namespace zelto::presence {

// The store while the instance is open; the until-shutdown error naming `action` afterwards.
using StoreSource = std::function<std::expected<Store, Error>(std::string_view action)>;

// Adds an internal sync subscription to the documents of a collection for which an expression of
// the older query language holds; none when the peer is gone.
using AddSubscription = std::function<std::optional<sync_docs::local_subscriptions::SubscriptionHandle>(
    std::string collection, std::string expression)>;
using CancelSubscription = std::function<void(sync_docs::local_subscriptions::SubscriptionHandle)>;

class MultihopManager {
 public:
  // Starts the query worker, the broadcaster and the change observer on the registry's executor;
  // the registry also holds the parameter store.
  static std::shared_ptr<MultihopManager> start(service_registry::ServiceRegistry registry,
                                                std::shared_ptr<local::Manager> local, StoreSource store,
                                                AddSubscription add, CancelSubscription cancel);
  ~MultihopManager();

  const std::shared_ptr<local::Manager>& local() const noexcept;
  ChangeListener subscribe() const;
  // The own current record, then the stored records within the time-to-live.
  std::vector<MultihopPeerV3> multihop_peers() const;
  PresenceGraph presence_graph() const;

  // Ends the tasks and lets the store go; a later persist or live-query build fails with the
  // until-shutdown error.
  runtime::Task<void> shutdown();

  // The shared core the tasks hold; public for the tasks and tests.
  struct Inner;
  const std::shared_ptr<Inner>& inner() const noexcept { return inner_; }

 private:
  MultihopManager() = default;
  std::shared_ptr<Inner> inner_;
  runtime::broadcast::Sender<ChangeCategories> changes_{
      runtime::broadcast::channel<ChangeCategories>(kChangeChannelCapacity).first};
  std::mutex tasks_mu_;
  std::vector<utils::KronTaskHandle<void>> tasks_;
};

struct MultihopManager::Inner {
  std::shared_ptr<local::Manager> local;
  mutable std::shared_mutex state_mu;
  MultihopList list = std::make_shared<const std::vector<MultihopPeerV3>>();
  // Whether the live query delivered an event yet: until then the empty list is no news.
  bool seen_event = false;
  AheadOfClock ahead;
  mutable std::mutex store_mu;
  std::optional<StoreSource> store;
  std::optional<runtime::mpsc::Sender<ChangeCategories>> lq_changes;
  service_registry::ServiceRegistry registry;

  std::expected<Store, Error> borrow_store(std::string_view action) const;
  std::chrono::milliseconds ttl() const;
  // Writes the local manager's current record into the own document.
  runtime::Task<std::expected<void, Error>> persist_update() const;
  // "v == 3 && t > " and midnight UTC of the day that holds now minus the time-to-live.
  std::string make_filter() const;
  // Applies one live-query event to the list; the categories it changed.
  ChangeCategories handle_lq_event(const lume_peer_store::live_query::Event& event);
  // Evicts when enough documents are unaccounted for; nothing before the first event.
  runtime::Task<std::expected<EvictionOutcome, Error>> evict_data_if_needed() const;
};

}  // namespace zelto::presence
