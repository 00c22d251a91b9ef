/*
 * Pins the availability format byte for byte and the rules for choosing between logged ids and the
 * whole filter. The filter tests check fixed bit positions, compare a grown filter with one built
 * separately in Python, and feed the reader maps at and beyond its bounds. The LocalAvailability
 * tests then walk cursors through the log and compare buffer addresses to observe the cache. Ids
 * come from id_of, so the hashes, and with them the false positives, are the same on every run.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "cbor/writer.h"
#include "peer/attachments/availability/availability.h"
#include "test_support/hex.h"
#include "test_support/run.h"
#include "tlv/envelope.h"

namespace zelto::peer::attachments::availability {
namespace availability_test {

using test_support::hex;
using test_support::unhex;

// A BLAKE3 attachment id whose 32 digest bytes are `n` big-endian, padded with `fill`.
AttachmentId id_of(std::uint32_t n, std::uint8_t fill = 0xA5) {
  // The two leading bytes and the 32-byte digest make 34 bytes, and n fills the last four: n = 258
  // ends in 00 00 01 02. Ids with different fill bytes never coincide, whatever their n, which
  // lets a test ask about ids it surely did not insert.
  std::vector<std::uint8_t> b{0x45, 0x41};
  b.resize(34, fill);
  for (int i = 0; i < 4; ++i) b[30 + i] = static_cast<std::uint8_t>(n >> (8 * (3 - i)));
  return *AttachmentId::from_bytes(b);
}

// The documented hashing, pinned: XXH3-128 of the id bytes, low half h1, high half h2.
TEST(AvailabilityFilterHashing, KnownValues) {
  const std::string abc = "abc";
  const auto h = hash_id(std::span(reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()));
  // xxhsum -H2 prints 06b05ab6733a618578af5f94892f3950 for "abc": high half first.
  EXPECT_EQ(h.h2, 0x06b05ab6733a6185ull);
  EXPECT_EQ(h.h1, 0x78af5f94892f3950ull);

  // Three known ids in a fresh filter give exactly these bits: the format every peer shares.
  GrowableBloomFilter f;
  // A sub-filter for 100 ids has 8 slices of ceil(100 / ln 2) = 145 bits, 1160 bits or 145 bytes
  // in all. Each hash sets one bit in its own slice, so the 24 positions below fall three to a
  // slice: 52, 59 and 97 in the first, 238, 248 and 251 in the second, which starts at 145.
  for (std::uint32_t n : {1u, 2u, 3u}) EXPECT_TRUE(f.insert(id_of(n).bytes()));
  ASSERT_EQ(f.sub_filters().size(), 1u);
  EXPECT_EQ(f.sub_filters()[0].k, 8u);
  EXPECT_EQ(f.sub_filters()[0].bits.size(), 145u);
  std::vector<std::size_t> set;
  const auto& bits = f.sub_filters()[0].bits;
  // Bits count from the least significant end of each byte: position 52 is bit 4 of byte 6. Peers
  // exchange the raw bytes, so the opposite bit order would read as a different set.
  for (std::size_t i = 0; i < bits.size() * 8; ++i)
    if (bits[i / 8] & (1u << (i % 8))) set.push_back(i);
  std::string got;
  for (auto i : set) got += std::to_string(i) + " ";
  EXPECT_EQ(got, "52 59 97 238 248 251 298 333 413 490 529 554 580 584 716 725 763 776 900 955 1006 1041 1057 1147 ");
}

// An independent reading of the documented scheme: Python with xxhsum's XXH3-128 builds the
// filter of the same ids, growth included, and cbor2 reads ours as the same map.
TEST(AvailabilityFilterHashing, MatchesAnIndependentBuildOverXxhsum) {
  if (!test_support::tool_available("xxhsum")) GTEST_SKIP() << "xxhsum not installed";
  GrowableBloomFilter f;
  std::string ids;
  // Sub-filter capacities double, 100 then 200 then 400, so the third begins once 300 insertions
  // are counted and the total becomes 700. The 30 ids beyond that leave room for false positives,
  // which are not counted as insertions.
  for (std::uint32_t n = 0; n < 330; ++n) {
    f.insert(id_of(n).bytes());
    ids += hex(id_of(n).bytes()) + " ";
  }
  ASSERT_EQ(f.sub_filters().size(), 3u);
  // The script takes the slice length from the byte count and k alone, as a reader of the format
  // must: the second sub-filter has k = 9 and 326 bytes, and 2608 / 9 rounds down to 289 bits. It
  // tests for presence before growing, so an id already reported as present never causes growth. A
  // zero high half becomes 1, since a zero step would put all of an id's bits at the same offset
  // in every slice.
  const std::string script = R"(
import sys, os, math, subprocess, tempfile, shutil, atexit, cbor2
ids = [bytes.fromhex(x) for x in sys.argv[1].split()]
ours = cbor2.loads(bytes.fromhex(sys.argv[2]))
d = tempfile.mkdtemp()
atexit.register(shutil.rmtree, d, ignore_errors=True)
paths = []
for i, b in enumerate(ids):
    p = os.path.join(d, 'id%d' % i)
    open(p, 'wb').write(b)
    paths.append(p)
out = subprocess.run(['xxhsum', '-H2'] + paths, capture_output=True, text=True, check=True).stdout.split('\n')
hashes = {}
for line in out:
    if not line.strip(): continue
    h, p = line.split()
    v = int(h, 16)
    hashes[p] = (v & (2**64 - 1), (v >> 64) or 1)
M = 2**64
e, t = 0.01, 100
subs = []
cap = 0
inserts = 0
def grow():
    global cap
    j = len(subs)
    c = t << j
    k = math.ceil(-math.log2(e)) + j + 1
    sl = math.ceil(c / math.log(2))
    subs.append({'bits': bytearray(math.ceil(k * sl / 8)), 'k': k})
    cap += c
def positions(s, h):
    sl = (len(s['bits']) * 8) // s['k']
    return [i * sl + (h[0] + i * h[1]) % M % sl for i in range(s['k'])]
def contains(s, h):
    return all(s['bits'][p // 8] & (1 << (p % 8)) for p in positions(s, h))
grow()
for p in paths:
    h = hashes[p]
    if any(contains(s, h) for s in subs): continue
    if inserts >= cap: grow()
    inserts += 1
    for q in positions(subs[-1], h): subs[-1]['bits'][q // 8] |= 1 << (q % 8)
want = {'b': [{'b': bytes(s['bits']), 'k': s['k']} for s in subs], 'e': e, 't': t, 'i': inserts, 'c': cap}
assert list(ours.keys()) == ['b', 'e', 't', 'i', 'c'], list(ours.keys())
assert [list(s.keys()) for s in ours['b']] == [['b', 'k']] * len(subs)
assert ours == want, (ours['i'], want['i'], ours['c'], want['c'])
print(len(subs), inserts, cap)
)";
  // The ids are quoted into one argument because the script splits them itself. Its printed counts
  // come from its own build, so they check ours a second time after the map comparison.
  const std::string out = test_support::run_python(script, test_support::shell_quote(ids) + " " + hex(f.to_cbor()));
  EXPECT_EQ(out, std::to_string(f.sub_filters().size()) + " " + std::to_string(f.insertions()) + " " +
                     std::to_string(f.capacity()) + "\n");
  EXPECT_EQ(f.capacity(), 700u);
}

TEST(AvailabilityFilter, GrowsWithoutFalseNegativesAndKeepsItsErrorRate) {
  GrowableBloomFilter f;
  EXPECT_EQ(f.capacity(), 100u);
  std::uint64_t inserted = 0;
  // An id that is new but already matches by chance makes insert return false, so the expected
  // count is summed from the results and not taken as 5000.
  for (std::uint32_t n = 0; n < 5000; ++n) inserted += f.insert(id_of(n).bytes()) ? 1 : 0;
  EXPECT_EQ(f.insertions(), inserted);
  // Five sub-filters hold 100 + 200 + 400 + 800 + 1600 = 3100 insertions and a sixth raises that
  // to 6300, so close to 5000 insertions need at least six.
  EXPECT_GE(f.sub_filters().size(), 6u);
  for (std::uint32_t n = 0; n < 5000; ++n) ASSERT_TRUE(f.may_contain(id_of(n).bytes())) << n;
  int false_positives = 0;
  // The other fill byte makes all 20000 ids absent ones, so every hit is a false positive. A rate
  // of 0.01 would give 200. As k rises by one per sub-filter from 8, half-full sub-filters add up
  // to less than 1/128, or about 156 hits.
  for (std::uint32_t n = 0; n < 20000; ++n) false_positives += f.may_contain(id_of(n, 0x5A).bytes()) ? 1 : 0;
  // All sub-filters together stay below the target of 0.01 (here with some slack for chance).
  EXPECT_LT(false_positives, 300) << false_positives;
  // Inserting a present id changes nothing.
  EXPECT_FALSE(f.insert(id_of(7).bytes()));
  EXPECT_EQ(f.insertions(), inserted);
}

TEST(AvailabilityFilter, StopsGrowingAtItsBoundAndStillHoldsEveryId) {
  // A filter made for many ids per sub-filter reaches the byte bound after few sub-filters.
  GrowableBloomFilter f(0.01, std::uint64_t{1} << 22);
  EXPECT_LE(f.total_bytes(), GrowableBloomFilter::kMaxTotalBytes);
  const std::size_t subs = f.sub_filters().size();
  // Claim the capacity is used up, as a peer's filter may: insertion must not grow past the bound.
  cbor::Writer w;
  // The map claims 1000 insertions against a capacity of 10, so the next new id calls for growth
  // at once. Its bits stop 16 bytes short of the bound, far too little room for another sub-filter
  // at 2^32 expected ids, so new ids have to go into the existing one.
  w.map(5);
  w.text("b");
  w.array(1);
  w.map(2);
  w.text("b");
  w.bytes(std::vector<std::uint8_t>(GrowableBloomFilter::kMaxTotalBytes - 16, 0));
  w.text("k");
  w.u64(8);
  w.text("e");
  w.f64(0.01);
  w.text("t");
  w.u64(std::uint64_t{1} << 32);
  w.text("i");
  w.u64(1000);
  w.text("c");
  w.u64(10);
  auto big = GrowableBloomFilter::read_cbor(w.data());
  ASSERT_TRUE(big.has_value()) << big.error().message;
  // insert may return false for an id that matches by chance; what counts is that the id is found
  // afterwards, whichever way the call went.
  for (std::uint32_t n = 0; n < 50; ++n) EXPECT_TRUE(big->insert(id_of(n).bytes()) || big->may_contain(id_of(n).bytes()));
  EXPECT_EQ(big->sub_filters().size(), 1u);
  for (std::uint32_t n = 0; n < 50; ++n) EXPECT_TRUE(big->may_contain(id_of(n).bytes()));
  EXPECT_EQ(subs, f.sub_filters().size());
}

// Writes the keys in an order other than the encoder's b, e, t, i, c, so the reader cannot depend
// on position; extra puts an unknown key with an array value first, which it has to skip whole.
// The subs callback must write exactly one CBOR value, the one belonging to b, or the rest of the
// map is misread.
std::vector<std::uint8_t> filter_map(const std::function<void(cbor::Writer&)>& subs, double e = 0.01,
                                     std::uint64_t t = 100, bool extra = false) {
  cbor::Writer w;
  w.map(extra ? 6 : 5);
  if (extra) {
    w.text("zz");
    w.array(0);
  }
  w.text("c");
  w.u64(100);
  w.text("b");
  subs(w);
  w.text("i");
  w.u64(0);
  w.text("e");
  w.f64(e);
  w.text("t");
  w.u64(t);
  return w.take();
}
// A list of one sub-filter with all bits clear, k written ahead of b. The reader needs at least
// one bit per hash: 10 bytes give 80 bits, enough for k = 3, while 1 byte gives 8 and is refused
// for k = 9.
void one_sub(cbor::Writer& w, std::size_t bytes, std::uint64_t k) {
  w.array(1);
  w.map(2);
  w.text("k");
  w.u64(k);
  w.text("b");
  w.bytes(std::vector<std::uint8_t>(bytes, 0));
}

TEST(AvailabilityFilter, ReadsAPeersFilterOnlyWithinItsBounds) {
  // Keys in another order and an unknown key read.
  auto ok = GrowableBloomFilter::read_cbor(filter_map([](cbor::Writer& w) { one_sub(w, 10, 3); }, 0.01, 100, true));
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(ok->sub_filters()[0].k, 3u);

  struct Bad {
    std::string name;
    std::vector<std::uint8_t> cbor;
    std::string text;
  };
  // Each case breaks one rule and keeps the others where it can, so the message shows which check
  // fired. The 33 sub-filters weigh only 33 bytes, so their number alone is refused, and the
  // oversized one is a single byte past the bound. A map holding only b is reported for e, the
  // next key in the encoder's order, and a repeated t is reported ahead of the keys that are
  // absent.
  const std::vector<Bad> cases = {
      {"no sub-filter", filter_map([](cbor::Writer& w) { w.array(0); }), "invalid length 0, expected at least one sub-filter"},
      {"no hashes", filter_map([](cbor::Writer& w) { one_sub(w, 10, 0); }), "invalid value: integer `0`, expected a hash count from 1 to 64"},
      {"65 hashes", filter_map([](cbor::Writer& w) { one_sub(w, 10, 65); }), "invalid value: integer `65`, expected a hash count from 1 to 64"},
      {"no bits", filter_map([](cbor::Writer& w) { one_sub(w, 0, 1); }), "invalid value: 1 hashes over 0 bits, expected at least one bit per hash"},
      {"fewer bits than hashes", filter_map([](cbor::Writer& w) { one_sub(w, 1, 9); }), "invalid value: 9 hashes over 8 bits, expected at least one bit per hash"},
      {"too many sub-filters", filter_map([](cbor::Writer& w) {
         w.array(33);
         for (int i = 0; i < 33; ++i) { w.map(2); w.text("b"); w.bytes(std::vector<std::uint8_t>(1, 0)); w.text("k"); w.u64(1); }
       }), "invalid length 33, expected at most 32 sub-filters"},
      {"too many bits", filter_map([](cbor::Writer& w) { one_sub(w, GrowableBloomFilter::kMaxTotalBytes + 1, 1); }),
       "invalid length 16777217, expected at most 16777216 bytes of filter bits"},
      {"error 0", filter_map([](cbor::Writer& w) { one_sub(w, 10, 3); }, 0.0), "invalid value: floating point `0`, expected an error probability between 0 and 1"},
      {"error 1", filter_map([](cbor::Writer& w) { one_sub(w, 10, 3); }, 1.0), "invalid value: floating point `1`, expected an error probability between 0 and 1"},
      {"error NaN", filter_map([](cbor::Writer& w) { one_sub(w, 10, 3); }, std::nan("")), "invalid value: floating point `nan`, expected an error probability between 0 and 1"},
      {"no expected ids", filter_map([](cbor::Writer& w) { one_sub(w, 10, 3); }, 0.01, 0), "invalid value: integer `0`, expected 1 to 2^32 expected insertions"},
      {"too many expected ids", filter_map([](cbor::Writer& w) { one_sub(w, 10, 3); }, 0.01, (std::uint64_t{1} << 32) + 1),
       "invalid value: integer `4294967297`, expected 1 to 2^32 expected insertions"},
      {"sub-filter without k", filter_map([](cbor::Writer& w) { w.array(1); w.map(1); w.text("b"); w.bytes(std::vector<std::uint8_t>(4, 0)); }),
       "missing field `k`"},
      {"missing capacity", [] { cbor::Writer w; w.map(1); w.text("b"); one_sub(w, 4, 1); return w.take(); }(), "missing field `e`"},
      {"repeated key", [] { cbor::Writer w; w.map(2); w.text("t"); w.u64(1); w.text("t"); w.u64(1); return w.take(); }(), "duplicate field `t`"},
      {"not a map", unhex("80"), "invalid type: sequence, expected a Bloom filter map"},
  };
  for (const auto& c : cases) {
    auto r = GrowableBloomFilter::read_cbor(c.cbor);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message, c.text) << c.name;
  }
  auto trailing = filter_map([](cbor::Writer& w) { one_sub(w, 10, 3); });
  // The added zero byte is a complete CBOR integer in itself, so the refusal shows that the reader
  // insists on using up its input.
  trailing.push_back(0);
  EXPECT_FALSE(GrowableBloomFilter::read_cbor(trailing).has_value());
}

TEST(LocalAvailabilityChanges, IdsSinceACursorOrTheSharedFilter) {
  LocalAvailability a;
  // Nothing added: the current counter gives no ids; no cursor gives the (empty) filter.
  auto none = a.changes(0);
  ASSERT_TRUE(std::holds_alternative<AvailabilityIds>(none));
  EXPECT_TRUE(std::get<AvailabilityIds>(none).ids.empty());
  auto f1 = a.changes(std::nullopt);
  ASSERT_TRUE(std::holds_alternative<AvailabilityFilter>(f1));
  // f1 is still held here; the cache keeps only a weak reference, so without a holder this call
  // would encode again.
  auto f2 = a.changes(std::nullopt);
  EXPECT_EQ(std::get<AvailabilityFilter>(f1).data.get(), std::get<AvailabilityFilter>(f2).data.get())
      << "asked twice without a change, the same buffer";

  a.add_id(id_of(1));
  a.add_id(id_of(2));
  auto ids = a.changes(0);
  ASSERT_TRUE(std::holds_alternative<AvailabilityIds>(ids));
  EXPECT_EQ(std::get<AvailabilityIds>(ids).ids, (std::vector<AttachmentId>{id_of(1), id_of(2)}));
  // Counter 2 less cursor 1 asks for one id, taken from the new end of the log.
  auto newest = a.changes(1);
  EXPECT_EQ(std::get<AvailabilityIds>(newest).ids, (std::vector<AttachmentId>{id_of(2)}));
  EXPECT_TRUE(std::get<AvailabilityIds>(a.changes(a.counter())).ids.empty());

  // The change made a new encoding, which a peer reads back holding both ids.
  auto f3 = a.changes(std::nullopt);
  const auto& buf = std::get<AvailabilityFilter>(f3).data;
  // f1 keeps the old buffer alive, so the new one cannot land at the same address and the
  // comparison is meaningful.
  EXPECT_NE(buf.get(), std::get<AvailabilityFilter>(f1).data.get());
  auto remote = RemoteAvailability::from_data(*buf);
  ASSERT_TRUE(remote.has_value()) << remote.error().message();
  EXPECT_TRUE(remote->may_contain(id_of(1)));
  EXPECT_TRUE(remote->may_contain(id_of(2)));

  // Adding an id the filter already holds still counts and logs it, and keeps the encoding.
  a.add_id(id_of(2));
  // The log now holds ids 1, 2 and 2 again: cursor 2 yields the repeated entry, because cursors
  // count calls and not distinct ids.
  EXPECT_EQ(a.counter(), 3u);
  EXPECT_EQ(std::get<AvailabilityIds>(a.changes(2)).ids, (std::vector<AttachmentId>{id_of(2)}));
  EXPECT_EQ(std::get<AvailabilityFilter>(a.changes(std::nullopt)).data.get(), buf.get());

  // The cache holds the encoding weakly: once nobody holds it, the next ask encodes anew.
  std::weak_ptr<const std::vector<std::uint8_t>> weak = buf;
  f3 = AvailabilityFilter{};
  EXPECT_TRUE(weak.expired());
}

TEST(LocalAvailabilityChanges, AnOldCursorGetsTheFilterOnceTheLogIsTrimmed) {
  LocalAvailability a;
  // Capacity 100: the log keeps floor(150 / 34) = 4 ids.
  for (std::uint32_t n = 0; n < 6; ++n) a.add_id(id_of(n));
  EXPECT_EQ(a.change_log_len(), 4u);
  // The counter is 6 with 4 ids logged. Cursors 0 and 1 would need 6 and 5 ids, more than the log
  // has, while cursor 2 needs exactly 4 and gets ids 2 to 5: the oldest cursor the log can still
  // serve.
  EXPECT_TRUE(std::holds_alternative<AvailabilityFilter>(a.changes(0)));
  EXPECT_TRUE(std::holds_alternative<AvailabilityFilter>(a.changes(1)));
  auto ids = a.changes(2);
  ASSERT_TRUE(std::holds_alternative<AvailabilityIds>(ids));
  EXPECT_EQ(std::get<AvailabilityIds>(ids).ids.size(), 4u);
  EXPECT_EQ(std::get<AvailabilityIds>(ids).ids.front(), id_of(2));
}

TEST(LocalAvailabilityChangesDeathTest, ACursorAboveTheCounterIsABrokenInvariant) {
  LocalAvailability a;
  // The panic ends a child process, and the text is matched as a pattern against what that process
  // wrote to its error stream.
  EXPECT_DEATH(a.changes(1), "cursor above the counter");
}

// The envelope and map of the encoded filter as cbor2 reads them.
TEST(LocalAvailabilityChanges, EncodedFilterEnvelopeReadByCbor2) {
  LocalAvailability a;
  a.add_id(id_of(9));
  auto f = std::get<AvailabilityFilter>(a.changes(std::nullopt));
  auto envelope = tlv::decode_strict(*f.data);
  ASSERT_TRUE(envelope.has_value());
  EXPECT_EQ(envelope->semantic_tag, tlv::SemanticTag::BloomFilterGbf2);
  ASSERT_EQ(envelope->type_tags.size(), 1u);
  EXPECT_EQ(envelope->primary(), tlv::TypeTag::CBOR);
  const std::string script = R"(
import sys, cbor2
v = cbor2.loads(bytes.fromhex(sys.argv[1]))
print(list(v.keys()), [(len(s['b']), s['k']) for s in v['b']], v['e'], v['t'], v['i'], v['c'])
)";
  // A Python dict keeps insertion order, so the printed key list also pins the order in which the
  // map is written. The last two numbers are one insertion and a capacity of 100.
  EXPECT_EQ(test_support::run_python(script, hex(envelope->value.bytes())),
            "['b', 'e', 't', 'i', 'c'] [(145, 8)] 0.01 100 1 100\n");
}

TEST(RemoteAvailabilityData, UnfilteredFilterAndRefusedData) {
  RemoteAvailability unfiltered;
  EXPECT_TRUE(unfiltered.is_unfiltered());
  for (std::uint32_t n = 0; n < 10; ++n) EXPECT_TRUE(unfiltered.may_contain(id_of(n)));
  // Starting a filter from this single id would make every other attachment look absent, so an
  // unfiltered view stays unfiltered.
  unfiltered.add_id(id_of(1));
  EXPECT_TRUE(unfiltered.is_unfiltered());

  GrowableBloomFilter f;
  f.insert(id_of(1).bytes());
  auto remote = RemoteAvailability::from_data(encode_filter(f));
  ASSERT_TRUE(remote.has_value());
  EXPECT_TRUE(remote->may_contain(id_of(1)));
  // A Bloom filter may answer true for an absent id, but these two share no bit: the hashing test
  // above lists 24 distinct positions for ids 1, 2 and 3.
  EXPECT_FALSE(remote->may_contain(id_of(2)));
  remote->add_id(id_of(2));
  EXPECT_TRUE(remote->may_contain(id_of(2)));

  // Another semantic tag, none, a broken envelope, a bad map.
  tlv::TLV other(tlv::SemanticTag::ZeltoCRDT2, {tlv::TypeTag::CBOR}, f.to_cbor());
  auto r1 = RemoteAvailability::from_data(tlv::encode_to_vec(other));
  ASSERT_FALSE(r1.has_value());
  EXPECT_EQ(r1.error().kind(), AvailabilityDataError::Kind::UnknownKind);
  EXPECT_EQ(r1.error().message(), "Unknown avalability data");
  tlv::TLV untagged(std::nullopt, {tlv::TypeTag::CBOR}, f.to_cbor());
  EXPECT_EQ(RemoteAvailability::from_data(tlv::encode_to_vec(untagged)).error().kind(),
            AvailabilityDataError::Kind::UnknownKind);
  // A lone byte fails while the envelope is being decoded, before any tag is compared, hence Tlv
  // and not UnknownKind.
  EXPECT_EQ(RemoteAvailability::from_data(unhex("25")).error().kind(), AvailabilityDataError::Kind::Tlv);
  // a0 is an empty CBOR map: envelope and tags pass, and the map reader names b as the first
  // absent field.
  tlv::TLV bad(tlv::SemanticTag::BloomFilterGbf2, {tlv::TypeTag::CBOR}, unhex("a0"));
  auto r2 = RemoteAvailability::from_data(tlv::encode_to_vec(bad));
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().kind(), AvailabilityDataError::Kind::Cbor);
  EXPECT_EQ(r2.error().message(), "missing field `b`");
}

}  // namespace availability_test
}  // namespace zelto::peer::attachments::availability
