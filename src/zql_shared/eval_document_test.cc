/*
 * Checks both evaluation documents through the results they return for ids and paths. The object
 * tests run one table of paths under many combinations of declared types and unknown-type rules,
 * expecting the same answer each time. The blank document tests expect NULL for the whole document
 * and an error naming the first field for anything deeper.
 */
#include "zql_shared/eval_document.h"

#include <gtest/gtest.h>

namespace zelto::zql_shared {
namespace {

using types::CrdtType;
using types::Value;
using Result = std::expected<types::EvalValue<Value>, EvalError>;

// Gives every segment the same declared type; a test that needs another one overwrites it on the
// segments afterwards.
CrdtPath path(std::initializer_list<const char*> names, std::optional<CrdtType> declared = std::nullopt) {
  CrdtPath p;
  for (const char* n : names) p.push_back({n, declared});
  return p;
}

// Wraps a value as a successful, non-missing result, so present(Value::null()) stays distinct from
// kMissing.
Result present(Value v) { return types::EvalValue<Value>(std::move(v)); }
const Result kMissing = types::EvalValue<Value>::missing();

// {"_id": 5, "a": {"b": 1}, "c": [1, 2]}
Value::Object sample() {
  return Value::Object{{"_id", Value(5)}, {"a", Value(Value::Object{{"b", Value(1)}})}, {"c", Value::array({Value(1), Value(2)})}};
}

TEST(ObjectEvalDocumentTest, PathsWalkObjectMembersOnly) {
  // The object needs a name of its own, because the document keeps a pointer to it for as long as
  // it is used.
  const Value::Object object = sample();
  const ObjectEvalDocument doc(object);
  EXPECT_EQ(doc.get_document_id(), present(Value(5)));
  struct Case {
    CrdtPath path;
    Result want;
  };
  const Case cases[] = {
      {{}, present(Value(sample()))},
      {path({"a", "b"}), present(Value(1))},
      {path({"a"}), present(Value(Value::Object{{"b", Value(1)}}))},
      {path({"a", "x"}), kMissing},
      {path({"a", "b", "z"}), kMissing},  // a number has no members
      {path({"c", "0"}), kMissing},       // no index steps in a path
      {path({"c"}), present(Value::array({Value(1), Value(2)}))},
      {path({"x"}), kMissing},
      {path({"x", "a"}), kMissing},
  };
  for (const auto& c : cases) {
    // Declared types and the rule change nothing on a plain object.
    for (auto declared : {std::optional<CrdtType>(), std::optional<CrdtType>(CrdtType::Counter)}) {
      // The table entry is const, so the declared type is set on a copy of its path.
      CrdtPath p = c.path;
      for (auto& s : p) s.declared = declared;
      // These declarations deliberately disagree with the sample, where "a" is an object and "c"
      // an array, so any use of them would show up as a changed result.
      const CrdtTypeDef def{{"a", DeclaredCrdtType::counter()}, {"c", DeclaredCrdtType::map({})}};
      for (auto rule : {OnUnknownType::Register, OnUnknownType::LatestVariant}) {
        EXPECT_EQ(doc.materialize_crdt_path(p, CrdtMapRef(def), rule), c.want) << c.path.size();
        EXPECT_EQ(doc.materialize_crdt_path(p, CrdtMapRef::none(), rule), c.want) << c.path.size();
      }
    }
  }
}

TEST(ObjectEvalDocumentTest, WithoutIdTheIdIsMissingNotNull) {
  const Value::Object no_id{{"a", Value(1)}};
  EXPECT_EQ(ObjectEvalDocument(no_id).get_document_id(), kMissing);
  // A stored null counts as present: the lookup succeeds and yields NULL, where an absent "_id"
  // yields MISSING.
  const Value::Object null_id{{"_id", Value::null()}};
  EXPECT_EQ(ObjectEvalDocument(null_id).get_document_id(), present(Value::null()));
}

TEST(BlankEvalDocumentTest, OnlyTheWholeDocumentIsThere) {
  const BlankEvalDocument blank;
  // Calling through the base reference checks the virtual interface as well as the results.
  const EvalDocument<EvalError>& doc = blank;
  EXPECT_EQ(doc.get_document_id(), Result(std::unexpected(EvalError::internal_no_document("_id"))));
  EXPECT_EQ(doc.get_document_id().error().message(),
            "Internal unexpected ZQL evaluation error: Tried to access field _id in a nonexistent document.");
  EXPECT_EQ(doc.materialize_crdt_path({}, CrdtMapRef::none(), OnUnknownType::Register), present(Value::null()));
  const CrdtTypeDef def{{"a", DeclaredCrdtType::map({})}};
  // Both paths must report "a": for a, b the error names the first segment, not the last.
  for (const auto& p : {path({"a", "b"}), path({"a"}, CrdtType::Map)}) {
    EXPECT_EQ(doc.materialize_crdt_path(p, CrdtMapRef(def), OnUnknownType::LatestVariant),
              Result(std::unexpected(EvalError::internal_no_document("a"))));
  }
}

}  // namespace
}  // namespace zelto::zql_shared
