/*
 * Checks the CBOR form of index keys and paths against an independent implementation, then the
 * display form and the descriptor's path list. Valid cases go from our writer to Python's cbor2
 * for comparison and back through our reader. Malformed cases are mostly encoded by cbor2; shapes
 * it does not write, such as repeated fields, are spelt out in hex. Running these tests therefore
 * needs a Python with cbor2 installed.
 */
#include "zql_shared/index.h"

#include <gtest/gtest.h>

#include "test_support/hex.h"
#include "test_support/run.h"

namespace zelto::zql_shared {
namespace {

// cbor2 decodes our bytes and re-encodes what it read in canonical form; equal bytes mean our
// writer produced exactly the structure named in `expected_py`.
void expect_matches_oracle(const std::vector<std::uint8_t>& ours, const std::string& expected_py) {
  // The bytes travel as hex in argv[1], while `expected_py` is pasted into the script as source
  // and must be a valid Python expression. Both comparisons are needed: the first checks the
  // meaning, the second the exact encoding, including field order, because a dict is dumped in the
  // order its literal lists it. On a mismatch the script prints the value it decoded, which then
  // shows up in the failed EXPECT_EQ.
  const std::string out = test_support::run_python(
      "import cbor2,sys\n"
      "ours=bytes.fromhex(sys.argv[1])\n"
      "exp=" + expected_py + "\n"
      "sys.stdout.write('ok' if cbor2.loads(ours)==exp and cbor2.dumps(exp)==ours else 'differ '+repr(cbor2.loads(ours)))\n",
      test_support::hex(ours));
  EXPECT_EQ(out, "ok");
}

TEST(IndexKeyCbor, WritesTheThreeFieldsInOrderAndMatchesTheOracle) {
  struct Case {
    IndexKey key;
    std::string py;
  };
  // One case for each shape of path: a text, an array of several names and an empty array. Both
  // directions and both flag values occur as well.
  const Case cases[] = {
      {{IndexPath::top_level("name"), QuerySortDirection::Ascending, true},
       "{'key':'name','direction':'Ascending','include_missing':True}"},
      {{IndexPath::path({"a", "b"}), QuerySortDirection::Descending, false},
       "{'key':['a','b'],'direction':'Descending','include_missing':False}"},
      {{IndexPath::path({}), QuerySortDirection::Ascending, true},
       "{'key':[],'direction':'Ascending','include_missing':True}"},
  };
  for (const auto& c : cases) {
    auto bytes = cbor::to_bytes(c.key);
    expect_matches_oracle(bytes, c.py);
    auto back = cbor::from_bytes<IndexKey>(bytes);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, c.key);
    // Needed besides the equality above, since a path read back with the wrong kind but the same
    // components would still compare equal.
    EXPECT_EQ(back->key.kind(), c.key.key.kind());
  }
}

TEST(IndexKeyCbor, ListsOfKeysReadBackInOrder) {
  // Keys inside an array: definite maps as we write them, and an indefinite map with an unknown
  // key (spelt out: cbor2 writes no indefinite maps).
  const std::vector<IndexKey> keys{{IndexPath::top_level("a")},
                                   {IndexPath::path({"b", "c"}), QuerySortDirection::Descending, false}};
  auto back = cbor::from_bytes<std::vector<IndexKey>>(cbor::to_bytes(keys));
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, keys);
  // [{_ "key": "a", "direction": "Ascending", "include_missing": true, "extra": 1}]
  auto indefinite = test_support::unhex(
      "81 bf 636b6579 6161 69646972656374696f6e 69417363656e64696e67 6f696e636c7564655f6d697373696e67 f5 "
      "656578747261 01 ff");
  // The indefinite map carries no count, so the key decoder has to stop at the End item. Before
  // that it must skip the 1 that belongs to "extra"; otherwise that 1 would be taken for a field
  // name and refused.
  auto one = cbor::from_bytes<std::vector<IndexKey>>(indefinite);
  ASSERT_TRUE(one.has_value()) << one.error().message;
  // The default direction and flag of IndexKey, Ascending and true, are the ones spelt in the
  // bytes.
  EXPECT_EQ(*one, std::vector<IndexKey>{IndexKey{IndexPath::top_level("a")}});
}

TEST(IndexKeyCbor, RefusesMalformedDefinitionsWithoutEndingTheProcess) {
  // Each made by cbor2 so that the bytes are well-formed CBOR with a wrong shape.
  const char* cases[] = {
      "{'key':'a','direction':'Sideways','include_missing':True}",        // unknown direction
      "{'key':'a','include_missing':True}",                               // missing direction
      "{'key':5,'direction':'Ascending','include_missing':True}",         // path of wrong type
      "{'key':['a',1],'direction':'Ascending','include_missing':True}",   // non-text segment
      "{'key':'a','direction':'Ascending','include_missing':'yes'}",      // flag of wrong type
      "['a']",                                                             // too short
  };
  for (const char* py : cases) {
    // The encoded bytes are printed as hex because the script's output comes back as text.
    auto hex = test_support::run_python("import cbor2,sys\nsys.stdout.write(cbor2.dumps(" + std::string(py) + ").hex())\n");
    // The list ['a'] is refused at the head, before any field is read; the missing direction is
    // found only after the map has ended; the others fail while their field is being read.
    auto r = cbor::from_bytes<IndexKey>(test_support::unhex(hex));
    EXPECT_FALSE(r.has_value()) << py;
  }
  // A repeated field (cbor2 cannot write one): {"key":"a","key":"b",...}.
  auto dup = test_support::unhex("a3 636b6579 6161 636b6579 6162 69646972656374696f6e 69417363656e64696e67");
  EXPECT_FALSE(cbor::from_bytes<IndexKey>(dup).has_value());
}

