// Discard filters: the key hashes against xxhsum, the Bloom layout and growth that both peers
// must share, and the version-1 wire form against python3-cbor2 (floats against RFC 8949's
// examples).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "runtime/runtime.h"
#include "runtime/test_util.h"
#include "sync_docs/discard_filter/discard_filter.h"
#include "sync_docs/discard_filter/merge_stream.h"
#include "test_support/hex.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"

namespace zelto::sync_docs::discard_filter::discard_filter_test {
namespace {

using test_support::hex;
using test_support::unhex;

std::vector<std::uint8_t> bytes_of(std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); }

// The XXH3-64 digest of `input` as xxhsum prints it.
std::uint64_t xxhsum(const test_support::TempDir& dir, const std::vector<std::uint8_t>& input) {
  // xxhsum reads its input from a file here. Each call overwrites the same file in the directory,
  // so calls that share a directory must run one after another.
  const auto path = dir.file("key.bin");
  test_support::write_file(path, input);
  const std::string out = test_support::run_checked("/usr/bin/xxhsum -H3 " + test_support::shell_quote(path.string()));
  // The digest follows the last "= " of the output, so searching from the end keeps an earlier
  // match, in the path for instance, from being taken for it.
  const auto eq = out.rfind("= ");
  EXPECT_NE(eq, std::string::npos) << out;
  // Parsing in base 16 stops at the line's end, so the newline need not be cut off.
  return std::stoull(out.substr(eq + 2), nullptr, 16);
}

// The bytes hashed for a key: the name, 0xFF, the id, the id's length as 8 bytes little-endian.
std::vector<std::uint8_t> key_input(std::string_view collection, const std::vector<std::uint8_t>& id) {
  std::vector<std::uint8_t> in(collection.begin(), collection.end());
  // 0xFF never occurs in valid UTF-8, so it marks where a text name ends. For the name "x" and an
  // empty id the input is 78 ff followed by eight zero bytes.
  in.push_back(0xff);
  in.insert(in.end(), id.begin(), id.end());
  // Widening to 64 bits before shifting yields eight bytes even where size_t is narrower, since a
  // shift by up to 56 would not be defined on a 32-bit value.
  for (int i = 0; i < 8; ++i) in.push_back(static_cast<std::uint8_t>(std::uint64_t{id.size()} >> (8 * i)));
  return in;
}

struct Key {
  std::string collection;
  std::vector<std::uint8_t> id;
};

const std::vector<Key>& sample_keys() {
  // The rows cover an empty name, an empty id, both empty, an id byte equal to the separator, and
  // a name with multi-byte characters. The last key gives 300 + 1 + 250 + 8 = 559 hashed bytes.
  static const std::vector<Key> keys = {
      {"cars", unhex("23 00 03 63 61 72")},  // a stored id: TLV around the CBOR text "car"
      {"", {}},
      {"x", {}},
      {"", unhex("ff")},
      {"\xc3\xa9t\xc3\xa9", unhex("00 ff 00 ff")},
      {std::string(300, 'c'), std::vector<std::uint8_t>(250, 0xab)},  // past XXH3's short-input paths
  };
  return keys;
}

TEST(DiscardFilterHashing, KeyHashesAreXxh3OfTheKeyAndOfTheKeyWithAZeroByte) {
  test_support::TempDir dir("discard-filter");
  for (const auto& k : sample_keys()) {
    SCOPED_TRACE(hex(key_input(k.collection, k.id)));
    auto in = key_input(k.collection, k.id);
    const std::uint64_t h1 = xxhsum(dir, in);
    // The second hash covers the same bytes with one zero byte added, after the length and not
    // inside the id.
    in.push_back(0x00);
    const std::uint64_t h2 = xxhsum(dir, in);
    ASSERT_NE(h2, 0u);  // a zero h2 reads as 1; no sample key has one
    EXPECT_EQ(hash_key(k.collection, k.id), (KeyHashes{h1, h2}));
  }
}

TEST(DiscardFilterHashing, PositionsStepThroughTheSlicesWithAGrowingStride) {
  // Four slices of 10 bits in 5 bytes: position i is x_i mod 10 + 10 i, with x_0 = h1,
  // x_1 = h1 + h2, x_2 = h1 + 2 h2, x_3 = h1 + 3 h2 + 1 (the stride grows by i after each step),
  // bit p mod 8 of byte p / 8, least significant first.
  test_support::TempDir dir("discard-filter");
  for (const auto& k : sample_keys()) {
    auto in = key_input(k.collection, k.id);
    const std::uint64_t h1 = xxhsum(dir, in);
    in.push_back(0x00);
    const std::uint64_t h2 = xxhsum(dir, in);
    // The sums wrap modulo 2^64, as unsigned arithmetic does, and the remainder is taken
    // afterwards. Both peers must wrap in the same way, or they would set different bits for the
    // same key.
    const std::uint64_t xs[4] = {h1, h1 + h2, h1 + 2 * h2, h1 + 3 * h2 + 1};
    std::vector<std::uint8_t> expected(5, 0);
    for (int i = 0; i < 4; ++i) {
      // If x_2 ends in the digit 7, p is 7 + 20 = 27, which is bit 3 of byte 3, so the byte gains
      // 0x08. Adding 10 i keeps each probe within its own slice.
      const std::uint64_t p = xs[i] % 10 + 10 * static_cast<std::uint64_t>(i);
      expected[p / 8] |= static_cast<std::uint8_t>(1u << (p % 8));
    }
    // Five zero bytes and four slices fix the slice length at 40 / 4 = 10 bits. With no insertions
    // recorded and a capacity of 10, the insertion below goes into this sub-filter and does not
    // add another.
    auto f = DocFilter::from_wire({Bloom{std::vector<std::uint8_t>(5, 0), 4}}, 0.1, 10, 0, 10);
    ASSERT_TRUE(f.has_value());
    EXPECT_FALSE(f->may_contain(k.collection, k.id));
    EXPECT_TRUE(f->insert(k.collection, k.id));
    EXPECT_EQ(hex(f->blooms()[0].bits), hex(expected));
    EXPECT_TRUE(f->may_contain(k.collection, k.id));
  }
}

TEST(DiscardFilterGrowth, TheFirstInsertionSizesTheFilterAndEachGrowthDoublesIt) {
  DocFilter f(100, 0.01);
  // The constructor makes no sub-filter. Until the first insertion the capacity is 0 and each
  // lookup answers false.
  EXPECT_TRUE(f.blooms().empty());
  EXPECT_EQ(f.capacity(), 0u);
  EXPECT_FALSE(f.may_contain("c", bytes_of("anything")));

  ASSERT_TRUE(f.insert("c", bytes_of("0")));
  ASSERT_EQ(f.blooms().size(), 1u);
  // ceil(log2(1 / 0.01)) = ceil(6.64) = 7 slices of ceil(100 / ln 2) = 145 bits make 1015 bits,
  // rounded up to 127 bytes. Read back, the slice length is 127 × 8 / 7, rounded down, which is
  // 145 again.
  EXPECT_EQ(f.blooms()[0].k, 7u);
  EXPECT_EQ(f.blooms()[0].bits.size(), 127u);
  EXPECT_EQ(f.blooms()[0].slice_len(), 145u);
  EXPECT_EQ(f.capacity(), 100u);
  // The same key again changes nothing.
  EXPECT_FALSE(f.insert("c", bytes_of("0")));
  EXPECT_EQ(f.inserts(), 1u);

  // Fill the first sub-filter: a key it already reports (a false positive) is not an insertion.
  std::vector<std::string> inserted = {"0"};
  // Counts successful insertions, not attempts, because a false positive adds nothing. The limit
  // on i ends the loop even if the count never reaches 100. The keys tried afterwards start at
  // 1000, so none of them repeats one used here.
  for (int i = 1; f.inserts() < 100 && i < 1000; ++i)
    if (f.insert("c", bytes_of(std::to_string(i)))) inserted.push_back(std::to_string(i));
  ASSERT_EQ(f.inserts(), 100u);
  EXPECT_EQ(f.blooms().size(), 1u);

  // The 101st insertion adds a sub-filter for 200 keys at error 0.01 × 0.8515625 = 0.008515625.
  int next = 1000;
  while (!f.insert("c", bytes_of(std::to_string(next))) && next < 2000) ++next;
  ASSERT_EQ(f.blooms().size(), 2u);
  EXPECT_EQ(f.blooms()[1].k, 7u);  // ceil(log2(1 / 0.008515625)) = ceil(6.875)
  EXPECT_EQ(f.blooms()[1].bits.size(), 253u);  // 7 slices of ceil(200 / ln 2) = 289 bits
  // The capacity is the sum over the sub-filters, 100 + 200. The first one is kept as it was,
  // since its keys cannot be moved without being known.
  EXPECT_EQ(f.capacity(), 300u);
  EXPECT_EQ(f.inserts(), 101u);
  // A lookup has to ask the older sub-filter too: a key that went in before the growth must still
  // be found after it.
  for (const auto& k : inserted) EXPECT_TRUE(f.may_contain("c", bytes_of(k))) << k;
  EXPECT_TRUE(f.may_contain("c", bytes_of(std::to_string(next))));
  // Another collection's keys are other keys.
  int absent = 0;
  // A Bloom filter may report a few absent keys, so the test asks for more than 90 of the 100 to
  // be missing instead of all of them.
  for (const auto& k : inserted) absent += f.may_contain("d", bytes_of(k)) ? 0 : 1;
  EXPECT_GT(absent, 90);
}

TEST(DiscardFilterGrowth, AFilterForNoKeysStillGrowsInSteps) {
  // Never asked for by the system's callers, but a zero expectation must not give a filter
  // without positions.
  DocFilter f(0, 0.5);
  for (int i = 0; i < 20; ++i) f.insert("c", bytes_of(std::to_string(i)));
  // At an error probability of 0.5 many new keys look present already and are not counted, hence a
  // loose lower bound. Doubling even from a single key gives room for 1 + 2 + 4 + 8 + 16 = 31, so
  // twenty keys stay within six sub-filters.
  EXPECT_GE(f.inserts(), 5u);
  EXPECT_LE(f.blooms().size(), 6u);
  // This holds for keys whose insertion was refused as well: a refusal means that the filter
  // already reported them.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(f.may_contain("c", bytes_of(std::to_string(i))));
}

TEST(DiscardFilterScope, EverythingHoldsEveryKeyAndAFilterOnlyItsOwn) {
  // A default scope is Everything, so a filter built without a scope covers all documents.
  const Scope everything;
  EXPECT_TRUE(everything.may_contain("any", bytes_of("id")));
  EXPECT_TRUE(everything.may_contain("", {}));
  DocFilter f(10, 0.01);
  EXPECT_FALSE(Scope(f).may_contain("any", bytes_of("id")));
  f.insert("any", bytes_of("id"));
  // Scope takes its filter by value, so the insertion above did not reach the temporary scope
  // tested before it. A new scope has to be made to carry the key.
  const MetadataDiscardFilter filter{Scope(f), {}};
  EXPECT_TRUE(filter.may_contain("any", bytes_of("id")));
  EXPECT_FALSE(filter.may_contain("any", bytes_of("other")));
}

// cbor2's view of our bytes (byte strings shown as 'h:' and their hex), one python3 run per table.
std::vector<std::string> py_repr(const std::vector<std::vector<std::uint8_t>>& encoded) {
  // The bytes travel as hex text inside the script, so no byte value can break the Python literal.
  std::string list;
  for (const auto& e : encoded) list += "'" + hex(e) + "',";
  const std::string out = test_support::run_python(
      "import cbor2\n"
      "def c(v):\n"
      "  if isinstance(v, bytes): return 'h:' + v.hex()\n"
      "  if isinstance(v, dict): return {k: c(x) for k, x in v.items()}\n"
      "  if isinstance(v, list): return [c(x) for x in v]\n"
      "  return v\n"
      "for x in [" + list + "]:\n  print(repr(c(cbor2.loads(bytes.fromhex(x)))))\n");
  std::vector<std::string> lines;
  std::size_t start = 0;
  // print ends each result with a newline, so splitting at newlines loses no last line.
  for (std::size_t i = 0; i < out.size(); ++i)
    if (out[i] == '\n') {
      lines.push_back(out.substr(start, i - start));
      start = i + 1;
    }
  EXPECT_EQ(lines.size(), encoded.size()) << out;
  // The check above does not stop the test on a mismatch. Resizing keeps the caller's indexing in
  // range, with missing lines read as empty text.
  lines.resize(encoded.size());
  return lines;
}

std::vector<std::vector<std::uint8_t>> py_cbor(const std::vector<std::string>& literals) {
  std::string list;
  // Triple double quotes let the literals contain single quotes. Python resolves escapes in this
  // outer string first, so b'\x01' reaches eval with the character 1 itself between the quotes,
  // which still gives the byte 1.
  for (const auto& l : literals) list += "\"\"\"" + l + "\"\"\",\n";
  const std::string out = test_support::run_python("import cbor2\nfor x in [\n" + list + "]:\n  print(cbor2.dumps(eval(x)).hex())\n");
  std::vector<std::vector<std::uint8_t>> result;
  std::size_t start = 0;
  for (std::size_t i = 0; i < out.size(); ++i)
    if (out[i] == '\n') {
      result.push_back(unhex(out.substr(start, i - start)));
      start = i + 1;
    }
  EXPECT_EQ(result.size(), literals.size()) << out;
  result.resize(literals.size());
  return result;
}

TEST(DiscardFilterWire, FiltersAreWrittenInTheVersion1Form) {
  // An error probability of 0.5 needs log2(2) = 1 slice, the 'k': 1 expected below.
  DocFilter one(2, 0.5);
  one.insert("c", bytes_of("a"));
  const auto bits = hex(one.blooms()[0].bits);
  struct Case {
    MetadataDiscardFilter filter;
    std::string python;
  };
  // Python dicts keep the order in which the keys were read, so comparing the text also fixes the
  // order of the fields: 'a' before 's', then 'm', 'i', 'u'. Flags that are false are left out,
  // not written as False.
  const std::vector<Case> cases = {
      {{Scope(Everything{}), {}}, "{'a': {}, 's': 'e'}"},
      {{Scope(Everything{}), {true, false, false}}, "{'a': {'m': True}, 's': 'e'}"},
      {{Scope(Everything{}), {false, true, true}}, "{'a': {'i': True, 'u': True}, 's': 'e'}"},
      {{Scope(DocFilter(100, 0.01)), {true, true, true}},
       "{'a': {'m': True, 'i': True, 'u': True}, 's': {'f': {'b': [], 'e': 0.01, 't': 100, 'i': 0, 'c': 0}}}"},
      {{Scope(one), {}},
       "{'a': {}, 's': {'f': {'b': [{'b': 'h:" + bits + "', 'k': 1}], 'e': 0.5, 't': 2, 'i': 1, 'c': 2}}}"},
  };
  std::vector<std::vector<std::uint8_t>> written;
  for (const auto& c : cases) written.push_back(c.filter.to_cbor());
  const auto seen = py_repr(written);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(seen[i], cases[i].python);
    auto back = MetadataDiscardFilter::from_stored(written[i]);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, cases[i].filter);
  }
  // a2 opens a map of two pairs, 61 61 is "a", a0 an empty map, 61 73 is "s" and 61 65 is "e".
  EXPECT_EQ(hex(cases[0].filter.to_cbor()), "a26161a061736165");
}

