// The in-place reader against byte examples, and against the full CBOR codec as the
// reference on random documents.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "cbor/cbor.h"
#include "test_support/hex.h"
#include "ucbor/ucbor.h"

namespace zelto::ucbor {
namespace {

using Bytes = std::vector<std::uint8_t>;

using test_support::unhex;
using Path = std::vector<std::string_view>;

std::expected<std::optional<std::uint32_t>, Error> seek(const Bytes& b, const Path& p) {
  return Atom::seek_offset(b, p);
}

TEST(Ucbor, ParseBuildsTheFlatIndex) {
  const Bytes in = unhex("a2 6161 01 6162 02");
  std::vector<PartLink> entries;
  auto root = Atom::parse(in, entries);
  ASSERT_TRUE(root);
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0].kind, Kind::Map);
  EXPECT_EQ(entries[0].next, 5u);
  const std::uint32_t nexts[] = {5, 2, 3, 4, 5};
  const std::uint32_t offsets[] = {0, 1, 3, 4, 6};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(entries[i].next, nexts[i]) << i;
    EXPECT_EQ(entries[i].offset, offsets[i]) << i;
  }
  auto b = root->get_field("b");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->index(), 4u);
  EXPECT_EQ(b->link().as_u64(in), 2u);
  EXPECT_FALSE(root->get_field("c"));
  EXPECT_FALSE(b->get_field("b"));  // not a map
}

TEST(Ucbor, GetFieldJumpsOverSubtreesAndFirstDuplicateWins) {
  // {"x": [1, {"a": 9}], 5: "a", "a": 1, "a": 2}
  const Bytes in = unhex("a4 6178 8201a1616109 05 6161 6161 01 6161 02");
  std::vector<PartLink> entries;
  auto root = Atom::parse(in, entries);
  ASSERT_TRUE(root);
  auto a = root->get_field("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->as_u64(), 1u);  // an integer key never matches; the first "a" wins
  auto x = root->get_field("x");
  ASSERT_TRUE(x);
  EXPECT_EQ(x->kind(), Kind::Array);
  EXPECT_EQ(x->link().next, 7u);
}

TEST(Ucbor, SeekOffset) {
  // {"a": {"b": [7], "c": {"d": 4}}, "e": 5}
  const Bytes in = unhex("a2 6161 a2 6162 8107 6163 a1 6164 04 6165 05");
  EXPECT_EQ(seek(in, {}).value(), 0u);
  EXPECT_EQ(seek(in, {"e"}).value(), 16u);
  EXPECT_EQ(seek(in, {"a", "b"}).value(), 6u);
  EXPECT_EQ(seek(in, {"a", "c", "d"}).value(), 13u);
  EXPECT_EQ(seek(in, {"z"}).value(), std::nullopt);          // first key missing
  EXPECT_EQ(seek(in, {"a", "b", "x"}).value(), std::nullopt);  // through a non-map
  EXPECT_EQ(seek(in, {"a", "d"}).value(), std::nullopt);
  EXPECT_EQ(seek(unhex("8101"), {"a"}).value(), std::nullopt);  // the root is no map
  // A tagged last value answers with the head after the tag; a tagged map is not entered.
  const Bytes tagged = unhex("a2 6161 c1 05 6162 c1 a1 6163 01");
  EXPECT_EQ(seek(tagged, {"a"}).value(), 4u);
  EXPECT_EQ(seek(tagged, {"b", "c"}).value(), std::nullopt);
  EXPECT_EQ(seek(unhex("c1 a1 6161 01"), {"a"}).value(), std::nullopt);
  // Indefinite maps and chunked keys.
  EXPECT_EQ(seek(unhex("bf 7f 6161 ff 01 6162 bf 6163 02 ff ff"), {"b", "c"}).value(), 11u);
  // Malformed input before the answer is an error, after it goes unnoticed.
  EXPECT_FALSE(seek(unhex("a2 6178 fc 6161 01"), {"a"}));
  EXPECT_EQ(seek(unhex("a2 6161 01 6178 fc"), {"a"}).value(), 3u);
  EXPECT_FALSE(seek(unhex("a2 6161 01"), {"b"}));  // runs out of input
  EXPECT_EQ(seek(unhex("a5 6161 01"), {"a"}).value(), 3u);  // ... but only where it walks
}

TEST(Ucbor, SeekFieldBeforeStopsAtTheLaterKey) {
  // {"a": 1, "c": 3} followed by bytes that are not CBOR: never read.
  const Bytes in = unhex("a3 6161 01 6163 03 fc fc");
  EXPECT_EQ(Atom::seek_field_before(in, "b", "c").value(), std::nullopt);
  EXPECT_EQ(Atom::seek_field_before(in, "a", "c").value(), 3u);
  EXPECT_FALSE(Atom::seek_field_before(in, "b", "z"));
}

TEST(Ucbor, Strings) {
  const Bytes in = unhex("7f 6161 6162 ff");
  std::vector<PartLink> entries;
  auto s = Atom::parse(in, entries);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->eq_str("ab"));
  EXPECT_FALSE(s->eq_str("a"));
  EXPECT_FALSE(s->eq_str("abc"));
  auto content = s->link().as_str_bytes(in);
  ASSERT_TRUE(content);
  EXPECT_TRUE(content->is_owned());
  EXPECT_EQ(content->str(), "ab");
  EXPECT_EQ(parse_indef_bytes(3, std::span(in).subspan(1)), 5u);

  const Bytes empty = unhex("5fff");
  auto e = Atom::parse(empty, entries);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->as_any_bytes()->bytes().size(), 0u);
  EXPECT_FALSE(e->link().as_str_bytes(empty));  // bytes, not text
  EXPECT_FALSE(e->eq_str(""));

  const Bytes def = unhex("63 616263");
  auto d = Atom::parse(def, entries);
  ASSERT_TRUE(d);
  auto v = d->as_any_bytes();
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->is_owned());
  EXPECT_EQ(v->bytes().data(), def.data() + 1);
}