TEST(IndexPathCbor, ArraysReadAsPathsAndOtherShapesAreRefused) {
  auto one = cbor::from_bytes<IndexPath>(test_support::unhex("81 6161"));  // ["a"]
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->kind(), IndexPath::Kind::Path);
  // Equal to the TopLevel although the kind just checked differs.
  EXPECT_EQ(*one, IndexPath::top_level("a"));
  // The same single name is written in two ways, as an array for a Path and as a bare text for a
  // TopLevel.
  expect_matches_oracle(cbor::to_bytes(IndexPath::path({"a"})), "['a']");
  expect_matches_oracle(cbor::to_bytes(IndexPath::top_level("a")), "'a'");
  // 5, ["a", 1], {"a": 1}, b"a"
  for (const char* hex : {"05", "82 6161 01", "a1 6161 01", "41 61", "f6"}) {
    // Four of these inputs are neither text nor array and fall through to the decoder's last
    // return. ["a", 1] enters the array branch and fails at its second element, yet must end with
    // the same message.
    auto r = cbor::from_bytes<IndexPath>(test_support::unhex(hex));
    ASSERT_FALSE(r.has_value()) << hex;
    EXPECT_EQ(r.error().message, "data did not match any variant of untagged enum IndexPath") << hex;
  }
  // Truncated input still reports itself.
  auto cut = cbor::from_bytes<IndexPath>(test_support::unhex("82 6161"));
  ASSERT_FALSE(cut.has_value());
  // The head announces two elements and only one follows. That is a syntax error, which the
  // decoder passes on unchanged instead of covering it with the shape message.
  EXPECT_NE(cut.error().message, "data did not match any variant of untagged enum IndexPath");
}

TEST(IndexKeyCbor, MissingAndRepeatedFieldsAreNamed) {
  struct Case {
    const char* py;
    const char* error;
  };
  // Each map lacks exactly one field, so the message can name only that one.
  const Case cases[] = {
      {"{'direction':'Ascending','include_missing':True}", "missing field `key`"},
      {"{'key':'a','include_missing':True}", "missing field `direction`"},
      {"{'key':'a','direction':'Ascending'}", "missing field `include_missing`"},
  };
  for (const auto& c : cases) {
    auto hex = test_support::run_python("import cbor2,sys\nsys.stdout.write(cbor2.dumps(" + std::string(c.py) + ").hex())\n");
    auto r = cbor::from_bytes<IndexKey>(test_support::unhex(hex));
    ASSERT_FALSE(r.has_value()) << c.py;
    EXPECT_EQ(r.error().message, c.error);
  }
  auto dup = test_support::unhex("a3 636b6579 6161 636b6579 6162 69646972656374696f6e 69417363656e64696e67");
  // This map also lacks include_missing, but the repeated name is refused inside the loop, before
  // the check for missing fields runs.
  EXPECT_EQ(cbor::from_bytes<IndexKey>(dup).error().message, "duplicate field `key`");
}

TEST(IndexKey, ValueObjectForm) {
  using types::Value;
  struct Case {
    IndexKey key;
    const char* json;
  };
  // The flag is left out when false, not written as false, and an empty path still shows its "key"
  // as an empty list.
  const Case cases[] = {
      {{IndexPath::top_level("a"), QuerySortDirection::Ascending, true},
       R"({"direction":"asc","include_missing":true,"key":["a"]})"},
      {{IndexPath::path({"a", "b"}), QuerySortDirection::Descending, false}, R"({"direction":"desc","key":["a","b"]})"},
      {{IndexPath::path({}), QuerySortDirection::Ascending, false}, R"({"direction":"asc","key":[]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.key.to_value_object(), *Value::from_json_str(c.json)) << c.json;
}

TEST(IndexDescriptor, KeyPathsFollowKeyOrder) {
  // The keys are deliberately out of alphabetical order, "b" before "a", so a sorted result would
  // fail.
  IndexDescriptor d{"i", "c",
                    {{IndexPath::top_level("b")}, {IndexPath::path({"a", "x"}), QuerySortDirection::Descending, true}}};
  auto paths = d.key_paths();
  // ASSERT rather than EXPECT, because the lines below index the vector and must not run on a
  // shorter one.
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(paths[0], IndexPath::top_level("b"));
  EXPECT_EQ(paths[1], IndexPath::path({"a", "x"}));
}

}  // namespace
}  // namespace zelto::zql_shared