TEST(DiscardFilterWire, TheErrorProbabilityIsWrittenAtItsShortestExactWidth) {
  // RFC 8949 Appendix A for the values it lists between 0 and 1; the others by IEEE 754.
  struct Case {
    double p;
    std::string head;
  };
  // A value takes the narrower width only if nothing is lost. 0.5 fits in 16 bits, 0.1 rounded to
  // float fits in 32, and 0.1 as a double needs all 64, although the last two look alike when
  // printed.
  for (const auto& c : std::vector<Case>{{5.960464477539063e-8, "f90001"},
                                         {0.00006103515625, "f90400"},
                                         {0.5, "f93800"},
                                         {0.25, "f93400"},
                                         {static_cast<double>(0.1f), "fa3dcccccd"},
                                         {0.01, "fb3f847ae147ae147b"},
                                         {0.1, "fb3fb999999999999a"}}) {
    const MetadataDiscardFilter f{Scope(DocFilter(1, c.p)), {}};
    const std::string h = hex(f.to_cbor());
    // ... 'e' (61 65), the float, then 't' (61 74).
    EXPECT_NE(h.find("6165" + c.head + "6174"), std::string::npos) << c.p << " " << h;
    // Compared with ==, not within a tolerance: a shortened width must give back the same double.
    EXPECT_EQ(MetadataDiscardFilter::from_stored(f.to_cbor())->scope.filter()->desired_error_prob(), c.p);
  }
}

