#pragma once
// The read-only store access of live queries. Each evaluation of a live ZQL query gets one from
// its observer-access factory (`observer_access_factory`, below): the engine opens it (one read
// transaction, one snapshot per request), plans and runs the SELECT through the datasource,
// collections, indexers and indexes it hands out, and closes it; every statement or operation
// that would write data or change indexes is refused. The first collection scan may take the
// previous result's documents (the diff-scan state) and then reads only what changed since.
// After the request the live query reads what the evaluation saw (the snapshot's epoch and
// commit id) and whether a scan was planned as diff-scannable.
//
// Clones share the snapshot cell, the diff-scan state cell and the diff-scan-requested flag; each
// clone keeps the transaction its source held when it was made.
//
//   auto make = observer_access_factory(store, system_datasource);
//   auto access = make(flags, state);
//   ... run the SELECT through the engine over *access ...
//   auto seen = access->snapshot();  // (epoch, commit id)
//   bool diff = access->diff_scan_requested();
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lume_peer_store/live_query/diff_scan_state.h"
#include "lume_peer_store/lume_peer_store.h"
#include "lume_peer_store/query/error.h"
#include "lume_peer_store/zql_access_common.h"
#include "lume_peer_store/zql_context.h"
#include "runtime/task.h"
#include "zql/access/store_access.h"

namespace zelto::lume_peer_store::live_query {

using Store = lume_peer_store::LumePeerStore;

// The epoch and commit id of the read transaction an observer request read.
struct Snapshot {
  std::uint64_t epoch = 0;
  std::uint64_t commit_id = 0;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// The refusals of an observer.
inline constexpr std::string_view kOnlySelects = "observers only support selects";
inline constexpr std::string_view kNoIndexMutation = "observers only support selects, no index mutation";
inline constexpr std::string_view kNotOpened = "observer transaction has not been opened";
inline constexpr std::string_view kSnapshotAlreadySet = "observer query snapshot has already been set";

// Answers the datasource name "system" for an observer request (none when it has no such
// datasource). It is given the request's access, held weakly, for the system collections that
// list what the access sees.
using SystemDatasourceProvider = std::function<std::shared_ptr<const ::zelto::zql::access::Datasource>(
    std::string_view name, std::weak_ptr<const ::zelto::zql::access::StoreAccess> access)>;

// What every clone of one access and every object derived from it share or copy.
struct ObserverState {
  struct Shared {
    std::mutex snapshot_mutex;
    std::optional<Snapshot> snapshot;
    std::mutex diff_scan_mutex;
    std::shared_ptr<const DiffScanState> diff_scan_state;
    std::atomic<bool> diff_scan_requested{false};
    std::shared_ptr<ChangedIds> changed_ids = std::make_shared<ChangedIds>();
  };

