// A sync query set compiled into what the store evaluates for one consumer: per collection the
// compiled store queries with their scan modes, each restricted to what the consumer may read,
// grouped into priority tiers.
//
//   auto tiers = QuerySetCompiler(set, excluded).set_consumer_permission(remote).compile_partitioned();
//   if (!tiers) ... tiers.error().display() ...
//   StoreQuerySet flat = std::move(*tiers).flatten_legacy();   // for peers without tiers
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "auth/permissions/permission.h"
#include "base/error_variant.h"
#include "ql/errors.h"
#include "sync_docs/compiler/compile_query.h"
#include "sync_docs/compiler/partitioned.h"
#include "sync_docs/compiler/query_compile_error.h"
#include "sync_docs/subscription/query_set.h"

namespace zelto::sync_docs::compiler {

// The consumer's read rules of `collection` did not compile.
struct PermissionCompileError {
  std::string collection;
  ql::errors::Error error;
};
// A subscription query did not compile.
struct QueryError {
  subscription::Query query;
  QueryCompileError error;
};

// The kinds of CompileFailure, in order.
struct CompileFailureKinds {
  using Variant = std::variant<PermissionCompileError, QueryError>;
};

class CompileFailure : public base::ErrorVariant<CompileFailureKinds> {
 public:
  using ErrorVariant::ErrorVariant;
  std::string display() const;
};

// Every query of the set lands in this tier.
inline constexpr PriorityTier kNormalTier = types::Priority::kNormal;

class QuerySetCompiler {
 public:
  // Borrows the set's queries and pending scans: the set must outlive the compiler.
  // `excluded_collections` are those the local sync scopes keep from this consumer.
  QuerySetCompiler(const subscription::SyncQuerySet& set, std::vector<std::string> excluded_collections);

  QuerySetCompiler set_consumer_permission(auth::Permission permission) &&;
  std::expected<PartitionedStoreQuerySet, CompileFailure> compile_partitioned() &&;

 private:
  const subscription::SyncQuerySet::Queries* queries_;
  const subscription::SyncQuerySet::PendingScans* pending_id_sub_scans_;
  std::optional<subscription::QueryScanStatus> everything_;
  auth::Permission permission_;
  std::vector<std::string> excluded_collections_;
};

}  // namespace zelto::sync_docs::compiler