TEST(DiscardFilterWire, FiltersFromAnotherWriterAreReadAndCheckedBeforeUse) {
  struct Case {
    std::string python;
    FilterSource source;
    std::string outcome;  // "ok" or the error's text
  };
  const auto S = FilterSource::Stored;
  const auto R = FilterSource::InRecord;
  const std::string bloom = "{'b': b'\\x01\\x02', 'k': 2}";
  // The fields stand in another order than our writer uses, which shows that the reader goes by
  // key and not by position.
  auto with = [](const std::string& blooms, const std::string& e = "0.01") {
    return "{'s': {'f': {'c': 100, 'i': 1, 't': 100, 'e': " + e + ", 'b': [" + blooms + "]}}, 'a': {}}";
  };
  // Rows 7, 19 and 24, counted from 0, are read again below by index, so new rows belong at the
  // end. In the row with 65 slices the 9 bytes give 72 bits, enough for one bit each, so it is the
  // limit of 64 slices that refuses it and not the buffer's size.
  const std::vector<Case> cases = {
      {"{'s': 'e', 'a': {'u': True, 'x': 3}, 'z': 1}", S, "ok"},
      {"{'a': {}}", S, "missing field `s`"},
      {"{'s': 'e'}", S, "missing field `a`"},
      {"{'a': {}, 's': 'x'}", S, "unknown variant `x`, expected `e` or `f`"},
      {"{'a': {}, 's': {'x': 1}}", S, "unknown variant `x`, expected `e` or `f`"},
      {"{'a': {}, 's': 'f'}", S, "invalid type: unit variant, expected newtype variant"},
      {"{'a': {'m': 1}, 's': 'e'}", S, "invalid type: integer `1`, expected a boolean"},
      {with(bloom), S, "ok"},
      {with("{'b': b'\\x01', 'k': 0}"), S, "invalid value: integer `0`, expected a number of slices from 1 to 64"},
      {with("{'b': bytes(8), 'k': 64}"), S, "ok"},
      {with("{'b': bytes(9), 'k': 65}"), S, "invalid value: integer `65`, expected a number of slices from 1 to 64"},
      {with("{'b': b'', 'k': 1}"), S, "invalid length 0, expected a bit buffer of at least one byte"},
      {with("{'b': b'\\x01', 'k': 9}"), S, "invalid value: 9 slices of 8 bits, expected at least one bit per slice"},
      {with("{'b': b'\\x01', 'k': -1}"), S, "invalid value: integer `-1`, expected u32"},
      {with("{'b': b'\\x01'}"), S, "missing field `k`"},
      {with(bloom, "0.0"), S, "invalid value: floating point `0`, expected an error probability between 0 and 1"},
      {with(bloom, "1.0"), S, "invalid value: floating point `1`, expected an error probability between 0 and 1"},
      {with(bloom, "float('nan')"), S, "invalid value: floating point `nan`, expected an error probability between 0 and 1"},
      {"{'a': {}, 's': {'f': {'b': [], 'e': 0.5, 't': 1, 'i': 0}}}", S, "missing field `c`"},
      // Positional forms exist only inside update-file records.
      {"[[True], 'e']", R, "ok"},
      {"[[True], 'e']", S, "invalid type: sequence, expected struct VersionedFilter"},
      {"[{}]", R, "invalid length 1, expected struct VersionedFilter with 2 elements"},
      {"[]", R, "invalid length 0, expected struct VersionedFilter with 2 elements"},
      {"[{}, 'e', 1]", R, "invalid length 3, expected 2 elements in sequence"},
      {"[[True, False, True], 'e']", R, "ok"},
      {"[[True, False, True, False], 'e']", R, "invalid length 4, expected 3 elements in sequence"},
      {"{'a': [True], 's': 'e'}", R, "ok"},
      {"{'a': [True], 's': 'e'}", S, "invalid type: sequence, expected struct VersionedFlags"},
  };
  std::vector<std::string> literals;
  for (const auto& c : cases) literals.push_back(c.python);
  const auto encoded = py_cbor(literals);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].python);
    cbor::Reader r(encoded[i]);
    // read_cbor expects its caller to have read the first item's head already and continues from
    // there.
    auto head = r.next();
    ASSERT_TRUE(head.has_value());
    auto f = MetadataDiscardFilter::read_cbor(r, *head, cases[i].source);
    EXPECT_EQ(f ? std::string("ok") : f.error().message, cases[i].outcome);
  }

  // What the accepted ones read as.
  cbor::Reader r(encoded[19]);
  auto f = MetadataDiscardFilter::read_cbor(r, *r.next(), R);
  EXPECT_TRUE(f->scope.is_everything());
  // Flags that a short array does not reach keep their default of false, here the second and the
  // third.
  EXPECT_EQ(f->flags, (MetadataDiscardFlags{true, false, false}));
  cbor::Reader r2(encoded[24]);
  EXPECT_EQ(MetadataDiscardFilter::read_cbor(r2, *r2.next(), R)->flags, (MetadataDiscardFlags{true, false, true}));
  auto stored = MetadataDiscardFilter::from_stored(encoded[7]);
  ASSERT_TRUE(stored.has_value());
  const DocFilter& d = *stored->scope.filter();
  EXPECT_EQ(d.blooms(), (std::vector<Bloom>{Bloom{{1, 2}, 2}}));
  EXPECT_EQ(d.desired_error_prob(), 0.01);
  EXPECT_EQ(d.est_insertions(), 100u);
  EXPECT_EQ(d.inserts(), 1u);
  EXPECT_EQ(d.capacity(), 100u);
}

