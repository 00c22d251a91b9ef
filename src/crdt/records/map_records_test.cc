// CBOR and JSON records of the add-wins/remove-wins map and its values form.
#include <gtest/gtest.h>

#include "crdt/records/map_records.h"
#include "crdt/map/map_test_util.h"
#include "crdt/map/map_values_form.h"
#include "test_support/hex.h"
#include "test_support/run.h"
#include "types/value/value_test_util.h"

namespace zelto::crdt::map_records_test {
namespace {

using testing::Replica;
using types::Value;
using test_support::hex;
using test_support::unhex;

const ActorId A = testing::actor(1);
// Actor 1 as a CBOR byte string (the 4-byte 64-bit form), and the dot (A, 1).
const std::string kA = "4489050303";
const std::string kDotA1 = "82" + kA + "01";
// The entry of a register holding 1 written at (A, 1): {"d": [dot], "v": {"r": {"v": 1, "d": dot}}}.
const std::string kRegEntry = "a26164" "81" + kDotA1 + "6176" "a16172" "a2617601" "6164" + kDotA1;

std::string cbor_hex_of(const AWRWMap& m) {
  auto b = to_cbor_bytes(m);
  EXPECT_TRUE(b) << b.error().message;
  return b ? hex(*b) : "";
}

AWRWMap one_register_map() {
  Replica a(1);
  EXPECT_TRUE(a.local(1, {set_register("k", Value(1))}));
  return a.map();
}

TEST(MapRecords, FixedBytes) {
  EXPECT_EQ(cbor_hex_of(AWRWMap()), "a0");
  EXPECT_EQ(*to_json_string(AWRWMap()), "{}");

  const AWRWMap reg = one_register_map();
  EXPECT_EQ(cbor_hex_of(reg), "a16176" "a1616b" + kRegEntry);
  EXPECT_EQ(*to_json_string(reg), R"({"v":{"k":{"d":[["iQUDAw",1]],"v":{"r":{"v":1,"d":["iQUDAw",1]}}}}})");

  // A counter entry is keyed by [key, type]; JSON cannot name it.
  Replica a(1);
  ASSERT_TRUE(a.local(1, {increment("k", 1.5)}));
  EXPECT_EQ(cbor_hex_of(a.map()),
            "a16176" "a1" "82616b02" "a26164" "81" + kDotA1 + "6176" "a16163" "a1" + kA + "a2617401" "6176f93e00");
  auto json = to_json_string(a.map());
  ASSERT_FALSE(json);
  EXPECT_EQ(json.error().message, "key must be a string");

  // An entry removed with add-wins semantics writes only its tombstone; reading it back takes
  // the type from the member key. An add-wins part with an empty summary writes only "d".
  AWRWMapEntry removed = AWRWMapEntry::removed(CrdtType::Counter);
  removed.tombstone = Tombstone{std::nullopt, AddWinsTombstone(Dotset(Dot(A, 2)), Summary())};
  AWRWMap m;
  m.insert_variant("k", removed);
  const std::string removed_hex = "a16174" "a16161" "a16164" "81" "82" + kA + "02";
  EXPECT_EQ(cbor_hex_of(m), "a16176" "a1" "82616b02" + removed_hex);
  auto back = awrw_map_from_cbor(unhex("a16176a182616b02" + removed_hex));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, m);

  // A remove-wins tombstone writes the single member "r".
  auto t = Tombstone::from_dotset(Dotset(Dot(A, 2)));
  cbor::Writer w;
  ASSERT_TRUE(write_cbor(w, *t));
  EXPECT_EQ(hex(w.data()), "a16172" "81" "82" + kA + "02");
}

// Maps with every kind, nested maps and both tombstone parts survive both record forms.
TEST(MapRecords, RoundTrips) {
  Replica a(1, CRDTVersion::V5);
  ASSERT_TRUE(a.local(1, {set_register("r", Value(Value::Object{{"x", Value(-1)}})), increment("c", 0.1),
                          set_attachment("f", types::AttachmentHandle{{1, 2}, 9, {}}),
                          stcounter_op("st", StCounterOp::set(-4)), set_op("s", SetOp::add(Value("x"))),
                          update_map("m", {set_register("inner", Value(true)), increment("n", 2)})}));
  ASSERT_TRUE(a.local(2, {remove("c", CrdtType::Counter), remove("r", CrdtType::Register, true)}));
  ASSERT_TRUE(a.local(3, {increment("c", 1)}));
  auto bytes = to_cbor_bytes(a.root);
  ASSERT_TRUE(bytes);
  auto back = map_entry_from_cbor(*bytes);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, a.root);

