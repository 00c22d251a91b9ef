// The direct reading of slim document and diff records against the item-wise reading: the
// records the writers make are taken by the direct road; every other form, damaged ones
// included, reads (or fails, with the same text) as the item-wise reading has it.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cbor/writer.h"
#include "crdt/crdt_test_util.h"
#include "crdt/document/v5_document.h"
#include "crdt/records/slim_direct.h"
#include "crdt/records/slim_parts_test_util.h"
#include "crdt/records/slim_roads_test_util.h"
#include "crdt/records/v5_records.h"
#include "types/value/value_cbor.h"

namespace zelto::crdt::slim_direct_test {
namespace {

using testing::slim_roads_differ;
using types::Value;
using v5::document::Document;
using v5::document::DocumentDiff;

using namespace testing::slim_parts;

Bytes nested_arrays(int depth) {
  Bytes b(static_cast<std::size_t>(depth), 0x81);
  b.push_back(0x01);
  return b;
}

enum class Reader { Document, Diff };
enum class Road { Direct, ItemWise };

struct Case {
  std::string name;
  Reader reader;
  Part bytes;
  Road road;
  bool reads;  // whether the bytes read at all
};

TEST(SlimDirect, EachFormReadsAsTheItemWiseReadingHasIt) {
  const Bytes deep_ok = nested_arrays(110);
  const Bytes too_deep = nested_arrays(130);
  const std::vector<Case> cases = {
      {"as written", Reader::Document, one_field(reg_entry(u64(1))), Road::Direct, true},
      {"integer heads wider than needed", Reader::Document,
       one_field(reg_entry(raw({0x1b, 0, 0, 0, 0, 0, 0, 0, 7}), raw({0x82, 0x44, 0x82, 0x00, 0x01, 0x01, 0x19, 0x00,
                                                                    0x02}))),
       Road::Direct, true},
      {"register value of every plain kind", Reader::Document,
       one_field(reg_entry(value(Value(Value::Object{{"s", Value("Zoë")},
                                                     {"n", Value(-5)},
                                                     {"f", Value(1.5)},
                                                     {"a", Value(Value::Array{Value(true), Value(), Value::binary("\x01")})}})))),
       Road::Direct, true},
      {"null tombstone, undefined value", Reader::Document,
       one_field(record({{"d", array({dot(1, 2)})}, {"t", raw({0xf6})}, {"v", raw({0xf7})}})), Road::Direct, true},
      {"a tombstone of both parts", Reader::Document,
       one_field(record({{"t", record({{"a", record({{"d", array({dot(2, 1)})}, {"t", summary()}})},
                                       {"r", array({dot(1, 2)})}})}})),
       Road::Direct, true},
      {"tombstone parts read empty are dropped", Reader::Document,
       one_field(record({{"d", array({dot(1, 2)})}, {"t", record({{"a", record({})}, {"r", array({})}})}})), Road::Direct,
       true},
      {"removed entry keeps its typed key", Reader::Document,
       document(map_root({{array({text("x"), u64(2)}), record({{"t", record({{"r", array({dot(1, 2)})}})}})}})),
       Road::Direct, true},
      {"members out of order and repeated", Reader::Document,
       document(map_root({{text("b"), reg_entry(u64(1))}, {text("a"), reg_entry(u64(2))}, {text("b"), reg_entry(u64(1))}})),
       Road::Direct, true},
      {"counter of an integer and of a half float", Reader::Document,
       document(map_root({{array({text("c"), u64(2)}), counter_entry(u64(4))},
                          {array({text("d"), u64(2)}), counter_entry(raw({0xf9, 0x3e, 0x00}))}})),
       Road::Direct, true},
      {"zero dot of the empty actor", Reader::Document,
       one_field(reg_entry(u64(1), raw({0x82, 0x40, 0x00}))), Road::Direct, true},
      {"register nested near the depth limit", Reader::Document, one_field(reg_entry(raw(deep_ok))), Road::ItemWise,
       true},
      {"indefinite record map", Reader::Document,
       [](cbor::Writer& w) {
         w.raw(Bytes{0xbf});
         w.text("a");
         actor(1)(w);
         w.text("v");
         summary()(w);
         w.text("r");
         record({})(w);
         w.raw(Bytes{0xff});
       },
       Road::ItemWise, true},
      {"tag in front of the record", Reader::Document,
       [](cbor::Writer& w) {
         w.raw(Bytes{0xd8, 0x40});
         document(record({}))(w);
       },
       Road::ItemWise, true},
      {"field by position", Reader::Document,
       [](cbor::Writer& w) {
         w.map(3);
         w.u64(0);
         actor(1)(w);
         w.text("v");
         summary()(w);
         w.text("r");
         record({})(w);
       },
       Road::ItemWise, true},
      {"unknown field", Reader::Document,
       record({{"a", actor(1)}, {"z", u64(9)}, {"v", summary()}, {"r", record({})}}), Road::ItemWise, true},
      {"actor id as base64 text", Reader::Document,
       record({{"a", text("AQID")}, {"v", summary()}, {"r", record({})}}), Road::ItemWise, true},
      {"register value behind a tag", Reader::Document, one_field(reg_entry(raw({0xc1, 0x01}))), Road::ItemWise, true},
      {"map key array of three", Reader::Document,
       document(map_root({{array({text("x"), u64(1), u64(7)}), reg_entry(u64(1))}})), Road::ItemWise, true},
      {"duplicate field", Reader::Document,
       record({{"a", actor(1)}, {"a", actor(1)}, {"v", summary()}, {"r", record({})}}), Road::ItemWise, false},
      {"missing field", Reader::Document, record({{"a", actor(1)}, {"v", summary()}}), Road::ItemWise, false},
      {"trailing byte", Reader::Document,
       [](cbor::Writer& w) {
         document(record({}))(w);
         w.u64(0);
       },
       Road::ItemWise, false},
      {"map key not UTF-8", Reader::Document, document(map_root({{raw({0x62, 0xff, 0xfe}), reg_entry(u64(1))}})),
       Road::ItemWise, false},
      {"register value NaN", Reader::Document, one_field(reg_entry(raw({0xf9, 0x7e, 0x00}))), Road::ItemWise, false},
      {"counter amount infinite", Reader::Document,
       document(map_root({{array({text("c"), u64(2)}), counter_entry(raw({0xf9, 0x7c, 0x00}))}})), Road::ItemWise,
       false},
      {"two different entries for one key", Reader::Document,
       document(map_root({{text("x"), reg_entry(u64(1))}, {text("x"), reg_entry(u64(2))}})), Road::ItemWise, false},
      {"empty actor in the summary", Reader::Document,
       record({{"a", actor(1)}, {"v", array({raw({0x82, 0x40, 0x01})})}, {"r", record({})}}), Road::ItemWise, false},
      {"empty actor with a counter among the dots", Reader::Document,
       one_field(record({{"d", array({raw({0x82, 0x40, 0x01})})}})), Road::ItemWise, false},
      {"dot of three items", Reader::Document, one_field(record({{"d", array({array({actor(1), u64(1), u64(1)})})}})),
       Road::ItemWise, false},
      {"value of two kinds", Reader::Document,
       one_field(record({{"v", record({{"r", record({})}, {"m", record({})}})}})), Road::ItemWise, false},
      {"type code past the last", Reader::Document,
       document(map_root({{array({text("x"), u64(6)}), record({})}})), Road::ItemWise, false},
      {"count past the end", Reader::Document, raw({0xa3, 0x61, 0x61, 0x9b, 0, 0, 0, 1, 0, 0, 0, 0}), Road::ItemWise,
       false},
      {"nested past the reader's limit", Reader::Document, one_field(reg_entry(raw(too_deep))), Road::ItemWise, false},
      {"complete diff", Reader::Diff, record({{"v", summary()}, {"d", map_root({{text("x"), reg_entry(u64(1))}})}}),
       Road::Direct, true},
      {"diff against a summary, root kept as a register", Reader::Diff,
       record({{"v", summary()}, {"r", array({dot(1, 1)})}, {"d", record({{"d", array({dot(1, 2)})}})}, {"t", u64(1)}}),
       Road::Direct, true},
      {"diff without a root", Reader::Diff, record({{"v", summary()}, {"d", raw({0xf6})}}), Road::Direct, true},
      {"diff root type past the last", Reader::Diff, record({{"v", summary()}, {"t", u64(6)}}), Road::ItemWise, false},
      {"diff root type negative", Reader::Diff, record({{"v", summary()}, {"t", raw({0x20})}}), Road::ItemWise, false},
      {"diff without its summary", Reader::Diff, record({{"d", raw({0xf6})}}), Road::ItemWise, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes b = bytes_of(c.bytes);
    EXPECT_EQ(slim_roads_differ(b), "");
    bool direct = false;
    bool reads = false;
    if (c.reader == Reader::Document) {
      Document d;
      direct = slim_direct::read_document(b, d);
      reads = v5::document::document_from_cbor(b).has_value();
    } else {
      DocumentDiff d;
      direct = slim_direct::read_document_diff(b, d);
      reads = v5::document::document_diff_from_cbor(b).has_value();
    }
    EXPECT_EQ(direct, c.road == Road::Direct);
    EXPECT_EQ(reads, c.reads);
  }
}

// A document with a bit of everything the direct road takes: nested objects, arrays, texts,
// numbers of each kind, counters, removals of both kinds and the dots of two writers.
Document rich_document() {
  Document a;
  a.actor_id = testing::actor(1);
  a.crdt_version = CRDTVersion::V6;
  (void)a.update_at("name", Value("Zoë"));
  (void)a.update_at("n", Value(-5));
  (void)a.update_at("big", Value::u64(std::numeric_limits<std::uint64_t>::max()));
  (void)a.update_at("obj", Value(Value::Object{{"k", Value(Value::Array{Value(1), Value("x"), Value(), Value(true)})},
                                               {"f", Value(0.25)}}));
  (void)a.pn_increment("count", 2.5);
  Document b;
  b.actor_id = testing::actor(2);
  b.crdt_version = CRDTVersion::V6;
  (void)b.apply_diff(a.diff(Summary()));
  (void)b.update_at("obj.g", Value("from b"));
  (void)b.pn_increment("count", -1);
  (void)b.remove_with_type_and_kind("n", 6, false);
  (void)a.remove_with_type_and_kind("name", 1, true);
  (void)a.apply_diff(b.diff(a.summary));
  return a;
}

// Cut short at every length, and with each byte changed in the ways that turn one CBOR form into
// another (type, width, length, indefinite, tag, null), a record reads alike both ways.
void expect_damage_reads_alike(const Bytes& r) {
  constexpr std::uint8_t kFlips[] = {0x01, 0x02, 0x08, 0x18, 0x1f, 0x20, 0x40, 0x80};
  constexpr std::uint8_t kBytes[] = {0x00, 0x18, 0x40, 0x5f, 0x60, 0x80, 0x9f, 0xa0, 0xbf, 0xc0, 0xf6, 0xf9, 0xff};
  for (std::size_t n = 0; n < r.size(); ++n) {
    ASSERT_EQ(slim_roads_differ(std::span(r).first(n)), "") << "cut at " << n;
  }
  for (std::size_t at = 0; at < r.size(); ++at) {
    Bytes m = r;
    for (std::uint8_t f : kFlips) {
      m[at] = static_cast<std::uint8_t>(r[at] ^ f);
      ASSERT_EQ(slim_roads_differ(m), "") << "byte " << at << " ^ " << int{f};
    }
    for (std::uint8_t b : kBytes) {
      m[at] = b;
      ASSERT_EQ(slim_roads_differ(m), "") << "byte " << at << " = " << int{b};
    }
  }
}

TEST(SlimDirect, DamagedRecordsReadAlikeBothWays) {
  const Document doc = rich_document();
  Document old = doc;
  (void)old.update_at("later", Value(1));
  std::vector<Bytes> records = {*v5::document::to_cbor_bytes(doc),
                                *v5::document::to_cbor_bytes(doc.diff(Summary())),
                                *v5::document::to_cbor_bytes(old.diff(doc.summary))};
  {
    Document d;
    ASSERT_TRUE(slim_direct::read_document(records[0], d));
    EXPECT_EQ(d, *v5::document::document_from_cbor(records[0]));
    DocumentDiff complete;
    ASSERT_TRUE(slim_direct::read_document_diff(records[1], complete));
    EXPECT_EQ(complete, *v5::document::document_diff_from_cbor(records[1]));
    DocumentDiff partial;
    ASSERT_TRUE(slim_direct::read_document_diff(records[2], partial));
    EXPECT_FALSE(partial.reference_version.empty());
  }
  for (const Bytes& r : records) {
    expect_damage_reads_alike(r);
    if (HasFatalFailure()) return;
  }
}

// A dot as the writers make it of a clock's reading: a 20-byte actor and an eight-byte counter.
Part clock_dot(std::uint8_t n, std::uint64_t c) {
  return [n, c](cbor::Writer& w) {
    w.array(2);
    w.bytes(Bytes(20, n));
    w.u64((std::uint64_t{1} << 56) + c);
  };
}
// A map entry holding one member, under dots made by `dot_of`.
Part map_entry(Part key, Part member, const std::function<Part(std::uint64_t)>& dot_of) {
  return record({{"d", array({dot_of(1)})},
                 {"v", record({{"m", record({{"v", [key, member](cbor::Writer& w) {
                                                w.map(1);
                                                key(w);
                                                member(w);
                                              }}})}})}});
}

// A root of clock dots as the writers make it: one map of `members`.
Part clock_dot_root(std::vector<std::pair<Part, Part>> members) {
  return record({{"d", array({clock_dot(1, 1)})},
                 {"v", record({{"m", record({{"v", [members](cbor::Writer& w) {
                                                w.map(members.size());
                                                for (const auto& [k, e] : members) {
                                                  k(w);
                                                  e(w);
                                                }
                                              }}})}})}});
}

// The dots and register entries of a record as the writers make them, which the root's pass goes
// over whole, read as the item-wise reading has them: each kind of scalar value and some that
// are not scalars, cut short anywhere and damaged byte by byte. Nested, they are taken to the
// depth the same record with narrower dots is taken to.
TEST(SlimDirect, RecordsOfClockDotsReadAsTheirItems) {
  auto entry = [](Part v) { return reg_entry(std::move(v), clock_dot(1, 2)); };
  const std::vector<std::pair<Part, Part>> members = {
      {text("i"), entry(u64(7))},
      {text("big"), entry(u64(std::numeric_limits<std::uint64_t>::max()))},
      {text("neg"), entry(value(Value(-300)))},
      {text("t"), entry(text("Zoë"))},
      {text("f16"), entry(raw({0xf9, 0x3c, 0x00}))},
      {text("f32"), entry(raw({0xfa, 0x3f, 0x80, 0x00, 0x00}))},
      {text("f64"), entry(value(Value(0.25)))},
      {text("yes"), entry(raw({0xf5}))},
      {text("nul"), entry(raw({0xf6}))},
      {text("arr"), entry(value(Value(Value::Array{Value(1), Value("x")})))},
      {text("obj"), map_entry(text("k"), entry(u64(1)), [](std::uint64_t c) { return clock_dot(1, c); })},
  };
  auto stored = [](std::vector<std::pair<Part, Part>> members) {
    const Part root = clock_dot_root(std::move(members));
    return bytes_of(record({{"a", actor(1)}, {"v", array({clock_dot(1, 3), clock_dot(2, 1)})}, {"r", root}}));
  };
  const Bytes all = stored(members);
  bool deleted = true;
  ASSERT_TRUE(slim_direct::read_record_root_deleted(all, deleted));
  EXPECT_FALSE(deleted);
  for (std::size_t n = 0; n <= all.size(); ++n) {
    ASSERT_EQ(slim_roads_differ(std::span(all).first(n)), "") << "cut at " << n;
  }
  // Damaged byte by byte, a few of them (each damage is read every way there is).
  expect_damage_reads_alike(stored({members[0], members[3], members.back()}));
  if (HasFatalFailure()) return;

  // Map entries nested in each other around the road's depth, a register innermost.
  // Innermost a register of a number, or of arrays nested one to six deep: the depth a record is
  // taken to then falls at each place within a map entry's four containers. (Past that depth a
  // record is refused in one pass over it; passing over each level again once the level inside
  // it was refused would double the time with every level.)
  auto nested = [](int levels, const Part& value_of_register, const std::function<Part(std::uint64_t)>& dot_of) {
    Part inner = reg_entry(value_of_register, dot_of(2));
    for (int i = 0; i <= levels; ++i) inner = map_entry(text("x"), inner, dot_of);
    return bytes_of(record({{"a", actor(1)}, {"v", summary()}, {"r", inner}}));
  };
  std::vector<Part> innermost = {u64(1)};
  Value arrays(1);
  for (int k = 1; k <= 6; ++k) {
    arrays = Value(Value::Array{arrays});
    innermost.push_back(value(arrays));
  }
  for (std::size_t v = 0; v < innermost.size(); ++v) {
    SCOPED_TRACE(v);
    int taken = 0;
    int left = 0;
    for (int levels = 18; levels <= 30; ++levels) {
      SCOPED_TRACE(levels);
      bool wide = false;
      bool narrow = false;
      const bool wide_taken = slim_direct::read_record_root_deleted(
          nested(levels, innermost[v], [](std::uint64_t c) { return clock_dot(1, c); }), wide);
      const bool narrow_taken = slim_direct::read_record_root_deleted(
          nested(levels, innermost[v], [](std::uint64_t c) { return dot(1, c); }), narrow);
      EXPECT_EQ(wide_taken, narrow_taken);
      if (wide_taken && narrow_taken) {
        EXPECT_EQ(wide, narrow);
      }
      ++(wide_taken ? taken : left);
    }
    EXPECT_GT(taken, 0);
    EXPECT_GT(left, 0);
  }
}

// Texts are passed over at once up to the longest length their head holds (23 bytes) and
// item by item beyond: keys and values on either side of that edge, and the empty text, read
// alike both ways whole, cut short anywhere and damaged byte by byte.
TEST(SlimDirect, TextsAtTheEdgeOfTheShortHeadReadAlike) {
  auto entry = [](Part v) { return reg_entry(std::move(v), clock_dot(1, 2)); };
  const std::string longest(23, 'k');
  const std::string beyond(24, 'k');
  const std::vector<std::pair<Part, Part>> members = {
      {text(""), entry(text(""))},
      {text(longest), entry(text(longest))},
      {text(beyond), entry(text(beyond))},
      {text("a"), entry(value(Value(Value::Array{Value(longest), Value(beyond)})))},
  };
  const Part root = clock_dot_root(members);
  const Bytes stored = bytes_of(record({{"a", actor(1)}, {"v", array({clock_dot(1, 3)})}, {"r", root}}));
  bool deleted = true;
  ASSERT_TRUE(slim_direct::read_record_root_deleted(stored, deleted));
  EXPECT_FALSE(deleted);
  Summary summary;
  bool found = false;
  ASSERT_TRUE(slim_direct::read_record_summary(stored, 'v', summary, found));
  EXPECT_TRUE(found);
  expect_damage_reads_alike(stored);
}

// The root's deletion state: the forms the writers make are answered by the direct road, with
// the answer the indexed reading gives; the others are left to it. Damaged deleted records read
// alike both ways.
TEST(SlimDirect, RootDeletionStateAsTheIndexTellsIt) {
  const Part removal = array({dot(1, 2)});
  const Part older = array({dot(2, 1), dot(3, 1)}), newer = array({dot(2, 1), dot(3, 3)});
  const Part a_value = record({{"m", record({{"v", record({{"k", value(Value("x"))}})}})}});
  const Part null = [](cbor::Writer& w) { w.null(); };
  const Part add_wins = record({{"a", record({{"d", removal}, {"t", summary()}})}});
  struct Row {
    const char* name;
    Part root;
    bool direct;
    bool deleted;
  };
  const Row rows[] = {
      {"live, with a value", record({{"d", array({dot(1, 2)})}, {"v", a_value}}), true, false},
      {"nothing", record({}), true, false},
      {"remove-wins removal", record({{"t", record({{"r", removal}})}}), true, true},
      {"add-wins removal", record({{"t", add_wins}}), true, true},
      {"add-wins summary only", record({{"t", record({{"a", record({{"t", summary()}})}})}}), true, false},
      {"empty parts", record({{"t", record({{"a", record({})}, {"r", array({})}})}}), true, false},
      {"null parts", record({{"t", record({{"a", null}, {"r", null}})}}), true, false},
      {"null tombstone", record({{"t", null}}), true, false},
      {"empty dots beside a removal", record({{"d", array({})}, {"t", record({{"r", removal}})}}), true, true},
      {"null value beside a removal", record({{"t", record({{"r", removal}})}, {"v", null}}), true, true},
      {"a value beside a removal", record({{"t", record({{"r", removal}})}, {"v", a_value}}), true, false},
      {"older dots beside a removal", record({{"d", older}, {"t", record({{"r", removal}})}}), true, true},
      {"older dots and a value beside an add-wins removal", record({{"d", older}, {"t", add_wins}, {"v", a_value}}),
       true, true},
      {"a newer dot beside a removal", record({{"d", newer}, {"t", record({{"r", removal}})}}), true, false},
      {"a newer dot first beside a removal",
       record({{"d", array({dot(3, 3), dot(2, 1)})}, {"t", record({{"r", removal}})}}), true, false},
      // Left to the indexed reading, which answers them alike.
      {"by positions", [&](cbor::Writer& w) {
         w.map(2);
         w.u64(0);
         older(w);
         w.u64(1);
         record({{"r", removal}})(w);
       }, false, true},
      {"an unknown member", record({{"x", u64(1)}, {"t", record({{"r", removal}})}}), false, true},
      {"dots as null beside a removal", record({{"d", null}, {"t", record({{"r", removal}})}}), false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Bytes bytes = bytes_of(document(row.root));
    bool deleted = !row.deleted;
    EXPECT_EQ(slim_direct::read_record_root_deleted(bytes, deleted), row.direct);
    if (row.direct) EXPECT_EQ(deleted, row.deleted);
    auto indexed = testing::indexed_root_deleted(bytes);
    ASSERT_TRUE(indexed) << indexed.error().message();
    EXPECT_EQ(*indexed, row.deleted);
    auto got = v5_document_slim_cbor_is_tombstone(bytes);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, row.deleted);
    // Asked together with the summary: one pass for the same rows, with the same answers.
    auto both = v5_document_slim_cbor_deleted_and_summary(bytes);
    EXPECT_EQ(both.has_value(), row.direct);
    if (both) {
      EXPECT_EQ(both->first, row.deleted);
      EXPECT_EQ(both->second, *v5_document_slim_cbor_summary(bytes));
    }
  }
  // A record without a root is the indexed reading's to refuse; one without a summary is no
  // document record, and the pass that reads both leaves either to be asked apart.
  bool deleted = false;
  EXPECT_FALSE(slim_direct::read_record_root_deleted(bytes_of(record({{"a", actor(1)}, {"v", summary()}})), deleted));
  EXPECT_FALSE(v5_document_slim_cbor_deleted_and_summary(bytes_of(record({{"a", actor(1)}, {"v", summary()}}))));
  EXPECT_FALSE(v5_document_slim_cbor_deleted_and_summary(bytes_of(record({{"a", actor(1)}, {"r", rows[0].root}}))));

  for (const Row* row : {&rows[3], &rows[12]}) {
    SCOPED_TRACE(row->name);
    expect_damage_reads_alike(bytes_of(document(row->root)));
    if (HasFatalFailure()) return;
  }
}

// An attachment value's bytes, {"a": ...}, are found wherever they stand, the first byte seen
// before elsewhere included; a record without them anywhere holds none.
TEST(SlimDirect, AttachmentBytesFoundWhereverTheyStand) {
  struct Row {
    const char* name;
    Bytes bytes;
    bool found;
  };
  const Row rows[] = {
      {"empty", {}, false},
      {"shorter than the bytes", {0xa1, 0x61}, false},
      {"alone", {0xa1, 0x61, 'a'}, true},
      {"at the end", {0xa3, 0x61, 'a', 0xa1, 0x61, 'v', 0x00, 0xa1, 0x61, 'a'}, true},
      {"behind a first byte that starts nothing", {0xa1, 0xa1, 0x61, 'a', 0x00}, true},
      {"another key", {0xa1, 0x61, 'v', 0xa1, 0x61, 'm', 0xa1, 0x61}, false},
      {"cut at the end", {0x00, 0x00, 0xa1, 0x61}, false},
      {"another map head", {0xa3, 0x61, 'a', 0xa2, 0x61, 'a'}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(slim_direct::may_hold_attachment(row.bytes), row.found);
  }
  // A long record with the bytes at its very end, and then without them.
  Bytes long_record(4096, 0xa1);
  long_record.insert(long_record.end(), {0x61, 'a'});
  EXPECT_TRUE(slim_direct::may_hold_attachment(long_record));
  long_record.back() = 'b';
  EXPECT_FALSE(slim_direct::may_hold_attachment(long_record));
}

}  // namespace
}  // namespace zelto::crdt::slim_direct_test