TEST(DiscardFilterWire, ARepeatedFieldFails) {
  // Written as raw bytes because a Python dict cannot hold a key twice. The first row is a map of
  // three pairs, "a" {}, "s" "e" and "a" {}; the second repeats "m" inside the flags.
  for (const auto& [h, error] : std::vector<std::pair<std::string, std::string>>{
           {"a3 6161 a0 6173 6165 6161 a0", "duplicate field `a`"},
           {"a2 6161 a2 616d f5 616d f4 6173 6165", "duplicate field `m`"},
           {"a2 6161 a2 617a f5 617a f4 6173 6165", ""},  // unknown keys may repeat
       }) {
    auto f = MetadataDiscardFilter::from_stored(unhex(h));
    EXPECT_EQ(f ? std::string() : f.error().message, error) << h;
  }
}

TEST(DiscardFilterFlags, TheDebugFormNamesEveryFlag) {
  EXPECT_EQ((MetadataDiscardFlags{true, false, true}).debug(),
            "MetadataDiscardFlags { receiver_discards_remote_summaries: true, receiver_discards_remote_id_subs: "
            "false, sender_discards_remote_summaries: true }");
}

// A stream over fixed items, for the merge, read through a pointer so the test sees how far
// each side was read.
struct VectorStream {
  std::vector<std::pair<std::string, int>> items;
  std::size_t pos = 0;
};
// Holds only a pointer, so the merge can own its copy while the position moves in the test's own
// stream. That stream must outlive the merge.
struct StreamRef {
  VectorStream* s;
  runtime::Task<std::optional<std::pair<std::string, int>>> next() {
    // An exhausted stream keeps answering nullopt without moving, so reading past the end does no
    // harm.
    if (s->pos >= s->items.size()) co_return std::nullopt;
    co_return s->items[s->pos++];
  }
};
using Item = std::pair<std::string, int>;
using Merge = MergeStream<StreamRef, StreamRef, Item, Item>;

