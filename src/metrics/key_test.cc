/*
 * Tests keys, labels, shared texts and level parsing through their public interface. Most key
 * tests start from a static base key and derive others with `with_labels`, then compare content,
 * storage and hash separately. Because equality looks at content alone, tests that care about
 * sharing also check `is_static`, use counts or data pointers.
 */
#include "metrics/key.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "metrics/metadata.h"

namespace zelto::metrics {
namespace {

// `constinit` makes the compiler reject this object if its initialization needs code at startup.
constinit MetricInfo kStaticInfo{kStatic, "zelto.peer.bytes_sent", "Number of bytes sent", "zelto_peer::metrics",
                                 Level::Info, MetricUnit::Bytes};

// A value that is not text, used to check that a label can be built from a formattable type.
struct ProtocolVersion {
  int major, minor;
};

}  // namespace
}  // namespace zelto::metrics

// The specialization has to stand outside `zelto::metrics`, so the namespaces are closed above and
// opened again below.
template <>
struct fmt::formatter<zelto::metrics::ProtocolVersion> : fmt::formatter<std::string_view> {
  auto format(const zelto::metrics::ProtocolVersion& v, format_context& ctx) const {
    return fmt::format_to(ctx.out(), "v{}.{}", v.major, v.minor);
  }
};

namespace zelto::metrics {
namespace {

// Copies the labels into plain string pairs, keeping order and duplicates, so that a whole list
// can be compared with one literal.
std::vector<std::pair<std::string, std::string>> label_pairs(const Key& k) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& l : k.labels().span()) out.emplace_back(l.key().view(), l.value().view());
  return out;
}

TEST(Key, StaticDeclarationsAllocateNothing) {
  const Key& k = kStaticInfo.key;
  EXPECT_TRUE(k.name().is_static());
  EXPECT_TRUE(k.labels().is_static());
  EXPECT_TRUE(kStaticInfo.description.is_static());
  EXPECT_EQ(kStaticInfo.collectable, 0);
  Key copy = k;  // copies static pointers only
  EXPECT_TRUE(copy.name().is_static());
  EXPECT_EQ(copy, k);
}