TEST(Ucbor, Numbers) {
  std::vector<PartLink> entries;
  const Bytes half = unhex("f93c00");
  EXPECT_EQ(Atom::parse(half, entries)->as_f64(), 1.0);
  const Bytes single = unhex("fa47c35000");
  EXPECT_EQ(Atom::parse(single, entries)->as_f64(), 100000.0);
  const Bytes dbl = unhex("fb3ff199999999999a");
  EXPECT_EQ(Atom::parse(dbl, entries)->as_f64(), 1.1);
  const Bytes neg = unhex("3863");
  auto n = Atom::parse(neg, entries);
  EXPECT_EQ(n->as_i128(), -100);
  EXPECT_FALSE(n->as_u64());
  const Bytes most_negative = unhex("3bffffffffffffffff");
  EXPECT_EQ(Atom::parse(most_negative, entries)->as_i128(), -(static_cast<__int128>(1) << 64));
  const Bytes t = unhex("f5");
  auto b = Atom::parse(t, entries);
  EXPECT_EQ(b->kind(), Kind::Boolean);
  EXPECT_EQ(b->link().info, 1);
  // Bytes after the first item are ignored.
  const Bytes two = unhex("0102");
  auto first = Atom::parse(two, entries);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->as_u64(), 1u);
  EXPECT_EQ(entries.size(), 1u);
}

TEST(Ucbor, RefusesMalformedInput) {
  const char* bad[] = {
      "",          "bf6161ff",  // break after a key
      "8201ff",                 // break in a definite array
      "ff",        "c1ff",      // break at the top, as a tag's content
      "6261",                   // content beyond the input
      "f810",      "fc",        // two-byte form of a one-byte simple value; reserved
      "1c",        "5c",        "7f 7f6161ff ff",  // reserved info; nested indefinite chunk
      "5f 6161 ff",              // text chunk in a byte string
      "7f 6161",                 // no break
      "9f 01",     "a1 01",     // containers cut short
      "9b 0000000080000000",    // 2^31 items
      "bb 0000000040000000",    // 2^30 pairs
      "1b 00",
  };
  std::vector<PartLink> entries;
  for (const char* h : bad) {
    const Bytes in = unhex(h);
    auto r = Atom::parse(in, entries);
    ASSERT_FALSE(r) << h;
    EXPECT_EQ(r.error(), Error::InvalidCbor);
    EXPECT_EQ(message(r.error()), "Invalid Cbor");
  }
  EXPECT_TRUE(Atom::parse(unhex("9f 01 02 ff"), entries));
  EXPECT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].next, 3u);
}

