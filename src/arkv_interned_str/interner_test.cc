#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "arkv_interned_str/interner.h"

namespace zelto::arkv_interned_str {
namespace {

using Buf = std::vector<std::uint8_t>;

InlineId id_of(std::string_view s) {
  return InlineId::from({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

std::size_t count_occurrences(const Buf& hay, std::string_view needle) {
  std::size_t n = 0;
  auto it = hay.begin();
  while ((it = std::search(it, hay.end(), needle.begin(), needle.end())) != hay.end()) {
    ++n;
    ++it;
  }
  return n;
}

TEST(InlineId, HoldsLengthInLastByte) {
  InlineId a = id_of("site-a");
  EXPECT_EQ(a.size(), 6u);
  EXPECT_EQ(a.raw[31], 6);
  EXPECT_EQ(a, id_of("site-a"));
  EXPECT_FALSE(a == id_of("site-b"));
  EXPECT_FALSE(id_of("") == id_of(std::string_view("\0", 1)));
  EXPECT_EQ(id_of(std::string(31, 'x')).size(), 31u);
}

TEST(InlineIdDeath, ThirtyTwoBytesIsABrokenInvariant) {
  EXPECT_DEATH(id_of(std::string(32, 'x')), "32 bytes");
}

TEST(ActorIdInterner, OneActorWrittenOnceForAThousandUses) {
  InterningWriter w;
  const InlineId actor = id_of("actor-0123456789");
  std::vector<std::uint32_t> positions;
  for (int i = 0; i < 1000; ++i) positions.push_back(w.serialize_interned(actor));
  EXPECT_EQ(w.data().size(), actor.size());
  EXPECT_TRUE(std::all_of(positions.begin(), positions.end(), [](std::uint32_t p) { return p == 0; }));
  EXPECT_EQ(w.actor_ids().size(), 1u);
}

TEST(ActorIdInterner, RemembersTheFirst48Only) {
  InterningWriter w;
  std::vector<InlineId> ids;
  for (int i = 0; i < 60; ++i) ids.push_back(id_of("actor-" + std::to_string(100 + i)));  // 9 bytes each
  std::vector<std::uint32_t> first;
  for (const auto& id : ids) first.push_back(w.serialize_interned(id));
  EXPECT_EQ(w.data().size(), 60u * 9);
  EXPECT_EQ(w.actor_ids().size(), 48u);
  // Second round: the first 48 are found where they were; the others are written again.
  for (int i = 0; i < 60; ++i) {
    const std::uint32_t pos = w.serialize_interned(ids[i]);
    if (i < 48) {
      EXPECT_EQ(pos, first[i]) << i;
    } else {
      EXPECT_GE(pos, 60u * 9) << i;
    }
  }
  EXPECT_EQ(w.data().size(), 72u * 9);
  // Every position holds the id's bytes.
  for (int i = 0; i < 60; ++i) {
    auto b = ids[i].bytes();
    EXPECT_TRUE(std::equal(b.begin(), b.end(), w.data().begin() + first[i]));
  }
}

TEST(DotInterner, KeysByActorAndCounterWithCapacity96) {
  DotInterner dots(42);
  const InlineId a = id_of("a"), b = id_of("b");
  EXPECT_FALSE(dots.lookup(DotKey{a, 1}));
  dots.insert(DotKey{a, 1}, 10);
  EXPECT_EQ(dots.lookup(DotKey{a, 1}), 10u);
  EXPECT_FALSE(dots.lookup(DotKey{a, 2}));
  dots.insert(DotKey{a, 2}, 20);
  EXPECT_FALSE(dots.lookup(DotKey{b, 1}));
  dots.insert(DotKey{b, 1}, 30);
  EXPECT_EQ(dots.lookup(DotKey{a, 2}), 20u);
  EXPECT_EQ(dots.lookup(DotKey{b, 1}), 30u);
  for (std::uint64_t c = 100; c < 300; ++c) {
    if (!dots.lookup(DotKey{a, c})) dots.insert(DotKey{a, c}, static_cast<std::uint32_t>(c));
  }
  EXPECT_EQ(dots.size(), 96u);
  EXPECT_EQ(dots.lookup(DotKey{a, 192}), 192u);  // the 96th remembered
  EXPECT_FALSE(dots.lookup(DotKey{a, 193}));
  // An insertion without a preceding missed lookup remembers nothing.
  DotInterner fresh(1);
  fresh.insert(DotKey{a, 1}, 5);
  EXPECT_EQ(fresh.size(), 0u);
}

TEST(BytesInterner, SharedKeysInlineKeysAndLongKeys) {
  // Two maps using an 11-byte key share its bytes; a 2-byte key is inline in both; a 30-byte
  // key is written twice.
  const std::string k11 = "eleven-key!", k2 = "k2", k30(30, 'L');
  std::map<std::string, std::uint8_t> m{{k11, 1}, {k2, 2}, {k30, 3}};
  std::vector<std::map<std::string, std::uint8_t>> both{m, m};
  InterningWriter w;
  archive::write(w, both);
  auto out = std::move(w).finish();
  ASSERT_TRUE(out);
  EXPECT_EQ(count_occurrences(*out, k11), 1u);
  EXPECT_EQ(count_occurrences(*out, k30), 2u);
  auto back = archive::from_archive<std::vector<std::map<std::string, std::uint8_t>>>(*out);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, both);

  // Without an interner the 11-byte key is written twice.
  auto plain = archive::to_archive(both);
  ASSERT_TRUE(plain);
  EXPECT_EQ(count_occurrences(*plain, k11), 2u);
}

TEST(BytesInterner, KeysOutsideNineToTwentyThreeBytesAreNotInterned) {
  std::map<std::string, std::uint8_t> m{{std::string(9, 'n'), 1}, {std::string(23, 't'), 2}, {std::string(24, 'f'), 3}};
  std::vector<std::map<std::string, std::uint8_t>> both{m, m};
  InterningWriter w;
  archive::write(w, both);
  auto out = std::move(w).finish();
  ASSERT_TRUE(out);
  EXPECT_EQ(count_occurrences(*out, std::string(9, 'n')), 1u);
  EXPECT_EQ(count_occurrences(*out, std::string(23, 't')), 1u);
  EXPECT_EQ(count_occurrences(*out, std::string(24, 'f')), 2u);
  // Text values are never interned.
  InterningWriter v;
  archive::write(v, std::vector<std::string>{std::string(12, 'v'), std::string(12, 'v')});
  EXPECT_EQ(v.data().size(), 12u * 2 + 8 * 2 + 8);
}

TEST(BytesInterner, StopsWhenTheArenaIsFull) {
  BytesInterner keys(7);
  auto key = [](int i) {
    std::string k = "key-" + std::to_string(i);
    k.resize(18, '.');
    return k;
  };
  for (int i = 0; i < 178; ++i) {
    ASSERT_FALSE(keys.lookup(key(i)));
    keys.insert(key(i), static_cast<std::uint32_t>(i * 100));
  }
  EXPECT_EQ(keys.arena_used(), 178u * 23);  // 4094 bytes
  EXPECT_FALSE(keys.lookup(key(178)));
  keys.insert(key(178), 1);  // 23 more bytes would need 4117
  EXPECT_EQ(keys.size(), 178u);
  EXPECT_FALSE(keys.lookup(key(178)));
  for (int i = 0; i < 178; ++i) EXPECT_EQ(keys.lookup(key(i)), static_cast<std::uint32_t>(i * 100));
}

TEST(BytesInterner, StopsAt192Keys) {
  BytesInterner keys(3);
  for (int i = 0; i < 250; ++i) {
    std::string k = "k" + std::to_string(1000 + i) + "....";  // 9 bytes, 14 per record
    if (!keys.lookup(k)) keys.insert(k, static_cast<std::uint32_t>(i));
  }
  EXPECT_EQ(keys.size(), 192u);
  EXPECT_EQ(keys.lookup("k1191...."), 191u);
  EXPECT_FALSE(keys.lookup("k1192...."));
  EXPECT_FALSE(keys.lookup(std::string(256, 'x')));
}

// A document-like write: actor ids, dots and keys, with more distinct values than any table
// holds. The bytes must not depend on the seeds.
Buf write_sample(InterningWriter& w) {
  std::vector<std::map<std::string, std::uint32_t>> maps;
  for (int m = 0; m < 40; ++m) {
    std::map<std::string, std::uint32_t> one;
    for (int k = 0; k < 12; ++k) one["field-name-" + std::to_string((m * 7 + k) % 230)] = static_cast<std::uint32_t>(k);
    maps.push_back(std::move(one));
  }
  for (int i = 0; i < 300; ++i) {
    InlineId actor = id_of("actor-" + std::to_string(i % 70));
    const std::uint32_t pos = w.serialize_interned(actor);
    DotKey dot{actor, static_cast<std::uint64_t>(i % 130)};
    intern(w.dots(), dot, [&] {
      const std::uint32_t at = w.pos();
      w.put_offset(pos);
      w.put(static_cast<std::uint32_t>(actor.size()));
      w.put(dot.counter);
      return at;
    });
  }
  archive::write(w, maps);
  return w.data();
}

TEST(Interners, OutputDoesNotDependOnSeeds) {
  InterningWriter a(1, 2, 3), b(0xdeadbeef, 0xfeedface, 0x12345678);
  InterningWriter c;  // random seeds
  Buf x = write_sample(a), y = write_sample(b), z = write_sample(c);
  EXPECT_EQ(x, y);
  EXPECT_EQ(x, z);
  EXPECT_EQ(a.actor_ids().size(), 48u);
  EXPECT_EQ(a.dots().size(), 96u);
  EXPECT_GT(a.keys().size(), 100u);
}

TEST(Interners, ARestartedWriterWritesAsAFreshOne) {
  // A small write after one that filled every table, then a full one after the small one: a
  // position, a count or an arena offset left from the write before shows in the bytes, as the
  // small write's actor, dot and key were all remembered by the full one.
  auto small = [](InterningWriter& w) {
    const InlineId actor = id_of("actor-3");
    for (int i = 0; i < 2; ++i) {
      const std::uint32_t pos = w.serialize_interned(actor);
      intern(w.dots(), DotKey{actor, 3}, [&] {
        const std::uint32_t at = w.pos();
        w.put_offset(pos);
        w.put(std::uint64_t{3});
        return at;
      });
    }
    archive::write(w, std::vector<std::map<std::string, std::uint32_t>>{{{"field-name-7", 1}}, {{"field-name-7", 2}}});
    return w.data();
  };
  InterningWriter fresh_small, fresh_full;
  const Buf want_small = small(fresh_small), want_full = write_sample(fresh_full);
  InterningWriter w;
  write_sample(w);
  w.fail(archive::Error::kUnsupported);
  Buf kept;
  kept.reserve(4096);
  const auto* room = kept.data();
  w.restart(std::move(kept));
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(w.pos(), 0u);
  EXPECT_EQ(w.data().data(), room);  // the buffer's capacity is taken, not a new one
  EXPECT_EQ(small(w), want_small);
  EXPECT_EQ(w.actor_ids().size(), 1u);
  EXPECT_EQ(w.dots().size(), 1u);
  EXPECT_EQ(w.keys().size(), 1u);
  w.restart({});
  EXPECT_EQ(write_sample(w), want_full);
  EXPECT_EQ(w.dots().size(), 96u);
  w.restart({});
  EXPECT_EQ(write_sample(w), want_full);
  auto out = std::move(w).finish();
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, want_full);
}

}  // namespace
}  // namespace zelto::arkv_interned_str