TEST(Key, WithLabelsAppendsInOrder) {
  Key base(kStatic, "zelto.test");
  Key a = base.with_labels({Label("a", "1")});
  Key ab = a.with_labels({Label("b", "2")});
  // The same label again is appended, not merged or replaced, so `aa` holds two equal labels and
  // differs from `a`.
  Key aa = a.with_labels({Label("a", "1")});
  EXPECT_EQ(label_pairs(ab), (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(aa.labels().size(), 2u);
  EXPECT_NE(aa, a);
  EXPECT_NE(aa, ab);
  // The name is shared, not copied: a static name stays static.
  EXPECT_TRUE(ab.name().is_static());
  Key shared_name(ArcStr::shared("zelto.shared"));
  // The count is read first and compared relatively, so the test does not depend on how many
  // owners the name starts with.
  long before = shared_name.name().use_count();
  Key labelled = shared_name.with_labels({Label("x", "y")});
  EXPECT_EQ(labelled.name().use_count(), before + 1);
  // Equal addresses prove sharing; equal text alone would also hold for a copy.
  EXPECT_EQ(labelled.name().view().data(), shared_name.name().view().data());

  Key same = ab.with_labels({});
  EXPECT_EQ(same, ab);
  // Each key computes its own hash here, since `with_labels` returns a key with an empty hash
  // cell.
  EXPECT_EQ(same.hash(), ab.hash());
  EXPECT_FALSE(base.with_labels({}).labels().is_static());  // a shared empty array
  // Equality compares the spans, so an allocated empty list equals the static empty one.
  EXPECT_EQ(base.with_labels({}), base);
}

TEST(Key, LabelOrderMatters) {
  Key base(kStatic, "zelto.test");
  Key ab = base.with_labels({Label("a", "1"), Label("b", "2")});
  Key ba = base.with_labels({Label("b", "2"), Label("a", "1")});
  EXPECT_NE(ab, ba);
  // The labels are fed to the hash in list order, so swapping them changes the input bytes.
  EXPECT_NE(ab.hash(), ba.hash());
  // Separators keep label boundaries apart.
  EXPECT_NE(base.with_labels({Label("ab", "c")}).hash(), base.with_labels({Label("a", "bc")}).hash());
}

TEST(Key, EqualityIgnoresTheHashCell) {
  Key x = Key(kStatic, "zelto.test").with_labels({Label("k", "v")});
  // Same content as `x`, but with a shared name and other argument types, so only a comparison by
  // content can make the two equal.
  Key y = Key(ArcStr::shared("zelto.test")).with_labels({Label(ArcStr::shared("k"), std::string("v"))});
  EXPECT_FALSE(y.hash_cached());
  std::uint64_t hx = x.hash();
  EXPECT_TRUE(x.hash_cached());
  EXPECT_FALSE(y.hash_cached());
  // At this point `x` has a cached hash and `y` has none, and they must still be equal.
  EXPECT_EQ(x, y);
  EXPECT_EQ(hx, y.hash());
  EXPECT_EQ(hx, KeyHash::compute("zelto.test", x.labels().span()));
  Key copy = x;
  // The copy constructor carries the hash cell over, so the copy need not hash again.
  EXPECT_TRUE(copy.hash_cached());
}

TEST(Key, ConcurrentFirstHashAgrees) {
  Key k = Key(kStatic, "zelto.concurrent").with_labels({Label("t", "1")});
  // Hashes a separate key with the same content, so that `k` itself is still unhashed when the
  // threads start.
  std::uint64_t expected = Key(k.name(), k.labels()).hash();
  std::vector<std::thread> threads;
  std::vector<std::uint64_t> seen(8);
  // `seen` has its full size before any thread starts and `i` is captured by value, so each thread
  // writes only its own element.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = k.hash(); });
  for (auto& t : threads) t.join();
  for (auto h : seen) EXPECT_EQ(h, expected);
}

TEST(Key, TextForm) {
  Key base(kStatic, "zelto.peer.bytes_sent");
  struct Case {
    Key key;
    std::string text;
  } cases[] = {
      {base, "zelto.peer.bytes_sent"},
      {base.with_labels({Label("sync", "doc")}), R"(zelto.peer.bytes_sent{sync="doc"})"},
      {base.with_labels({Label("sync", "doc"), Label("peer", "p1")}), R"(zelto.peer.bytes_sent{sync="doc", peer="p1"})"},
      // Nothing is escaped.
      {base.with_labels({Label("v", "a\"b,c}")}), "zelto.peer.bytes_sent{v=\"a\"b,c}\"}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.key.to_string(), c.text);
    // The fmt formatter goes through `to_string`, so both ways must give the same text.
    EXPECT_EQ(fmt::format("{}", c.key), c.text);
  }
  EXPECT_EQ(labels_to_string(cases[2].key.labels()), R"(sync="doc", peer="p1")");
}

TEST(Label, ValuesFromNonTextKeepTheirTextForm) {
  Label version("version", ProtocolVersion{4, 1});
  Label number("count", 42);
  EXPECT_EQ(version.value(), "v4.1");
  EXPECT_EQ(number.value(), "42");
  // Both members are always fresh shared texts, even from literals.
  Label lit("sync", "doc");
  EXPECT_FALSE(lit.key().is_static());
  EXPECT_FALSE(lit.value().is_static());
}

TEST(ArcStr, ComparesContentsNotAddresses) {
  ArcStr s(kStatic, "abc");
  ArcStr t = ArcStr::shared("abc");
  EXPECT_EQ(s, t);
  EXPECT_TRUE(s.is_static());
  EXPECT_FALSE(t.is_static());
  EXPECT_FALSE(s == ArcStr::shared("abd"));
  // A default-constructed text reads as empty.
  EXPECT_EQ(ArcStr().view(), "");
}

TEST(Level, ParsingAndText) {
  struct Case {
    std::string_view text;
    std::optional<Level> level;
  } cases[] = {
      {"trace", Level::Trace}, {"TRACE", Level::Trace}, {"debug", Level::Debug}, {"DEBUG", Level::Debug},
      {"info", Level::Info},   {"INFO", Level::Info},   {"Trace", {}},          {"Info", {}},
      {" info", {}},           {"info ", {}},           {"", {}},               {"warn", {}},
  };
  for (const auto& c : cases) {
    auto r = parse_level(c.text);
    // Presence is compared first; the levels themselves are compared only when both sides have
    // one.
    EXPECT_EQ(r.has_value(), c.level.has_value()) << c.text;
    if (c.level && r) {
      EXPECT_EQ(*r, *c.level) << c.text;
    }
  }
  EXPECT_EQ(ParseLevelError::message(), "provided string was not `info`, `debug` or `trace`");
  EXPECT_EQ(ParseLevelError::debug(), "ParseLevelError");
  EXPECT_EQ(ParseLevelError::description(), "failed to parse Level");
  EXPECT_EQ(level_text(Level::Trace), "trace");
  EXPECT_EQ(level_text(Level::Debug), "debug");
  EXPECT_EQ(level_text(Level::Info), "info");
  AtomicLevel lvl(Level::Info);
  lvl.store(Level::Debug);
  EXPECT_EQ(lvl.load(), Level::Debug);
}

}  // namespace
}  // namespace zelto::metrics
