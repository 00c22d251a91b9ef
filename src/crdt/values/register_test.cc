/*
 * Checks how registers merge, take local writes, are reset by tombstones, produce diffs for a
 * peer, and read and write as CBOR and JSON. Dots decide the merges: they compare by counter first
 * and actor bytes second, and the greater dot wins with its value and bottom flag. Many tests walk
 * a table of cases, with SCOPED_TRACE naming the case in a failure. The property tests at the end
 * need ZELTO_CRDT_HAVE_RAPIDCHECK, and make equal dots carry equal registers before merging.
 */
#include "crdt/values/register.h"

#include <gtest/gtest.h>

#include <limits>

#include "crdt/crdt_test_util.h"
#include "test_support/hex.h"
#include "types/value/value_cbor.h"
#include "types/value/value_test_util.h"

namespace zelto::crdt::register_test {
namespace {

using testing::actor;
using types::Value;
using test_support::hex;
using test_support::unhex;

const ActorId A = actor(1);
const ActorId B = actor(2);
// The parse result is dereferenced directly, so h must spell a valid actor id. Serves cases that
// need exact bytes, such as one id being a prefix of another.
ActorId bytes(std::string_view h) { return *ActorId::from_bytes(unhex(h)); }

// The tombstone shape the map hands down.
struct Tomb {
  // The dots of the removals themselves. A default Tomb has none and an empty summary, so it
  // removes nothing.
  Dotset dots_;
  Summary summary_;
  const Dotset& dots() const { return dots_; }
  const Summary& summary() const { return summary_; }
};
static_assert(TombstoneLike<Tomb>);
static_assert(v4::DiffConvergent<AttachmentRegister>);

// Dot(B, 5) loses to Dot(A, 6) although B is the greater actor, because counters are compared
// first. On equal counters 0109 loses to 0201 at the first byte, and 0102 loses to 010203 as its
// prefix. Equal dots do not count as a win.
TEST(Register, MergeTable) {
  struct Case {
    const char* name;
    Dot held, other;
    bool takes;
  };
  const Case cases[] = {
      {"equal dots keep the held value", Dot(A, 5), Dot(A, 5), false},
      {"greater counter, smaller actor", Dot(B, 5), Dot(A, 6), true},
      {"smaller counter", Dot(A, 6), Dot(B, 5), false},
      {"equal counters, longer actor with the held one as prefix", Dot(bytes("0102"), 5), Dot(bytes("010203"), 5),
       true},
      {"equal counters, first differing byte", Dot(bytes("0109"), 5), Dot(bytes("0201"), 5), true},
      {"equal counters, first differing byte smaller", Dot(bytes("0201"), 5), Dot(bytes("0109"), 5), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ValueRegister held(Value("held"), c.held);
    ValueRegister other(Value("other"), c.other, true);
    EXPECT_EQ(held.merge_from_owned(std::move(other)), c.takes);
    EXPECT_EQ(held.value, Value(c.takes ? "other" : "held"));
    EXPECT_EQ(held.dot, c.takes ? c.other : c.held);
    EXPECT_EQ(held.is_bottom, c.takes);
  }
}

TEST(Register, LocalWrites) {
  ValueRegister r = ValueRegister::bottom(Dot(A, 2));
  EXPECT_TRUE(r.is_bottom);
  EXPECT_EQ(r.value, Value::null());
  ASSERT_TRUE(update_register(r, Value(1), Dot(A, 3)));
  EXPECT_EQ(r, ValueRegister(Value(1), Dot(A, 3)));
  // Not newer: ignored without error.
  ASSERT_TRUE(update_register(r, Value(2), Dot(A, 3)));
  ASSERT_TRUE(update_register(r, Value(2), Dot(B, 2)));
  EXPECT_EQ(r.value, Value(1));
  // Refused value: error, register unchanged.
  Value::Object bad{{std::string(kTypeMarkerKey), Value(1)}};
  // Dot(A, 9) is newer than the held dot, so the reserved marker key alone causes the refusal. Had
  // the dot advanced anyway, later writes up to counter 8 would be ignored.
  EXPECT_EQ(update_register(r, Value(bad), Dot(A, 9)).error(), Error::invalid_register_value());
  EXPECT_EQ(r.dot, Dot(A, 3));

  AttachmentRegister att = AttachmentRegister::bottom(Dot(A, 1));
  types::AttachmentHandle h;
  h.id = {1, 2, 3};
  h.len = 10;
  EXPECT_TRUE(update_attachment(att, h, Dot(A, 2)));
  EXPECT_FALSE(att.is_bottom);
  EXPECT_FALSE(update_attachment(att, types::AttachmentHandle{}, Dot(A, 2)));
  EXPECT_EQ(att.value, h);
}

// Two nested shapes are refused: an object with the reserved marker key, and one that looks like a
// legacy attachment. The latter needs both an `_id` and a `_type` of 2 or "zelto_attachment", so
// `_type` 2 without `_id` passes, as does `_type` 3 with one.
TEST(Register, ValidateValueTable) {
  auto obj = [](std::initializer_list<std::pair<const std::string, Value>> m) { return Value(Value::Object(m)); };
  auto legacy = [&](Value type, bool with_id) {
    Value::Object o{{"_type", std::move(type)}, {"_len", Value(4)}};
    if (with_id) o.emplace("_id", Value("x"));
    return Value(std::move(o));
  };
  struct Case {
    const char* name;
    Value v;
    bool ok;
  };
  const Case cases[] = {
      {"plain", obj({{"a", Value(1)}}), true},
      {"nested legacy attachment", obj({{"x", legacy(Value::u64(2), true)}}), false},
      {"legacy by name", obj({{"x", legacy(Value("zelto_attachment"), true)}}), false},
      {"legacy without _id", obj({{"x", legacy(Value::u64(2), false)}}), true},
      {"_type 3", obj({{"x", legacy(Value::u64(3), true)}}), true},
      {"marker in an array element", Value(Value::Array{Value(1), obj({{std::string(kTypeMarkerKey), Value::null()}})}),
       false},
      {"_type holding a marker object", obj({{"_type", obj({{std::string(kTypeMarkerKey), Value(0)}})}}), false},
      {"scalar", Value("s"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validate_register_value(c.v).has_value(), c.ok);
  }
}

// A reset has two possible grounds: the remover saw the register's dot and that dot is not itself
// a removal dot, or the greatest removal dot not covered by `own` beats the register's dot. The
// register takes that uncovered dot, or zero if there is none. In the first row Dot(A, 5) was
// seen, so it drops to Dot(B, 1) although that is smaller.
TEST(Register, TombstoneTable) {
  struct Case {
    const char* name;
    Dot reg;
    Dotset dots;
    Summary tomb_summary;
    Summary own;
    bool resets;
    Dot reset_dot;
  };
  // In the last row `own` covers Dot(B, 8), so the next greatest, Dot(A, 7), is taken and beats
  // Dot(A, 1). In the row before it, Dot(B, 9) was seen but is also a removal dot, so applying the
  // tombstone again changes nothing.
  const Case cases[] = {
      {"remover saw the write, older removal dots", Dot(A, 5), {Dot(B, 1)}, {{A, 5}}, {}, true, Dot(B, 1)},
      {"remover saw the write, removal dots already known here", Dot(A, 5), {Dot(B, 1)}, {{A, 5}}, {{B, 1}}, true,
       Dot::zero()},
      {"removal dots known, write not seen by remover", Dot(A, 5), {Dot(B, 9)}, {{A, 4}}, {{B, 9}}, false, Dot(A, 5)},
      {"newer removal not seen here", Dot(A, 5), {Dot(B, 9)}, {}, {}, true, Dot(B, 9)},
      {"older removal not seen here", Dot(A, 5), {Dot(B, 3)}, {}, {}, false, Dot(A, 5)},
      {"register already reset by this tombstone", Dot(B, 9), {Dot(B, 9)}, {{B, 9}}, {}, false, Dot(B, 9)},
      {"greatest uncovered removal dot is taken", Dot(A, 1), {Dot(B, 4), Dot(A, 7), Dot(B, 8)}, {}, {{B, 8}}, true,
       Dot(A, 7)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ValueRegister r(Value("x"), c.reg);
    Tomb t{c.dots, c.tomb_summary};
    EXPECT_EQ(r.apply_tombstone(c.own, t), c.resets);
    EXPECT_EQ(r.dot, c.reset_dot);
    EXPECT_EQ(r.is_bottom, c.resets);
    EXPECT_EQ(r.value, c.resets ? Value::null() : Value("x"));
  }
}

TEST(Register, ApplyDiffMergesThenApplies) {
  ValueRegister r(Value(1), Dot(A, 2));
  Tomb none;
  EXPECT_TRUE(r.apply_diff(Summary{}, ValueRegister(Value(2), Dot(B, 3)), Summary{}, none));
  EXPECT_EQ(r.value, Value(2));
  // The tombstone in force removes what arrives if its remover had seen it.
  Tomb removed{{Dot(A, 4)}, {{B, 3}}};
  ValueRegister s(Value(1), Dot(A, 2));
  // The merge installs Dot(B, 3), which the remover's summary covers, so the tombstone then resets
  // the register to its uncovered dot, Dot(A, 4).
  EXPECT_TRUE(s.apply_diff(Summary{}, ValueRegister(Value(2), Dot(B, 3)), Summary{}, removed));
  EXPECT_TRUE(s.is_bottom);
  EXPECT_EQ(s.dot, Dot(A, 4));
}

// For a peer that has seen the dot, aw_diff still returns a register, bottom and null but with the
// real dot, while diff returns nothing. Coverage is per actor: {A, 5} covers Dot(A, 5), but {A, 4}
// and {B, 9} do not.
TEST(Register, DiffsAgainstAPeer) {
  ValueRegister r(Value("v"), Dot(A, 5));
  auto seen = r.aw_diff(Summary{{A, 5}});
  EXPECT_TRUE(seen.is_bottom);
  EXPECT_EQ(seen.dot, Dot(A, 5));
  EXPECT_EQ(seen.value, Value::null());
  EXPECT_EQ(hex(testing::cbor_of(seen)), "a36176f6616482448905030305616" "2f5");
  EXPECT_EQ(r.aw_diff(Summary{{A, 4}}), r);
  EXPECT_EQ(r.aw_diff(Summary{{B, 9}}), r);

  AttachmentRegister att(types::AttachmentHandle{}, Dot(A, 5));
  EXPECT_EQ(att.diff(Summary{{A, 5}}), std::nullopt);
  EXPECT_EQ(att.diff(Summary{{A, 4}}), att);
}

// The register is bottom, yet both views show its stored value: they do not look at the flag.
TEST(Register, TypedView) {
  ValueRegister r(Value("v"), Dot(A, 5), true);
  Value want(Value::Object{{std::string(kTypeMarkerKey), Value::u64(1)}, {"_value", Value("v")}});
  EXPECT_EQ(register_typed_value(r), want);
  EXPECT_EQ(register_untyped_value(r), Value("v"));
}

// The bottom flag is written only when true, so a live register is a two-entry map. The literals
// pin the stored form: a changed key or field order fails here.
TEST(RegisterRecord, FormsOfTheThreeInstances) {
  ValueRegister v(Value("hi"), Dot(A, 7));
  EXPECT_EQ(hex(testing::cbor_of(v)), "a2617662686961648244890503030" "7");
  EXPECT_EQ(testing::json_of(v), "{\"v\":\"hi\",\"d\":[\"iQUDAw\",7]}");
  EXPECT_EQ(testing::json_of(ValueRegister::bottom(Dot(A, 7))), "{\"v\":null,\"d\":[\"iQUDAw\",7],\"b\":true}");

  I64Register n(-3, Dot(A, 2));
  EXPECT_EQ(hex(testing::cbor_of(n)), "a2617622616482448905030302");
  EXPECT_EQ(testing::json_of(n), "{\"v\":-3,\"d\":[\"iQUDAw\",2]}");

  types::AttachmentHandle h;
  h.id = {9};
  h.len = 4;
  AttachmentRegister a(h, Dot(A, 2));
  auto ab = testing::cbor_of(a);
  EXPECT_EQ(testing::read_all(ab, [](cbor::Reader& r) { return read_register<types::AttachmentHandle>(r); }), a);
  EXPECT_EQ(read_register_json<types::AttachmentHandle>(testing::json_item(testing::json_of(a))), a);

  // A register reset to the zero dot is stored with an empty actor id and reads back.
  const ValueRegister reset(Value(nullptr), Dot::zero(), true);
  auto rb = testing::cbor_of(reset);
  EXPECT_EQ(testing::read_all(rb, [](cbor::Reader& r) { return read_register<Value>(r); }), reset);
  EXPECT_EQ(read_register_json<Value>(testing::json_item(testing::json_of(reset))), reset);
  cbor::Writer w;
  // The empty actor id that passes with the zero dot above is refused with counter 4. The loop
  // below reuses the writer, so a failed write must leave it empty.
  EXPECT_EQ(write_cbor(w, ValueRegister(Value(1), Dot(ActorId(), 4))).error().message, "Can't serialize empty ActorId");
  EXPECT_EQ(w.size(), 0u);
  // A non-finite float would be stored for good but never read again: refused at write.
  for (double x : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    // The float sits inside an object in an array, so a check of the top-level value alone would
    // not find it.
    const ValueRegister bad(Value::array({Value(1), Value::object({{"f", Value(x)}})}), Dot(A, 4));
    EXPECT_EQ(write_cbor(w, bad).error().message, "Non finite float value");
    EXPECT_EQ(w.size(), 0u);
  }
}

// Rows without `want` must fail with the exact text in `error`. Integer keys 0, 1 and 2 stand for
// v, d and b by position. An absent `b` reads as not bottom, while `v` and `d` are required.
TEST(RegisterRecord, ReadingTable) {
  const ValueRegister want(Value::u64(1), Dot(A, 7));
  const ValueRegister want_bottom(Value::u64(1), Dot(A, 7), true);
  struct Case {
    const char* name;
    std::string hex;
    std::optional<ValueRegister> want;
    std::string error;
  };
  const Case cases[] = {
      {"written order", "a2 6176 01 6164 824489050303 07", want, ""},
      {"any order", "a2 6164 824489050303 07 6176 01", want, ""},
      {"indefinite map", "bf 6164 824489050303 07 6176 01 ff", want, ""},
      {"positional keys", "a3 00 01 01 824489050303 07 02 f5", want_bottom, ""},
      {"bottom false", "a3 6176 01 6164 824489050303 07 6162 f4", want, ""},
      {"unknown key skipped", "a3 6178 82 01 02 6176 01 6164 824489050303 07", want, ""},
      {"tagged map", "d818 a2 6176 01 6164 824489050303 07", want, ""},
      {"missing v", "a1 6164 824489050303 07", std::nullopt, "missing field `v`"},
      {"missing d", "a1 6176 01", std::nullopt, "missing field `d`"},
      {"repeated v", "a3 6176 01 6176 02 6164 824489050303 07", std::nullopt, "duplicate field `v`"},
      {"array refused", "82 01 824489050303 07", std::nullopt, "invalid type: sequence, expected struct Register"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = unhex(c.hex);
    auto got = testing::read_all(b, [](cbor::Reader& r) { return read_register<Value>(r); });
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

// Unlike the CBOR reader, the JSON reader also takes an array, in the order value, dot, flag. Two
// elements read as not bottom; a single one fails, and the message still speaks of 3 elements.
TEST(RegisterRecord, JsonReadingTable) {
  const ValueRegister want(Value::u64(1), Dot(A, 7));
  struct Case {
    const char* json;
    std::optional<ValueRegister> want;
    std::string error;
  };
  const Case cases[] = {
      {R"({"d":["iQUDAw",7],"v":1})", want, ""},
      {R"({"v":1,"d":["iQUDAw",7],"b":true})", ValueRegister(Value::u64(1), Dot(A, 7), true), ""},
      {R"([1,["iQUDAw",7]])", want, ""},
      {R"([1,["iQUDAw",7],true])", ValueRegister(Value::u64(1), Dot(A, 7), true), ""},
      {R"([1])", std::nullopt, "invalid length 1, expected struct Register with 3 elements"},
      {R"({"v":1,"v":2,"d":["iQUDAw",7]})", std::nullopt, "duplicate field `v`"},
      {R"({"d":["iQUDAw",7]})", std::nullopt, "missing field `v`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = read_register_json<Value>(testing::json_item(c.json));
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.error);
    }
  }
  EXPECT_EQ(read_register_json<Value>(testing::json_item("7")).error().kind, cbor::ErrorKind::InvalidType);
}

#ifdef ZELTO_CRDT_HAVE_RAPIDCHECK
rc::Gen<ValueRegister> gen_register() {
  return rc::gen::apply(
      [](Dot d, int v, bool bottom) {
        return bottom ? ValueRegister::bottom(d) : ValueRegister(Value(static_cast<std::int64_t>(v)), d);
      },
      testing::gen_dot(3, 6), rc::gen::inRange(0, 4), rc::gen::arbitrary<bool>());
}

// Registers with one dot hold one value: in a system, a dot names exactly one write.
ValueRegister canonical(ValueRegister r) {
  // Deriving the value from the dot makes two live registers with the same dot equal. Index 2
  // needs an actor id of at least three bytes. Bottom registers keep their null.
  if (!r.is_bottom) r.value = Value(static_cast<std::int64_t>(r.dot.counter * 31 + r.dot.actor.as_ref()[2]));
  return r;
}

TEST(RegisterProperties, MergeIsIdempotentCommutativeAndAssociative) {
  testing::check_property([] {
    auto a = canonical(*gen_register());
    auto b = canonical(*gen_register());
    auto c = canonical(*gen_register());
    // canonical leaves one gap: a bottom and a live register drawn with the same dot. Merging
    // keeps the held side on equal dots, so without these copies ab and ba could differ.
    if (a.dot == b.dot) b = a;
    if (a.dot == c.dot) c = a;
    if (b.dot == c.dot) c = b;
    ValueRegister aa = a;
    RC_ASSERT(!aa.merge_from_owned(ValueRegister(a)));
    RC_ASSERT(aa == a);
    ValueRegister ab = a, ba = b;
    ab.merge_from_owned(ValueRegister(b));
    ba.merge_from_owned(ValueRegister(a));
    RC_ASSERT(ab == ba);
    ValueRegister ab_c = ab, a_bc = a, bc = b;
    ab_c.merge_from_owned(ValueRegister(c));
    bc.merge_from_owned(ValueRegister(c));
    a_bc.merge_from_owned(std::move(bc));
    RC_ASSERT(ab_c == a_bc);
  });
}

TEST(RegisterProperties, ApplyingTheDiffEqualsMerging) {
  testing::check_property([] {
    auto a = canonical(*gen_register());
    auto b = canonical(*gen_register());
    if (a.dot == b.dot) b = a;
    auto peer = *testing::gen_summary(3, 6);
    peer.raise(a.dot.actor, a.dot.counter);  // the peer holds a
    // The peer's summary covers a; the diff of b against it brings the peer to merge(a, b).
    ValueRegister at_peer = a;
    Tomb none;
    at_peer.apply_diff(peer, b.aw_diff(peer), Summary{}, none);
    ValueRegister merged = a;
    merged.merge_from_owned(ValueRegister(b));
    RC_ASSERT(at_peer.dot == merged.dot);
    // If the peer's summary covers b's dot, aw_diff sends a bottom register in place of the value.
    // When b is also the greater one, the peer ends with the merged dot but a null value, so full
    // equality is asked only for an unseen dot.
    if (!peer.contains(b.dot)) RC_ASSERT(at_peer == merged);
  });
}

TEST(RegisterProperties, RecordRoundTrips) {
  testing::check_property([] {
    auto r = *gen_register();
    auto bytes = testing::cbor_of(r);
    auto back = testing::read_all(bytes, [](cbor::Reader& rd) { return read_register<Value>(rd); });
    RC_ASSERT(back.has_value());
    RC_ASSERT(*back == r);
    auto j = read_register_json<Value>(testing::json_item(testing::json_of(r)));
    RC_ASSERT(j.has_value());
    RC_ASSERT(*j == r);
  });
}
#endif

}  // namespace
}  // namespace zelto::crdt::register_test
