/*
 * Tests the filter at two levels: the keyed wrapper with its fingerprint layout, revision and
 * configuration, and the bare table with hashes built by hand to force collisions. The table cases
 * run with both slot widths where the width matters. Expected sizes follow from the capacity
 * formula, and random cases use fixed seeds, so a failure can be repeated. The fingerprint test
 * compares against the external xxhsum tool and is skipped where that is not installed.
 */
#include "store/doc_id_filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <tuple>

#include "backend_sqlite3/opening/builder_test_support.h"
#include "configuration/store.h"
#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"
#include "types/ids/document_id.h"

namespace zelto::store::doc_id_filter {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The id's bytes in the form the filter hashes, copied so that they outlive the temporary id.
Bytes id_bytes(const std::string& text) {
  auto id = types::DocumentId::from_trusted_str(text);
  return Bytes(id.bytes().begin(), id.bytes().end());
}

// An independent XXH3-64 digest: the bytes go through a file to xxhsum, and the 16 hex digits
// after the last "= " of its output are parsed. Searching from the end keeps a "= " in the path
// from matching.
std::uint64_t xxhsum_h3(const Bytes& bytes) {
  test_support::TempDir dir("zelto-doc-id-filter");
  test_support::write_file(dir / "key", bytes);
  auto out = test_support::run_checked("xxhsum -H3 " + test_support::shell_quote((dir / "key").string()));
  auto eq = out.rfind("= ");
  EXPECT_NE(eq, std::string::npos) << out;
  return std::stoull(out.substr(eq + 2, 16), nullptr, 16);
}

// value() throws if create refuses the sizes, which fails the calling test.
DocIdFilter filter(std::uint64_t initial, std::uint64_t max, double rate) {
  return DocIdFilter(QuotientFilter::create(initial, max, rate).value());
}

// Covers a plain key, an empty collection with an empty id, and a non-ASCII collection with a text
// of 300 characters, a length that does not fit one byte.
TEST(DocIdFilter, FingerprintIsXxh3OfTheKeyLayout) {
  if (!test_support::tool_available("xxhsum")) GTEST_SKIP() << "xxhsum is not installed";
  for (const auto& [collection, id] : std::vector<std::pair<std::string, Bytes>>{
           {"cars", id_bytes("abc")}, {"", id_bytes("")}, {"längere Sammlung", id_bytes(std::string(300, 'x'))}}) {
    // Builds the key as one buffer without using the filter's code, so the digest also checks that
    // hashing in pieces follows the same order.
    Bytes key(collection.begin(), collection.end());
    key.push_back(0xFF);
    auto n = static_cast<std::uint64_t>(id.size());
    for (int i = 0; i < 8; ++i, n >>= 8) key.push_back(static_cast<std::uint8_t>(n & 0xFF));
    key.insert(key.end(), id.begin(), id.end());
    EXPECT_EQ(DocIdFilter::fingerprint(collection, id), xxhsum_h3(key)) << collection;
  }
  // The separator keeps the collection and the id apart.
  EXPECT_NE(DocIdFilter::fingerprint("ab", id_bytes("c")), DocIdFilter::fingerprint("a", id_bytes("bc")));
}

// One filter passes through all the steps, so their order matters and each expected revision is
// the running total. Three steps must leave it alone: clearing an empty filter, removing under
// another collection and removing an absent key.
TEST(DocIdFilter, ContentChangesMoveTheRevision) {
  auto f = filter(0, 1000, 0.01);
  const auto a = id_bytes("a");
  // `result` is what `act` returns; `revision` and `contains_a` are the state after the step.
  struct Step {
    std::string what;
    std::function<bool(DocIdFilter&)> act;
    bool result;
    std::uint64_t revision;
    bool contains_a;
  };
  const std::vector<Step> steps{
      {"clear of an empty filter", [](DocIdFilter& f) { f.clear(); return true; }, true, 0, false},
      {"insert", [&](DocIdFilter& f) { return f.insert_new("c", a).has_value(); }, true, 1, true},
      {"insert again counts", [&](DocIdFilter& f) { return f.insert_new("c", a).has_value(); }, true, 2, true},
      {"other collection is another key", [&](DocIdFilter& f) { return f.remove("d", a); }, false, 2, true},
      {"remove one count", [&](DocIdFilter& f) { return f.remove("c", a); }, true, 3, true},
      {"remove the last count", [&](DocIdFilter& f) { return f.remove("c", a); }, true, 4, false},
      {"remove of an absent key", [&](DocIdFilter& f) { return f.remove("c", a); }, false, 4, false},
      {"insert before clear", [&](DocIdFilter& f) { return f.insert_new("c", a).has_value(); }, true, 5, true},
      {"clear of a non-empty filter", [](DocIdFilter& f) { f.clear(); return f.is_empty(); }, true, 6, false},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(s.act(f), s.result) << s.what;
    EXPECT_EQ(f.revision(), s.revision) << s.what;
    EXPECT_EQ(f.contains("c", a), s.contains_a) << s.what;
  }
}

// Starts at the largest revision, so a single insertion causes the wrap.
TEST(DocIdFilter, RevisionWrapsToZeroWithAnAlert) {
  auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Error);
  std::optional<logging::ScopedSinks> capture(std::in_place, logging::installed_sinks_and(sink));
  DocIdFilter f(QuotientFilter::create(0, 1000, 0.01).value(), std::numeric_limits<std::uint64_t>::max());
  ASSERT_TRUE(f.insert_new("c", id_bytes("a")));
  // Ends the capture before the checks, so the events read below come from the insertion alone.
  capture.reset();
  EXPECT_EQ(f.revision(), 0u);
  auto events = sink->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "[ALERT] - DocIdFilter: overflow in revision counter");
  EXPECT_EQ(events[0].level, logging::Level::Error);
}

