/*
 * Checks that rewriting replicated arrays into plain registers gives the same value, dots and
 * summary wherever it is done. Small builders assemble version 3 and 4 records by hand,
 * `migrate_rga` runs on them in place, and the tests read the result out of the variants. Expected
 * actors for the two hash tests come from a byte stream written out here and hashed by the
 * external `xxhsum` program, so that program must be runnable. Several tests then convert the
 * record to the current document, which has to happen last because it consumes the record. A
 * property test at the end repeats the checks on random nested documents when RapidCheck is
 * available.
 */
#include "crdt/legacy/legacy_v3_document.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "crdt/crdt_test_util.h"
#include "crdt/legacy/legacy_doc.h"
#include "crdt/read/materialise.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"
#include "types/value/value_test_util.h"

namespace zelto::crdt::v3::document::legacy_v3_document_test {
namespace {

using crdt::testing::actor;
using crdt::testing::dot;
using types::Value;
using v4::Repr;
using v4::ReprType;
using v4::Vertex;

// The one dot stamps both the representation and the register inside it, so a test that needs them
// to differ must build the `Repr` itself.
Repr reg_repr(Dot d, Value v) { return Repr{d, ReprType::Primitive, {ValueRegister(std::move(v), d)}}; }
// Each pair is an actor number and an amount. The increments share the representation's own
// counter, so their dots are told apart by actor alone.
Repr counter_repr(Dot d, std::vector<std::pair<std::uint64_t, double>> incs) {
  Counter c;
  for (auto [a, amount] : incs) c.increment(dot(a, d.counter), amount);
  return Repr{d, ReprType::Counter, {c}};
}
// Like the other builders, it leaves exactly one variant, which is why the tests can reach the map
// at `variants[0]`.
Repr obj_repr(Dot d, v4::RWMap<Repr> m) { return Repr{d, ReprType::Object, {std::move(m)}}; }
Repr array_repr(Dot d, v4::Rga rga) { return Repr{d, ReprType::Array, {std::move(rga)}}; }
// With `std::nullopt` the vertex keeps its dot but has no value, which is how these tests write a
// deleted array element.
Vertex<Repr> vertex(Dot i, std::optional<Repr> r) {
  Vertex<Repr> v{i, {}, std::nullopt};
  if (r) v.v = Box<Repr>(std::move(*r));
  return v;
}
// An entry built with `std::nullopt` has dots but no value; migration skips such entries and does
// not descend into them.
v4::MapEntry<Repr> entry(Dotset d, std::optional<Repr> r) {
  v4::MapEntry<Repr> e{std::move(d), {}, std::nullopt};
  if (r) e.v = Box<Repr>(std::move(*r));
  return e;
}
// The summary covers actor 1 up to counter 10 and no one else. A test that uses dots of actor 2
// and wants them covered has to extend `m.v` itself.
Document doc_with_root(std::optional<Repr> root, Dotset root_dots = Dotset{dot(1, 1)}) {
  Document d;
  d.m.s = actor(1);
  d.m.v = Summary{{actor(1), 10}};
  d.r = entry(std::move(root_dots), std::move(root));
  return d;
}

// Lowest byte first whatever the host's byte order: 2 becomes 02 followed by seven zero bytes.
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// The 0xFF end mark can't occur in UTF-8 text, so "ab" followed by "c" gives other bytes than "a"
// followed by "bc". String values and path keys are both written this way.
void put_text(std::vector<std::uint8_t>& out, std::string_view s) {
  out.insert(out.end(), s.begin(), s.end());
  out.push_back(0xFF);
}

// XXH3-64 of `bytes` as computed by the xxhsum tool.
std::uint64_t outside_xxh3(const std::vector<std::uint8_t>& bytes) {
  test_support::TempDir tmp("zelto-legacy-v3");
  const auto path = tmp.file("migrate_stream.bin");
  test_support::write_file(path, bytes);
  int status = 0;
  const std::string out = test_support::run_status("xxhsum -H3 " + path.string(), &status);
  EXPECT_EQ(status, 0) << out;
  // The digest is taken as the 16 hex digits after the first "= " in the output, which is the full
  // 64 bits.
  const auto eq = out.find("= ");
  EXPECT_NE(eq, std::string::npos) << out;
  // `EXPECT_NE` records the failure but carries on. Without this return, `npos + 2` would wrap
  // round to 1 and unrelated text would be parsed as the digest.
  if (eq == std::string::npos) return 0;
  return std::stoull(out.substr(eq + 2, 16), nullptr, 16);
}

// The stable stream of the array [1 (unsigned), "a"] written out by hand.
std::vector<std::uint8_t> stream_of_one_and_a() {
  // The count follows the elements instead of leading them. The whole stream is 42 bytes: five
  // 8-byte integers, the letter and its 0xFF.
  std::vector<std::uint8_t> s;
  put_u64(s, 1);  // array
  put_u64(s, 2);  // unsigned
  put_u64(s, 1);
  put_u64(s, 6);  // string
  put_text(s, "a");
  put_u64(s, 2);  // element count
  return s;
}
// The elements' own dots, 1:2 and 1:3, don't enter the hash stream; only the plain values do.
v4::Rga one_and_a() { return {vertex(dot(1, 2), reg_repr(dot(1, 2), Value::u64(1))), vertex(dot(1, 3), reg_repr(dot(1, 3), Value("a")))}; }

// The array's dot is 1:7, so the new register must carry counter 7 under the derived actor, and
// the summary must rise to 7 for that actor.
TEST(LegacyV3MigrationTest, ArrayAtTheRootHashesTheEmptyPath) {
  auto stream = stream_of_one_and_a();
  put_u64(stream, 0);  // no keys: the stream ends with eight zero bytes
  const ActorId expected = ActorId::from_siteid32_epoch64(0, outside_xxh3(stream));
  const Value array = Value::array({Value::u64(1), Value("a")});
  EXPECT_EQ(migrated_array_actor(array, {}), expected);

  Document d = doc_with_root(array_repr(dot(1, 7), one_and_a()));
  ASSERT_TRUE(d.migrate_rga().has_value());
  const Dot synthetic(expected, 7);
  const Repr& root = **d.r.v;
  EXPECT_EQ(root.v, ReprType::Primitive);
  // The array variant is taken out before the register is created, so the register is the sole
  // variant and sits at index 0.
  ASSERT_EQ(root.variants.size(), 1u);
  EXPECT_EQ(std::get<ValueRegister>(root.variants[0]), ValueRegister(array, synthetic));
  EXPECT_TRUE(d.r.d.contains(synthetic));
  EXPECT_EQ(d.m.v.get(expected), 7u);

  // The register root converts into a register-rooted current document.
  auto v5 = legacy::v5_document_from_v4(std::move(d));
  ASSERT_TRUE(v5.has_value()) << v5.error().message();
  ASSERT_NE(v5->root.value_ptr(), nullptr);
  ASSERT_NE(v5->root.value_ptr()->if_register(), nullptr);
  EXPECT_EQ(v5->root.value_ptr()->if_register()->value, array);
}

// The array sits at x, then y, so the stream ends with "x" 0xFF "y" 0xFF and a key count of 2. The
// counter 9 comes from the representation at y, not from x or the root.
TEST(LegacyV3MigrationTest, NestedArrayDotsReachEveryEntryOnThePath) {
  auto stream = stream_of_one_and_a();
  put_text(stream, "x");
  put_text(stream, "y");
  put_u64(stream, 2);
  const ActorId expected = ActorId::from_siteid32_epoch64(0, outside_xxh3(stream));
  const Dot synthetic(expected, 9);

  v4::RWMap<Repr> inner;
  inner.emplace("y", entry(Dotset{dot(2, 9)}, array_repr(dot(2, 9), one_and_a())));
  inner.emplace("z", entry(Dotset{dot(2, 4)}, reg_repr(dot(2, 4), Value(true))));
  v4::RWMap<Repr> outer;
  outer.emplace("x", entry(Dotset{dot(2, 5)}, obj_repr(dot(2, 5), std::move(inner))));
  Document d = doc_with_root(obj_repr(dot(1, 1), std::move(outer)));
  // Migration raises the summary just for the dots it creates, so actor 2 has to be covered
  // beforehand for the full comparison below to hold.
  d.m.v.set(actor(2), 9);

  ASSERT_TRUE(d.migrate_rga().has_value());
  auto& x = std::get<v4::RWMap<Repr>>((*d.r.v)->variants[0]).at("x");
  auto& y = std::get<v4::RWMap<Repr>>((*x.v)->variants[0]).at("y");
  auto& z = std::get<v4::RWMap<Repr>>((*x.v)->variants[0]).at("z");
  EXPECT_EQ(y.d, (Dotset{dot(2, 9), synthetic}));
  EXPECT_EQ(x.d, (Dotset{dot(2, 5), synthetic}));
  EXPECT_EQ(d.r.d, (Dotset{dot(1, 1), synthetic}));
  EXPECT_EQ(z.d, Dotset{dot(2, 4)});  // off the path
  EXPECT_EQ(d.m.v, (Summary{{actor(1), 10}, {actor(2), 9}, {expected, 9}}));
  EXPECT_EQ((*y.v)->v, ReprType::Primitive);

  // And through to the current document: y is a register under x holding the plain array.
  auto v5 = legacy::v5_document_from_v4(std::move(d));
  ASSERT_TRUE(v5.has_value());
  const AWRWMapEntry* xe = v5->root.value_ptr()->if_map()->find("x", CrdtType::Map);
  ASSERT_NE(xe, nullptr);
  const AWRWMapEntry* ye = xe->value_ptr()->if_map()->find("y", CrdtType::Register);
  ASSERT_NE(ye, nullptr);
  EXPECT_EQ(ye->value_ptr()->if_register()->value, Value::array({Value::u64(1), Value("a")}));
  EXPECT_EQ(ye->dots, (Dotset{dot(2, 9), synthetic}));
}

// The flattening of array elements is checked through the register it ends up in, one element kind
// per case.
TEST(LegacyV3MigrationTest, ArrayElementsBecomePlainValues) {
  Counter in_map;
  in_map.increment(dot(3, 1), 2.0);
  v4::RWMap<Repr> obj;
  obj.emplace("b", entry({}, reg_repr(dot(1, 1), Value(2))));
  obj.emplace("a", entry({}, counter_repr(dot(1, 1), {{1, 1.0}})));
  obj.emplace("gone", entry(Dotset{dot(1, 1)}, std::nullopt));
  // The register inside still holds "never", so the value would show up in the result if the
  // flattening looked at the variants without checking `v` first.
  Repr touched = reg_repr(dot(1, 1), Value("never"));
  touched.v = ReprType::Touched;
  Repr tomb = reg_repr(dot(1, 1), Value("never"));
  tomb.v = ReprType::Tombstone;
  // `v` names a counter while the one variant present is a register, so there is nothing of the
  // current type to read.
  Repr missing{dot(1, 1), ReprType::Counter, {ValueRegister(Value("never"), dot(1, 1))}};

  struct Case {
    const char* name;
    v4::Rga rga;
    Value expected;
  };
  std::vector<Case> cases;
  // An array with nothing live still becomes a register, holding an empty array; the key does not
  // disappear.
  cases.push_back({"no live elements", {vertex(dot(1, 1), std::nullopt)}, Value::array()});
  cases.push_back({"deleted, tombstone, touched and missing variants are left out",
                   {vertex(dot(1, 1), std::nullopt), vertex(dot(1, 2), tomb), vertex(dot(1, 3), touched),
                    vertex(dot(1, 4), missing), vertex(dot(1, 5), reg_repr(dot(1, 5), Value("kept")))},
                   Value::array({Value("kept")})});
  // Two actors add 1.5 and 2.0, so the element becomes the float 3.5.
  cases.push_back({"counter is the float sum", {vertex(dot(1, 1), counter_repr(dot(1, 1), {{1, 1.5}, {2, 2.0}}))},
                   Value::array({Value(3.5)})});
  cases.push_back({"empty counter is zero", {vertex(dot(1, 1), counter_repr(dot(1, 1), {}))}, Value::array({Value(0.0)})});
  cases.push_back({"object ordered by key, fields without value dropped",
                   {vertex(dot(1, 1), obj_repr(dot(1, 1), obj))},
                   Value::array({Value::object({{"a", Value(1.0)}, {"b", Value(2)}})})});
  // The inner array gets no register or dot of its own: the outer array is turned into one plain
  // value, and the walk goes down through maps only.
  cases.push_back({"array inside an array stays plain",
                   {vertex(dot(1, 1), array_repr(dot(1, 1), {vertex(dot(1, 2), reg_repr(dot(1, 2), Value(1)))}))},
                   Value::array({Value::array({Value(1)})})});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Document d = doc_with_root(obj_repr(dot(1, 1), {}));
    std::get<v4::RWMap<Repr>>((*d.r.v)->variants[0]).emplace("k", entry(Dotset{dot(1, 8)}, array_repr(dot(1, 8), c.rga)));
    ASSERT_TRUE(d.migrate_rga().has_value());
    const auto& k = std::get<v4::RWMap<Repr>>((*d.r.v)->variants[0]).at("k");
    const auto* reg = std::get_if<ValueRegister>(&(*k.v)->variants.at(0));
    ASSERT_NE(reg, nullptr);
    EXPECT_EQ(reg->value, c.expected);
    // The actor is computed from the expected plain value, so deleted vertices and element dots
    // must leave no trace in it. Peers that differ only in those still agree. Counter 8 is that of
    // the array's representation under "k".
    EXPECT_EQ(reg->dot, Dot(migrated_array_actor(c.expected, std::vector<std::string_view>{"k"}), 8));
  }
}

TEST(LegacyV3MigrationTest, AttachmentInsideAnArrayIsRefused) {
  types::AttachmentHandle h;
  h.id = {1, 2, 3};
  h.len = 3;
  Repr att{dot(1, 2), ReprType::Attachment, {AttachmentRegister(h, dot(1, 2))}};
  v4::RWMap<Repr> m;
  m.emplace("k", entry(Dotset{dot(1, 3)}, array_repr(dot(1, 3), {vertex(dot(1, 2), att)})));
  // This goes through the version 3 entry point, so the refusal has to reach the caller of the
  // conversion with its error kind intact.
  auto r = legacy::v5_document_from_v3(doc_with_root(obj_repr(dot(1, 1), std::move(m))));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidRegisterValue);
}

