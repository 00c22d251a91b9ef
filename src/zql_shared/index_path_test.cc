/*
 * Checks how paths are built, recognised as id paths, converted, printed, joined, covered and
 * ordered. The helpers `top` and `path` make the two kinds, and `comps` copies components out so
 * that they can be compared and printed. Since equality ignores the kind, tests that care about it
 * check kind() separately.
 */
#include "zql_shared/index_path.h"

#include <gtest/gtest.h>

namespace zelto::zql_shared {
namespace {

using Strings = std::vector<std::string>;

Strings comps(const IndexPath& p) { return Strings(p.components().begin(), p.components().end()); }

IndexPath top(std::string s) { return IndexPath::top_level(std::move(s)); }
IndexPath path(Strings s) { return IndexPath::path(std::move(s)); }

TEST(IndexPathTest, FromComponents) {
  const Strings one{"a"};
  const Strings two{"a", "b"};
  EXPECT_EQ(IndexPath::from_components(one).kind(), IndexPath::Kind::TopLevel);
  EXPECT_EQ(IndexPath::from_components(two).kind(), IndexPath::Kind::Path);
  // An empty list is not "exactly one name", so it becomes an empty Path, not a TopLevel of an
  // empty text.
  EXPECT_EQ(IndexPath::from_components({}).kind(), IndexPath::Kind::Path);
  EXPECT_TRUE(IndexPath::from_components({}).components().empty());
  // A text is one component, dots and all.
  EXPECT_EQ(comps(top("a.b")), Strings{"a.b"});
  EXPECT_EQ(comps(IndexPath::from_components(two)), two);
}

TEST(IndexPathTest, IsIdPath) {
  struct Case {
    IndexPath p;
    bool id;
  };
  // The near misses differ by letter case, a leading space, a dot within one text, an extra
  // component or position. They fail because the whole first component is compared and the count
  // must be one.
  const Case cases[] = {
      {top("_id"), true},           {path({"_id"}), true},     {path({"_id", "x"}), false},
      {top("_ID"), false},          {top("_id.x"), false},     {path({}), false},
      {path({"a", "_id"}), false},  {top("id"), false},        {top(" _id"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.p.is_id_path(), c.id) << ::testing::PrintToString(comps(c.p));
  }
  // Paths that read inside the id value, and what they read there.
  EXPECT_TRUE(path({"_id", "x"}).starts_at_id());
  EXPECT_TRUE(top("_id").starts_at_id());
  EXPECT_FALSE(path({"a", "_id"}).starts_at_id());
  EXPECT_FALSE(top("_id.x").starts_at_id());
  EXPECT_TRUE(top("_id").id_subpath().empty());
  // Kept in a named variable because id_subpath() returns a view into the path; begin() and end()
  // below must come from the same living object.
  const IndexPath deep = path({"_id", "x", "y"});
  EXPECT_EQ(Strings(deep.id_subpath().begin(), deep.id_subpath().end()), (Strings{"x", "y"}));
}

TEST(IndexPathTest, AsEvalArgs) {
  EXPECT_EQ(top("a").as_eval_args(), (CrdtPath{{"a", std::nullopt}}));
  EXPECT_EQ(path({"a", "b", "c"}).as_eval_args(),
            (CrdtPath{{"a", std::nullopt}, {"b", std::nullopt}, {"c", std::nullopt}}));
  EXPECT_TRUE(path({}).as_eval_args().empty());
  for (const auto& s : path({"_id", "x"}).as_eval_args()) EXPECT_EQ(s.declared_code(), 6);
}

TEST(IndexPathTest, PrintsComponentsInBackticks) {
  EXPECT_EQ(top("a").to_string(), "`a`");
  EXPECT_EQ(top("a.b").to_string(), "`a.b`");
  EXPECT_EQ(path({"a", "b", "c"}).to_string(), "`a`.`b`.`c`");
  // No components means no backticks either, unlike a TopLevel of an empty text, which would print
  // as a pair of them.
  EXPECT_EQ(path({}).to_string(), "");
}

TEST(IndexPathTest, JoinAndCovers) {
  const IndexPath joined = IndexPath::join(top("a"), path({"b", "c"}));
  EXPECT_EQ(joined.kind(), IndexPath::Kind::Path);
  EXPECT_EQ(comps(joined), (Strings{"a", "b", "c"}));
  EXPECT_EQ(IndexPath::join(path({}), top("x")).kind(), IndexPath::Kind::Path);  // always a Path
  // Equal although the left side is a Path and the right a TopLevel; the line above checks the
  // kind that this comparison cannot see.
  EXPECT_EQ(IndexPath::join(path({}), top("x")), top("x"));
  EXPECT_EQ(comps(IndexPath::join(path({"a"}), path({}))), Strings{"a"});

  struct Case {
    IndexPath p, other;
    bool covers;
  };
  // Covering compares whole components, so "a" does not cover "ab", and the single text "a.b" does
  // not cover the two components "a", "b". The empty path covers everything but is itself covered
  // only by an empty path.
  const Case cases[] = {
      {top("a"), path({"a", "b"}), true},   {top("a"), top("a"), true},          {path({"a"}), top("a"), true},
      {path({"a", "b"}), top("a"), false},  {top("a"), top("ab"), false},        {path({}), path({"x", "y"}), true},
      {path({}), path({}), true},           {top("a"), path({}), false},         {top("a.b"), path({"a", "b"}), false},
      {path({"a", "b"}), path({"a", "c"}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.p.covers(c.other), c.covers) << c.p.to_string() << " / " << c.other.to_string();
}

TEST(IndexPathTest, OrderAndEquality) {
  EXPECT_EQ(top("a"), path({"a"}));
  EXPECT_NE(top("a"), path({"a", "b"}));
  // Each pair in ascending order.
  const std::pair<IndexPath, IndexPath> ascending[] = {
      {path({}), top("a")},
      {top("a"), path({"a", "b"})},
      {path({"a", "b"}), top("b")},
      {top("B"), top("a")},
      {top("a"), top("\xC3\xA9")},  // bytes compare unsigned
      {path({"a", "b"}), path({"a", "c"})},
  };
  // Both directions are checked so that the order is shown to be antisymmetric. In the non-ASCII
  // pair the first byte 0xC3 is 195 unsigned and sorts after "a" (97); as a signed char it would
  // be -61 and sort before it.
  for (const auto& [lo, hi] : ascending) {
    EXPECT_LT(lo, hi);
    EXPECT_GT(hi, lo);
  }
  // The three-way result has to agree with operator== across kinds, or sorted containers and
  // equality tests would disagree about the same path.
  EXPECT_EQ(top("a") <=> path({"a"}), std::strong_ordering::equal);
}

}  // namespace
}  // namespace zelto::zql_shared
