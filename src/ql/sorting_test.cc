/*
 * Checks ProjectionHeap, which keeps the first limit + offset entries under a list of ORDER BY
 * terms and gives them back sorted. The helpers build one-column terms and keys, and run() feeds
 * entries through a heap and drops the offset. The tests pin down collation, tie-breaking by id,
 * and what each add_entry reports. The last two compare a bounded heap with an unbounded one, so
 * there either mode serves as the reference for the other.
 */
#include "ql/sorting.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelto::ql::sorting {
namespace {

using types::EvalValue;
using types::QuerySortDirection;
using types::Value;

// Both forms read the field k; the flag picks the language the term is compiled in, and with it
// the place of a MISSING key in the order.
OrderByTerm term(QuerySortDirection d, bool zql = false) {
  if (zql) return {Expression::compile_zql(zql_shared::ScalarExpr::field({"k"})), d};
  return {*Expression::compile_old_builder_query("k"), d};
}

// An absent optional becomes MISSING, which is distinct from a present but empty Value(). The
// projection has one column, to match the single term the tests sort by.
Projection key(std::optional<Value> v) {
  Projection p;
  p.push_back(v ? EvalValue<Value>(*v) : EvalValue<Value>::missing());
  return p;
}

// The ids kept, in order, after the offset.
std::vector<std::string> run(std::vector<OrderByTerm> terms, bool limit_given, std::uint64_t limit, std::uint64_t offset,
                             const std::vector<std::pair<std::optional<Value>, std::string>>& entries) {
  // The last argument turns on the tie break by id. With limit_given false the limit value plays
  // no part, so callers pass 0 there and still get every entry.
  auto heap = ProjectionHeap<std::string>::create(std::move(terms), limit_given, limit, offset, true);
  EXPECT_TRUE(heap);
  for (const auto& [k, id] : entries) heap->add_entry(key(k), id);
  std::vector<std::string> out;
  auto sorted = std::move(*heap).into_sorted();
  // into_sorted() also returns the entries that the offset skips, so they are dropped here. An
  // offset at or past the end gives an empty list.
  for (std::size_t i = offset; i < sorted.size(); ++i) out.push_back(sorted[i].second);
  return out;
}

TEST(ProjectionHeapTest, KeepsTheFirstLimitPlusOffset) {
  using V = std::vector<std::string>;
  const auto asc = QuerySortDirection::Ascending;
  const auto desc = QuerySortDirection::Descending;
  const std::vector<std::pair<std::optional<Value>, std::string>> nums = {
      {Value(5), "a"}, {Value(3), "b"}, {Value(9), "c"}, {Value(1), "d"}};
  // Ascending order is d(1), b(3), a(5), c(9). The heap keeps 2 + 1 = 3 entries, c falls out, and
  // skipping d leaves b, a.
  EXPECT_EQ(run({term(asc)}, true, 2, 1, nums), (V{"b", "a"}));
  EXPECT_EQ(run({term(desc)}, true, 2, 1, nums), (V{"a", "b"}));
  EXPECT_EQ(run({term(asc)}, false, 0, 1, nums), (V{"b", "a", "c"}));
  // A limit that is given as 0 keeps nothing, unlike a limit that is not given.
  EXPECT_EQ(run({term(asc)}, true, 0, 0, nums), V{});
  // limit + offset overflowing: no limit.
  EXPECT_EQ(run({term(asc)}, true, ~std::uint64_t{0}, 2, nums), (V{"a", "c"}));
  // Equal keys: by id ascending, whatever the direction.
  const std::vector<std::pair<std::optional<Value>, std::string>> ties = {
      {Value(1), "y"}, {Value(1), "x"}, {Value(2), "z"}, {Value(1), "w"}};
  // z has the larger key and leads under the descending term, while w, x, y share key 1 and still
  // come out in ascending id order.
  EXPECT_EQ(run({term(desc)}, false, 0, 0, ties), (V{"z", "w", "x", "y"}));
  EXPECT_EQ(run({term(asc)}, true, 2, 0, ties), (V{"w", "x"}));
  // MISSING: first in the older collation, last in ZQL's; a descending term reverses both.
  const std::vector<std::pair<std::optional<Value>, std::string>> gaps = {
      {Value(2), "a"}, {std::nullopt, "m"}, {Value(), "n"}, {Value(1), "b"}};
  EXPECT_EQ(run({term(asc)}, false, 0, 0, gaps), (V{"m", "n", "b", "a"}));
  EXPECT_EQ(run({term(asc, true)}, false, 0, 0, gaps), (V{"b", "a", "n", "m"}));
  EXPECT_EQ(run({term(desc, true)}, false, 0, 0, gaps), (V{"m", "n", "a", "b"}));
}

TEST(ProjectionHeapTest, OffersReportWhatWasKeptAndEvicted) {
  // Without any ORDER BY term no heap is created.
  EXPECT_FALSE(ProjectionHeap<std::string>::create({}, true, 1, 0, true));
  // Limit 1 and offset 0 leave room for one entry, so each later offer is measured against the
  // single entry held.
  auto heap = ProjectionHeap<std::string>::create({term(QuerySortDirection::Ascending)}, true, 1, 0, true);
  auto r = heap->add_entry(key(Value(5)), "a");
  EXPECT_TRUE(r.kept);
  EXPECT_FALSE(r.evicted);
  r = heap->add_entry(key(Value(5)), "a");  // equal to the root: refused
  EXPECT_FALSE(r.kept);
  r = heap->add_entry(key(Value(7)), "b");
  EXPECT_FALSE(r.kept);
  // Key 2 sorts before the held 5, so it takes the place and the id pushed out is reported to the
  // caller.
  r = heap->add_entry(key(Value(2)), "c");
  EXPECT_TRUE(r.kept);
  EXPECT_EQ(r.evicted, std::optional<std::string>("a"));
}

TEST(ProjectionHeapTest, OnlyCommonPositionsAreCompared) {
  const std::vector<OrderByTerm> terms = {term(QuerySortDirection::Ascending)};
  Projection two = key(Value(1));
  two.push_back(EvalValue<Value>(Value(9)));
  Projection one = key(Value(1));
  using H = ProjectionHeap<std::string>;
  // The second column, 9, has no counterpart in the other projection and is ignored: 1 ties with
  // 1, and the ids are the same. The next two checks differ only in the id, which decides the
  // result just when the final flag is true.
  EXPECT_EQ(H::tuple_cmp(terms, {two, "a"}, {one, "a"}, types::QlKind::OldBuilderQuery, true), std::strong_ordering::equal);
  EXPECT_EQ(H::tuple_cmp(terms, {two, "a"}, {one, "b"}, types::QlKind::OldBuilderQuery, true), std::strong_ordering::less);
  EXPECT_EQ(H::tuple_cmp(terms, {two, "a"}, {one, "b"}, types::QlKind::OldBuilderQuery, false), std::strong_ordering::equal);
}

TEST(ProjectionHeapTest, ManyEntriesAgreeWithAFullSort) {
  std::vector<std::pair<std::optional<Value>, std::string>> entries;
  // 7919 leaves 41 modulo 101, so the keys run 0, 41, 82, 22 and so on. 500 entries over 101 keys
  // means every key repeats four or five times. Ids from 1000 keep one length, so their text order
  // is their numeric order.
  for (int i = 0; i < 500; ++i) entries.push_back({Value((i * 7919) % 101), "id" + std::to_string(1000 + i)});
  auto all = run({term(QuerySortDirection::Descending)}, false, 0, 0, entries);
  auto window = run({term(QuerySortDirection::Descending)}, true, 20, 30, entries);
  // Limit 20 with offset 30 must equal positions 30 to 49 of the full sort, ties included.
  EXPECT_EQ(window, std::vector<std::string>(all.begin() + 30, all.begin() + 50));
}

// Without a limit the entries are ordered only at the end; what comes out must be what a heap
// ordering them on the way in gives (one whose limit leaves room for all), equal keys included.
TEST(ProjectionHeapTest, WithoutALimitOrdersAsAHeapWithRoomForAll) {
  using Entries = std::vector<std::pair<int, std::string>>;
  // Ids start at 100 and stay three digits long for these inputs, so among equal keys ascending id
  // order is also arrival order.
  auto numbered = [](std::vector<int> keys) {
    Entries out;
    for (std::size_t i = 0; i < keys.size(); ++i) out.push_back({keys[i], "id" + std::to_string(100 + i)});
    return out;
  };
  // Each list is a different arrival pattern. For example, tied repeats each key seven times in a
  // row, late ends with 5 after 298, and many_runs goes 0, 60, 120, 180, 240, then 1, 61, which
  // makes 60 ascending runs of five.
  std::vector<int> ascending, descending, tied, late, shuffled, interleaved, repeated, many_runs;
  for (int i = 0; i < 300; ++i) {
    ascending.push_back(i);
    descending.push_back(300 - i);
    tied.push_back(i / 7);
    late.push_back(i == 299 ? 5 : i);
    shuffled.push_back((i * 7919) % 13);
    // Five ascending runs whose keys interleave, as ids of mixed lengths arrive in the store's order.
    interleaved.push_back((i % 60) * 5 + i / 60);
    // Two ascending runs of the same keys: every key ties once.
    repeated.push_back(i % 150);
    // More runs than are merged.
    many_runs.push_back((i % 5) * 60 + i / 5);
  }
  struct Case {
    const char* name;
    Entries entries;
  };
  const std::vector<Case> cases = {
      {"ascending", numbered(ascending)},   {"descending", numbered(descending)},
      {"ascending with ties", numbered(tied)}, {"last one out of place", numbered(late)},
      {"shuffled with ties", numbered(shuffled)}, {"one entry", numbered({4})},
      {"a few interleaved runs", numbered(interleaved)}, {"runs that tie", numbered(repeated)},
      {"many short runs", numbered(many_runs)},
      {"none", {}},
  };
  auto order = [](const Entries& entries, bool limit_given, bool tie_break, QuerySortDirection direction) {
    // The limit of 1,000,000 is far above the 300 entries of the largest case, so the limited heap
    // evicts nothing and differs from the other only in how it orders.
    auto heap = ProjectionHeap<std::string>::create({term(direction)}, limit_given, 1'000'000, 0, tie_break);
    for (const auto& [k, id] : entries) heap->add_entry(key(Value(k)), id);
    std::vector<std::string> out;
    for (auto& [projection, id] : std::move(*heap).into_sorted()) out.push_back(id);
    return out;
  };
  for (const auto& c : cases) {
    // With the tie break off, ids no longer settle equal keys, so the two modes must also agree on
    // the order in which they leave ties.
    for (const bool tie_break : {true, false}) {
      for (const auto direction : {QuerySortDirection::Ascending, QuerySortDirection::Descending}) {
        EXPECT_EQ(order(c.entries, false, tie_break, direction), order(c.entries, true, tie_break, direction))
            << c.name << ", tie break " << tie_break << ", descending " << (direction == QuerySortDirection::Descending);
      }
    }
  }
}

}  // namespace
}  // namespace zelto::ql::sorting