// The id becomes a single byte, so 200 stays 200 and sorts after 1 only when bytes are compared as
// unsigned.
DocKey key_of(const Item& p) { return DocKey{p.first, {static_cast<std::uint8_t>(p.second)}}; }

// Negative ids on the right are what its filter drops.
Merge merge_of(VectorStream& left, VectorStream& right) {
  // The left key function always yields a key, while the right one may answer nullopt to drop an
  // item. Negative ids must be caught there, since key_of would turn -1 into the byte 255.
  return Merge(StreamRef{&left}, key_of, StreamRef{&right}, [](Item p) -> std::optional<DocKey> {
    if (p.second < 0) return std::nullopt;
    return key_of(p);
  });
}

std::string text_of(const DocKey& k) { return k.collection + std::to_string(k.doc_id.at(0)); }

TEST(DiscardFilterMerge, TwoAscendingStreamsMergeIntoOne) {
  auto rt = runtime::testing::make_runtime(1);
  struct Case {
    std::vector<Item> left;
    std::vector<Item> right;
    std::vector<std::string> merged;
  };
  // In the fifth row the right side has ("b", -1) before ("ab", 0). The dropped item may stand out
  // of order, because only the keys that remain have to ascend. In the sixth row the right side is
  // dropped entirely and the merge goes on with the left alone.
  for (const auto& c : std::vector<Case>{
           {{{"a", 1}, {"b", 1}}, {{"a", 1}, {"a", 2}}, {"a1", "a1", "a2", "b1"}},
           {{}, {{"a", 1}, {"a", 2}}, {"a1", "a2"}},
           {{{"a", 1}}, {}, {"a1"}},
           {{}, {}, {}},
           {{{"a", 3}}, {{"a", -1}, {"a", 2}, {"b", -1}, {"ab", 0}}, {"a2", "a3", "ab0"}},
           {{{"b", 1}}, {{"a", -1}, {"a", -2}}, {"b1"}},
           // Byte order: a prefix first, and byte values above 127 after the others.
           {{{"ab", 1}, {"b", 200}}, {{"a", 200}, {"b", 0}}, {"a200", "ab1", "b0", "b200"}},
       }) {
    VectorStream left{c.left}, right{c.right};
    // The lambda is a coroutine that reaches its captures through the closure object. Calling it
    // inside block_on's argument keeps that temporary alive until the whole expression, and with
    // it the coroutine, has finished.
    auto merged = rt.handle().block_on([&]() -> runtime::Task<std::vector<std::string>> {
      Merge m = merge_of(left, right);
      std::vector<std::string> out;
      // The limit makes a merge that never ends fail the comparison instead of hanging the test.
      for (int i = 0; i < 20; ++i) {
        auto k = co_await m.next();
        if (!k) break;
        out.push_back(text_of(*k));
      }
      co_return out;
    }());
    EXPECT_EQ(merged, c.merged);
  }
}

