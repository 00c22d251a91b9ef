#include "zql/datasource/system_datasource.h"

#include <algorithm>
#include <array>
#include <utility>

#include "zql/datasource/collections.h"
#include "zql/datasource/dual.h"
#include "zql/datasource/vitals.h"
#include "zql/resolver/records/collection.h"

namespace zelto::zql::datasource {

namespace {

// In the order the system datasource lists its collections.
constexpr std::array<std::string_view, 7> kServed = {"dual",        "vitals",          "active_requests",
                                                     "request_history", "collections", "all_collections",
                                                     "shared_statements"};

zql_shared::EvalError not_served(std::string_view name) {
  return zql_shared::EvalError::internal_execution_error("system collection \"" + std::string(name) +
                                                         "\" is not served to remote peers");
}

zql_shared::EvalError unknown(std::string_view name) {
  return zql_shared::EvalError::internal_execution_error("no system collection \"" + std::string(name) + "\"");
}

template <class T>
const T* as(const std::shared_ptr<const access::CollectionDescriptor>& descriptor) {
  return dynamic_cast<const T*>(descriptor.get());
}

// A collection the store serves, by name.
class StoreServedDescriptor final : public SystemDescriptor {
 public:
  explicit StoreServedDescriptor(std::string name) : SystemDescriptor(false), name_(std::move(name)) {}
  const std::string& name() const noexcept { return name_; }

 private:
  std::string name_;
};

}  // namespace

EngineState engine_state(const engine::Engine& engine) {
  return EngineState{engine.server_id(), engine.vitals(), engine.active_requests(), engine.request_history(),
                     engine.statement_cache()};
}

bool shows_requests(std::string_view name) {
  return name == "active_requests" || name == "request_history" || name == "shared_statements";
}

SystemDatasource::SystemDatasource(EngineState engine, std::weak_ptr<const access::StoreAccess> store_access,
                                   DatabaseId database_id, Audience audience)
    : engine_(std::move(engine)),
      store_access_(std::move(store_access)),
      database_id_(std::move(database_id)),
      audience_(audience) {}

std::vector<std::string> SystemDatasource::names() const {
  std::vector<std::string> out;
  for (std::string_view name : kServed) {
    if (audience_ == Audience::RemotePeer && shows_requests(name)) continue;
    out.emplace_back(name);
  }
  for (const auto& served : store_) {
    for (auto& name : served->names()) out.push_back(std::move(name));
  }
  return out;
}

SystemDatasource SystemDatasource::with_store_collections(std::shared_ptr<const StoreSystemCollections> store) const {
  SystemDatasource out = *this;
  if (store) out.store_.push_back(std::move(store));
  return out;
}

std::expected<std::shared_ptr<const access::CollectionDescriptor>, zql_shared::EvalError>
SystemDatasource::collection_descriptor(const resolver::collection::Collection& collection) const {
  const std::string& name = collection.name;
  if (audience_ == Audience::RemotePeer && shows_requests(name)) return std::unexpected(not_served(name));
  if (name == "dual") return std::make_shared<const dual::DualDescriptor>();
  if (name == "vitals") return std::make_shared<const vitals::VitalsDescriptor>();
  if (name == "collections" || name == "all_collections") {
    return std::make_shared<const collections::CollectionsDescriptor>(name == "all_collections");
  }
  if (name == "active_requests") return std::make_shared<const active_requests::ActiveRequestsDescriptor>();
  if (name == "request_history") return std::make_shared<const request_history::RequestHistoryDescriptor>();
  if (name == "shared_statements") return std::make_shared<const statements::SharedStatementsDescriptor>();
  for (const auto& store : store_) {
    const auto served = store->names();
    if (std::find(served.begin(), served.end(), name) != served.end()) {
      return std::make_shared<const StoreServedDescriptor>(name);
    }
  }
  return std::unexpected(unknown(name));
}

std::expected<std::shared_ptr<access::CollectionAccess>, zql_shared::EvalError> SystemDatasource::collection_access(
    const std::shared_ptr<const access::CollectionDescriptor>& descriptor) const {
  if (as<dual::DualDescriptor>(descriptor)) return std::make_shared<dual::Dual>();
  if (as<vitals::VitalsDescriptor>(descriptor)) return std::make_shared<vitals::Vitals>(engine_.server_id, engine_.vitals);
  if (const auto* c = as<collections::CollectionsDescriptor>(descriptor)) {
    auto store_access = store_access_.lock();
    if (!store_access) return std::unexpected(zql_shared::EvalError::missing_datasource("system"));
    return std::make_shared<collections::Collections>(std::move(store_access), c->include_system());
  }
  // The descriptors of the request collections carry nothing, so the audience is checked again
  // here: a descriptor made elsewhere never opens them to another peer.
  if (as<active_requests::ActiveRequestsDescriptor>(descriptor)) {
    if (audience_ == Audience::RemotePeer) return std::unexpected(not_served("active_requests"));
    return std::make_shared<active_requests::ActiveRequests>(engine_.active_requests, database_id_);
  }
  if (as<request_history::RequestHistoryDescriptor>(descriptor)) {
    if (audience_ == Audience::RemotePeer) return std::unexpected(not_served("request_history"));
    return std::make_shared<request_history::RequestHistory>(engine_.request_history, database_id_);
  }
  if (as<statements::SharedStatementsDescriptor>(descriptor)) {
    if (audience_ == Audience::RemotePeer) return std::unexpected(not_served("shared_statements"));
    return std::make_shared<statements::SharedStatements>(engine_.shared_statements, database_id_);
  }
  if (const auto* served = as<StoreServedDescriptor>(descriptor)) {
    for (const auto& store : store_) {
      if (auto access = store->access(served->name())) return access;
    }
  }
  return std::unexpected(zql_shared::EvalError::mismatching_datasource("system"));
}

runtime::Task<std::expected<std::vector<std::string>, errors::Error>> SystemDatasource::list_collections() const {
  co_return names();
}

runtime::Task<std::expected<bool, errors::Error>> SystemDatasource::is_collection(std::string name) const {
  const auto served = names();
  co_return std::find(served.begin(), served.end(), name) != served.end();
}

}  // namespace zelto::zql::datasource
