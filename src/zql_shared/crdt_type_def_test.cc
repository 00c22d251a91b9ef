/*
 * Checks lookups in a nested definition, the rule for undeclared fields, the path codes and the
 * CBOR forms of that rule. The lookup tests are tables in which an empty optional stands for a
 * field that must not be found. The CBOR tests get their bytes from Python's cbor2, so the encoder
 * and decoder are held against an independent implementation instead of against each other.
 */
#include "zql_shared/crdt_type_def.h"

#include <gtest/gtest.h>

#include "test_support/hex.h"
#include "test_support/run.h"

namespace zelto::zql_shared {
namespace {

using types::CrdtType;
using Kind = DeclaredCrdtType::Kind;

// {a: REGISTER, m: MAP(x: PN_COUNTER, y: ATTACHMENT), s: COUNTER, c: PN_COUNTER, f: ATTACHMENT}
CrdtTypeDef definition() {
  // The names inside "m" differ from those outside, so a lookup that mixed the two levels would
  // show up.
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
  // The reference only borrows, so the definition is a named local that outlives it and everything
  // looked up through it.
  const CrdtMapRef ref(def);
  struct Case {
    const char* field;
    std::optional<CrdtType> type;
    bool nested;
  };
  // The misses pin down exact matching: "A" differs from "a" by case, and "m.x" is taken as one
  // name, not as a path into "m".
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
  // Compares addresses, not contents: the nested reference must point into the original
  // definition, not at a copy.
  EXPECT_EQ(m->nested.definition(), &def.at("m").fields);
  EXPECT_EQ(m->nested.lookup("x")->crdt_type, CrdtType::Counter);
  EXPECT_EQ(m->nested.lookup("y")->crdt_type, CrdtType::Attachment);
  EXPECT_FALSE(m->nested.lookup("a"));  // the outer declarations do not leak inward
}

TEST(CrdtMapRefTest, NoDefinitionDeclaresNothing) {
  for (const char* f : {"a", "m", ""}) EXPECT_FALSE(CrdtMapRef::none().lookup(f)) << f;
  // An empty definition is still a definition: has_definition() is true although no field can be
  // found in it.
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
  // Each code from 0 to 5 must survive the trip to a declared type and back unchanged.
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
  // The first code past the one for "no type" is refused, which guards the upper bound.
  EXPECT_FALSE(CrdtPathSegment::from_code("k", 7));
  EXPECT_EQ(on_unknown_type_name(OnUnknownType::Register), "Register");
  EXPECT_EQ(on_unknown_type_name(OnUnknownType::LatestVariant), "LatestVariant");
}

TEST(CrdtMapRefTest, UnknownFieldsFollowTheRule) {
  // {a: REGISTER, m: MAP(x: PN_COUNTER)}
  const CrdtTypeDef def{{"a", DeclaredCrdtType::reg()}, {"m", DeclaredCrdtType::map({{"x", DeclaredCrdtType::counter()}})}};
  struct Case {
    CrdtMapRef ref;
    const char* field;
    OnUnknownType rule;
    std::optional<CrdtType> type;
  };
  const CrdtMapRef ref(def);
  // The rule matters only when the lookup finds nothing: "b" becomes a register or stays absent,
  // while "m" remains a map under both. Without a definition, even "a" falls to the rule.
  const Case cases[] = {
      {ref, "a", OnUnknownType::LatestVariant, CrdtType::Register},
      {ref, "m", OnUnknownType::LatestVariant, CrdtType::Map},
      {ref, "m", OnUnknownType::Register, CrdtType::Map},  // a declaration wins over the rule
      {ref, "b", OnUnknownType::Register, CrdtType::Register},
      {ref, "b", OnUnknownType::LatestVariant, std::nullopt},
      {CrdtMapRef::none(), "a", OnUnknownType::Register, CrdtType::Register},
      {CrdtMapRef::none(), "a", OnUnknownType::LatestVariant, std::nullopt},
  };
  for (const auto& c : cases) {
    auto found = c.ref.lookup_on_unknown_type(c.field, c.rule);
    ASSERT_EQ(found.has_value(), c.type.has_value()) << c.field;
    if (found) { EXPECT_EQ(found->crdt_type, *c.type) << c.field; }
  }
  auto m = ref.lookup_on_unknown_type("m", OnUnknownType::Register);
  EXPECT_EQ(m->nested.lookup("x")->crdt_type, CrdtType::Counter);
  // A register supplied by the rule carries no nested definition, so a further descent from it
  // declares nothing.
  EXPECT_FALSE(ref.lookup_on_unknown_type("b", OnUnknownType::Register)->nested.has_definition());

  EXPECT_EQ(ref.to_owned(), def);
  EXPECT_TRUE(CrdtMapRef::none().to_owned().empty());
}

// The argument is a Python expression placed as it stands into a one-line script, which prints the
// encoding as hex for unhex to turn into bytes. It needs a Python that can import cbor2.
std::vector<std::uint8_t> cbor2_dumps(const std::string& py) {
  return test_support::unhex(
      test_support::run_python("import cbor2,sys\nsys.stdout.write(cbor2.dumps(" + py + ").hex())\n"));
}

TEST(OnUnknownTypeCbor, WrittenAsTheVariantName) {
  EXPECT_EQ(cbor::to_bytes(OnUnknownType::Register), cbor2_dumps("'Register'"));
  EXPECT_EQ(cbor::to_bytes(OnUnknownType::LatestVariant), cbor2_dumps("'LatestVariant'"));
}

TEST(OnUnknownTypeCbor, ReadsEveryAcceptedForm) {
  struct Case {
    const char* py;
    std::optional<OnUnknownType> read;
    const char* error;
  };
  // An empty error text means that only the refusal is checked, not its message. The integer 2 is
  // refused by the index range, whereas -1 and True are not unsigned integers at all and fail as a
  // wrong type. {'LatestVariant': 1} has a valid name but fails on its value, which must be null
  // or undefined.
  const Case cases[] = {
      {"'Register'", OnUnknownType::Register, ""},
      {"'LatestVariant'", OnUnknownType::LatestVariant, ""},
      {"b'LatestVariant'", OnUnknownType::LatestVariant, ""},
      {"0", OnUnknownType::Register, ""},
      {"1", OnUnknownType::LatestVariant, ""},
      {"{'Register': None}", OnUnknownType::Register, ""},
      {"{'LatestVariant': None}", OnUnknownType::LatestVariant, ""},
      {"'register'", std::nullopt, "unknown variant `register`, expected `Register` or `LatestVariant`"},
      {"2", std::nullopt, "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"{'LatestVariant': 1}", std::nullopt, ""},
      {"-1", std::nullopt, ""},
      {"True", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto r = cbor::from_bytes<OnUnknownType>(cbor2_dumps(c.py));
    // Stops the test at the first mismatch, as the branches below read either the value or the
    // error.
    ASSERT_EQ(r.has_value(), c.read.has_value()) << c.py;
    if (r) {
      EXPECT_EQ(*r, *c.read) << c.py;
    } else if (*c.error) {
      // The message is compared whole, so rewording an error in the decoder must be matched in the
      // table.
      EXPECT_EQ(r.error().message, c.error) << c.py;
    }
  }
}

}  // namespace
}  // namespace zelto::zql_shared