TEST(DiscardFilterMerge, OfTwoEqualKeysTheLeftOneComesFirst) {
  // After the first tie the left side must be the one read again: the right keeps its key.
  auto rt = runtime::testing::make_runtime(1);
  VectorStream left{{{"a", 1}, {"b", 1}}}, right{{{"a", 1}, {"a", 2}}};
  rt.handle().block_on([&]() -> runtime::Task<void> {
    Merge m = merge_of(left, right);
    EXPECT_EQ(text_of(*co_await m.next()), "a1");
    // Both sides are read once before the first key comes out, as neither can be chosen without
    // seeing the other.
    EXPECT_EQ(left.pos, 1u);
    EXPECT_EQ(right.pos, 1u);
    EXPECT_EQ(text_of(*co_await m.next()), "a1");
    EXPECT_EQ(left.pos, 2u);
    // The left side now holds b1, so the second a1 is the right's kept key. It is returned without
    // another read on that side.
    EXPECT_EQ(right.pos, 1u);
  }());
}

}  // namespace
}  // namespace zelto::sync_docs::discard_filter::discard_filter_test

namespace zelto::sync_docs::discard_filter::discard_filter_test {
namespace {

// A damaged filter from a peer or a damaged stored one is refused or read into a filter whose
// lookups are all defined (the sanitizers watch them).
TEST(DiscardFilterWire, DamagedFiltersAreRefusedOrSafeToAsk) {
  // Nine keys against an estimate of four give the filter reason to grow, so the damage can also
  // fall on a list of several sub-filters.
  DocFilter f(4, 0.1);
  for (int i = 0; i < 9; ++i) f.insert("c", bytes_of(std::to_string(i)));
  const auto seed = MetadataDiscardFilter{Scope(f), {true, false, true}}.to_cbor();
  // A fixed start makes each run damage the same bytes, so a failure can be repeated. It must not
  // be 0, because these shifts and xors would then yield 0 for ever.
  std::uint64_t state = 0x2545f4914f6cdd1dull;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  int read = 0;
  for (int round = 0; round < 3000; ++round) {
    auto bytes = seed;
    const int edits = 1 + static_cast<int>(next() % 3);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = next() % bytes.size();
      // About one edit in four cuts the bytes short and the others overwrite one byte. At least
      // one byte is kept, so that the next edit's remainder by the size is not a division by zero.
      if (next() % 4 == 0)
        bytes.resize(std::max<std::size_t>(1, at));
      else
        bytes[at] = static_cast<std::uint8_t>(next());
    }
    // The same bytes are tried both ways, since the positional forms are accepted only inside a
    // record.
    for (auto source : {FilterSource::Stored, FilterSource::InRecord}) {
      cbor::Reader r(bytes);
      auto head = r.next();
      if (!head) continue;
      auto got = MetadataDiscardFilter::read_cbor(r, *head, source);
      if (!got) continue;
      ++read;
      // The answers do not matter, only that each lookup runs within bounds. Keys 9 to 11 were
      // never inserted, so absent keys are asked for too.
      for (int i = 0; i < 12; ++i) (void)got->may_contain("c", bytes_of(std::to_string(i)));
    }
  }
  // Guards the test itself: if nearly all inputs were refused, the lookups above would hardly run.
  // Bytes accepted from both sources count twice.
  EXPECT_GT(read, 100);
}

}  // namespace
}  // namespace zelto::sync_docs::discard_filter::discard_filter_test