// The rate of 1e-6 gives 20 remainder bits and 27-bit fingerprints. Two ids with equal
// fingerprints would share an entry and leave len() behind the number of insertions, so the exact
// counts below need distinct ones.
TEST(DocIdFilter, GrowsUpToItsMaximumThenRefuses) {
  // 100 entries need 128 slots at the largest size, which hold ceil(128 * 19 / 20) = 122.
  auto f = filter(0, 100, 1e-6);
  // An initial capacity of 0 starts at the smallest table. It has a capacity of 48 here, so the
  // 49th id causes the doubling to 128 slots.
  EXPECT_EQ(f.filter().slot_count(), 64u);
  std::vector<Bytes> ids;
  std::optional<CapacityExceeded> refused;
  for (int i = 0; i < 200 && !refused; ++i) {
    ids.push_back(id_bytes("id" + std::to_string(i)));
    auto r = f.insert_new("c", ids.back());
    // Stops the loop with the refused id as the last of `ids`, 123 in all, which is why the check
    // of held ids below leaves out the last one.
    if (!r) refused = r.error();
  }
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->max_capacity, 122u);
  EXPECT_EQ(f.len(), 122u);
  EXPECT_EQ(f.revision(), 122u);  // the refused key changed nothing
  EXPECT_EQ(f.filter().slot_count(), 128u);
  EXPECT_FALSE(f.contains("c", ids.back()));
  for (std::size_t i = 0; i + 1 < ids.size(); ++i) EXPECT_TRUE(f.contains("c", ids[i])) << i;
  // A key already held still counts up when the filter is full.
  EXPECT_TRUE(f.insert_new("c", ids.front()));
  // Removing one makes room again.
  EXPECT_TRUE(f.remove("c", ids[5]));
  // ids[5] had a single count, so its removal brought len() down to 121 and the id refused before
  // now fits.
  EXPECT_TRUE(f.insert_new("c", ids.back()));
}

// The error rates of the cases below give fingerprints that fit four-byte slots (0.01) and
// fingerprints that need eight (1e-12).
constexpr double kNarrowAndWide[] = {0.01, 1e-12};