  // JSON carries register entries only.
  Replica b(2);
  ASSERT_TRUE(b.local(1, {set_register("a", Value("x")), update_map("m", {set_register("y", Value(1.5))})}));
  ASSERT_TRUE(b.local(2, {remove("a", CrdtType::Register)}));
  // The nested map is a map entry: its member key names a type, so JSON cannot hold it.
  EXPECT_FALSE(to_json_string(b.root));
  AWRWMapEntry flat = b.root;
  flat.value_ptr()->if_map()->values.erase(flat.value_ptr()->if_map()->values.begin() + 1);
  auto text = to_json_string(flat);
  ASSERT_TRUE(text) << text.error().message;
  auto from_json = map_entry_from_json(*text);
  ASSERT_TRUE(from_json) << from_json.error().message;
  EXPECT_EQ(*from_json, flat);
}

// An outside decoder sees the layout: [key, type] member keys, one-letter records.
TEST(MapRecords, Cbor2DecodesTheRecord) {
  Replica a(1);
  ASSERT_TRUE(a.local(1, {set_register("k", Value("v")), increment("k", 2), update_map("m", {})}));
  ASSERT_TRUE(a.local(2, {remove("m", CrdtType::Map)}));
  auto bytes = to_cbor_bytes(a.map());
  ASSERT_TRUE(bytes);
  const std::string script =
      "import sys, cbor2\n"
      "d = cbor2.loads(bytes.fromhex(sys.argv[1]))\n"
      "for k, e in d['v'].items():\n"
      "    print(repr(k), sorted(e.keys()), sorted(e.get('v', {}).keys()), sorted(e.get('t', {}).keys()))\n";
  int status = 0;
  const std::string out = test_support::run_python_status(script, hex(*bytes), &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(out,
            "'k' ['d', 'v'] ['r'] []\n"
            "('k', 2) ['d', 'v'] ['c'] []\n"
            "('m', 0) ['t'] [] ['a']\n");
}

// A register entry's record is what an outside encoder makes of its structure, for ids and
// counters of every head length, and for the shapes beside the commonest (a register written at
// the entry's one dot): another dot in the register, a bottom register, two dots.
TEST(MapRecords, RegisterEntryIsWhatCbor2Encodes) {
  struct Row {
    std::size_t actor_len;
    std::uint64_t entry_counter;
    std::uint64_t register_counter;
    bool bottom;
    bool second_dot;
    Value value;
    const char* value_py;
  };
  const Row rows[] = {
      {1, 1, 1, false, false, Value(1), "1"},
      {20, 23, 23, false, false, Value("city-7"), "'city-7'"},
      {23, 24, 24, false, false, Value::i64(-25), "-25"},
      {24, 255, 255, false, false, Value(true), "True"},
      {31, 256, 256, false, false, Value::null(), "None"},
      {20, 65536, 65536, false, false, Value::array({Value("t1"), Value(2)}), "['t1', 2]"},
      {20, 0xffffffffffffffffULL, 0xffffffffffffffffULL, false, false, Value(std::string(30, 'x')), "'x' * 30"},
      {20, 7, 5, false, false, Value(3), "3"},
      {20, 7, 7, true, false, Value::null(), "None"},
      {20, 7, 7, false, true, Value(4), "4"},
  };
  std::string lines, script = "import sys, cbor2\nfor line in sys.argv[1].splitlines():\n"
                              "    a, c, rc, b, two, v = line.split('|')\n"
                              "    a = bytes.fromhex(a); c, rc = int(c), int(rc)\n"
                              "    reg = {'v': eval(v), 'd': [a, rc]}\n"
                              "    if b == '1': reg['b'] = True\n"
                              "    dots = [[a, c]] + ([[a, c + 1]] if two == '1' else [])\n"
                              "    print(cbor2.dumps({'d': dots, 'v': {'r': reg}}).hex())\n";
  std::vector<std::string> got;
  for (const Row& r : rows) {
    std::vector<std::uint8_t> id(r.actor_len);
    for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(0x80 + i);
    const ActorId actor = *ActorId::from_bytes(id);
    AWRWMapEntry e{EmbeddedCrdt(ValueRegister(r.value, Dot(actor, r.register_counter), r.bottom))};
    e.dots = Dotset(Dot(actor, r.entry_counter));
    if (r.second_dot) e.dots.insert(Dot(actor, r.entry_counter + 1));
    cbor::Writer w;
    ASSERT_TRUE(write_cbor(w, e));
    got.push_back(hex(w.data()));
    lines += hex(id) + "|" + std::to_string(r.entry_counter) + "|" + std::to_string(r.register_counter) + "|" +
             (r.bottom ? "1" : "0") + "|" + (r.second_dot ? "1" : "0") + "|" + r.value_py + "\n";
  }
  int status = 0;
  const std::string out = test_support::run_python_status(script, test_support::shell_quote(lines), &status);
  ASSERT_EQ(status, 0) << out;
  std::vector<std::string> expected;
  for (std::size_t at = 0; at < out.size();) {
    const std::size_t end = out.find('\n', at);
    expected.push_back(out.substr(at, end - at));
    at = end == std::string::npos ? out.size() : end + 1;
  }
  ASSERT_EQ(expected.size(), got.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected[i]) << "row " << i;
}

TEST(MapRecords, ReaderAcceptsTheAlternativeForms) {
  struct Row {
    const char* name;
    std::string hex;
  };
  const std::string values = "a1616b" + kRegEntry;
  const Row rows[] = {
      {"definite", "a16176" + values},
      {"indefinite map and entry", "bf6176a1616b" "bf6164" "81" + kDotA1 + "6176a16172a2617601" "6164" + kDotA1 + "ff" "ff"},
      {"position keys", "a100" + values},
      {"tag in front", "d9d9f7a16176" + values},
      {"unknown key skipped", "a2617a83010203" "6176" + values},
      {"null tombstone", "a16176a1616b" "a3" "6174f6" "6164" "81" + kDotA1 + "6176a16172a2617601" "6164" + kDotA1},
      {"key array with extra items", "a16176a1" "83616b0100" + kRegEntry},
  };
  const AWRWMap want = one_register_map();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto m = awrw_map_from_cbor(unhex(row.hex));
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_EQ(*m, want);
  }
  // Without "v", or empty.
  EXPECT_EQ(*awrw_map_from_cbor(unhex("a0")), AWRWMap());
  EXPECT_EQ(*awrw_map_from_json("{}"), AWRWMap());
  EXPECT_EQ(*awrw_map_from_json("[]"), AWRWMap());
  EXPECT_EQ(*awrw_map_from_json(R"({"v":{}})"), AWRWMap());
  // JSON: the array form of the entry record, and null for its value.
  auto arr = awrw_map_from_json(R"({"v":{"k":[[["iQUDAw",1]],null,{"r":{"v":1,"d":["iQUDAw",1]}}]}})");
  ASSERT_TRUE(arr) << arr.error().message;
  EXPECT_EQ(*arr, want);
  auto nulls = awrw_map_from_json(R"({"v":{"k":{"d":[["iQUDAw",1]],"v":null}}})");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->values[0].second.has_value());
  EXPECT_EQ(nulls->values[0].second.crdt_type(), CrdtType::Register);
}

