/*
 * Checks how partial_cmp orders values that reach it in different forms: plain, archived, held by
 * a CRDT, or as attachment handles. The first test is a table whose rows state one outcome each.
 * The loop archives both operands, wraps each form in a ValueLike and compares every combination
 * in both directions, so a row yields eight checks. The other tests build CRDT values by hand and
 * compare them with the plain value they should read as, or with each other through
 * partial_cmp_as_value.
 */
#include "crdt/read/value_view.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "archive/core.h"
#include "crdt/crdt_test_util.h"
#include "crdt/map/map_test_util.h"
#include "crdt/map/embedded_crdt.h"

namespace zelto::crdt::value_view_test {
namespace {

using testing::dot;
using testing::with_dots;
using types::Value;

constexpr auto LT = std::partial_ordering::less;
constexpr auto EQ = std::partial_ordering::equivalent;
constexpr auto GT = std::partial_ordering::greater;
constexpr auto UN = std::partial_ordering::unordered;

Value arr(std::initializer_list<Value> v) { return Value(Value::Array(v)); }
Value obj(std::initializer_list<std::pair<const std::string, Value>> m) { return Value(Value::Object(m)); }

// Gives a failed check a readable word. EXPECT_EQ on two const char* compares the pointers and not
// the text, so both sides have to come from this function.
const char* name(std::partial_ordering o) {
  if (o == LT) return "less";
  if (o == EQ) return "equivalent";
  if (o == GT) return "greater";
  return "unordered";
}

// Swapping the operands turns less into greater and back, while equivalent and unordered stay as
// they are.
std::partial_ordering reverse(std::partial_ordering o) {
  if (o == LT) return GT;
  if (o == GT) return LT;
  return o;
}

// An archive of `v` and a view of its root node, kept alive together.
struct Archived {
  // Owns the archive. root() hands out a pointer into it, so the Archived has to outlive its
  // views.
  std::vector<std::uint8_t> bytes;
  explicit Archived(const Value& v) : bytes(*archive::to_archive(v)) {}
  // The root node starts 9 bytes before the end: in an archive of 25 bytes it would be at offset
  // 16.
  types::ArchivedValue root() const { return types::ArchivedValue(bytes.data() + bytes.size() - 9); }
};

TEST(ValueViewTest, ComparisonTableOverPlainAndArchivedValues) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    Value l, r;
    // The order of l against r; the swapped comparison expects reverse(want).
    std::partial_ordering want;
  };
  // The rows at the edge of 64 bits fail if the integer is simply converted to double. The largest
  // uint64 would round up to 2^64 and look equal to 18446744073709551616.0, which is greater.
  // 18446744073709549568.0 is 2^64 - 2048, the next double below, and must be less.
  const Row rows[] = {
      // Numbers across kinds.
      {Value(3.0), Value(3), EQ},
      {Value(3.5), Value(3), GT},
      {Value(-0.5), Value(0), LT},
      {Value(18446744073709551616.0), Value(std::numeric_limits<std::uint64_t>::max()), GT},
      {Value(18446744073709549568.0), Value(std::numeric_limits<std::uint64_t>::max()), LT},
      {Value(-2.5), Value::i64(-2), LT},
      {Value(-2.5), Value::i64(-3), GT},
      {Value(-0.0), Value::i64(0), EQ},
      {Value(-3.0), Value::i64(-3), EQ},
      {Value(-9.3e18), Value::i64(std::numeric_limits<std::int64_t>::min()), LT},
      {Value(-1.9e19), Value::i64(-1), LT},
      {Value::i64(-1), Value(0), LT},
      {Value::i64(5), Value(5), EQ},
      {Value(nan), Value(1), UN},
      {Value(nan), Value::i64(-1), UN},
      {Value(nan), Value(nan), UN},
      {Value(1.5), Value(2.5), LT},
      // Strings, booleans, null.
      {Value("ab"), Value("abc"), LT},
      {Value("b"), Value("abc"), GT},
      {Value("\xc3\xa9"), Value("z"), GT},
      {Value(false), Value(true), LT},
      {Value(), Value(), EQ},
      {Value(), Value(false), UN},
      {Value("1"), Value(1), UN},
      // Sequences: arrays and byte strings alike.
      {Value::binary(std::string_view("\x01\x02")), arr({Value(1), Value(2.0)}), EQ},
      {arr({Value(1)}), arr({Value(1), Value(0)}), LT},
      {arr({Value(2)}), arr({Value(1), Value(0)}), GT},
      {arr({Value(1), Value("x")}), arr({Value(1), Value(2)}), UN},
      {arr({}), arr({}), EQ},
      // Objects are equivalent or unordered.
      {obj({{"a", Value(1)}}), obj({{"a", Value(1.0)}}), EQ},
      {obj({{"a", Value(1)}}), obj({{"a", Value(2)}}), UN},
      {obj({{"a", Value(1)}}), obj({{"a", Value(1)}, {"b", Value(2)}}), UN},
      {obj({}), obj({}), EQ},
      {obj({}), arr({}), UN},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.l.debug_string() + " vs " + row.r.debug_string());
    // The views in ls and rs point into these two, which therefore live until the end of the pass.
    Archived al(row.l), ar(row.r);
    // Every combination of plain and archived operands, both ways round.
    const ValueLike ls[] = {view(row.l), view(al.root())};
    const ValueLike rs[] = {view(row.r), view(ar.root())};
    for (const auto& l : ls) {
      for (const auto& r : rs) {
        EXPECT_EQ(name(partial_cmp(l, r)), name(row.want));
        EXPECT_EQ(name(partial_cmp(r, l)), name(reverse(row.want)));
      }
    }
  }
}

