/*
 * Turns a registered query description into a store live query and builds the access factory its
 * runs read through. The maker picks the store's query type from the variant in the parts, wraps
 * the host's handler in a callback and returns the live query inside an adapter that translates
 * results for the live-query store. The factory joins a provider of the "system" datasource with a
 * lookup of the application id. Both keep the service registry in their closures and consult it
 * when called, so services registered later still count.
 */
#include "core/live_query/store_live_query.h"

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "auth/identity_source.h"
#include "core/store_access/feature_flags.h"
#include "peer/system_collections/system_datasource.h"
#include "lume_peer_store/live_query/live_query.h"
#include "lume_peer_store/live_query/observer_access.h"
#include "lume_peer_store/lume_peer_store.h"
#include "lume_peer_store/zql_access_common.h"
#include "ql/expression.h"
#include "zql/engine/engine.h"
#include "zql/resolver/records/statement.h"

namespace zelto::core::live_query {

namespace {

namespace lpq = ::zelto::lume_peer_store::live_query;

// The application's id, under which an observer's requests are recorded and whose requests its
// system collections list; none before the identity source is registered.
std::shared_ptr<const std::string> app_id_of(const service_registry::ServiceRegistry& services) {
  auto source = services.try_get<auth::identity_source::IdentitySource>();
  // An empty id is treated like a missing source, so callers meet a single form of "no id": null.
  if (!source || (*source)->app_id().empty()) return nullptr;
  return std::make_shared<const std::string>((*source)->app_id());
}

// The "system" datasource an observer sees: the engine's system collections, listed as the
// observer's own access sees them, and the store's (system:indexes), as statements see them.
std::shared_ptr<const lpq::SystemDatasourceProvider> system_provider(std::shared_ptr<zql::engine::Engine> eng,
                                                                     service_registry::ServiceRegistry services,
                                                                     lume_peer_store::lume_peer_store::LumePeerStore store) {
  return std::make_shared<const lpq::SystemDatasourceProvider>(
      [eng = std::move(eng), services = std::move(services), store = std::move(store)](
          std::string_view name, std::weak_ptr<const zql::access::StoreAccess> access)
          -> std::shared_ptr<const zql::access::Datasource> {
        // Every other name, and a provider built without an engine, gets null instead of a
        // datasource.
        if (name != "system" || !eng) return nullptr;
        // The id is looked up on each request rather than when the provider is built. The access
        // is passed on as a weak pointer, so this closure does not prolong its life.
        return peer::system_collections::make_system_datasource(*eng, std::move(access), app_id_of(services), store,
                                                                 services, peer::system_collections::Resolver::Observer);
      });
}

// Success carries no value, and of a failure only the message crosses over.
RunResult to_run_result(const lpq::LiveQuery::Result& r) {
  if (r) return RunResult{};
  return RunResult(std::unexpect, QueryError(r.error().message()));
}

// The store's live query owns its pacing; the live-query store drives it through this face.
class StoreLiveQuery final : public LiveQuery {
 public:
  explicit StoreLiveQuery(lpq::LiveQuery inner) : inner_(std::move(inner)) {}

  // Both coroutines reach inner_ through this object, so it must outlive the tasks they return.
  runtime::Task<RunResult> start() override { co_return to_run_result(co_await inner_.start()); }
  runtime::Task<RunResult> process_latest() override { co_return to_run_result(co_await inner_.process_latest()); }
  std::string hash_input() const override { return inner_.hash_input(); }
  ConsumerPacing& pacing() override { return inner_.pacing; }

 private:
  lpq::LiveQuery inner_;
};

}  // namespace

static_assert(std::is_same_v<DatasourceFactory, lpq::ObserverAccessFactory>,
              "the live-query store lends the maker the store's own observer-access factory");

LiveQueryMaker store_live_query_maker(std::shared_ptr<zql::engine::Engine> eng, service_registry::ServiceRegistry services) {
  return [eng = std::move(eng), services = std::move(services)](LiveQueryParts parts) -> std::unique_ptr<LiveQuery> {
    lpq::LiveQueryType type;
    if (const auto* z = std::get_if<ZqlSelectQuery>(&parts.query)) {
      // The text is not parsed here: a ZQL description without its parsed select is refused.
      if (!z->select) return nullptr;
      auto statement = std::make_shared<const zql::resolver::Statement>(
          zql::resolver::select::Select(*z->select));
      // The flags are read once, when the live query is made, and travel with the statement as
      // bits.
      type = lpq::ZqlQuery{std::move(statement), store_access::core_feature_flags(services).flags.bits()};
    } else if (const auto* d = std::get_if<SingleDocumentQuery>(&parts.query)) {
      type = lpq::SingleIdQuery{std::make_shared<const std::string>(d->collection), d->id};
    } else if (const auto* o = std::get_if<OlderLanguageQuery>(&parts.query)) {
      if (o->compiled) {
        // A compiled form wins over the text, which is then not looked at.
        type = *o->compiled;
      } else {
        auto predicate = ::zelto::ql::Expression::compile_old_builder_query(o->query);
        if (!predicate) return nullptr;
        // Only the collection and the predicate come from the description; the remaining parts
        // stay empty.
        auto compiled = std::make_shared<const lume_peer_store::query::QlQuery>(
            lume_peer_store::query::QlQuery{o->collection, std::move(*predicate), {}, std::nullopt, std::nullopt});
        type = lpq::QlQuery{std::move(compiled), nullptr, 0};
      }
    } else {
      return nullptr;
    }
    // The callback takes over the handler. An empty handler drops events quietly instead of
    // throwing on the call.
    lpq::LiveQueryCb callback = [handler = std::move(parts.handler)](const lpq::Event& event,
                                                                     const lpq::SharedTypeDef& definition) {
      if (handler) handler(LiveQueryEvent(lpq::DeliveredEvent{event, definition}));
    };
    // The older observer interface gets document diffs, so it keeps whole results.
    return std::make_unique<StoreLiveQuery>(
        lpq::LiveQuery(parts.store, std::move(type), eng, parts.access_factory,
                       /*retain_results=*/parts.is_legacy, std::move(callback)));
  };
}

DatasourceFactory observer_access_factory(lume_peer_store::lume_peer_store::LumePeerStore store,
                                          std::shared_ptr<zql::engine::Engine> eng,
                                          service_registry::ServiceRegistry services) {
  // Store and services are copied here because the next statement moves both away.
  auto provider = system_provider(std::move(eng), services, store);
  // The id goes in as a function, not a value, so one that appears after this call can still be
  // found.
  return lpq::observer_access_factory(std::move(store), std::move(provider),
                                      [services = std::move(services)] { return app_id_of(services); });
}

}  // namespace zelto::core::live_query