TEST(MapRecords, ReaderErrors) {
  struct Row {
    const char* name;
    std::string hex;
    std::string message;
  };
  const Row rows[] = {
      {"array instead of the map record", "81a0", "invalid type: sequence, expected struct AWRWMap"},
      {"repeated key", "a2" "6176a0" "6176a0", "duplicate field `v`"},
      {"member key neither text nor array", "a16176a1" "05" + kRegEntry,
       "invalid type: integer `5`, expected MapKey expected string or sequence"},
      {"member key array too short", "a16176a1" "81616b" + kRegEntry, "Expected a sequence with length 2+"},
      {"member key type out of range", "a16176a1" "82616b06" "a0",
       "invalid value: 6, expected one of: 0, 1, 2, 3, 4, 5"},
      {"unknown kind tag", "a16176a1616b" "a16176" "a1617aa0", "unknown variant `z`, expected one of `m`, `c`, `r`, `a`, `C`, `s`"},
      {"bare kind tag", "a16176a1616b" "a16176" "6172", "invalid type: string \"r\", expected enum EmbeddedCrdt"},
      {"two kinds in one value", "a16176a1616b" "a16176" "a26172a0616da0", "invalid length 2, expected map with a single key"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto m = awrw_map_from_cbor(unhex(row.hex));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message, row.message);
  }
  auto bad_json = awrw_map_from_json(R"({"v":{"k":{"v":{"z":{}}}}})");
  ASSERT_FALSE(bad_json);
  EXPECT_EQ(bad_json.error().kind, cbor::ErrorKind::UnknownVariant);
}

