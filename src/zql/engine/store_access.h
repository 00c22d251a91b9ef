// The engine's view of a store: its datasources, their collections and the remote nodes that take
// part in a query. The planner and the operators reach storage only through these interfaces, so
// one planner serves the local store, live-query observers and remote-query execution alike.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/task.h"
#include "zql/engine/feature_flags.h"
#include "zql_shared/eval_error.h"

namespace zelto::zql::resolver::collection {
struct Collection;
}

namespace zelto::zql::engine {

class CollectionAccess;
class CollectionDescriptor;
class RemoteNodeAccess;

class Datasource {
 public:
  virtual ~Datasource() = default;

  // The descriptor of a resolved collection; the planner passes the error on unchanged.
  virtual std::expected<std::shared_ptr<const CollectionDescriptor>, zql_shared::EvalError> collection_descriptor(
      const resolver::collection::Collection& collection) const = 0;

  // The access object of a collection this datasource described.
  virtual std::expected<std::shared_ptr<CollectionAccess>, zql_shared::EvalError> collection_access(
      const std::shared_ptr<const CollectionDescriptor>& descriptor) const = 0;

  // Access for running part of a statement on other peers; none by default.
  virtual std::shared_ptr<RemoteNodeAccess> to_remote_query_access() const { return nullptr; }
};

class StoreAccess {
 public:
  virtual ~StoreAccess() = default;

  // The datasource of that name; null when there is none.
  virtual std::shared_ptr<const Datasource> datasource(std::string_view name) const = 0;

  // The URLs of the remote nodes that take part in a query. None by default.
  virtual runtime::Task<std::vector<std::string>> remote_nodes() const;

  // The feature word the store access was made with.
  virtual FeatureFlags feature_flags() const = 0;
  // The feature word as it stands now. A store access whose word follows changing settings
  // reads it afresh here; the others answer the word they were made with.
  virtual FeatureFlags current_feature_flags() const { return feature_flags(); }

  // Whether the statements run for a live-query observer, whose SELECTs are also ordered by
  // document id.
  virtual bool is_live_query_observer() const { return false; }
};

// The access object of the collection a plan node describes: the datasource of that name asked
// for the descriptor's collection. A missing datasource fails with the missing-datasource error
// naming it; the datasource's own failure is passed on.
std::expected<std::shared_ptr<CollectionAccess>, zql_shared::EvalError> to_collection_access(
    const StoreAccess& store_access, std::string_view datasource,
    const std::shared_ptr<const CollectionDescriptor>& descriptor);

}  // namespace zelto::zql::engine
