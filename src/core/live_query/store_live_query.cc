#include "core/live_query/store_live_query.h"

#include <string>
#include <utility>
#include <variant>

#include "auth/identity_source.h"
#include "core/store_access/feature_flags.h"
#include "lume_peer_store/live_query/live_query.h"
#include "lume_peer_store/live_query/observer_access.h"
#include "lume_peer_store/lume_peer_store.h"
#include "lume_peer_store/zql_index_virtual_collection.h"
#include "ql/expression.h"
#include "zql/datasource/system_datasource.h"
#include "zql/engine/engine.h"
#include "zql/resolver/statement.h"

namespace zelto::core::live_query {

namespace {

namespace lpq = ::zelto::lume_peer_store::live_query;

// The application's id, under which an observer's requests are recorded and whose requests its
// system collections list; none before the identity source is registered.
std::shared_ptr<const std::string> app_id_of(const service_registry::ServiceRegistry& services) {
  auto source = services.try_get<auth::identity_source::IdentitySource>();
  if (!source || (*source)->app_id().empty()) return nullptr;
  return std::make_shared<const std::string>((*source)->app_id());
}

// The "system" datasource an observer sees: the engine's system collections, listed as the
// observer's own access sees them, and the store's (system:indexes), as statements see them.
std::shared_ptr<const lpq::SystemDatasourceProvider> system_provider(service_registry::ServiceRegistry services,
                                                                     lume_peer_store::lume_peer_store::LumePeerStore store) {
  auto store_collections =
      std::make_shared<const lume_peer_store::zql_index_virtual_collection::StoreSystemCollections>(std::move(store));
  return std::make_shared<const lpq::SystemDatasourceProvider>(
      [services = std::move(services), store_collections](std::string_view name,
                                                          std::weak_ptr<const zql::access::StoreAccess> access)
          -> std::shared_ptr<const zql::access::Datasource> {
        if (name != "system") return nullptr;
        auto eng = services.try_get<zql::engine::Engine>();
        if (!eng) return nullptr;
        zql::datasource::SystemDatasource system(*eng, std::move(access), app_id_of(services));
        return std::make_shared<const zql::datasource::SystemDatasource>(
            system.with_store_collections(store_collections));
      });
}

Availability to_core(lpq::ConsumerAvailability a) {
  switch (a) {
    case lpq::ConsumerAvailability::NotAvailable: return Availability::Unavailable;
    case lpq::ConsumerAvailability::Available: return Availability::Available;
    case lpq::ConsumerAvailability::AlwaysAvailable: return Availability::AlwaysAvailable;
  }
  return Availability::Unavailable;
}

lpq::ConsumerAvailability to_store(Availability a) {
  switch (a) {
    case Availability::Unavailable: return lpq::ConsumerAvailability::NotAvailable;
    case Availability::Available: return lpq::ConsumerAvailability::Available;
    case Availability::AlwaysAvailable: return lpq::ConsumerAvailability::AlwaysAvailable;
  }
  return lpq::ConsumerAvailability::NotAvailable;
}

RunResult to_run_result(const lpq::LiveQuery::Result& r) {
  if (r) return RunResult{};
  return RunResult(std::unexpect, QueryError(r.error().message()));
}

// The live-query store paces by the fields of this face; the store's live query gets them
// before each run and gives back what its delivery changed.
class StoreLiveQuery final : public LiveQuery {
 public:
  explicit StoreLiveQuery(lpq::LiveQuery inner) : inner_(std::move(inner)) {}

  runtime::Task<RunResult> start(std::uint64_t /*execution_flags: read afresh by every evaluation*/) override {
    auto r = co_await inner_.start();
    co_return to_run_result(r);
  }

  runtime::Task<RunResult> process_latest() override {
    inner_.availability = to_store(availability);
    inner_.has_pending_change = pending_change;
    auto r = co_await inner_.process_latest();
    availability = to_core(inner_.availability);
    co_return to_run_result(r);
  }

  std::string hash_input() const override { return inner_.hash_input(); }

 private:
  lpq::LiveQuery inner_;
};

}  // namespace

LiveQueryMaker store_live_query_maker(service_registry::ServiceRegistry services) {
  return [services = std::move(services)](LiveQueryParts parts) -> std::unique_ptr<LiveQuery> {
    lpq::LiveQueryType type;
    if (const auto* z = std::get_if<ZqlSelectQuery>(&parts.query)) {
      if (!z->select) return nullptr;
      auto statement = std::make_shared<const zql::resolver::Statement>(
          zql::resolver::select::Select(*z->select));
      type = lpq::ZqlQuery{std::move(statement), store_access::core_feature_flags(services).flags.bits(),
                           app_id_of(services)};
    } else if (const auto* d = std::get_if<SingleDocumentQuery>(&parts.query)) {
      type = lpq::SingleIdQuery{std::make_shared<const std::string>(d->collection), d->id};
    } else if (const auto* o = std::get_if<OlderLanguageQuery>(&parts.query)) {
      if (o->compiled) {
        type = *o->compiled;
      } else {
        auto predicate = ::zelto::ql::Expression::compile_old_builder_query(o->query);
        if (!predicate) return nullptr;
        auto compiled = std::make_shared<const lume_peer_store::query::QlQuery>(
            lume_peer_store::query::QlQuery{o->collection, std::move(*predicate), {}, std::nullopt, std::nullopt});
        type = lpq::QlQuery{std::move(compiled), nullptr, 0};
      }
    } else {
      return nullptr;
    }
    lpq::LiveQueryCb callback = [handler = std::move(parts.handler)](const lpq::Event& event,
                                                                     const lpq::SharedTypeDef& definition) {
      if (handler) handler(LiveQueryEvent(lpq::DeliveredEvent{event, definition}));
    };
    // The older observer interface gets document diffs, so it keeps whole results.
    return std::make_unique<StoreLiveQuery>(
        lpq::LiveQuery(parts.store, std::move(type), system_provider(services, parts.store),
                       /*retain_results=*/parts.is_legacy, std::move(callback)));
  };
}

DatasourceFactory observer_access_factory(lume_peer_store::lume_peer_store::LumePeerStore store,
                                          service_registry::ServiceRegistry services) {
  auto provider = system_provider(std::move(services), store);
  return [store = std::move(store), provider](const std::shared_ptr<const lpq::DiffScanState>& state)
             -> std::shared_ptr<zql::access::StoreAccess> {
    return lpq::ObserverAccess::new_with_diff_scan_state(store, zql::flags::FeatureFlags(), provider, state);
  };
}

}  // namespace zelto::core::live_query