// Simple values other than false, true, null and undefined are well-formed CBOR: records may
// carry them in members their readers pass over, so the index takes them as the codec does.
TEST(Ucbor, SimpleValuesAgreeWithTheCodec) {
  struct Case {
    const char* hex;
    bool well_formed;
  };
  const Case cases[] = {
      {"e0", true},        {"f3", true},         {"f0", true},       {"f820", true},  {"f8ff", true},
      {"a2 00 80 06 ea", true},                  {"9f f0 f8ff ff", true},            {"c1 f3", true},
      {"f800", false},     {"f813", false},      {"f818", false},    {"f81f", false}, {"f8", false},
      {"fc", false},       {"fd", false},        {"fe", false},      {"82 f3", false},
  };
  std::vector<PartLink> entries;
  for (const auto& c : cases) {
    const Bytes in = unhex(c.hex);
    cbor::Reader r(in);
    EXPECT_EQ(r.read_raw().has_value(), c.well_formed) << c.hex;
    auto parsed = Atom::parse(in, entries);
    ASSERT_EQ(parsed.has_value(), c.well_formed) << c.hex;
  }
  std::vector<PartLink> e;
  auto one = Atom::parse(unhex("f8ff"), e);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->kind(), Kind::Simple);
  EXPECT_EQ(one->as_u64(), std::nullopt);
  // Found past, by the index and by the walkers.
  const Bytes rec = unhex("a3 6161 f0 6162 f820 6163 01");
  auto m = Atom::parse(rec, e);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->get_field("b")->kind(), Kind::Simple);
  EXPECT_EQ(m->get_field("c")->as_u64(), 1u);
  const std::string_view c[] = {"c"};
  EXPECT_EQ(Atom::seek_offset(rec, c).value(), 10u);
  EXPECT_EQ(Atom::seek_field_before(rec, "c", "d").value(), 10u);
}

TEST(Ucbor, DepthLimit) {
  std::vector<PartLink> entries;
  Bytes ok(254, 0x81);
  ok.push_back(0x80);  // 255 levels
  EXPECT_TRUE(Atom::parse(ok, entries));
  EXPECT_EQ(entries.size(), 255u);
  EXPECT_EQ(entries[0].next, 255u);
  Bytes deep(255, 0x81);
  deep.push_back(0x80);  // 256 levels
  EXPECT_FALSE(Atom::parse(deep, entries));
  // Tags take a slot too.
  Bytes tagged(254, 0x81);
  tagged.insert(tagged.end(), {0xc1, 0x80});
  EXPECT_FALSE(Atom::parse(tagged, entries));
  // The walkers share the limit.
  Bytes maps;
  for (int i = 0; i < 256; ++i) maps.insert(maps.end(), {0xa1, 0x61, 0x61});
  maps.push_back(0x01);
  const Path a(256, "a");
  EXPECT_FALSE(Atom::seek_offset(maps, a));
  const Path a255(255, "a");
  EXPECT_EQ(Atom::seek_offset(std::span(maps).subspan(3), a255).value(), 765u);
}

// ---------------------------------------------------------------------------------------
// Random documents: lookups agree with a straightforward reading through the CBOR codec.

void random_value(std::mt19937_64& rng, cbor::Writer& w, int depth);

std::string random_key(std::mt19937_64& rng) {
  static const char* keys[] = {"a", "b", "c", "id", "name", "", "long key with spaces"};
  return keys[rng() % 7];
}

void random_map(std::mt19937_64& rng, cbor::Writer& w, int depth) {
  const auto n = rng() % 6;
  const bool indefinite = rng() % 3 == 0;
  indefinite ? w.begin_map() : w.map(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    switch (rng() % 6) {
      case 0: w.u64(rng() % 5); break;  // a key that is no text
      case 1: {
        const std::string k = random_key(rng);
        w.begin_text();
        w.text(k.substr(0, k.size() / 2));
        w.text(k.substr(k.size() / 2));
        w.end();
        break;
      }
      default: w.text(random_key(rng));
    }
    random_value(rng, w, depth + 1);
  }
  if (indefinite) w.end();
}

void random_value(std::mt19937_64& rng, cbor::Writer& w, int depth) {
  const auto k = rng() % (depth < 5 ? 10 : 6);
  switch (k) {
    case 0: w.u64(rng() >> (rng() % 64)); break;
    case 1: w.i64(-static_cast<std::int64_t>(rng() >> 2)); break;
    case 2: w.f64(static_cast<double>(rng() % 1000) / 8); break;
    case 3: w.text(random_key(rng)); break;
    case 4: w.bytes(Bytes(rng() % 5, 0xaa)); break;
    case 5: rng() % 2 ? w.null() : w.boolean(true); break;
    case 6: {
      const auto n = rng() % 4;
      w.array(n);
      for (std::uint64_t i = 0; i < n; ++i) random_value(rng, w, depth + 1);
      break;
    }
    case 7:
      w.tag(rng() % 30);
      random_value(rng, w, depth + 1);
      break;
    default: random_map(rng, w, depth);
  }
}