TEST(MapValuesForm, SortsDropsRepeatsAndRefusesConflictingEntries) {
  const std::string other = "a26164" "81" "82" + kA + "02" "6176" "a16172" "a2617602" "6164" "82" + kA + "02";
  // Out of order: "z" then "k", and a counter-typed key before the register of the same key.
  auto sorted = awrw_map_from_cbor(unhex("a16176a3" "617a" + kRegEntry + "616b" + kRegEntry + "82616b00" "a0"));
  ASSERT_TRUE(sorted) << sorted.error().message;
  ASSERT_EQ(sorted->size(), 3u);
  EXPECT_EQ(sorted->values[0].first, "k");
  EXPECT_EQ(sorted->values[0].second.crdt_type(), CrdtType::Map);  // value-less entry keyed as a map
  EXPECT_EQ(sorted->values[1].first, "k");
  EXPECT_EQ(sorted->values[1].second.crdt_type(), CrdtType::Register);
  EXPECT_EQ(sorted->values[2].first, "z");

  // The same member twice: one pair.
  auto twice = awrw_map_from_cbor(unhex("a16176a2" "616b" + kRegEntry + "616b" + kRegEntry));
  ASSERT_TRUE(twice) << twice.error().message;
  EXPECT_EQ(*twice, one_register_map());

  // A member key naming another type is overruled by the entry's value.
  auto overruled = awrw_map_from_cbor(unhex("a16176a1" "82616b02" + kRegEntry));
  ASSERT_TRUE(overruled);
  EXPECT_EQ(overruled->values[0].second.crdt_type(), CrdtType::Register);

  // Two different entries for one (key, type): refused, in CBOR and in JSON, whatever order and
  // however the keys name the type (here the second member names a counter but holds a register).
  const std::string conflicts[] = {
      "a16176a2" "616b" + kRegEntry + "616b" + other,
      "a16176a3" "616b" + kRegEntry + "82616b02" + other + "616b" + kRegEntry,
  };
  for (const std::string& h : conflicts) {
    auto m = awrw_map_from_cbor(unhex(h));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message,
              "invalid value: two different entries for key \"k\" and CRDT type register, expected at most one entry "
              "per key and CRDT type");
  }
  auto j = awrw_map_from_json(
      R"({"v":{"k":{"v":{"r":{"v":1,"d":["iQUDAw",1]}}},"k":{"v":{"r":{"v":2,"d":["iQUDAw",1]}}}}})");
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().kind, cbor::ErrorKind::InvalidValue);
}

}  // namespace
}  // namespace zelto::crdt::map_records_test
