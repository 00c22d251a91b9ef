/*
 * Checks the diff in two ways: exact step lists for small hand-made sequences, and general
 * properties of the steps for random ones. The content hash is checked separately, by spelling out
 * the byte string it should cover and having Python and OpenSSL hash that string. Both outside
 * hashes run as shell commands, so those checks need /usr/bin/python3 and an openssl with the
 * SIPHASH MAC.
 */
#include "heckel/heckel.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "test_support/hex.h"
#include "test_support/run.h"

namespace zelto::heckel {
namespace {

// An element: its key, and a content hash.
struct El {
  std::string key;
  std::uint64_t hash = 0;
};

// One element per character, all with hash 0, so no Update can appear until a test changes a hash.
std::vector<El> els(std::string_view keys) {
  std::vector<El> out;
  for (char c : keys) out.push_back({std::string(1, c), 0});
  return out;
}

// The explicit reference return type matters: it makes diff_ key its table by pointers into the
// elements. Without it the lambda would return a copy and the by-value path would run instead.
std::vector<DiffStep> run(const std::vector<El>& o, const std::vector<El>& n) {
  return diff_(std::span<const El>(o), std::span<const El>(n), [](const El& e) -> const std::string& { return e.key; },
               [](const El& e) { return e.hash; });
}

using S = DiffStep;

TEST(HeckelDiffTest, StepsOfSmallSequences) {
  struct Case {
    const char* name;
    std::string old_keys;
    std::string new_keys;
    std::vector<DiffStep> want;
  };
  // In the last case C goes from 2 to 1 with one deletion before it, and E from 4 to 2 with two,
  // so neither is a Move; F is then inserted at 3.
  const std::vector<Case> cases = {
      {"both empty", "", "", {}},
      {"all inserted", "", "ABC", {S::insert(0), S::insert(1), S::insert(2)}},
      {"all deleted, ascending", "AB", "", {S::remove(0), S::remove(1)}},
      {"equal", "ABC", "ABC", {}},
      {"rotation reports every displaced element", "ABC", "CAB", {S::move(2, 0), S::move(0, 1), S::move(1, 2)}},
      {"shift by a deletion and an insertion is no move", "ABC", "BCD", {S::remove(0), S::insert(2)}},
      {"insert at the front", "AB", "XAB", {S::insert(0)}},
      {"surplus old occurrence is deleted", "XX", "X", {S::remove(1)}},
      {"repeated keys pair in order", "AXX", "XAX", {S::move(1, 0), S::move(0, 1)}},
      {"surplus new occurrence is inserted", "X", "XX", {S::insert(1)}},
      {"swap", "AB", "BA", {S::move(1, 0), S::move(0, 1)}},
      {"delete in the middle then insert at the end", "ABCDE", "ACEF", {S::remove(1), S::remove(3), S::insert(3)}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(els(c.old_keys), els(c.new_keys)), c.want) << c.name;
  }
}

TEST(HeckelDiffTest, ChangedContentIsAnUpdateAtTheNewPosition) {
  auto o = els("ABC");
  auto n = els("ABC");
  n[1].hash = 7;
  EXPECT_EQ(run(o, n), (std::vector<DiffStep>{S::update(1)}));

  // Changed and moved: the update comes first, right before the move.
  auto moved = els("CAB");
  moved[0].hash = 9;
  EXPECT_EQ(run(o, moved), (std::vector<DiffStep>{S::update(0), S::move(2, 0), S::move(0, 1), S::move(1, 2)}));
}

// Here the key is a temporary, so the table must store the key itself rather than a pointer to it.
TEST(HeckelDiffTest, KeysReturnedByValueWork) {
  const std::vector<int> o = {1, 2, 3};
  const std::vector<int> n = {3, 1, 2, 4};
  auto steps = diff_(std::span<const int>(o), std::span<const int>(n), [](int v) { return v % 10; },
                     [](int) { return std::uint64_t{0}; });
  EXPECT_EQ(steps, (std::vector<DiffStep>{S::move(2, 0), S::move(0, 1), S::move(1, 2), S::insert(3)}));
}

// Random sequences over a small alphabet (repeats included), checked against what any correct
// pairing must give: deletions and insertions number the unmatched occurrences; an element that
// is neither inserted nor moved sits where the deletions and insertions put it; a move joins
// equal keys; an update marks a changed hash.
TEST(HeckelDiffTest, RandomSequencesKeepTheStepContract) {
  // The fixed seed gives the same sequences on each run, so a failing round can be repeated.
  std::mt19937 rng(12345);
  for (int round = 0; round < 500; ++round) {
    // Six keys over up to eleven elements make repeats common, and three hash values let paired
    // elements both match and differ. A length of 0 is possible too.
    auto gen = [&](std::size_t len) {
      std::vector<El> v;
      for (std::size_t i = 0; i < len; ++i) v.push_back({std::string(1, char('a' + rng() % 6)), rng() % 3});
      return v;
    };
    const auto o = gen(rng() % 12);
    const auto n = gen(rng() % 12);
    const auto steps = run(o, n);

    std::map<std::string, std::pair<int, int>> counts;
    for (const auto& e : o) ++counts[e.key].first;
    for (const auto& e : n) ++counts[e.key].second;
    // A key pairs as often as its rarer side has it: three old and two new occurrences give two
    // pairs and one deletion.
    std::size_t paired = 0;
    for (const auto& [key, c] : counts) paired += static_cast<std::size_t>(std::min(c.first, c.second));

    std::vector<bool> deleted(o.size()), inserted(n.size()), moved(n.size()), updated(n.size());
    std::size_t n_del = 0, n_ins = 0;
    // Once another kind of step has set this to 1, a later Delete fails the assertion.
    std::size_t phase = 0;  // deletions come first
    for (const auto& s : steps) {
      switch (s.kind) {
        case DiffStep::Kind::Delete:
          ASSERT_EQ(phase, 0u);
          deleted[s.old_pos] = true;
          ++n_del;
          break;
        case DiffStep::Kind::Insert:
          phase = 1;
          inserted[s.new_pos] = true;
          ++n_ins;
          break;
        case DiffStep::Kind::Move:
          phase = 1;
          // The check is complete at this point because all deletions precede the first Move.
          ASSERT_FALSE(deleted[s.old_pos]);
          EXPECT_EQ(o[s.old_pos].key, n[s.new_pos].key);
          moved[s.new_pos] = true;
          break;
        case DiffStep::Kind::Update:
          phase = 1;
          updated[s.new_pos] = true;
          break;
      }
    }
    EXPECT_EQ(n_del, o.size() - paired);
    EXPECT_EQ(n_ins, n.size() - paired);
    // The old elements that survive, in old order: what a list would hold after the deletions
    // alone.
    std::vector<const El*> kept;
    for (std::size_t j = 0; j < o.size(); ++j)
      if (!deleted[j]) kept.push_back(&o[j]);
    std::size_t ins_before = 0;
    // Taking away the insertions before i gives the index among the survivors. For ABC to BCD the
    // survivors are B and C, so new positions 0 and 1 must hold them, and D at 2 is skipped as
    // inserted.
    for (std::size_t i = 0; i < n.size(); ++i) {
      if (inserted[i]) {
        ++ins_before;
        continue;
      }
      // A moved element still takes up a position, so ins_before stays as it is.
      if (moved[i]) continue;
      ASSERT_LT(i - ins_before, kept.size());
      const El& partner = *kept[i - ins_before];
      EXPECT_EQ(partner.key, n[i].key) << "round " << round << " position " << i;
      EXPECT_EQ(updated[i], partner.hash != n[i].hash) << "round " << round << " position " << i;
    }
  }
}

// Offers just the as_ref() that content_hash calls on an actor; the span points into bytes and is
// valid while the actor lives.
struct FakeActor {
  std::vector<std::uint8_t> bytes;
  std::span<const std::uint8_t> as_ref() const { return bytes; }
};

// CPython hashes bytes with SipHash-1-3 under a zero key when PYTHONHASHSEED=0.
std::uint64_t python_siphash(const std::vector<std::uint8_t>& bytes) {
  const std::string out = test_support::run_checked(
      "PYTHONHASHSEED=0 /usr/bin/python3 -c 'import sys; print(hash(bytes.fromhex(sys.argv[1])) % (1 << 64))' " +
      test_support::hex(bytes));
  // The modulo in the script makes the number non-negative, so it fits the unsigned 64-bit parse,
  // which stops at the newline.
  return std::stoull(out);
}

// OpenSSL's SipHash MAC with one compression and three finalisation rounds, a zero key and an
// 8-byte tag, which it prints as the little-endian bytes of the hash.
std::uint64_t openssl_siphash(const std::vector<std::uint8_t>& bytes) {
  const std::string out = test_support::run_checked(
      "/usr/bin/python3 -c 'import sys; sys.stdout.buffer.write(bytes.fromhex(sys.argv[1]))' " +
      test_support::hex(bytes) +
      " | openssl mac -macopt hexkey:00000000000000000000000000000000 -macopt size:8 -macopt c-rounds:1"
      " -macopt d-rounds:3 SIPHASH");
  // The 8-byte tag is printed as 16 hex digits; cutting there drops the line end.
  const auto tag = test_support::unhex(out.substr(0, 16));
  std::uint64_t h = 0;
  for (std::size_t i = 0; i < tag.size(); ++i) h |= static_cast<std::uint64_t>(tag[i]) << (8 * i);
  return h;
}

TEST(HeckelContentHashTest, MatchesAnOutsideSipHashOfTheDocumentBytes) {
  const std::vector<std::uint8_t> id = {0x01, 0x02, 0x03};
  const std::vector<std::pair<FakeActor, std::uint64_t>> summary = {{{{0xAA, 0xBB}}, 5}, {{{0xCC}}, 0x0102030405}};
  // The id length 3 as eight bytes, the id, then each actor followed by its counter in eight
  // bytes. The counter 0x0102030405 shows the byte order: 05 04 03 02 01, then three zeros.
  std::vector<std::uint8_t> expect_bytes = {3, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x02, 0x03, 0xAA, 0xBB, 5, 0, 0, 0, 0, 0, 0, 0,
                                            0xCC, 0x05, 0x04, 0x03, 0x02, 0x01, 0, 0, 0};
  const auto h = content_hash(id, summary);
  EXPECT_EQ(h, python_siphash(expect_bytes));
  EXPECT_EQ(h, openssl_siphash(expect_bytes));

  // A counter that changes or an actor that joins changes the hash; the same input hashes alike.
  EXPECT_EQ(h, content_hash(id, summary));
  auto bumped = summary;
  bumped[0].second = 6;
  EXPECT_NE(h, content_hash(id, bumped));
  auto grown = summary;
  grown.push_back({{{0xDD}}, 1});
  EXPECT_NE(h, content_hash(id, grown));
}

}  // namespace
}  // namespace zelto::heckel
