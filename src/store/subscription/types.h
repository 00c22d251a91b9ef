#pragma once
// The subscriptions of a peer, per collection: the whole collection, or a list of queries, each
// with the scan mode that says whether rows changed since a commit suffice (Incremental) or the
// whole collection must be read (Full). Several peers' sets merge into one set to scan with.
//
//   StoreQuerySet set = StoreQuerySet::new_nothing();
//   set.add_query(name("cars"), Query::from_compiled(compiled), ScanMode::Incremental);
//   set.add_query(name("people"), std::nullopt, ScanMode::Full);      // the whole collection
//   StoreQuerySet merged = StoreQuerySet::merge_all({&set, &other});
//
// Queries and collection names are immutable and shared; a set is built by one owner and then
// only read.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "ql/errors.h"
#include "ql/prepare.h"
#include "ql/sorting.h"
#include "store/query/expression.h"

namespace zelto::store::subscription::types {

enum class ScanMode : std::uint8_t { Full = 0, Incremental = 1 };
enum class GeneralScanMode : std::uint8_t { None, Incremental, Mixed, Full };

// The subscribing peer's permissions, carried unchanged with its queries.
struct PermissionRecord;
struct PermissionHandle;

// What the query compiler hands over; the store reads the expression, limit, offset and
// ORDER BY.
struct CompiledQuery {
  query::Expression expression = query::Expression::always_true();
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> offset;
  std::vector<ql::sorting::OrderByTerm> order_by;
};

class Query;
using QueryRef = std::shared_ptr<const Query>;
using CollectionName = std::shared_ptr<const std::string>;

class Query {
 public:
  // None for the whole collection (no limit, no offset and an always-true expression).
  static std::optional<QueryRef> from_compiled(CompiledQuery compiled);
  static std::optional<QueryRef> from_compiled_with_raw_permissions(
      CompiledQuery compiled, std::shared_ptr<const PermissionRecord> raw_permissions,
      std::shared_ptr<const PermissionHandle> permission);
  // Compiles an older-language subscription query (its arguments written in first),
  // `leading` (when given) becoming a condition in front of it. Parse errors are returned
  // unchanged.
  static std::expected<std::optional<QueryRef>, ql::errors::Error> compile_old_query_builder_with_permission(
      std::optional<ql::ExpressionKind> leading, std::shared_ptr<const PermissionHandle> permission,
      std::string_view text, const ql::prepare::Arguments& arguments);

  const query::Expression& expression() const noexcept { return compiled_.expression; }
  std::optional<std::uint64_t> limit() const noexcept { return compiled_.limit; }
  std::optional<std::uint64_t> offset() const noexcept { return compiled_.offset; }
  const std::vector<ql::sorting::OrderByTerm>& order_by() const noexcept { return compiled_.order_by; }
  const CompiledQuery& compiled() const noexcept { return compiled_; }
  const std::shared_ptr<const PermissionRecord>& raw_permissions() const noexcept { return raw_permissions_; }
  const std::shared_ptr<const PermissionHandle>& permission() const noexcept { return permission_; }

  // Public for make_shared; use the factories.
  Query(CompiledQuery compiled, std::shared_ptr<const PermissionRecord> raw,
        std::shared_ptr<const PermissionHandle> permission)
      : compiled_(std::move(compiled)), raw_permissions_(std::move(raw)), permission_(std::move(permission)) {}

 private:
  CompiledQuery compiled_;
  std::shared_ptr<const PermissionRecord> raw_permissions_;
  std::shared_ptr<const PermissionHandle> permission_;
};

// Every document of a collection, where a query object is needed: AlwaysTrue, nothing else.
const QueryRef& truthy_predicate();

using QueryWithMode = std::pair<QueryRef, ScanMode>;

class CollectionQuery {
 public:
  struct WholeCollection {
    ScanMode mode;
  };
  using Queries = std::vector<QueryWithMode>;

  static CollectionQuery whole_collection(ScanMode mode) { return CollectionQuery(WholeCollection{mode}); }
  static CollectionQuery queries(Queries q = {}) { return CollectionQuery(std::move(q)); }

  // A whole collection stays whole (its first mode wins); an absent query makes a list whole.
  void add_query(std::optional<QueryRef> query, ScanMode mode);

  const WholeCollection* whole() const noexcept { return std::get_if<WholeCollection>(&v_); }
  const Queries* listed() const noexcept { return std::get_if<Queries>(&v_); }
  // (query, mode) pairs; the whole collection is one pair of truthy_predicate().
  Queries predicates() const;
  // Visits every mode this entry holds.
  void for_each_mode(const std::function<void(ScanMode)>& f) const;

 private:
  explicit CollectionQuery(std::variant<WholeCollection, Queries> v) : v_(std::move(v)) {}
  std::variant<WholeCollection, Queries> v_;
};

struct CollectionNameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view n) const noexcept { return std::hash<std::string_view>{}(n); }
  std::size_t operator()(const CollectionName& n) const noexcept { return (*this)(std::string_view(*n)); }
};
struct CollectionNameEq {
  using is_transparent = void;
  bool operator()(const CollectionName& a, const CollectionName& b) const noexcept { return *a == *b; }
  bool operator()(std::string_view a, const CollectionName& b) const noexcept { return a == *b; }
  bool operator()(const CollectionName& a, std::string_view b) const noexcept { return *a == b; }
};
using CollectionMap = std::unordered_map<CollectionName, CollectionQuery, CollectionNameHash, CollectionNameEq>;

class StoreQuerySet {
 public:
  struct Everything {
    ScanMode mode;
  };

  static StoreQuerySet new_nothing() { return StoreQuerySet(CollectionMap{}); }
  static StoreQuerySet new_everything_with_scan_mode(ScanMode mode) { return StoreQuerySet(Everything{mode}); }

  // Adds to the per-collection map (an everything set is left as it is); an absent query is the
  // whole collection.
  void add_query(CollectionName collection, std::optional<QueryRef> query, ScanMode mode);

  static StoreQuerySet merge_all(std::span<const StoreQuerySet* const> sets);

  bool all_incremental() const;
  bool collection_fully_incremental(std::string_view collection) const;
  // The per-collection map's names; none for an everything set.
  std::vector<CollectionName> collection_names() const;
  // Per collection, its (query, mode) pairs; none for an everything set.
  std::vector<std::pair<CollectionName, CollectionQuery::Queries>> predicates_with_scan_mode() const;
  GeneralScanMode determine_general_scan_mode() const;

  const Everything* everything() const noexcept { return std::get_if<Everything>(&v_); }
  const CollectionMap* collections() const noexcept { return std::get_if<CollectionMap>(&v_); }

 private:
  explicit StoreQuerySet(std::variant<Everything, CollectionMap> v) : v_(std::move(v)) {}
  const CollectionQuery* find(std::string_view collection) const;

  std::variant<Everything, CollectionMap> v_;
};

}  // namespace zelto::store::subscription::types