// Covers the two ways out with nothing to do: a root without a value, and a walk that creates no
// dots. The comparison takes in the metadata, so even a needless change to the summary would fail.
TEST(LegacyV3MigrationTest, DocumentsWithoutArraysAreUntouched) {
  // Root without value.
  Document empty = doc_with_root(std::nullopt);
  Document before = empty;
  ASSERT_TRUE(empty.migrate_rga().has_value());
  EXPECT_EQ(empty, before);
  auto v5 = legacy::v5_document_from_v3(std::move(empty));
  ASSERT_TRUE(v5.has_value());
  EXPECT_FALSE(v5->root.has_value());
  EXPECT_EQ(v5->root.crdt_type(), CrdtType::Map);
  EXPECT_EQ(v5->actor_id, actor(1));
  EXPECT_EQ(v5->summary, (Summary{{actor(1), 10}}));
  EXPECT_FALSE(v5->crdt_version.has_value());

  // Maps and registers only, several dots per entry.
  v4::RWMap<Repr> m;
  m.emplace("a", entry(Dotset{dot(1, 2), dot(1, 3)}, reg_repr(dot(1, 3), Value(1))));
  m.emplace("b", entry(Dotset{dot(2, 2)}, obj_repr(dot(2, 2), {})));
  Document plain = doc_with_root(obj_repr(dot(1, 1), std::move(m)));
  before = plain;
  ASSERT_TRUE(plain.migrate_rga().has_value());
  EXPECT_EQ(plain, before);
}

