// What a collection-reading scan reads: the access kind with its parameters, a LIMIT and OFFSET
// pushed into the scan, and when a live query may re-run it as a diff scan.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "types/value/value.h"
#include "zql_shared/crdt_type_def.h"
#include "zql_shared/index.h"
#include "zql_shared/scalar_expr/compiled_expr.h"
#include "zql_shared/scalar_expr/scalar_expr.h"

namespace zelto::zql::access {

struct PlannedSpan;

// How an index scan drops entries of a document it has already emitted.
enum class DeduplicateScan : std::uint8_t {
  // Remembers a 128-bit digest of each emitted id.
  Hash = 0,
  // Remembers each emitted id value.
  Id = 1,
  Off = 2,
};
// The mode a directive text names, ASCII case ignored: "id" gives Id, "hash" and "true" give
// Hash, anything else Off.
DeduplicateScan deduplicate_scan_from(std::string_view text) noexcept;
// "Hash", "Id", "Off".
std::string_view deduplicate_scan_name(DeduplicateScan d) noexcept;

// When a live query may re-run a scan as a diff scan.
enum class DiffScanCondition : std::uint8_t { WithoutEpochChange = 0, WithoutRemoval = 1, Never = 2 };
// "without_epoch_change", "without_removal", "never".
std::string_view diff_scan_condition_text(DiffScanCondition c) noexcept;

struct IndexScanOperation {
  zql_shared::IndexDescriptor index;
  // The key ranges to read; each holds one span per index key, in key order.
  std::vector<std::vector<access::PlannedSpan>> spans;
  // The index entries supply every value the statement needs: no document is fetched.
  bool covering = false;
  bool with_ids = false;
  DeduplicateScan deduplicate = DeduplicateScan::Off;

  IndexScanOperation(zql_shared::IndexDescriptor index, std::vector<std::vector<access::PlannedSpan>> spans,
                     bool covering, bool with_ids, DeduplicateScan deduplicate);
  IndexScanOperation(const IndexScanOperation&);
  IndexScanOperation(IndexScanOperation&&) noexcept;
  IndexScanOperation& operator=(const IndexScanOperation&);
  IndexScanOperation& operator=(IndexScanOperation&&) noexcept;
  ~IndexScanOperation();
};

// A query sent to one remote node.
struct RemoteQueryScanOperation {
  std::string auth;
  // The ZQL statement run there.
  std::string stmt;
  std::map<std::string, types::Value, std::less<>> args;
  // The node's URL.
  std::string node;
  std::optional<zql_shared::ScalarExpr> node_filter;
};

struct ScanOperation {
  // A full collection scan with the predicate pushed into it (the literal TRUE when none is).
  struct Collection {
    zql_shared::ScalarExpr condition;
    // How fields of undeclared CRDT type are read when the condition is evaluated.
    zql_shared::OnUnknownType type_rule = zql_shared::OnUnknownType::Register;
  };
  // Variant order: Collection, IndexScan, RemoteQuery.
  using Node = std::variant<Collection, IndexScanOperation, RemoteQueryScanOperation>;
  Node node;

  static ScanOperation collection(zql_shared::ScalarExpr condition, zql_shared::OnUnknownType type_rule);

  const Collection* if_collection() const noexcept { return std::get_if<Collection>(&node); }
  const IndexScanOperation* if_index_scan() const noexcept { return std::get_if<IndexScanOperation>(&node); }
  IndexScanOperation* if_index_scan() noexcept { return std::get_if<IndexScanOperation>(&node); }
  const RemoteQueryScanOperation* if_remote_query() const noexcept {
    return std::get_if<RemoteQueryScanOperation>(&node);
  }

  // "Collection", "IndexScan", "RemoteQuery".
  std::string_view name() const noexcept;
};

struct ScanDescriptor {
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> offset;
  ScanOperation operation;
  DiffScanCondition diff_scan_condition = DiffScanCondition::Never;

  // The predicate of a collection scan, compiled for evaluation outside the plan; the compiled
  // TRUE for every other kind.
  zql_shared::CompiledExpr compiled_pred() const;

  // The EXPLAIN object of the descriptor, with the storage path unless it is null.
  types::Value::Object to_value(const types::Value& path) const;
};

}  // namespace zelto::zql::access