TEST(ValueViewTest, CrdtValuesCompareLikeTheirValues) {
  // Two increments under different dots add up: 1 + 2 = 3.
  Counter c;
  c.increment(dot(1, 1), 1);
  c.increment(dot(2, 1), 2);
  const EmbeddedCrdt counter(std::move(c));
  EXPECT_EQ(partial_cmp(view(counter), view(Value(3))), EQ);
  const EmbeddedCrdt st(StCounter(I64Register(-4, dot(1, 1)), {}));
  EXPECT_EQ(partial_cmp(view(st), view(Value::i64(-4))), EQ);
  EXPECT_EQ(partial_cmp_as_value(counter, st), GT);

  AWSet s;
  // The members go in as 2, then 1, yet the set has to compare as [1, 2], so insertion order plays
  // no part.
  s.members.emplace(types::ValueOrd{Value(2)}, Dotset{dot(1, 1)});
  s.members.emplace(types::ValueOrd{Value(1)}, Dotset{dot(1, 2)});
  const EmbeddedCrdt set(std::move(s));
  EXPECT_EQ(partial_cmp(view(set), view(arr({Value(1), Value(2)}))), EQ);
  EXPECT_EQ(partial_cmp(view(set), view(arr({Value(1), Value(3)}))), LT);

  // A nested map compares through its keys' legacy-chosen variants.
  AWRWMap m;
  m.insert_variant("a", with_dots(EmbeddedCrdt(ValueRegister(Value(1), dot(1, 1))), Dotset{dot(1, 1)}));
  // A removed entry has dots but no value. The map has to compare as if the key were absent, and
  // not as if it held null.
  AWRWMapEntry removed = AWRWMapEntry::removed(CrdtType::Register);
  removed.dots = Dotset{dot(1, 9)};
  m.insert_variant("gone", std::move(removed));
  const EmbeddedCrdt map(std::move(m));
  EXPECT_EQ(partial_cmp(view(map), view(obj({{"a", Value(1)}}))), EQ);
  EXPECT_EQ(partial_cmp(view(obj({{"a", Value(1.0)}})), view(map)), EQ);
  EXPECT_EQ(partial_cmp(view(map), view(obj({{"a", Value(1)}, {"gone", Value()}}))), UN);
  EXPECT_EQ(partial_cmp_as_value(map, map), EQ);

  const EmbeddedCrdt reg(ValueRegister(Value("x"), dot(1, 1)));
  EXPECT_EQ(partial_cmp(view(reg), view(Value("x"))), EQ);
}

TEST(ValueViewTest, AttachmentsCompareAsTheirTypedObjects) {
  types::AttachmentHandle h;
  h.id = {1, 2};
  h.len = 5;
  const EmbeddedCrdt a(AttachmentRegister(h, dot(1, 1)));
  // Same handle under another dot: the dot must not affect the comparison.
  const EmbeddedCrdt b(AttachmentRegister(h, dot(2, 2)));
  types::AttachmentHandle other = h;
  // Only the length differs. Objects have no less or greater, so 5 against 6 gives unordered.
  other.len = 6;
  const EmbeddedCrdt c(AttachmentRegister(other, dot(1, 1)));
  const Value rendered = h.to_typed_value();
  EXPECT_EQ(partial_cmp(view(a), view(rendered)), EQ);
  EXPECT_EQ(partial_cmp(view(rendered), view(a)), EQ);
  EXPECT_EQ(partial_cmp_as_value(a, b), EQ);
  EXPECT_EQ(partial_cmp_as_value(a, c), UN);
  EXPECT_EQ(partial_cmp(view(a), view(Value(5))), UN);

  // Archived handles compare with archived handles, not with handles in memory.
  auto bytes = archive::to_archive(h);
  ASSERT_TRUE(bytes);
  // The handle takes up the last kSize bytes of the archive.
  const types::ArchivedAttachmentHandle ah(bytes->data() + bytes->size() - types::ArchivedAttachmentHandle::kSize);
  const ValueLike av = ValueLike::archived_attachment(ah);
  EXPECT_EQ(partial_cmp(av, av), EQ);
  EXPECT_EQ(partial_cmp(av, view(rendered)), EQ);
  // Both sides are equivalent to `rendered` but unordered with each other, so equivalence does not
  // carry over from one form to the next.
  EXPECT_EQ(partial_cmp(av, view(a)), UN);
}

}  // namespace
}  // namespace zelto::crdt::value_view_test