TEST(LegacyV3MigrationTest, ReplacedArrayIsDroppedAndNewerRegisterWins) {
  // The array was later replaced by a register: the array variant just goes.
  Repr replaced = reg_repr(dot(1, 5), Value("now"));
  // The variants are now register, array, counter, with `v` on the register. Taking the array out
  // of the middle leaves register, counter.
  replaced.variants.emplace_back(one_and_a());
  replaced.variants.emplace_back(Counter());
  v4::RWMap<Repr> m;
  m.emplace("k", entry(Dotset{dot(1, 5)}, replaced));
  Document d = doc_with_root(obj_repr(dot(1, 1), std::move(m)));
  ASSERT_TRUE(d.migrate_rga().has_value());
  const auto& k = std::get<v4::RWMap<Repr>>((*d.r.v)->variants[0]).at("k");
  EXPECT_EQ((*k.v)->v, ReprType::Primitive);
  ASSERT_EQ((*k.v)->variants.size(), 2u);  // the last variant took the array's place
  EXPECT_EQ(v4::variant_type((*k.v)->variants[0]), ReprType::Primitive);
  EXPECT_EQ(v4::variant_type((*k.v)->variants[1]), ReprType::Counter);
  // No dot is created for an array that isn't the current variant, so the entry and the summary
  // stay as they were.
  EXPECT_EQ(k.d, Dotset{dot(1, 5)});
  EXPECT_EQ(d.m.v, (Summary{{actor(1), 10}}));

  // The array is current but a register variant holds a newer write: it keeps its value, while
  // the synthetic dot still lands in the dot sets and the summary.
  Repr arr = array_repr(dot(1, 4), one_and_a());
  // `v` still names the array, so a register write with counter 4 is attempted on this variant,
  // which already carries counter 100.
  arr.variants.emplace_back(ValueRegister(Value("newer"), dot(2, 100)));
  v4::RWMap<Repr> m2;
  m2.emplace("k", entry(Dotset{dot(1, 4)}, arr));
  Document d2 = doc_with_root(obj_repr(dot(1, 1), std::move(m2)));
  ASSERT_TRUE(d2.migrate_rga().has_value());
  const auto& k2 = std::get<v4::RWMap<Repr>>((*d2.r.v)->variants[0]).at("k");
  const ActorId synthetic = migrated_array_actor(Value::array({Value::u64(1), Value("a")}), std::vector<std::string_view>{"k"});
  EXPECT_EQ((*k2.v)->v, ReprType::Primitive);
  EXPECT_EQ(std::get<ValueRegister>((*k2.v)->variants.at(0)), ValueRegister(Value("newer"), dot(2, 100)));
  // The synthetic dot is recorded before the register write, so it is reported upwards even though
  // the write does not take effect.
  EXPECT_TRUE(k2.d.contains(Dot(synthetic, 4)));
  EXPECT_TRUE(d2.r.d.contains(Dot(synthetic, 4)));
  EXPECT_EQ(d2.m.v.get(synthetic), 4u);
}

