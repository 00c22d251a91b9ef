// Single-field readers of slim records: the documented answers on hand-made records, including
// the forms a full reader takes (positions, tags, indefinite maps) and the ones it refuses.
// Agreement with the full decode on generated records is checked in v5_records_test.cc.
#include "crdt/records/slim_cbor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cbor/writer.h"
#include "crdt/map/map_test_util.h"
#include "crdt/records/v5_records.h"
#include "test_support/hex.h"
#include "types/value/value_test_util.h"

namespace zelto::crdt::slim_cbor_test {
namespace {

using testing::actor;
using testing::dot;
using test_support::hex;
using test_support::unhex;

// Gives the hex of one complete CBOR item, head included, so the result can be spliced wherever a
// hand-written record needs a value.
std::string h(const auto& v) { return hex(testing::cbor_of(v)); }

// Three single-field readers and the full decode run over the same bytes, so a form that one of
// them takes and another refuses shows up here. The expected values are the same for all rows,
// because the rows differ only in how the record is written.
TEST(SlimCborReaders, ReadTheirFieldInEveryAcceptedForm) {
  const Summary s{{actor(1), 7}, {actor(2), 3}};
  const std::string a = h(actor(4)), v = h(s);
  const std::string r = "a0";  // a live root without anything
  struct Row {
    const char* name;
    std::string hex;
  };
  // Keys are spelled as CBOR heads: 61 opens a one-byte text, so 6161, 6176 and 6172 are "a", "v"
  // and "r", while 00, 01 and 02 are the same fields by position. The map head counts pairs (a3 is
  // three, a5 is five) and must change with the number of members in a row; bf instead runs to the
  // closing ff. In the last row the simple-value key f0 is accepted because it sits inside a
  // member's own map and not in the record's.
  const Row rows[] = {
      {"plain", "a3" "6161" + a + "6176" + v + "6172" + r},
      {"positions", "a3" "00" + a + "01" + v + "02" + r},
      {"reordered", "a3" "6172" + r + "6176" + v + "6161" + a},
      {"indefinite", "bf" "6161" + a + "6176" + v + "6172" + r + "ff"},
      {"tags in front", "d9d9f7" "a3" "6161" "c1" + a + "6176" "c2" + v + "6172" + r},
      {"unknown keys", "a5" "6178" "820102" "6161" + a + "07f6" "6176" + v + "6172" + r},
      // Simple values are well-formed CBOR; the full reader passes over them like any item.
      {"simple values in unknown members", "a5" "6178" "f0" "6161" + a + "07" "f8ff" "6176" + v + "6172" + r},
      {"simple values nested", "a4" "6178" "83e0f3f820" "6161" + a + "6176" + v + "6172" "a1" "6178" "a1f0f3"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto bytes = unhex(row.hex);
    auto got_s = v5_document_slim_cbor_summary(bytes);
    // The streamed error is evaluated only when the assertion fails, so error() is not called on a
    // result that holds a value.
    ASSERT_TRUE(got_s) << got_s.error().message();
    EXPECT_EQ(*got_s, s);
    auto got_a = v5_document_slim_cbor_actor(bytes);
    ASSERT_TRUE(got_a) << got_a.error().message();
    EXPECT_EQ(*got_a, actor(4));
    auto got_t = v5_document_slim_cbor_is_tombstone(bytes);
    ASSERT_TRUE(got_t) << got_t.error().message();
    EXPECT_FALSE(*got_t);
    auto full = v5::document::document_from_cbor(bytes);
    ASSERT_TRUE(full) << full.error().message;
    EXPECT_EQ(full->summary, *got_s);
    EXPECT_EQ(full->actor_id, *got_a);
  }
}

TEST(SlimCborReaders, RefuseWhatTheFullReaderRefuses) {
  const std::string a = h(actor(4)), v = h(Summary{{actor(1), 7}});
  struct Row {
    const char* name;
    std::string hex;
    const char* message;
  };
  // The last column is a fragment looked up in the whole message. In "repeated v" the field comes
  // once as text and once as position 01; record_member matches both to one field and reports it
  // by its text key. The bad keys stand before, between and after the known members, since parse
  // checks the record's keys before any member is looked up. The malformed f818 sits under an
  // unknown key and still fails the record, because a two-byte simple value below 32 is not
  // well-formed.
  const Row rows[] = {
      {"not cbor", "a3" "6161", "Invalid Cbor"},
      {"empty", "", "Invalid Cbor"},
      {"array", "83" + a + v + "a0", "expected a record map"},
      {"repeated v", "a4" "6161" + a + "6176" + v + "01" + v + "6172a0", "duplicate field `v`"},
      {"summary of the wrong type", "a3" "6161" + a + "6176" "a0" "6172a0", "invalid type"},
      {"summary a simple value", "a3" "6161" + a + "6176" "f0" "6172a0", "invalid type"},
      {"a malformed simple value", "a4" "6161" + a + "6176" + v + "6172a0" "07" "f818", "Invalid Cbor"},
      // Keys of the record that are neither text nor positions.
      {"a simple-value key", "a4" "6161" + a + "6176" + v + "6172a0" "f0" "00", "expected field identifier"},
      {"a null key", "a4" "f6" "00" "6161" + a + "6176" + v + "6172a0", "expected field identifier"},
      {"a negative key", "a4" "6161" + a + "20" "00" "6176" + v + "6172a0", "expected field identifier"},
      {"a byte-string key", "a4" "6161" + a + "6176" + v + "6172a0" "4161" "00", "expected field identifier"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = v5_document_slim_cbor_summary(unhex(row.hex));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), ErrorKind::InvalidCbor);
    EXPECT_NE(got.error().message().find(row.message), std::string::npos) << got.error().message();
    EXPECT_FALSE(v5::document::document_from_cbor(unhex(row.hex)));
  }
}

// A record without one of its three members is not a slim document: each reader of a member
// says so with the evaluation error (the full reader refuses it too), and only the reader of the
// absent member fails.
TEST(SlimCborReaders, AbsentMembersAreNotSlimDocuments) {
  // Unlike in the tests above, these strings already hold their key, so a row is a map head
  // followed by whole pairs.
  const std::string a = "6161" + h(actor(4)), v = "6176" + h(Summary{{actor(1), 7}}), r = "6172a0";
  struct Row {
    const char* name;
    std::string hex;
    bool actor_ok, summary_ok, tombstone_ok;
  };
  const Row rows[] = {
      {"no a", "a2" + v + r, false, true, true},
      {"no v", "a2" + a + r, true, false, true},
      {"no r", "a2" + a + v, true, true, false},
      {"empty map", "a0", false, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto bytes = unhex(row.hex);
    // ASSERT_FALSE returns from the lambda only, so the remaining readers are still checked for
    // the row after one of them fails.
    const auto check = [](const auto& got, bool ok) {
      if (ok) {
        EXPECT_TRUE(got) << got.error().message();
      } else {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind(), ErrorKind::InvalidEvalCbor);
        EXPECT_EQ(got.error().message(), "invalid CBOR for Eval");
      }
    };
    check(v5_document_slim_cbor_actor(bytes), row.actor_ok);
    check(v5_document_slim_cbor_summary(bytes), row.summary_ok);
    check(v5_document_slim_cbor_is_tombstone(bytes), row.tombstone_ok);
    EXPECT_FALSE(v5::document::document_from_cbor(bytes));
  }
  // Cut bytes stay a decoding failure.
  auto cut = v5_document_slim_cbor_actor(unhex("a3" + a.substr(0, 6)));
  // The six hex digits kept are the key "a" and the first byte of its value, under a head that
  // promises three pairs. Indexing fails before any member is looked for, hence InvalidCbor and
  // not InvalidEvalCbor.
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind(), ErrorKind::InvalidCbor);
  EXPECT_EQ(cut.error().message().rfind("invalid CBOR: ", 0), 0u) << cut.error().message();
}

// The root's tombstone state, as the full reader would normalise it: a pure tombstone, or live
// dots that a recorded removal is newer than.
TEST(SlimCborReaders, TombstoneStateOfTheRoot) {
  const std::string d1 = h(Dotset{dot(1, 2)});
  // The second number of a dot decides its age: dot(3, 1) is older than the removal dot(1, 2)
  // although its actor number is higher. In `newer` the single dot(3, 3) is enough to keep the
  // root live, since only the greatest dot of a set is compared.
  const std::string older = h(Dotset{dot(2, 1), dot(3, 1)}), newer = h(Dotset{dot(2, 1), dot(3, 3)});
  const std::string s1 = h(Summary{{actor(1), 2}});
  struct Row {
    const char* name;
    std::string root;
    bool tombstone;
  };
  // Inside an entry 6164, 6174 and 6176 are "d", "t" and "v"; inside its tombstone 6161 and 6172
  // are add-wins and remove-wins. In "by positions" the outer 01 is therefore "t" and the inner 01
  // is "r". An equal dot on both sides leaves the root live, as a removal has to be newer. A value
  // blocks a pure tombstone but does not save a root whose dots are all older than a removal.
  const Row rows[] = {
      {"no tombstone", "a0", false},
      {"remove-wins dots", "a1" "6174" "a1" "6172" + d1, true},
      {"add-wins dots", "a1" "6174" "a1" "6161" "a2" "6164" + d1 + "6174" + s1, true},
      {"add-wins summary only", "a1" "6174" "a1" "6161" "a1" "6174" + s1, false},
      {"empty parts", "a1" "6174" "a2" "6161" "a0" "6172" "80", false},
      {"null parts", "a1" "6174" "a2" "6161" "f6" "6172" "f6", false},
      {"null tombstone", "a1" "6174" "f6", false},
      {"dots beside the tombstone", "a2" "6164" + d1 + "6174" "a1" "6172" + d1, false},
      {"empty dots beside the tombstone", "a2" "6164" "80" "6174" "a1" "6172" + d1, true},
      {"value beside the tombstone", "a2" "6174" "a1" "6172" + d1 + "6176" "a1" "616d" "a0", false},
      {"null value beside the tombstone", "a2" "6174" "a1" "6172" + d1 + "6176" "f6", true},
      {"by positions", "a1" "01" "a1" "01" + d1, true},
      {"older dots beside a remove-wins removal", "a2" "6164" + older + "6174" "a1" "6172" + d1, true},
      {"older dots and a value beside an add-wins removal",
       "a3" "6164" + older + "6174" "a1" "6161" "a2" "6164" + d1 + "6174" + s1 + "6176" "a1" "616d" "a0", true},
      {"a newer dot beside the removal", "a2" "6164" + newer + "6174" "a1" "6172" + d1, false},
      {"older dots beside an add-wins summary only", "a2" "6164" + older + "6174" "a1" "6161" "a1" "6174" + s1, false},
      {"older dots by positions", "a2" "00" + older + "01" "a1" "01" + d1, true},
  };
  // Ends with the key "r", so the root of a row completes the third pair.
  const std::string prefix = "a3" "6161" + h(actor(4)) + "6176" + h(Summary{{actor(1), 2}}) + "6172";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto bytes = unhex(prefix + row.root);
    auto got = v5_document_slim_cbor_is_tombstone(bytes);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, row.tombstone);
    // The full reader agrees.
    auto full = v5::document::document_from_cbor(bytes);
    ASSERT_TRUE(full) << full.error().message;
    EXPECT_EQ(full->is_tombstone(), row.tombstone);
  }
}

