#include "zql/access/scan_descriptor.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <variant>

#include "zql/access/testing/scan_descriptors.h"

namespace zelto::zql::access::scan_descriptor_test {
namespace {

using types::Value;
using zql_shared::ScalarExpr;
using testing::collection_scan;



TEST(DeduplicateScan, FromDirectiveText) {
  const std::pair<const char*, DeduplicateScan> cases[] = {
      {"HASH", DeduplicateScan::Hash}, {"Hash", DeduplicateScan::Hash}, {"true", DeduplicateScan::Hash},
      {"TRUE", DeduplicateScan::Hash}, {"ID", DeduplicateScan::Id},     {"id", DeduplicateScan::Id},
      {"off", DeduplicateScan::Off},   {"false", DeduplicateScan::Off}, {"ids", DeduplicateScan::Off},
      {"", DeduplicateScan::Off},      {"identity", DeduplicateScan::Off},
  };
  for (const auto& [text, mode] : cases) EXPECT_EQ(deduplicate_scan_from(text), mode) << text;
}

TEST(ScanDescriptor, CompiledPredicateOfEachScanKind) {
  EXPECT_EQ(testing::unbounded_index_scan("i").compiled_pred(), zql_shared::CompiledExpr::true_expr());
  ScanDescriptor remote{std::nullopt, std::nullopt, ScanOperation{RemoteQueryScanOperation{}}, DiffScanCondition::Never};
  EXPECT_EQ(remote.compiled_pred(), zql_shared::CompiledExpr::true_expr());

  auto truth = collection_scan().compiled_pred();
  EXPECT_EQ(truth.expr(), ScalarExpr::literal(Value(true)));
  EXPECT_FALSE(truth.cached_hash().get().has_value());

  // The condition's paths and guard, and the scan's rule for undeclared fields.
  auto condition = ScalarExpr::comparison(">", ScalarExpr::field({"x", "y"}), ScalarExpr::literal(Value(5)));
  ScanDescriptor scan{std::nullopt, std::nullopt,
                      ScanOperation::collection(condition, zql_shared::OnUnknownType::LatestVariant),
                      DiffScanCondition::WithoutRemoval};
  auto compiled = scan.compiled_pred();
  EXPECT_EQ(compiled.expr(), condition);
  EXPECT_EQ(compiled.inner().on_unknown_type, zql_shared::OnUnknownType::LatestVariant);
  EXPECT_EQ(compiled.inner().only_top_paths.size(), 1u);
  EXPECT_TRUE(compiled.inner().only_top_paths.contains("x"));
}

TEST(ScanDescriptor, CopiesAreDeep) {
  auto original = collection_scan(ScalarExpr::field({"x"}));
  auto copy = original;
  std::get<ScanOperation::Collection>(copy.operation.node).condition = ScalarExpr::field({"y"});
  EXPECT_EQ(original.operation.if_collection()->condition, ScalarExpr::field({"x"}));
}

}  // namespace
}  // namespace zelto::zql::access::scan_descriptor_test