TEST(LegacyV3MigrationTest, SyntheticActorsDependOnContentAndPathOnly) {
  auto make = [](std::uint64_t owner, std::vector<std::string> keys) {
    v4::RWMap<Repr> m;
    // The keys hold identical arrays with the same counter, which leaves the path as the one thing
    // that can tell their actors apart.
    for (const auto& k : keys) m.emplace(k, entry(Dotset{dot(owner, 6)}, array_repr(dot(owner, 6), one_and_a())));
    Document d = doc_with_root(obj_repr(dot(owner, 1), std::move(m)));
    d.m.s = actor(owner);
    d.m.v = Summary{{actor(owner), 6}};
    return d;
  };
  auto actor_at = [](const Document& d, const std::string& key) {
    const auto& e = std::get<v4::RWMap<Repr>>((*d.r.v)->variants[0]).at(key);
    return std::get<ValueRegister>((*e.v)->variants.at(0)).dot.actor;
  };
  Document a = make(1, {"k1", "k2"});
  Document a_again = a;
  // Document `b` has another owner and lacks "k2", so a match on "k1" also shows that sibling keys
  // don't enter the hash.
  Document b = make(2, {"k1"});
  ASSERT_TRUE(a.migrate_rga().has_value());
  ASSERT_TRUE(a_again.migrate_rga().has_value());
  ASSERT_TRUE(b.migrate_rga().has_value());
  EXPECT_EQ(a, a_again);                                // deterministic
  EXPECT_NE(actor_at(a, "k1"), actor_at(a, "k2"));      // the path is hashed
  EXPECT_EQ(actor_at(a, "k1"), actor_at(b, "k1"));      // the document's identity is not
  // The owner plus one synthetic actor for each of the two keys.
  EXPECT_EQ(a.m.v.size(), 3u);
}

