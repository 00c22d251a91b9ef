#include "zql_shared/crdt_type_def.h"

#include <gtest/gtest.h>

#include "zql_shared/eval_document.h"
#include "zql_shared/eval_error.h"

namespace zelto::zql_shared {
namespace {

using types::CrdtType;
using Kind = DeclaredCrdtType::Kind;

// {a: REGISTER, m: MAP(x: PN_COUNTER, y: ATTACHMENT), s: COUNTER, c: PN_COUNTER, f: ATTACHMENT}
CrdtTypeDef definition() {
  return CrdtTypeDef{
      {"a", DeclaredCrdtType::reg()},
      {"m", DeclaredCrdtType::map({{"x", DeclaredCrdtType::counter()}, {"y", DeclaredCrdtType::attachment()}})},
      {"s", DeclaredCrdtType::st_counter()},
      {"c", DeclaredCrdtType::counter()},
      {"f", DeclaredCrdtType::attachment()},
  };
}

TEST(CrdtMapRefTest, Lookup) {
  const CrdtTypeDef def = definition();
  const CrdtMapRef ref(def);
  struct Case {
    const char* field;
    std::optional<CrdtType> type;
    bool nested;
  };
  const Case cases[] = {
      {"a", CrdtType::Register, false}, {"m", CrdtType::Map, true},        {"s", CrdtType::StCounter, false},
      {"c", CrdtType::Counter, false},  {"f", CrdtType::Attachment, false}, {"b", std::nullopt, false},
      {"A", std::nullopt, false},       {"", std::nullopt, false},          {"m.x", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto found = ref.lookup(c.field);
    ASSERT_EQ(found.has_value(), c.type.has_value()) << c.field;
    if (!found) continue;
    EXPECT_EQ(found->crdt_type, *c.type) << c.field;
    EXPECT_EQ(found->nested.has_definition(), c.nested) << c.field;
  }

  auto m = ref.lookup("m");
  ASSERT_TRUE(m && m->nested.has_definition());
  EXPECT_EQ(m->nested.definition(), &def.at("m").fields);
  EXPECT_EQ(m->nested.lookup("x")->crdt_type, CrdtType::Counter);
  EXPECT_EQ(m->nested.lookup("y")->crdt_type, CrdtType::Attachment);
  EXPECT_FALSE(m->nested.lookup("a"));  // the outer declarations do not leak inward
}

TEST(CrdtMapRefTest, NoDefinitionDeclaresNothing) {
  for (const char* f : {"a", "m", ""}) EXPECT_FALSE(CrdtMapRef::none().lookup(f)) << f;
  const CrdtTypeDef empty;
  EXPECT_TRUE(CrdtMapRef(empty).has_definition());
  EXPECT_FALSE(CrdtMapRef(empty).lookup("a"));
  // A declared map without fields still hands out its (empty) definition.
  const CrdtTypeDef def{{"m", DeclaredCrdtType::map({})}};
  auto m = CrdtMapRef(def).lookup("m");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->nested.has_definition());
  EXPECT_FALSE(m->nested.lookup("x"));
}

TEST(CrdtPathSegmentTest, Codes) {
  for (std::uint8_t code = 0; code <= 5; ++code) {
    auto s = CrdtPathSegment::from_code("k", code);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->declared, static_cast<CrdtType>(code));
    EXPECT_EQ(s->declared_code(), code);
  }
  auto none = CrdtPathSegment::from_code("k", 6);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, (CrdtPathSegment{"k", std::nullopt}));
  EXPECT_EQ(none->declared_code(), 6);
  EXPECT_FALSE(CrdtPathSegment::from_code("k", 7));
  EXPECT_EQ(on_unknown_type_name(OnUnknownType::Register), "Register");
  EXPECT_EQ(on_unknown_type_name(OnUnknownType::LatestVariant), "LatestVariant");
}

// The evaluation-document interface as an implementation sees it: a plain object with its
// own error type.
class ObjectDocument final : public EvalDocument<EvalError> {
 public:
  explicit ObjectDocument(types::Value::Object o) : o_(std::move(o)) {}
  std::expected<types::EvalValue<types::Value>, EvalError> get_document_id() const override {
    auto it = o_.find("_id");
    if (it == o_.end()) return types::EvalValue<types::Value>{};
    return types::EvalValue<types::Value>(it->second);
  }
  std::expected<types::EvalValue<types::Value>, EvalError> materialize_crdt_path(std::span<const CrdtPathSegment> path,
                                                                                CrdtMapRef, OnUnknownType) const override {
    if (path.empty()) return types::EvalValue<types::Value>(types::Value(o_));
    return std::unexpected(EvalError::internal_no_document(path.front().key));
  }

 private:
  types::Value::Object o_;
};

TEST(EvalDocumentTest, ImplementedThroughTheInterface) {
  const ObjectDocument doc({{"_id", types::Value(5)}});
  const EvalDocument<EvalError>& d = doc;
  EXPECT_EQ(*d.get_document_id()->get(), types::Value(5));
  const CrdtPath path{{"a", std::nullopt}};
  auto r = d.materialize_crdt_path(path, CrdtMapRef::none(), OnUnknownType::LatestVariant);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), EvalErrorKind::InternalNoDocument);
  const ObjectDocument no_id(types::Value::Object{{"a", types::Value(1)}});
  const auto id = no_id.get_document_id();
  ASSERT_TRUE(id);
  EXPECT_TRUE(id->is_missing());
}

}  // namespace
}  // namespace zelto::zql_shared
