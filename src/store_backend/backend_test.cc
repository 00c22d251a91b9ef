/*
 * Checks the table-name rule, who can construct table handles, and key order with range bounds,
 * all on literal values with no backend or transaction opened. The handle checks are static
 * assertions, so a violation stops the build instead of failing a test.
 */
#include "store_backend/backend.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>

namespace zelto::store_backend {
namespace {

TEST(TableNameTest, OnlyPlainIdentifiersOutsideTheReservedPrefixes) {
  struct Case {
    std::string_view name;
    bool valid;
  };
  // The explicit length 3 keeps the bytes after the embedded NUL; built from the bare literal, the
  // view would be "a", a valid name.
  const Case cases[] = {
      {"abc", true},          {"ABC_123", true},   {"__meta", true},     {"__zelto_internal__", true},
      {"idx", true},          {"xidx_a", true},    {"_idx_a", true},     {"9lives", true},
      {"idx_a", false},       {"___idx_coll_61", false}, {"___", false}, {"a-b", false},
      {"a b", false},         {"a.b", false},      {"a\"b", false},      {"a;b", false},
      {"caf\xc3\xa9", false}, {std::string_view("a\0b", 3), false},      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_table_name(c.name), c.valid) << c.name;
}

// Backends write a handle's name into statements unquoted, so a handle comes only from a
// transaction's open or create, after the name rule; no other code can make one.
static_assert(!std::is_constructible_v<Table, std::string, bool, bool>);
static_assert(!std::is_constructible_v<Table, std::shared_ptr<const std::string>, bool, bool>);
// The private constructor blocks passing a fresh key to either Table constructor.
static_assert(!std::is_default_constructible_v<Table::Key>);
// Copying needs no key, so an existing handle can be passed on freely.
static_assert(std::is_copy_constructible_v<Table>);

TEST(KeyRangeTest, HalfOpenBytewise) {
  // Length 2 keeps the trailing zero byte, making this a real extension of "a".
  const std::string a0("a\0", 2);
  EXPECT_LT(compare_keys(as_bytes("a"), as_bytes(a0)), 0);
  EXPECT_LT(compare_keys(as_bytes(a0), as_bytes("ab")), 0);
  // As signed bytes 0x80 would be -128, sorting before 0x7f (127).
  EXPECT_LT(compare_keys(as_bytes("a\x7f"), as_bytes("a\x80")), 0) << "bytes compare unsigned";
  EXPECT_EQ(compare_keys(as_bytes(""), as_bytes("")), 0);
  auto r = KeyRange::between(as_bytes("b"), as_bytes("d"));
  EXPECT_FALSE(r.contains(as_bytes("a")));
  EXPECT_TRUE(r.contains(as_bytes("b")));
  // The first byte decides: 'c' is below 'd', whatever the length.
  EXPECT_TRUE(r.contains(as_bytes("czz")));
  EXPECT_FALSE(r.contains(as_bytes("d")));
  EXPECT_TRUE(KeyRange::all().contains(as_bytes("")));
  EXPECT_TRUE(KeyRange::before(as_bytes("b")).contains(as_bytes("")));
  EXPECT_FALSE(KeyRange::starting_at(as_bytes("b")).contains(as_bytes("a")));
}

}  // namespace
}  // namespace zelto::store_backend