// The reference: follows the path with the codec's reader. Tagged maps are not entered and
// the first matching key wins, as the walkers promise.
std::optional<std::uint32_t> reference_seek(const Bytes& in, const Path& path) {
  cbor::Reader r(in);
  auto it = r.next();
  if (!it) return std::nullopt;
  for (std::size_t level = 0; level < path.size(); ++level) {
    if (it->type != cbor::Type::Map || it->tag_count != 0) return std::nullopt;
    bool found = false;
    for (;;) {
      auto key = r.next();
      if (!key || key->type == cbor::Type::End) return std::nullopt;
      const bool match = key->type == cbor::Type::Text && key->text() == path[level];
      if (!r.skip_rest(*key)) return std::nullopt;
      if (match) {
        it = r.next();
        found = true;
        break;
      }
      if (!r.skip()) return std::nullopt;
    }
    if (!found || !it) return std::nullopt;
  }
  return static_cast<std::uint32_t>(it->offset);
}

TEST(Ucbor, RandomDocumentsAgreeWithTheCodec) {
  std::mt19937_64 rng(99);
  std::vector<PartLink> entries;
  int found = 0;
  for (int doc = 0; doc < 500; ++doc) {
    cbor::Writer w;
    random_map(rng, w, 0);
    const Bytes in = w.take();
    auto root = Atom::parse(in, entries);
    ASSERT_TRUE(root);
    // The flat index covers the whole document and every entry's next is past itself.
    EXPECT_EQ(entries[0].next, entries.size());
    for (std::uint32_t i = 0; i < entries.size(); ++i) ASSERT_GT(entries[i].next, i);

    for (int q = 0; q < 10; ++q) {
      Path path;
      std::vector<std::string> keys;
      const auto len = 1 + rng() % 3;
      for (std::uint64_t i = 0; i < len; ++i) keys.push_back(random_key(rng));
      for (const auto& k : keys) path.push_back(k);
      const auto want = reference_seek(in, path);
      auto got = Atom::seek_offset(in, path);
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, want);
      if (path.size() == 1) {
        // seek_field_before with a key that never occurs is seek_offset.
        EXPECT_EQ(Atom::seek_field_before(in, path[0], "zzz").value(), want);
      }
      // get_field follows the same keys through the index (it enters tagged maps, so
      // compare only where the walker found the value).
      if (want) {
        ++found;
        std::optional<Atom> a = *root;
        for (auto k : path) a = a ? a->get_field(k) : std::nullopt;
        ASSERT_TRUE(a);
        EXPECT_EQ(a->link().offset, *want);
      }
    }
    // Every strict prefix is refused by parse.
    for (std::size_t cut = 0; cut < in.size(); cut += 1 + in.size() / 8)
      EXPECT_FALSE(Atom::parse(std::span(in).first(cut), entries));
  }
  EXPECT_GT(found, 200);
}

TEST(Ucbor, MutatedInputNeverReadsOutOfBounds) {
  // Under the sanitizers this is the check that matters; parse's verdict must also agree
  // with the codec wherever the codec accepts the same item.
  std::mt19937_64 rng(5);
  std::vector<PartLink> entries;
  for (int doc = 0; doc < 300; ++doc) {
    cbor::Writer w;
    random_map(rng, w, 0);
    Bytes in = w.take();
    for (int m = 0; m < 20; ++m) {
      Bytes b = in;
      b[rng() % b.size()] = static_cast<std::uint8_t>(rng());
      if (rng() % 4 == 0) b.resize(rng() % b.size());
      auto parsed = Atom::parse(b, entries);
      if (parsed) {
        cbor::Reader r(b, cbor::ReadOptions{.max_depth = 255, .validate_utf8 = false});
        EXPECT_TRUE(r.read_raw());
        for (const auto& e : entries) {
          (void)e.as_f64(b);
          (void)e.as_i128(b);
          (void)e.as_str_bytes(b);
        }
        (void)parsed->get_field("a");
      }
      (void)Atom::seek_offset(b, Path{"a", "b"});
      (void)Atom::seek_field_before(b, "b", "c");
    }
  }
}

}  // namespace
}  // namespace zelto::ucbor