// The eleven entries form one run. Home 63 fills slots 63 and 0 to 3, home 0 is pushed to 4 to 6,
// and home 62 takes 62, 7 and 8. Removals therefore have to shift entries back across the table's
// end.
TEST(QuotientFilter, RemovalKeepsEveryOtherEntryReachable) {
  for (double rate : kNarrowAndWide) {
    SCOPED_TRACE(rate);
    // 64 slots and 13-bit fingerprints (46-bit at the lower rate): the leading six bits of a hash
    // choose its home slot and the next seven tell entries apart. Runs collide, cross the table's
    // end and wrap to its start.
    auto f = QuotientFilter::create(0, 40, rate).value();
    ASSERT_EQ(f.slot_count(), 64u);
    EXPECT_EQ(f.slot_bytes(), rate == 0.01 ? 4u : 8u);
    // Bits 58 to 63 are the home and bits 51 to 57 the remainder, so `low` must stay below 128.
    // The wider fingerprints have zeros after these bits.
    auto hash = [&](std::uint64_t home, std::uint64_t low) { return (home << 58) | (low << 51); };
    std::vector<std::uint64_t> hashes;
    for (std::uint64_t low = 1; low <= 5; ++low) hashes.push_back(hash(63, low));  // wraps past the end
    for (std::uint64_t low = 1; low <= 3; ++low) hashes.push_back(hash(0, low));
    for (std::uint64_t low = 1; low <= 3; ++low) hashes.push_back(hash(62, low));
    for (auto h : hashes) ASSERT_TRUE(f.insert(h, 10));
    // The fixed seed makes the removal order repeatable with a given standard library.
    std::mt19937_64 rng(7);
    auto remaining = hashes;
    std::shuffle(remaining.begin(), remaining.end(), rng);
    while (!remaining.empty()) {
      EXPECT_TRUE(f.remove(remaining.back()));
      EXPECT_FALSE(f.contains(remaining.back()));
      remaining.pop_back();
      // Checked after each removal, because a wrong shift could hide an entry that a later removal
      // happens to expose again.
      for (auto h : remaining) EXPECT_TRUE(f.contains(h)) << std::hex << h;
      EXPECT_EQ(f.len(), remaining.size());
    }
  }
}

// At the widest fingerprints a four-byte slot takes (31 bits) and the narrowest that need eight
// (32), the smallest and the largest fingerprint are held and removed like any other.
TEST(QuotientFilter, TheExtremeFingerprintsOfEitherSlotWidthAreHeld) {
  // 64 slots: 6 quotient bits beside 25 or 26 more.
  for (auto [rate, bits, bytes] :
       {std::tuple{std::ldexp(1.0, -25), 31u, 4u}, std::tuple{std::ldexp(1.0, -26), 32u, 8u}}) {
    SCOPED_TRACE(bits);
    // The rates are powers of two, so log2 gives exactly 25 or 26 and no rounding adds a bit.
    auto f = QuotientFilter::create(0, 40, rate).value();
    ASSERT_EQ(f.fingerprint_bits(), bits);
    EXPECT_EQ(f.slot_bytes(), bytes);
    // All ones is stored as 2^31 or 2^32, the latter being too large for four bytes. Hash 0 is
    // stored as 1, which keeps it apart from an empty slot.
    const std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t next = largest << (64 - bits + 1);  // the same home, the last bit clear
    for (std::uint64_t h : {largest, std::uint64_t{0}, next}) ASSERT_TRUE(f.insert(h, 10));
    EXPECT_EQ(f.len(), 3u);
    for (std::uint64_t h : {largest, std::uint64_t{0}, next}) EXPECT_TRUE(f.contains(h)) << std::hex << h;
    // `largest` sits in slot 63, 0 in slot 0 and `next`, also at home in 63, in slot 1. The
    // removal must leave 0 where it is and bring `next` back to 63.
    EXPECT_TRUE(f.remove(largest));
    EXPECT_FALSE(f.contains(largest));
    EXPECT_TRUE(f.contains(next));
    EXPECT_TRUE(f.contains(0));
  }
}