TEST(SlimCborReaders, ReferenceSummaryOfADiff) {
  // Differs from the record's own "v" in both actor and number, so reading the wrong field cannot
  // pass.
  const Summary ref{{actor(2), 5}};
  const std::string v = h(Summary{{actor(1), 9}}), r = h(ref);
  struct Row {
    const char* name;
    std::string hex;
    bool complete;
  };
  // In a diff "v" is position 0 and "r" position 1, whereas in a document "v" is position 1.
  const Row rows[] = {
      {"absent", "a2" "6176" + v + "6164a0", true},
      {"empty", "a3" "6176" + v + "6172" "80" "6164a0", true},
      {"present", "a3" "6176" + v + "6172" + r + "6164a0", false},
      {"after d", "a3" "6176" + v + "6164a0" "6172" + r, false},
      {"by position", "a2" "00" + v + "01" + r, false},
      {"simple value in an unknown member", "a2" "00" "80" "06" "ea", true},
      {"simple value beside a reference", "a3" "00" + v + "01" + r + "06" "f8ff", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto bytes = unhex(row.hex);
    auto got = v5_diff_slim_cbor_reference_summary(bytes);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->empty(), row.complete);
    if (!row.complete) {
      EXPECT_EQ(*got, ref);
    }
    auto full = v5::document::document_diff_from_cbor(bytes);
    ASSERT_TRUE(full) << full.error().message;
    EXPECT_EQ(full->reference_version, *got);
  }
  // A null reference is present, not absent, so it is refused and does not read as a complete
  // diff.
  EXPECT_FALSE(v5_diff_slim_cbor_reference_summary(unhex("a2" "6176" + v + "6172f6")));
}

