/*
 * Runs the extractor for collection "c" over hand-built expressions and checks what a walk yields:
 * the failure result, the collected paths and the generated-name flag. Each expression gets a
 * fresh extractor through the local extract() helper, because paths and the flag would otherwise
 * carry over from one case to the next.
 */
#include "zql/planner/index/path_extractor.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "zql/planner/index/testing.h"

namespace zelto::zql::planner::rule_based {
namespace {

using namespace testing;

// The empty qualifier matches the one under which the extractor registers array variables.
ScalarExpr var(std::string name) { return ScalarExpr::BindingRef{"", std::move(name)}; }
ScalarExpr gt(ScalarExpr a, ScalarExpr b) { return ScalarExpr::comparison(">", std::move(a), std::move(b)); }

struct Extracted {
  bool failed;
  std::set<IndexPath> paths;
  bool generated;
};

// The walk has to finish before `paths` and the flag are read, hence the separate local for its
// result.
Extracted extract(const ScalarExpr& e) {
  IndexPathExtractor x("c");
  const bool failed = x.extract(e);
  return {failed, x.paths, x.has_generated_paths};
}

TEST(IndexPathExtractor, CollectsTheCollectionsPathsAndRefusesWholeDocuments) {
  const IndexPath arr = path("arr");
  {
    // ANY v IN c.arr SATISFIES v > 3 END
    const Extracted r = extract(ScalarExpr::ArraySearch{zql_shared::ArraySearchOp::Any, std::nullopt, "v", false,
                                                        doc("c", {"arr"}), gt(var("v"), ScalarExpr::literal(3))});
    EXPECT_FALSE(r.failed);
    // The condition adds nothing: v is a variable and 3 a literal, so just the array's own path is
    // left.
    EXPECT_EQ(r.paths, std::set<IndexPath>{arr});
  }
  {
    // Covers a nested path (a.b), the document id, which is collected as the path _id, and a CASE
    // with no operand, where w comes from the WHEN and e from the ELSE.
    const Extracted r = extract(ScalarExpr::And{{gt(doc("c", {"a", "b"}), doc("other", {"x"})),
                                                 gt(ScalarExpr::GetDocumentId{"c"}, ScalarExpr::literal(1)),
                                                 ScalarExpr::Case{std::nullopt,
                                                                  {{doc("c", {"w"}), ScalarExpr::literal(1)}},
                                                                  doc("c", {"e"})}}});
    EXPECT_FALSE(r.failed);
    EXPECT_EQ(r.paths, (std::set<IndexPath>{IndexPath::path({"a", "b"}), path("_id"), path("e"), path("w")}))
        << "other collections are not this scan's business";
    EXPECT_FALSE(r.generated);
  }
  EXPECT_TRUE(extract(gt(doc("c", {}), ScalarExpr::literal(1))).failed) << "the whole document";
  // c.a is a plain path by itself, but .x is taken from the result of lower(), and that step
  // cannot be expressed as an index path.
  const ScalarExpr computed =
      ScalarExpr::Function{*ScalarExpr::FuncName::try_from("lower"), {doc("c", {"a"})}};
  EXPECT_TRUE(extract(ScalarExpr::ValuePath{computed, {zql_shared::PathStep::field("x")}}).failed)
      << "a member of a computed value";
  {
    // A generated name raises the flag without ending the walk, so a on the other side is still
    // collected.
    const Extracted r = extract(gt(doc("$$(projection)$$", {"n"}), doc("c", {"a"})));
    EXPECT_FALSE(r.failed);
    EXPECT_TRUE(r.generated);
    EXPECT_EQ(r.paths, std::set<IndexPath>{path("a")});
  }
  {
    // ARRAY v FOR v IN c.arr WHEN v.k > 1 END reads arr only; the variable is out of scope after.
    ScalarExpr::ArrayObjectTransform t{std::nullopt, var("v"), std::nullopt, "v", doc("c", {"arr"}),
                                       gt(var("v"), ScalarExpr::literal(1)), false};
    const Extracted r = extract(t);
    EXPECT_FALSE(r.failed);
    EXPECT_EQ(r.paths, std::set<IndexPath>{arr});
  }
}

}  // namespace
}  // namespace zelto::zql::planner::rule_based