TEST(LegacyV3MigrationTest, RootsThatAreNeitherMapNorRegisterAreRefused) {
  // A counter, a tombstone without variants, and a representation that calls itself a map but has
  // no map variant to read.
  for (Repr root : {counter_repr(dot(1, 1), {{1, 1.0}}), Repr{dot(1, 1), ReprType::Tombstone, {}},
                    Repr{dot(1, 1), ReprType::Object, {}}}) {
    auto r = legacy::v5_document_from_v4(doc_with_root(root));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidRepr);
  }
  // Version 4 never converts arrays: one left in a version 4 record is refused, not fatal.
  v4::RWMap<Repr> m;
  m.emplace("k", entry(Dotset{dot(1, 3)}, array_repr(dot(1, 3), one_and_a())));
  auto r = legacy::v5_document_from_v4(doc_with_root(obj_repr(dot(1, 1), std::move(m))));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidRepr);
}

#ifdef ZELTO_CRDT_HAVE_RAPIDCHECK

// Random representations of every kind but attachments (which an array cannot carry into a
// register, and whose plain forms differ between the generations), arrays and maps nested.
// Draws at full size (see testing::pick): sized draws would leave most documents flat.
int int_in(int lo, int hi) { return crdt::testing::pick(rc::gen::inRange(lo, hi)); }
// `hi` is excluded here and in `int_in`: `u64_in(1, 4)` draws 1 to 3.
std::uint64_t u64_in(std::uint64_t lo, std::uint64_t hi) { return crdt::testing::pick(rc::gen::inRange(lo, hi)); }