TEST(SlimCborReaders, DeepRecordsAreRefused) {
  // An unknown member nesting 300 arrays: beyond what any reader takes.
  std::string deep = "a3" "6161" + h(actor(4)) + "6176" + h(Summary{{actor(1), 2}}) + "6178";
  // Each 81 opens a one-element array and the final 00 fills the innermost, so the bytes are cut
  // nowhere and the nesting alone makes indexing fail. "v" stands before this member, yet its
  // summary must not be returned.
  for (int i = 0; i < 300; ++i) deep += "81";
  deep += "00";
  const auto bytes = unhex(deep);
  auto got = v5_document_slim_cbor_summary(bytes);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ErrorKind::InvalidCbor);
  EXPECT_FALSE(v5::document::document_from_cbor(bytes));
}

TEST(SlimCborReaders, HelpersFindMembersByKeyOrPosition) {
  const auto bytes = unhex("a3" "6178" "01" "02" "05" "63616263" "f6");  // {"x": 1, 2: 5, "abc": null}
  // The atom borrows this vector, which must stay alive and unchanged while the atom is used.
  std::vector<ucbor::PartLink> entries;
  auto atom = slim_cbor::parse(bytes, entries);
  ASSERT_TRUE(atom);
  // Position 9 occurs nowhere in the map, so only the text key can match; the lookup of "y" below
  // does the reverse and matches only by position 2.
  auto x = slim_cbor::record_member(*atom, "x", 9);
  ASSERT_TRUE(x && *x);
  EXPECT_EQ((*x)->as_u64(), 1u);
  auto by_pos = slim_cbor::record_member(*atom, "y", 2);
  ASSERT_TRUE(by_pos && *by_pos);
  EXPECT_EQ((*by_pos)->as_u64(), 5u);
  // A member whose value is null still counts as present; required_member refuses only a missing
  // key.
  auto abc = slim_cbor::required_member(*atom, "abc", 9);
  ASSERT_TRUE(abc);
  EXPECT_TRUE(slim_cbor::is_null(*abc));
  // "ab" is a prefix of the key "abc" and must not match it. Absence is a successful result
  // holding no atom, which is why the outer and inner states are checked apart.
  auto none = slim_cbor::record_member(*atom, "ab", 9);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(slim_cbor::required_member(*atom, "ab", 9));
  EXPECT_FALSE(slim_cbor::record_member(*atom, "x", 2));  // the same field twice
}

}  // namespace
}  // namespace zelto::crdt::slim_cbor_test
