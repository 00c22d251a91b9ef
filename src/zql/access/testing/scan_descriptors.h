// Scan descriptors the tests of plans and scans build: a collection scan under a condition, and
// an index scan over one top-level key of collection "c" with no bounds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "types/value/value.h"
#include "zql/access/planned_span.h"
#include "zql/access/scan_descriptor.h"
#include "zql_shared/index.h"
#include "zql_shared/scalar_expr/scalar_expr.h"

namespace zelto::zql::access::testing {

inline ScanDescriptor collection_scan(
    zql_shared::ScalarExpr condition = zql_shared::ScalarExpr::literal(types::Value(true)),
    std::optional<std::uint64_t> limit = std::nullopt, std::optional<std::uint64_t> offset = std::nullopt) {
  return ScanDescriptor{limit, offset,
                        ScanOperation::collection(std::move(condition), zql_shared::OnUnknownType::Register),
                        DiffScanCondition::Never};
}

inline ScanDescriptor unbounded_index_scan(std::string index_name) {
  zql_shared::IndexDescriptor index{std::move(index_name), "c",
                                    {zql_shared::IndexKey{zql_shared::IndexPath::top_level("x")}}};
  return ScanDescriptor{std::nullopt, std::nullopt,
                        ScanOperation{IndexScanOperation(std::move(index), {{PlannedSpan::unbounded()}}, false, false,
                                                         DeduplicateScan::Off)},
                        DiffScanCondition::Never};
}

}  // namespace zelto::zql::access::testing

// The names of scan descriptors that tests of plans write unqualified, taken in with one
// `using namespace access::testing::scan_names;`.
namespace zelto::zql::access::testing::scan_names {
using ::zelto::zql::access::DeduplicateScan;
using ::zelto::zql::access::DiffScanCondition;
using ::zelto::zql::access::IndexScanOperation;
using ::zelto::zql::access::RemoteQueryScanOperation;
using ::zelto::zql::access::ScanDescriptor;
using ::zelto::zql::access::ScanOperation;
using ::zelto::zql::access::testing::collection_scan;
}  // namespace zelto::zql::access::testing::scan_names