// Inserts 20000 random hashes and removes 6667, so the table starts at 64 slots and grows several
// times between removals. `held` is the exact reference set.
TEST(QuotientFilter, ChurnHasNoFalseNegativesAndFewFalsePositives) {
  for (double rate : kNarrowAndWide) {
    SCOPED_TRACE(rate);
    auto f = QuotientFilter::create(0, 100000, rate).value();
    std::mt19937_64 rng(11);
    std::set<std::uint64_t> held;
    for (int round = 0; round < 20000; ++round) {
      auto h = rng();
      // With no practical limit on counts, two hashes sharing a fingerprint are counted
      // separately, and removing one leaves the other found.
      ASSERT_TRUE(f.insert(h, std::numeric_limits<std::uint64_t>::max()));
      held.insert(h);
      if (round % 3 == 0) {
        auto victim = held.begin();
        EXPECT_TRUE(f.remove(*victim));
        held.erase(victim);
      }
    }
    for (auto h : held) ASSERT_TRUE(f.contains(h));
    int false_positives = 0;
    constexpr int kProbes = 100000;
    for (int i = 0; i < kProbes; ++i) false_positives += f.contains(rng());
    // A loose bound: 13333 entries among 2^24 fingerprints at the 0.01 rate predict about 80 hits,
    // against a limit of 2000.
    EXPECT_LT(false_positives, kProbes / 50);  // twice the 1 % rate
  }
}

// In order: a rate at each excluded end, a zero maximum, an initial capacity above the maximum,
// and a maximum beyond 2^40 slots.
TEST(QuotientFilter, RefusedSizes) {
  for (auto [initial, max, rate] : std::vector<std::tuple<std::uint64_t, std::uint64_t, double>>{
           {0, 1000, 0.0}, {0, 1000, 1.0}, {0, 0, 0.01}, {2000, 1000, 0.01},
           {0, std::numeric_limits<std::uint64_t>::max(), 0.01}}) {
    EXPECT_FALSE(QuotientFilter::create(initial, max, rate)) << initial << " " << max << " " << rate;
  }
  // 1024 slots hold at most 973 entries, so 1000 needs the next size.
  EXPECT_EQ(QuotientFilter::create(1000, 1000, 0.01)->slot_count(), 2048u);
}

TEST(DocIdFilter, SizedFromTheParametersWithDefaultsForRefusedSizes) {
  backend_sqlite3::testing::Instance inst;
  // The default maximum, 1000000, needs 2^21 slots, of four bytes at the default error rate.
  EXPECT_EQ(DocIdFilter::new_as_configured(inst.registry()).filter().max_capacity(), 1992295u);
  EXPECT_EQ(DocIdFilter::new_as_configured(inst.registry()).filter().slot_bytes(), 4u);
  inst.set<std::uint64_t>("doc_id_filter_max_capacity", 100000);
  inst.set<std::uint64_t>("doc_id_filter_initial_capacity", 5000);
  auto configured = DocIdFilter::new_as_configured(inst.registry());
  // 100000 entries need 2^17 slots, and ceil(131072 * 19 / 20) = 124519.
  EXPECT_EQ(configured.filter().max_capacity(), 124519u);
  // 4096 slots hold 3892 entries, too few for 5000, so the table starts at 8192.
  EXPECT_EQ(configured.filter().slot_count(), 8192u);
  EXPECT_EQ(configured.revision(), 0u);

  auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Error);
  std::optional<logging::ScopedSinks> capture(std::in_place, logging::installed_sinks_and(sink));
  // The maximum is still set to 100000 here, so finding the default maximum below shows that the
  // fallback replaces every size and not just the refused rate.
  inst.set<double>("doc_id_filter_error_rate", 0.0);
  auto fallback = DocIdFilter::new_as_configured(inst.registry());
  capture.reset();
  EXPECT_EQ(fallback.filter().max_capacity(), 1992295u);
  ASSERT_FALSE(sink->events().empty());
  EXPECT_EQ(sink->events()[0].message, "DocIdFilter: failed to create QFilter");
}

}  // namespace
}  // namespace zelto::store::doc_id_filter
