/*
 * Drives the differ through small JSON rows and compares each result with the exact position
 * lists, then checks path parsing, identity lookup and the CBOR form. Most cases call diff twice
 * on one differ: the first call only sets the previous result, the second is the one under test.
 * Row positions in the expectations count from zero within each call's own list.
 */
#include "lume_peer_differ/differ.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "test_support/hex.h"
#include "test_support/run.h"
#include "types/value/value_hash.h"
#include "types/value/value_json.h"

namespace zelto::lume_peer_differ {
namespace {

using types::Value;

// Meets DiffableItem through the shared pointer, since the differ calls item->hash(h). The hash
// covers the whole object, so a change to a member outside the identity paths still shows as
// changed content.
struct Row {
  Value::Object object;
  template <class H>
  void hash(H& h) const {
    types::stable_hash_generic(Value::object(object), h);
  }
};
using Item = std::shared_ptr<const Row>;

Item row(std::string_view json) {
  auto v = Value::from_json_str(json);
  if (!v || !v->if_object()) ADD_FAILURE() << "bad fixture " << json;
  // ADD_FAILURE records the failure but does not leave the function, so a bad fixture still needs
  // a row to return, here one with an empty object.
  return std::make_shared<const Row>(Row{v && v->if_object() ? v->object_ref() : Value::Object{}});
}

std::vector<Item> rows(std::initializer_list<std::string_view> jsons) {
  std::vector<Item> out;
  for (auto j : jsons) out.push_back(row(j));
  return out;
}

Differ<Item> make(std::vector<std::string> paths) {
  auto d = Differ<Item>::make(std::move(paths), [](const Item& i) { return i->object; });
  if (!d) ADD_FAILURE() << d.error().message();
  return std::move(*d);
}

Diff diff(std::vector<std::uint64_t> ins, std::vector<std::uint64_t> del, std::vector<std::uint64_t> upd,
          std::vector<DiffMove> moves = {}) {
  return Diff{std::move(ins), std::move(del), std::move(upd), std::move(moves)};
}

TEST(DifferTest, FirstDiffInsertsEverythingAndARepeatChangesNothing) {
  for (auto paths : {std::vector<std::string>{"_id"}, std::vector<std::string>{}}) {
    auto d = make(paths);
    const auto three = rows({R"({"_id":1})", R"({"_id":2})", R"({"_id":3})"});
    EXPECT_EQ(d.diff(three), diff({0, 1, 2}, {}, {}));
    EXPECT_EQ(d.diff(three), diff({}, {}, {}));
  }
}

TEST(DifferTest, ContentChangeIsAnUpdateOnlyWithIdentityPaths) {
  const auto before = rows({R"({"_id":1,"v":0})", R"({"_id":2,"v":0})", R"({"_id":3,"v":0})"});
  const auto after = rows({R"({"_id":1,"v":0})", R"({"_id":2,"v":0})", R"({"_id":3,"v":9})"});
  auto by_id = make({"_id"});
  by_id.diff(before);
  EXPECT_EQ(by_id.diff(after), diff({}, {}, {2}));

  auto whole = make({});
  whole.diff(before);
  // The whole value is the identity here, so {"_id":3,"v":0} and {"_id":3,"v":9} are unrelated
  // rows: one leaves previous position 2, the other arrives at new position 2.
  EXPECT_EQ(whole.diff(after), diff({2}, {2}, {}));
}

TEST(DifferTest, DeletionsComeLargestFirstAndMovesCarryBothPositions) {
  auto d = make({"_id"});
  d.diff(rows({R"({"_id":0})", R"({"_id":1})", R"({"_id":2})", R"({"_id":3})", R"({"_id":4})"}));
  // Rows 2 and 4 slide from positions 2 and 4 to 1 and 2, yet no move is listed, because the
  // deletions before them account for the shift.
  EXPECT_EQ(d.diff(rows({R"({"_id":0})", R"({"_id":2})", R"({"_id":4})"})), diff({}, {3, 1}, {}));
  // Changed and moved: listed as an update at its new position and as a move.
  EXPECT_EQ(d.diff(rows({R"({"_id":4,"x":1})", R"({"_id":0})", R"({"_id":2})"})),
            diff({}, {}, {0}, {{2, 0}, {0, 1}, {1, 2}}));
}

TEST(DifferTest, IdentityValuesFollowDottedPathsAndAreNullWhenAbsent) {
  auto d = make({"a.b"});
  EXPECT_EQ(d.parsed_identity_key_paths(), (std::vector<KeyPath>{{"a", "b"}}));
  // Rows without a value at the path (missing, or a non-object on the way) share the null
  // identity and pair in order; numbers compare by numeric value.
  d.diff(rows({R"({"a":{"b":1},"v":1})", R"({"x":1})", R"({"a":5})", R"({"a":{"b":[1,2]}})"}));
  // The null identity sits at old 1 and 2 and at new 0: old 1 pairs with new 0 as an update and a
  // move, and old 2 is deleted. Identity 1 matches 1.0, going from 0 to 1, but its content hash
  // differs, hence the update at 1. The array row goes from 3 to 2 merely through the deletion.
  EXPECT_EQ(d.diff(rows({R"({"a":5})", R"({"a":{"b":1.0},"v":1})", R"({"a":{"b":[1,2]}})"})),
            diff({}, {2}, {0, 1}, {{1, 0}, {0, 1}}));

  const std::vector<KeyPath> quoted = {{"a.b"}, {"a"}, {"a", "c"}};
  EXPECT_EQ(make({"`a.b`", "a b", "a.c"}).parsed_identity_key_paths(), quoted);

  const auto obj = Value::from_json_str(R"({"a.b":1,"a":{"c":{"d":true}}})")->object_ref();
  const std::vector<KeyPath> paths = {{"a.b"}, {"a", "c"}, {"a", "c", "d", "e"}, {"zz"}};
  const auto values = identity_values(obj, paths);
  ASSERT_EQ(values.size(), 4u);
  EXPECT_EQ(values[0], Value::u64(1));
  EXPECT_EQ(types::to_json_string(values[1]), R"({"d":true})");
  EXPECT_TRUE(values[2].is_null());
  EXPECT_TRUE(values[3].is_null());
}

TEST(DifferTest, RepeatedIdentitiesPairInOrder) {
  auto d = make({"k"});
  d.diff(rows({R"({"k":1,"n":"a"})", R"({"k":1,"n":"b"})", R"({"k":2})"}));
  // The first old row with k 1 pairs with the only new one, so its content is unchanged and old
  // position 1 is left over as the deletion.
  EXPECT_EQ(d.diff(rows({R"({"k":2})", R"({"k":1,"n":"a"})"})), diff({}, {1}, {}, {{2, 0}, {0, 1}}));
}

TEST(DifferTest, BadIdentityPathFailsConstructionNamingIt) {
  for (std::string bad : {"(", "", "'text'", "a."}) {
    // The valid path comes first, so the error has to name the text that failed and not simply the
    // first one given.
    auto d = Differ<Item>::make({"_id", bad}, [](const Item& i) { return i->object; });
    ASSERT_FALSE(d.has_value()) << bad;
    EXPECT_EQ(d.error().key_path, bad);
    EXPECT_TRUE(d.error().message().starts_with("Error when parsing identity key path " + bad + ": ZQL parser error"))
        << d.error().message();
  }
}

// The serialised form, read back by an outside CBOR decoder.
std::string decoded(const Diff& d) {
  return test_support::run_checked(
      "/usr/bin/python3 -c 'import sys, cbor2, json; print(json.dumps(cbor2.loads(bytes.fromhex(sys.argv[1]))))' " +
      test_support::hex(d.to_cbor()));
}

TEST(DifferTest, SerialisedDiffIsAMapOfFourListsInKeyOrder) {
  EXPECT_EQ(decoded(Diff{}), "{\"insertions\": [], \"deletions\": [], \"updates\": [], \"moves\": []}\n");
  // a4 opens a map of four, each key follows its length byte (6a for the ten letters of
  // insertions), and 80 is an empty array.
  EXPECT_EQ(test_support::hex(Diff{}.to_cbor()),
            "a4" "6a696e73657274696f6e7380" "6964656c6574696f6e7380" "677570646174657380" "656d6f76657380");
  // The values reach past one, two and four bytes: 300, 70000 and 4294967296 each need the next
  // wider integer form.
  const Diff d = diff({0, 24, 300}, {70000, 1}, {5}, {{1, 2}, {4294967296ull, 0}});
  EXPECT_EQ(decoded(d),
            "{\"insertions\": [0, 24, 300], \"deletions\": [70000, 1], \"updates\": [5], "
            "\"moves\": [[1, 2], [4294967296, 0]]}\n");
  // Shortest forms: 23 fits the head, 24 takes one more byte, 300 two.
  EXPECT_NE(test_support::hex(Diff{{23, 24, 300}, {}, {}, {}}.to_cbor()).find("8317181819012c"), std::string::npos);
}

}  // namespace
}  // namespace zelto::lume_peer_differ
