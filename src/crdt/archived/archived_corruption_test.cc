// Archives from outside: every truncation and random single-bit flips of document, diff and
// actor-pair archives must either fail validation or open and then read and convert without
// leaving the buffer (the suite runs under ASan and UBSan; every input is copied into a buffer
// of its exact size so that a read past it is caught).
#include <gtest/gtest.h>

#include <random>

#include "crdt/archived/archived_document.h"
#include "crdt/archived/archived_test_util.h"

namespace zelto::crdt::archived_corruption_test {
namespace {

using testing::arkv::rich_document;
using testing::arkv::touch;
using v5::document::ArchivedDocument;
using v5::document::ArchivedDocumentDiff;
using v5::document::ArchivedFullDocumentDiffWithActor;
using v5::document::Document;
using v5::document::DocumentDiff;
using Bytes = std::vector<std::uint8_t>;

enum class Kind { Document, Diff, Pair };

struct Outcome {
  int accepted = 0;
  int refused = 0;
};

// Opens `bytes` as an archive from outside and, when accepted, reads everything.
void exercise(Kind kind, const Bytes& bytes, Outcome& out) {
  const Bytes exact(bytes);  // exact-size heap buffer
  switch (kind) {
    case Kind::Document: {
      auto v = ArchivedDocument::open(exact);
      if (!v) {
        ++out.refused;
        return;
      }
      ++out.accepted;
      (void)v->deserialize();
      (void)v->summary().to_owned();
      (void)v->actor_id().to_owned();
      touch(v->root());
      return;
    }
    case Kind::Diff: {
      auto v = ArchivedDocumentDiff::open(exact);
      if (!v) {
        ++out.refused;
        return;
      }
      ++out.accepted;
      (void)v->deserialize();
      (void)v->version().to_owned();
      (void)v->reference_version().to_owned();
      if (v->has_diff()) touch(v->diff());
      return;
    }
    case Kind::Pair: {
      auto v = ArchivedFullDocumentDiffWithActor::open(exact);
      if (!v) {
        ++out.refused;
        return;
      }
      ++out.accepted;
      (void)v->deserialize();
      auto root = v->nested_root();
      ASSERT_TRUE(root.has_value());  // validated with its nested archive
      (void)root->deserialize();
      touch(root->root());
      (void)v->to_document();
      return;
    }
  }
}

struct Sample {
  Kind kind;
  Bytes bytes;
};

std::vector<Sample> samples() {
  const Document d = rich_document();
  auto doc = v5::document::archive_document(d);
  EXPECT_TRUE(doc.has_value());
  DocumentDiff diff;
  diff.version = d.summary;
  diff.reference_version = Summary{{testing::actor(2), 11}};
  diff.diff = d.root.aw_diff(diff.reference_version);
  auto diff_bytes = v5::document::archive_diff(diff);
  EXPECT_TRUE(diff_bytes.has_value());
  auto pair = v5::document::archive_actor_pair({testing::actor(5), *doc});
  EXPECT_TRUE(pair.has_value());
  return {{Kind::Document, *doc}, {Kind::Diff, *diff_bytes}, {Kind::Pair, *pair}};
}

TEST(ArchivedCorruption, EveryTruncationIsRefusedOrReadsSafely) {
  for (const Sample& s : samples()) {
    Outcome out;
    for (std::size_t n = 0; n < s.bytes.size(); ++n) exercise(s.kind, Bytes(s.bytes.begin(), s.bytes.begin() + n), out);
    // The root moves with the end of the buffer, so nearly every prefix is refused.
    EXPECT_GT(out.refused, 0);
    Outcome whole;
    exercise(s.kind, s.bytes, whole);
    EXPECT_EQ(whole.accepted, 1);
  }
}

TEST(ArchivedCorruption, RandomBitFlipsAreRefusedOrReadSafely) {
  std::mt19937_64 rng(0x666c6970);
  for (const Sample& s : samples()) {
    Outcome out;
    for (int i = 0; i < 1500; ++i) {
      Bytes b = s.bytes;
      const std::size_t bit = rng() % (b.size() * 8);
      b[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
      exercise(s.kind, b, out);
    }
    // Flips in counters, amounts, values and padding-free bytes are still valid archives.
    EXPECT_GT(out.accepted, 0);
    EXPECT_GT(out.refused, 0);
  }
}

TEST(ArchivedCorruption, RandomMultiByteDamageIsRefusedOrReadSafely) {
  std::mt19937_64 rng(0x64616d67);
  for (const Sample& s : samples()) {
    Outcome out;
    for (int i = 0; i < 400; ++i) {
      Bytes b = s.bytes;
      const int n = 1 + static_cast<int>(rng() % 6);
      for (int k = 0; k < n; ++k) b[rng() % b.size()] = static_cast<std::uint8_t>(rng());
      exercise(s.kind, b, out);
    }
    EXPECT_GT(out.refused, 0);
  }
}

}  // namespace
}  // namespace zelto::crdt::archived_corruption_test
