#include "crdt/read/zql_vesk.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "crdt/archived/archived_document.h"
#include "crdt/crdt_test_util.h"
#include "crdt/document/v5_document.h"
#include "test_support/hex.h"
#include "test_support/run.h"
#include "types/value/value_json.h"

namespace zelto::crdt::zql_vesk_test {
namespace {

using test_support::hex;
using testing::actor;
using testing::json;
using types::Value;

// Decodes the CBOR with cbor2 and prints it as canonical JSON (sorted keys).
constexpr const char* kDecode = R"(import sys, json, cbor2
obj = cbor2.loads(bytes.fromhex(sys.argv[1]))
print(json.dumps(obj, sort_keys=True, separators=(",", ":")))
)";

std::string decoded_by_cbor2(std::span<const std::uint8_t> bytes) {
  int status = 0;
  std::string out = test_support::run_python_status(kDecode, hex(bytes), &status);
  EXPECT_EQ(status, 0) << out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(ZqlVeskTest, WritesTheResultObjectWithTheId) {
  auto d = v5::document::Document::from_actor_and_value(
      actor(1), json(R"({"b": {"x": [1, "two"]}, "a": 1.5,
                         "c": {"_zelto_internal_type_jkb12973t4b": 0, "_value": 2}})"));
  ASSERT_TRUE(d.has_value());
  const AWRWMap& map = *d->root.value_ptr()->if_map();
  auto archive = v5::document::archive_document(*d);
  ASSERT_TRUE(archive.has_value());
  auto a = v5::document::ArchivedDocument::open(*archive);
  ASSERT_TRUE(a.has_value());
  const ArchivedAWRWMap amap = *a->root().value().if_map();

  zql_shared::CrdtTypeDef counter_c;
  counter_c.emplace("c", zql_shared::DeclaredCrdtType::counter());
  struct Case {
    const Value* id;
    zql_shared::CrdtMapRef defs;
    zql_shared::OnUnknownType rule;
    const char* want;  // canonical JSON as cbor2 reads it
  };
  const Value id = json(R"({"k": 7})");
  const Case cases[] = {
      {&id, {}, zql_shared::OnUnknownType::LatestVariant, R"({"_id":{"k":7},"a":1.5,"b":{"x":[1,"two"]},"c":2.0})"},
      {nullptr, {}, zql_shared::OnUnknownType::LatestVariant,
       R"({"a":1.5,"b":{"x":[1,"two"]},"c":2.0})"},
      // Undeclared keys show only registers; the declared counter shows.
      {nullptr, zql_shared::CrdtMapRef(counter_c), zql_shared::OnUnknownType::Register,
       R"({"a":1.5,"c":2.0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    cbor::Writer w1;
    AWRWMapZqlVesk::serialize(w1, map, c.defs, c.rule, c.id);
    EXPECT_EQ(decoded_by_cbor2(w1.data()), c.want);
    cbor::Writer w2;
    ASSERT_TRUE(ArchivedAWRWMapZqlVesk::serialize(w2, amap, c.defs, c.rule, c.id).has_value());
    EXPECT_EQ(std::vector<std::uint8_t>(w2.data().begin(), w2.data().end()),
              std::vector<std::uint8_t>(w1.data().begin(), w1.data().end()));
  }
}

}  // namespace
}  // namespace zelto::crdt::zql_vesk_test