  Store store;
  std::shared_ptr<Shared> shared;
  ::zelto::zql::flags::FeatureFlags flags;
  std::shared_ptr<const SystemDatasourceProvider> system_datasource;
  std::shared_ptr<transaction::ReadTransaction> transaction;
};

// Requests are recorded under the application id given; without one, under ids of their own.
class ObserverAccess final : public zql_access_common::StoreAccessBase,
                             public std::enable_shared_from_this<ObserverAccess> {
 public:
  // Never fails. Without a system-datasource provider, "system" names nothing. Make it with
  // std::make_shared (or new_with_diff_scan_state) when the provider needs the access.
  ObserverAccess(Store store, ::zelto::zql::flags::FeatureFlags flags,
                 std::shared_ptr<const SystemDatasourceProvider> system_datasource,
                 std::shared_ptr<const DiffScanState> diff_scan_state,
                 std::shared_ptr<const std::string> app_id = nullptr);
  static std::shared_ptr<ObserverAccess> new_with_diff_scan_state(
      Store store, ::zelto::zql::flags::FeatureFlags flags, std::shared_ptr<const SystemDatasourceProvider> system_datasource,
      std::shared_ptr<const DiffScanState> diff_scan_state, std::shared_ptr<const std::string> app_id = nullptr);

  // Another access over the same shared cells, holding the transaction this one holds now.
  std::shared_ptr<ObserverAccess> clone() const;

  // What the request read: empty until `open` set it.
  std::optional<Snapshot> snapshot() const;
  // Whether a collection scan was planned with a diff-scan condition other than "never".
  bool diff_scan_requested() const noexcept;
  // The ids a scan of the changes alone reported (see `DiffScanState::changes_only`); nothing
  // when every scan of the request was full.
  std::optional<std::vector<types::DocumentId>> take_changed_ids() const;

  // ---- ::zelto::zql::access::StoreAccess
  std::vector<std::string> datasources() const override;
  // Refuses, before anything is opened, every statement that would write or change indexes.
  std::expected<void, ::zelto::zql::access::StoreError> check(const ::zelto::zql::resolver::Statement& statement) const override;
  // Opens the request's read transaction whatever the need, and sets the snapshot.
  runtime::Task<std::expected<void, ::zelto::zql::access::StoreError>> open(::zelto::zql::access::TransactionNeed need) override;
  runtime::Task<std::expected<::zelto::zql::access::TransactionOutcome, ::zelto::zql::access::StoreError>> close(bool commit) override;
  runtime::Task<std::expected<std::vector<::zelto::zql::value::Item>, ::zelto::zql::access::StoreError>> show(
      const ::zelto::zql::resolver::Show& what) override;
  runtime::Task<std::expected<std::vector<::zelto::zql::value::Item>, ::zelto::zql::access::StoreError>> alter_system(
      const ::zelto::zql::resolver::system_parameter::AlterSystem& statement) override;
  runtime::Task<std::expected<std::vector<types::DocumentId>, ::zelto::zql::access::StoreError>> insert(
      const ::zelto::zql::resolver::modification::Insert& statement) override;
  runtime::Task<std::expected<std::vector<types::DocumentId>, ::zelto::zql::access::StoreError>> update(
      const ::zelto::zql::resolver::modification::Update& statement, const Arguments& arguments) override;
  runtime::Task<std::expected<std::vector<types::DocumentId>, ::zelto::zql::access::StoreError>> remove(
      const ::zelto::zql::resolver::modification::Remove& statement) override;
  ::zelto::zql::flags::FeatureFlags feature_flags() const override { return state_.flags; }
  bool is_live_query_observer() const override { return true; }

  // ---- zql_context::LumePeerStoreAccess: store-backed functions see the store, no transaction.
  const Store& lume_peer_store() const override { return state_.store; }
  by_id::TransactionRef statement_transaction() const override { return {}; }

  const ObserverState& state() const noexcept { return state_; }

 private:
  ObserverAccess(ObserverState state, std::shared_ptr<const std::string> app_id);
  std::shared_ptr<const ::zelto::zql::access::Datasource> default_datasource() const override;
  std::shared_ptr<const ::zelto::zql::access::Datasource> system_datasource() const override;

  ObserverState state_;
};

// Makes the observer access of one evaluation of a live ZQL query, with that evaluation's feature
// flags and the diff-scan state it starts from.
using ObserverAccessFactory = std::function<std::shared_ptr<ObserverAccess>(
    ::zelto::zql::flags::FeatureFlags flags, std::shared_ptr<const DiffScanState> diff_scan_state)>;

// The one place a live query's observer access is made: over `store`, with the "system"
// datasource of `system_datasource` (none without it) and the application id `app_id` gives at
// each evaluation (none without it).
ObserverAccessFactory observer_access_factory(Store store, std::shared_ptr<const SystemDatasourceProvider> system_datasource,
                                              std::function<std::shared_ptr<const std::string>()> app_id = {});

}  // namespace zelto::lume_peer_store::live_query