rc::Gen<Repr> gen_repr(int depth) {
  return rc::gen::exec([depth]() -> Repr {
    const Dot d = dot(u64_in(1, 4), u64_in(1, 50));
    // Below depth 3 the draw is 0 to 3 and may pick a map or an array; from depth 3 on it is 0 or
    // 1, a register or a counter, which ends the recursion.
    switch (int_in(0, depth < 3 ? 4 : 2)) {
      case 0: return reg_repr(d, *rc::gen::element(Value(1), Value("s"), Value(true), Value::null()));
      case 1: {
        Counter c;
        const auto n = int_in(0, 3);
        // The amounts are exact in binary, so sums of them compare equal without rounding
        // tolerance.
        for (int i = 0; i < n; ++i) c.increment(dot(u64_in(1, 4), d.counter), *rc::gen::element(1.0, -2.0, 0.5));
        return Repr{d, ReprType::Counter, {c}};
      }
      case 2: {
        v4::RWMap<Repr> m;
        const auto n = int_in(0, 3);
        for (int i = 0; i < n; ++i) {
          const std::string key = *rc::gen::element<std::string>("a", "b", "c");
          std::optional<Repr> v;
          if (int_in(0, 8) != 0) v = *gen_repr(depth + 1);
          // A key drawn twice replaces the earlier entry, so the map may hold fewer than `n`
          // fields.
          m.insert_or_assign(key, entry(Dotset{dot(1, u64_in(1, 50))}, std::move(v)));
        }
        return obj_repr(d, std::move(m));
      }
      default: {
        v4::Rga rga;
        const auto n = int_in(0, 3);
        for (int i = 0; i < n; ++i) {
          std::optional<Repr> v;
          // One vertex in four is left without a value, to mix deleted elements into the arrays.
          if (int_in(0, 4) != 0) v = *gen_repr(depth + 1);
          rga.push_back(vertex(dot(2, static_cast<std::uint64_t>(i + 1)), std::move(v)));
        }
        return array_repr(d, std::move(rga));
      }
    }
  });
}

// Migration is deterministic, keeps the document's plain value, and the migrated document
// converts into the current model with that same value.
TEST(LegacyV3MigrationProperty, MigrationKeepsThePlainValue) {
  crdt::testing::check_property([] {
    v4::RWMap<Repr> fields;
    const auto n = crdt::testing::pick(rc::gen::inRange(0, 4));
    for (int i = 0; i < n; ++i) {
      fields.insert_or_assign(*rc::gen::element<std::string>("k", "l", "m", "n"),
                              entry(Dotset{dot(1, static_cast<std::uint64_t>(i + 2))}, *gen_repr(0)));
    }
    Document doc = doc_with_root(obj_repr(dot(1, 1), std::move(fields)));
    // `into_untyped_value_of` is given a copy, because the document itself is still needed for the
    // migration that follows.
    const Value plain = *v4::into_untyped_value_of(Repr(**doc.r.v), ReprType::Object);

    Document again = doc;
    RC_ASSERT(doc.migrate_rga().has_value());
    RC_ASSERT(again.migrate_rga().has_value());
    RC_ASSERT(doc == again);
    RC_ASSERT(*v4::into_untyped_value_of(Repr(**doc.r.v), ReprType::Object) == plain);
    RC_ASSERT(doc.m.v.descends(Summary{{actor(1), 10}}));
    // The root starts with just dot 1:1, so any dot of another actor here was made by the
    // migration and must be covered by the raised summary.
    for (const Dot& d : doc.r.d) RC_ASSERT(d.actor == actor(1) || doc.m.v.contains(d));

    auto current = legacy::v5_document_from_v4(std::move(doc));
    RC_ASSERT(current.has_value());
    RC_ASSERT(untyped_value(*current->root.value_ptr()) == plain);
  });
}

#endif

}  // namespace
}  // namespace zelto::crdt::v3::document::legacy_v3_document_test
