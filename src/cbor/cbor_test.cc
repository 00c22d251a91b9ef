// Writer and reader against RFC 8949's Appendix A, an outside decoder/encoder (python3-cbor2)
// on random values in both directions, and the reader's refusals.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "cbor/cbor.h"
#include "cbor/head.h"
#include "test_support/hex.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"

namespace zelto::cbor {
namespace {

using Bytes = std::vector<std::uint8_t>;

using test_support::unhex;
using test_support::hex;
// A test-side tree that keeps everything the wire can say (indefinite lengths, chunks,
// tags, float widths), so that decoding and re-encoding can be compared byte for byte.
struct Node {
  // For items read from the wire, type, arg, f, width and indefinite are copies of the reader's
  // Item. The default Node, a Null with no children, is already a valid leaf.
  Type type = Type::Null;
  // Its meaning follows type: the value of an Unsigned, n in -1 - n for a Negative, the tag
  // number, the simple value, or nonzero for true. For arrays and maps write_node goes by
  // kids.size() instead.
  std::uint64_t arg = 0;
  double f = 0;
  // write_node goes by f alone, so a float read at a wider width than it needs comes out narrower.
  std::uint8_t width = 0;  // float width as read; 0 = shortest
  bool indefinite = false;
  // A definite string must have one chunk even when it is empty, because write_node and diag index
  // chunks[0]. An indefinite one may have none, as 5fff does.
  std::vector<Bytes> chunks;  // strings: one chunk when definite
  // A map needs an even number of entries and a tag exactly one. write_node halves the size for
  // the pair count and reads kids[0] for a tag without checking.
  std::vector<Node> kids;     // array elements; map keys and values alternating; tag content
};

// Turns an item the caller has already pulled, plus whatever it contains, into a Node. Children
// are pulled from the same reader, so on success r stands just behind the whole item. The first
// reader error ends the recursion and is handed up unchanged.
std::expected<Node, Error> read_node(Reader& r, const Item& it) {
  Node n;
  n.type = it.type;
  n.arg = it.arg;
  n.f = it.f;
  n.width = it.float_width;
  n.indefinite = it.indefinite;
  if (it.is_string()) {
    if (!it.indefinite) {
      n.chunks.emplace_back(it.data.begin(), it.data.end());
    } else {
      // Re-split the validated chunk sequence with a nested reader.
      Reader cr(it.data.first(it.data.size() - 1));
      // The last byte, the break, was cut off above, so only whole definite strings remain. For 5f
      // 42 0102 43 030405 ff the nested reader sees 42 0102 43 030405 and yields two chunks; for
      // 5f ff it sees nothing and chunks stays empty.
      while (cr.remaining() > 0) {
        auto c = cr.next();
        if (!c) return std::unexpected(c.error());
        n.chunks.emplace_back(c->data.begin(), c->data.end());
      }
    }
  }
  // The reader reports End for definite containers as well as for those closed by a break, so one
  // loop serves both. Map keys and values arrive in turn and are stored that way.
  if (it.type == Type::Array || it.type == Type::Map) {
    for (;;) {
      auto c = r.next();
      if (!c) return std::unexpected(c.error());
      if (c->type == Type::End) break;
      auto k = read_node(r, *c);
      if (!k) return k;
      n.kids.push_back(std::move(*k));
    }
  }
  // A tag is not closed by an End: exactly one item follows it. A break in that place is already
  // refused by the reader, so no End reaches read_node here.
  if (it.type == Type::Tag) {
    auto c = r.next();
    if (!c) return std::unexpected(c.error());
    auto k = read_node(r, *c);
    if (!k) return k;
    n.kids.push_back(std::move(*k));
  }
  return n;
}

// Reads exactly one item that must fill the whole input. The caller's other options, such as
// strict_keys, are kept, but tag skipping is forced off; otherwise tags would never become nodes
// and could not be written back.
std::expected<Node, Error> parse(const Bytes& b, ReadOptions o = {}) {
  o.skip_tags = false;
  Reader r(b, o);
  auto it = r.next();
  if (!it) return std::unexpected(it.error());
  auto n = read_node(r, *it);
  if (!n) return n;
  // Without this check 820102 03 would parse as [1, 2] and the extra byte would go unnoticed.
  if (auto f = r.finish(); !f) return std::unexpected(f.error());
  return n;
}

// The counterpart of read_node: one call writes one node with all its children. Lengths, counts
// and indefinite forms come from the node, while head and float widths are left to the writer.
void write_node(Writer& w, const Node& n) {
  switch (n.type) {
    case Type::Unsigned: w.u64(n.arg); break;
    case Type::Negative: w.negative(n.arg); break;
    case Type::Bytes:
    case Type::Text:
      if (!n.indefinite) {
        n.type == Type::Bytes ? w.bytes(n.chunks[0])
                              : w.text(std::string_view(reinterpret_cast<const char*>(n.chunks[0].data()),
                                                        n.chunks[0].size()));
      } else {
        // Between the begin call and end() each chunk is written as an ordinary definite string,
        // so the chunk boundaries that were read survive.
        n.type == Type::Bytes ? w.begin_bytes() : w.begin_text();
        for (const auto& c : n.chunks)
          n.type == Type::Bytes
              ? w.bytes(c)
              : w.text(std::string_view(reinterpret_cast<const char*>(c.data()), c.size()));
        w.end();
      }
      break;
    case Type::Array:
    case Type::Map:
      // A definite head announces its count up front: an array counts elements, a map counts
      // pairs, so four kids give map(2). An indefinite container has no count and needs end()
      // after its children instead.
      if (n.indefinite)
        n.type == Type::Array ? w.begin_array() : w.begin_map();
      else
        n.type == Type::Array ? w.array(n.kids.size()) : w.map(n.kids.size() / 2);
      for (const auto& k : n.kids) write_node(w, k);
      if (n.indefinite) w.end();
      break;
    case Type::Tag:
      w.tag(n.arg);
      write_node(w, n.kids[0]);
      break;
    case Type::Bool: w.boolean(n.arg != 0); break;
    case Type::Null: w.null(); break;
    case Type::Undefined: w.undefined(); break;
    case Type::Float: w.f64(n.f); break;
    case Type::Simple: w.simple(static_cast<std::uint8_t>(n.arg)); break;
    case Type::End: break;
  }
}

// Diagnostic notation, close to RFC 8949 section 8.
std::string diag(const Node& n) {
  // Text is copied without escaping. The bytes 62 22 5c therefore print as a quote, a quote, a
  // backslash and a quote, which is what the table expects.
  auto str = [](const Bytes& b) { return std::string(b.begin(), b.end()); };
  auto join = [](const std::vector<std::string>& parts) {
    std::string s;
    for (std::size_t i = 0; i < parts.size(); ++i) s += (i ? ", " : "") + parts[i];
    return s;
  };
  switch (n.type) {
    case Type::Unsigned: return std::to_string(n.arg);
    case Type::Negative: {
      // -1 - arg, also beyond int64.
      unsigned __int128 v = static_cast<unsigned __int128>(n.arg) + 1;
      std::string d;
      // std::to_string has no 128-bit overload, so digits are peeled off from the right and put in
      // front. An arg of 99 gives v = 100, then the digits 0, 0 and 1, and so "-100". The largest
      // arg, 2^64 - 1, gives 2^64, which 64 bits could not hold.
      do {
        d.insert(d.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
      } while (v);
      return "-" + d;
    }
    case Type::Bytes:
    case Type::Text: {
      std::vector<std::string> parts;
      for (const auto& c : n.chunks)
        parts.push_back(n.type == Type::Bytes ? "h'" + hex(c) + "'" : "\"" + str(c) + "\"");
      // A definite string prints its single chunk bare. An indefinite one keeps the brackets
      // whatever its chunk count, so an empty one prints as "(_ )".
      return n.indefinite ? "(_ " + join(parts) + ")" : parts[0];
    }
    case Type::Array:
    case Type::Map: {
      std::vector<std::string> parts;
      // A map entry takes two kids, so the map branch steps i once more on top of the loop's own
      // step.
      for (std::size_t i = 0; i < n.kids.size(); ++i) {
        if (n.type == Type::Map) {
          parts.push_back(diag(n.kids[i]) + ": " + diag(n.kids[i + 1]));
          ++i;
        } else {
          parts.push_back(diag(n.kids[i]));
        }
      }
      const char* open = n.type == Type::Array ? "[" : "{";
      const char* close = n.type == Type::Array ? "]" : "}";
      // The marker keeps its trailing space even when nothing follows, which gives "[_ ]" for
      // 9fff.
      if (n.indefinite) return std::string(open) + "_ " + join(parts) + close;
      return open + join(parts) + close;
    }
    case Type::Tag: return std::to_string(n.arg) + "(" + diag(n.kids[0]) + ")";
    case Type::Bool: return n.arg ? "true" : "false";
    case Type::Null: return "null";
    case Type::Undefined: return "undefined";
    case Type::Float: {
      // NaN and the infinities are named before formatting. A NaN's sign and payload are not
      // shown, so NaNs of every width print alike.
      if (std::isnan(n.f)) return "NaN";
      if (std::isinf(n.f)) return n.f < 0 ? "-Infinity" : "Infinity";
      std::string s = fmt::format("{}", n.f);
      // fmt prints 65504.0 as "65504", which would look like an integer. The suffix marks it as a
      // float; "1e+300" already has an e and stays as it is, and "-0" becomes "-0.0".
      if (s.find_first_of(".e") == std::string::npos) s += ".0";
      return s;
    }
    case Type::Simple: return fmt::format("simple({})", n.arg);
    case Type::End: return "?";
  }
  return "?";
}

// ---------------------------------------------------------------------------------------

struct AppendixA {
  // Lower case and without spaces, because it is compared as text with the output of hex().
  const char* hex;
  // Must match the output of diag() character for character, spaces included.
  const char* diag;
  bool canonical;  // re-encoding the decoded item gives the same bytes
};

// The rows marked false are the infinities and NaNs in single and double width, since the writer
// puts those in half precision. The big integers c249... and c349... stay tags 2 and 3 around a
// byte string, because parse keeps tags.
const AppendixA kAppendixA[] = {
    {"00", "0", true},
    {"01", "1", true},
    {"0a", "10", true},
    {"17", "23", true},
    {"1818", "24", true},
    {"1819", "25", true},
    {"1864", "100", true},
    {"1903e8", "1000", true},
    {"1a000f4240", "1000000", true},
    {"1b000000e8d4a51000", "1000000000000", true},
    {"1bffffffffffffffff", "18446744073709551615", true},
    {"c249010000000000000000", "2(h'010000000000000000')", true},
    {"3bffffffffffffffff", "-18446744073709551616", true},
    {"c349010000000000000000", "3(h'010000000000000000')", true},
    {"20", "-1", true},
    {"29", "-10", true},
    {"3863", "-100", true},
    {"3903e7", "-1000", true},
    {"f90000", "0.0", true},
    {"f98000", "-0.0", true},
    {"f93c00", "1.0", true},
    {"fb3ff199999999999a", "1.1", true},
    {"f93e00", "1.5", true},
    {"f97bff", "65504.0", true},
    {"fa47c35000", "100000.0", true},
    {"fa7f7fffff", "3.4028234663852886e+38", true},
    {"fb7e37e43c8800759c", "1e+300", true},
    {"f90001", "5.960464477539063e-08", true},
    {"f90400", "6.103515625e-05", true},
    {"f9c400", "-4.0", true},
    {"fbc010666666666666", "-4.1", true},
    {"f97c00", "Infinity", true},
    {"f97e00", "NaN", true},
    {"f9fc00", "-Infinity", true},
    {"fa7f800000", "Infinity", false},
    {"fa7fc00000", "NaN", false},
    {"faff800000", "-Infinity", false},
    {"fb7ff0000000000000", "Infinity", false},
    {"fb7ff8000000000000", "NaN", false},
    {"fbfff0000000000000", "-Infinity", false},
    {"f4", "false", true},
    {"f5", "true", true},
    {"f6", "null", true},
    {"f7", "undefined", true},
    {"f0", "simple(16)", true},
    {"f8ff", "simple(255)", true},
    {"c074323031332d30332d32315432303a30343a30305a", "0(\"2013-03-21T20:04:00Z\")", true},
    {"c11a514b67b0", "1(1363896240)", true},
    {"c1fb41d452d9ec200000", "1(1363896240.5)", true},
    {"d74401020304", "23(h'01020304')", true},
    {"d818456449455446", "24(h'6449455446')", true},
    {"d82076687474703a2f2f7777772e6578616d706c652e636f6d", "32(\"http://www.example.com\")", true},
    {"40", "h''", true},
    {"4401020304", "h'01020304'", true},
    {"60", "\"\"", true},
    {"6161", "\"a\"", true},
    {"6449455446", "\"IETF\"", true},
    {"62225c", "\"\"\\\"", true},
    {"62c3bc", "\"\xc3\xbc\"", true},
    {"63e6b0b4", "\"\xe6\xb0\xb4\"", true},
    {"64f0908591", "\"\xf0\x90\x85\x91\"", true},
    {"80", "[]", true},
    {"83010203", "[1, 2, 3]", true},
    {"8301820203820405", "[1, [2, 3], [4, 5]]", true},
    {"98190102030405060708090a0b0c0d0e0f101112131415161718181819",
     "[1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25]", true},
    {"a0", "{}", true},
    {"a201020304", "{1: 2, 3: 4}", true},
    {"a26161016162820203", "{\"a\": 1, \"b\": [2, 3]}", true},
    {"826161a161626163", "[\"a\", {\"b\": \"c\"}]", true},
    {"a56161614161626142616361436164614461656145",
     "{\"a\": \"A\", \"b\": \"B\", \"c\": \"C\", \"d\": \"D\", \"e\": \"E\"}", true},
    {"5f42010243030405ff", "(_ h'0102', h'030405')", true},
    {"7f657374726561646d696e67ff", "(_ \"strea\", \"ming\")", true},
    {"9fff", "[_ ]", true},
    {"9f018202039f0405ffff", "[_ 1, [2, 3], [_ 4, 5]]", true},
    {"9f01820203820405ff", "[_ 1, [2, 3], [4, 5]]", true},
    {"83018202039f0405ff", "[1, [2, 3], [_ 4, 5]]", true},
    {"83019f0203ff820405", "[1, [_ 2, 3], [4, 5]]", true},
    {"9f0102030405060708090a0b0c0d0e0f101112131415161718181819ff",
     "[_ 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25]", true},
    {"bf61610161629f0203ffff", "{_ \"a\": 1, \"b\": [_ 2, 3]}", true},
    {"826161bf61626163ff", "[\"a\", {_ \"b\": \"c\"}]", true},
    {"bf6346756ef563416d7421ff", "{_ \"Fun\": true, \"Amt\": -2}", true},
};

TEST(CborAppendixA, DecodesEveryExampleAndReencodesTheCanonicalOnes) {
  for (const auto& ex : kAppendixA) {
    SCOPED_TRACE(ex.hex);
    const Bytes in = unhex(ex.hex);
    auto n = parse(in);
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_EQ(diag(*n), ex.diag);
    Writer w;
    write_node(w, *n);
    // Three bytes are the initial byte f9 and the two bytes of a half, so fb7ff0000000000000
    // shrinks from nine bytes to f97c00.
    if (ex.canonical)
      EXPECT_EQ(hex(w.data()), ex.hex);
    else
      EXPECT_EQ(w.size(), 3u) << "non-finite floats are written as half precision";
  }
}

// Each example is a single item that is complete only with its last byte, so every shorter prefix,
// the empty one included, must fail as end of input and never as some other error or a shorter
// value.
TEST(CborAppendixA, EveryExampleIsRefusedWhenCutShortAndWhenFollowedByAByte) {
  for (const auto& ex : kAppendixA) {
    SCOPED_TRACE(ex.hex);
    const Bytes in = unhex(ex.hex);
    for (std::size_t len = 0; len < in.size(); ++len) {
      auto n = parse(Bytes(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(len)));
      ASSERT_FALSE(n) << "prefix of " << len << " bytes";
      EXPECT_EQ(n.error().kind, ErrorKind::EndOfInput) << n.error().message;
    }
    // The added 00 is a valid item by itself. The refusal must therefore come from the check for
    // leftovers, and it must point at the first byte behind the item.
    Bytes longer = in;
    longer.push_back(0x00);
    auto n = parse(longer);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().kind, ErrorKind::TrailingData);
    EXPECT_EQ(n.error().offset, in.size());
  }
}

// The in-place head reader: every width of argument, and false (never a read past the bytes)
// for an indefinite, reserved or cut head.
TEST(CborHead, ReadsDefiniteHeadsAndRefusesTheRest) {
  struct Case {
    const char* hex;
    // When this is false the columns after it are not compared and hold zeros as filler.
    bool read;
    std::uint8_t major;
    std::uint8_t info;
    // The raw argument, not the value it stands for: f93c00 is the float 1.0, but the head carries
    // its bits 0x3c00.
    std::uint64_t arg;
    std::size_t length;  // bytes the head takes
  };
  const Case cases[] = {
      {"00", true, 0, 0, 0, 1},
      {"17", true, 0, 23, 23, 1},
      {"1818", true, 0, 24, 24, 2},
      {"390100", true, 1, 25, 256, 3},
      {"5a00010000", true, 2, 26, 65536, 5},
      {"7b0000000100000000", true, 3, 27, 0x100000000ull, 9},
      {"83010203", true, 4, 3, 3, 1},
      {"a161616101", true, 5, 1, 1, 1},
      {"c1", true, 6, 1, 1, 1},
      {"f93c00", true, 7, 25, 0x3c00, 3},
      {"", false, 0, 0, 0, 0},
      {"1c", false, 0, 0, 0, 0},
      {"9f01ff", false, 0, 0, 0, 0},
      {"1901", false, 0, 0, 0, 0},
      {"1b00000001000000", false, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    const Bytes in = unhex(c.hex);
    const std::uint8_t* p = in.data();
    Head h{};
    // The reader moves p past the head only and does not ask for the content. The row
    // 7b0000000100000000 succeeds with a length of 2^32 although no text follows, and p ends nine
    // bytes on.
    ASSERT_EQ(read_definite_head(p, in.data() + in.size(), h), c.read);
    if (!c.read) continue;
    EXPECT_EQ(h.major, c.major);
    EXPECT_EQ(h.info, c.info);
    EXPECT_EQ(h.arg, c.arg);
    EXPECT_EQ(static_cast<std::size_t>(p - in.data()), c.length);
  }
}

// ---------------------------------------------------------------------------------------

TEST(CborWriter, HeadsAreShortest) {
  // The values sit on both sides of each step in head size: up to 23 the argument fits in the
  // initial byte, then it takes one, two, four or eight more bytes.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "00"},           {23, "17"},         {24, "1818"},       {255, "18ff"},
      {256, "190100"},     {65535, "19ffff"},  {65536, "1a00010000"}, {0xffffffffull, "1affffffff"},
      {0x100000000ull, "1b0000000100000000"},
  };
  for (auto [v, h] : cases) {
    Writer w;
    w.u64(v);
    EXPECT_EQ(hex(w.data()), h) << v;
  }
  Writer w;
  // A negative v is stored as -1 - v, so -24 becomes 23 and fits in the one byte 37, while -25
  // becomes 24 and needs 38 18. The minimum becomes 2^63 - 1, which is why its argument equals
  // that of the maximum.
  w.i64(-24);
  w.i64(-25);
  w.i64(std::numeric_limits<std::int64_t>::min());
  w.i64(std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(hex(w.data()), "37" "3818" "3b7fffffffffffffff" "1b7fffffffffffffff");
}

TEST(CborWriter, FloatsTakeTheShortestExactWidth) {
  // A narrower width is allowed only when it gives back the same value, at both ends of its range.
  // 65504 is the largest finite half, so 65520 needs a single, and 2^-24 is the smallest half, so
  // 2^-25 does too. Every NaN becomes f97e00, whatever its sign or payload.
  const std::pair<double, const char*> cases[] = {
      {1.5, "f93e00"},
      {100000.0, "fa47c35000"},
      {1.1, "fb3ff199999999999a"},
      {0.1, "fb3fb999999999999a"},
      {-0.0, "f98000"},
      {65504.0, "f97bff"},
      {65520.0, "fa477ff000"},           // rounds to infinity as a half: not exact
      {5.960464477539063e-8, "f90001"},  // smallest half subnormal
      {std::ldexp(1.0, -25), "fa33000000"},  // half of it: single only
      {6.097555160522461e-05, "f903ff"},     // largest half subnormal
      {3.4028234663852886e38, "fa7f7fffff"},
      {1.401298464324817e-45, "fa00000001"},  // single subnormal
      {std::numeric_limits<double>::infinity(), "f97c00"},
      {-std::numeric_limits<double>::infinity(), "f9fc00"},
      {std::nan(""), "f97e00"},
      {-std::nan("0x123"), "f97e00"},
  };
  for (auto [v, h] : cases) {
    Writer w;
    w.f64(v);
    EXPECT_EQ(hex(w.data()), h) << v;
    auto back = from_bytes<double>(w.data());
    ASSERT_TRUE(back);
    // NaN never equals itself and its bits may have changed on the way. All other values are
    // compared by their bits, because == would not tell -0.0 from 0.0.
    if (std::isnan(v))
      EXPECT_TRUE(std::isnan(*back));
    else
      EXPECT_EQ(std::bit_cast<std::uint64_t>(*back), std::bit_cast<std::uint64_t>(v));
  }
}

// The counter is 32 bits wide, since a 16-bit one would wrap to 0 before reaching 0x10000 and the
// loop would never end.
TEST(CborWriter, HalfConversionAgreesWithWideningForEveryHalf) {
  // Every finite half widens to a double that converts back to the same bits.
  for (std::uint32_t h = 0; h < 0x10000; ++h) {
    // An exponent of all ones with a nonzero fraction is a NaN, and its payload need not survive.
    // The infinities 7c00 and fc00 have a zero fraction and stay in the loop.
    if ((h & 0x7c00) == 0x7c00 && (h & 0x3ff) != 0) continue;  // NaN
    const double d = half_to_double(static_cast<std::uint16_t>(h));
    auto back = double_to_half_exact(d);
    ASSERT_TRUE(back) << h;
    EXPECT_EQ(*back, h);
  }
  EXPECT_TRUE(std::isnan(half_to_double(0x7e00)));
}

TEST(CborWriter, IndefiniteLengthsAndTags) {
  Writer w;
  w.tag(1000);
  // A tag takes no end() because it covers just the next item. Each end() closes the innermost
  // open thing: the first the array, the second the chunked text, the third the map.
  w.begin_map();
  w.text("a");
  w.begin_array();
  w.u64(1);
  w.end();
  w.text("b");
  w.begin_text();
  w.text("x");
  w.text("yz");
  w.end();
  w.end();
  EXPECT_EQ(hex(w.data()), "d903e8bf61619f01ff61627f617862797affff");
  auto n = parse(w.take());
  ASSERT_TRUE(n);
  EXPECT_EQ(diag(*n), "1000({_ \"a\": [_ 1], \"b\": (_ \"x\", \"yz\")})");
}

// ---------------------------------------------------------------------------------------

struct Refusal {
  const char* hex;
  ErrorKind kind;
  // Counted in bytes after the spaces in hex are dropped. For EndOfInput it is the input's full
  // length, for UnexpectedByte the initial byte of the refused item, and for InvalidUtf8 the first
  // byte of the bad sequence, not the string's head.
  std::size_t offset;
};

TEST(CborReader, RefusesMalformedInput) {
  // The huge counts must be refused from the head, without trusting them in arithmetic or
  // allocation. With 2^63 pairs the number of items is 2^64, which wraps to 0 in 64 bits and would
  // make the map look empty.
  const Refusal cases[] = {
      {"", ErrorKind::EndOfInput, 0},
      {"18", ErrorKind::EndOfInput, 1},                  // argument byte missing
      {"1b00000000", ErrorKind::EndOfInput, 5},          // 8-byte argument cut
      {"6261", ErrorKind::EndOfInput, 2},                // text shorter than its head
      {"5b ffffffffffffffff 00", ErrorKind::EndOfInput, 10},  // absurd length
      {"9b ffffffffffffffff", ErrorKind::EndOfInput, 9},      // count the input can't hold
      {"bb 8000000000000000 0000", ErrorKind::EndOfInput, 11},  // 2n overflows
      {"820102 03", ErrorKind::TrailingData, 3},
      {"1c", ErrorKind::UnexpectedByte, 0},  // reserved additional information
      {"3f", ErrorKind::UnexpectedByte, 0},
      {"5c", ErrorKind::UnexpectedByte, 0},
      {"9c", ErrorKind::UnexpectedByte, 0},
      {"dc", ErrorKind::UnexpectedByte, 0},
      {"df", ErrorKind::UnexpectedByte, 0},   // indefinite tag
      {"fc", ErrorKind::UnexpectedByte, 0},
      {"f818", ErrorKind::UnexpectedByte, 0},  // two-byte form of a one-byte simple value
      {"ff", ErrorKind::UnexpectedByte, 0},    // break at the top level
      {"8201ff", ErrorKind::UnexpectedByte, 2},  // break in a definite array
      {"bf6161ff", ErrorKind::UnexpectedByte, 3},  // break after a key
      {"9fc1ff", ErrorKind::UnexpectedByte, 2},  // break as a tag's content
      {"5f4101 6161 ff", ErrorKind::UnexpectedByte, 3},  // text chunk in a byte string
      {"7f7f6161ffff", ErrorKind::UnexpectedByte, 1},    // nested indefinite chunk
      {"7f6161", ErrorKind::EndOfInput, 3},              // no break
      {"9f01", ErrorKind::EndOfInput, 2},
      {"62c328", ErrorKind::InvalidUtf8, 1},     // bad continuation
      {"63eda080", ErrorKind::InvalidUtf8, 1},   // surrogate
      {"62c080", ErrorKind::InvalidUtf8, 1},     // overlong
      {"64f4908080", ErrorKind::InvalidUtf8, 1},  // above U+10FFFF
      {"7f6161 61ff ff", ErrorKind::InvalidUtf8, 4},  // chunk with a bad byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    auto n = parse(unhex(c.hex));
    // The streamed text is evaluated only when the assertion fails, which is when n does hold a
    // value, so the dereference is valid.
    ASSERT_FALSE(n) << diag(*n);
    EXPECT_EQ(n.error().kind, c.kind) << n.error().message;
    EXPECT_EQ(n.error().offset, c.offset) << n.error().message;
  }
}

TEST(CborReader, ErrorTextsNameTheFaultAndItsOffset) {
  auto n = parse(unhex("8201ff"));
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message, "unexpected byte 0xff at offset 2");
  EXPECT_EQ(n.error().debug_string(), "UnexpectedByte(offset 2)");
  // At the end of input there is no byte to quote, so this text gives the offset alone.
  n = parse(unhex("6261"));
  EXPECT_EQ(n.error().message, "end of input at offset 2");
}

// Builds depth containers, one inside the other: depth 3 gives 81 81 80. The depth must be at
// least 1, as 0 would wrap in depth - 1. No breaks are added, so with an indefinite opener the
// result is not a complete item.
Bytes nested_arrays(std::size_t depth, std::uint8_t open = 0x81, std::uint8_t innermost = 0x80) {
  Bytes b(depth - 1, open);
  b.push_back(innermost);
  return b;
}

TEST(CborReader, DepthLimitCountsArraysMapsAndTags) {
  // The default budget: 127 nested containers are read, the 128th is refused.
  EXPECT_TRUE(from_bytes<Raw>(nested_arrays(127)));
  auto deep = from_bytes<Raw>(nested_arrays(128));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind, ErrorKind::RecursionLimitExceeded);
  // Offsets 0 to 126 hold the 127 arrays that fit, so the refusal points at the head of the 128th.
  EXPECT_EQ(deep.error().offset, 127u);
  // Tags spend depth too: 126 arrays and a tag leave no room for an array inside the tag.
  Bytes tagged(126, 0x81);
  tagged.push_back(0xc1);
  tagged.push_back(0x01);
  EXPECT_TRUE(from_bytes<Raw>(tagged));
  // The integer inside the tag took no depth. An empty array in its place is the 128th level after
  // 126 arrays and the tag, so it is refused although it has no elements.
  tagged.back() = 0x80;
  EXPECT_FALSE(from_bytes<Raw>(tagged));
  // Indefinite containers and maps count the same.
  Bytes maps;
  // Each bf 00 opens a map and gives it the key 0, so the next map becomes that key's value. The
  // innermost map still lacks a value, which the single 00 after the loop supplies before 128
  // breaks close everything.
  for (int i = 0; i < 128; ++i) maps.insert(maps.end(), {0xbf, 0x00});
  maps.push_back(0x00);
  for (int i = 0; i < 128; ++i) maps.push_back(0xff);
  EXPECT_FALSE(from_bytes<Raw>(maps));
  // The same bytes pass with one more level allowed, so the refusal above came from the depth and
  // not from a malformed input.
  EXPECT_TRUE(from_bytes<Raw>(maps, ReadOptions{.max_depth = 128}));
  // A wide but shallow input is no problem, and a deep one is refused without recursion.
  EXPECT_FALSE(from_bytes<Raw>(nested_arrays(1'000'000, 0x9f)));
}

TEST(CborReader, TagsAreSkippedButReadable) {
  const Bytes in = unhex("c1c21a5f5e1000");
  Reader r(in);
  auto it = r.next();
  ASSERT_TRUE(it);
  EXPECT_EQ(it->type, Type::Unsigned);
  EXPECT_EQ(it->arg, 1600000000u);
  // Both tags are passed over, but the item still tells of them. tag_count is 2, tag is the
  // outermost number, start is the offset of the first tag, and offset is that of the integer's
  // own head, two bytes later.
  EXPECT_EQ(it->tag_count, 2u);
  EXPECT_EQ(it->tag, 1u);
  EXPECT_EQ(it->offset, 2u);
  EXPECT_EQ(it->start, 0u);
  EXPECT_TRUE(r.finish());

  // With skipping off each tag comes as an item of its own, outermost first, so the same seven
  // bytes take three calls.
  Reader t(in, ReadOptions{.skip_tags = false});
  std::vector<Type> types;
  for (int i = 0; i < 3; ++i) types.push_back(t.next()->type);
  EXPECT_EQ(types, (std::vector<Type>{Type::Tag, Type::Tag, Type::Unsigned}));
  EXPECT_TRUE(t.finish());
}

TEST(CborReader, StringsAreViewsIntoTheInput) {
  const Bytes in = unhex("82 63616263 43010203");
  Reader r(in);
  ASSERT_TRUE(r.read_array());
  auto s = r.read_text();
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, "abc");
  // The heads lie at offsets 1 and 5, so the contents begin at 2 and 6. Equal addresses prove that
  // nothing was copied, and also that the views are valid only as long as the input is.
  EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(s->data()), in.data() + 2);
  auto b = r.read_bytes();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->data(), in.data() + 6);
  // The array 82 has no break byte, yet the reader still reports its End once two elements have
  // been read.
  EXPECT_EQ(r.next()->type, Type::End);
  EXPECT_TRUE(r.finish());
}

TEST(CborReader, IndefiniteStringsAreJoinedOnRequest) {
  // The middle chunk, 60, is empty: it must neither end the string nor leave a trace in the joined
  // "abc".
  const Bytes in = unhex("7f 6161 60 626263 ff");
  Reader r(in);
  auto it = r.next();
  ASSERT_TRUE(it);
  EXPECT_TRUE(it->indefinite);
  // The chunks are separated by their heads, so no single view can cover the text. text() builds a
  // joined string instead, while read_text, which returns a view, refuses with InvalidType.
  EXPECT_FALSE(it->text_view());
  EXPECT_EQ(it->text(), "abc");
  Reader again(in);
  auto view = again.read_text();
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().kind, ErrorKind::InvalidType);
  EXPECT_EQ(from_bytes<std::string>(in).value_or(""), "abc");
  // The fallback differs from the expected empty value, so a failed read cannot pass for a correct
  // one.
  EXPECT_EQ(from_bytes<Bytes>(unhex("5fff")).value_or(Bytes{9}), Bytes{});
}

TEST(CborReader, SkipAndRawCoverWholeItems) {
  // The three elements are 9f 01 a1 61 61 c1 02 ff, then 5f 41 00 ff, then 04. The first has a tag
  // inside a map inside an array, so its end can be found only by following the nesting.
  const Bytes in = unhex("83 9f 01 a1 61 61 c1 02 ff 5f 41 00 ff 04");
  Reader r(in);
  ASSERT_TRUE(r.read_array());
  auto raw = r.read_raw();
  ASSERT_TRUE(raw);
  EXPECT_EQ(hex(*raw), "9f01a16161c102ff");
  ASSERT_TRUE(r.skip());
  // Reading 4 here shows that skip() stopped right behind the break of the chunked byte string.
  EXPECT_EQ(r.read_u64().value_or(0), 4u);
  EXPECT_EQ(r.next()->type, Type::End);
  auto after = r.skip();
  EXPECT_FALSE(after);  // nothing left at the top level
  // The refused skip() leaves the reader usable: it still counts as finished.
  EXPECT_TRUE(r.finish());
}

TEST(CborReader, SequencesOfTopLevelItems) {
  // Three items stand side by side without a container: 1, a tagged 2, and [3, 4]. The reader goes
  // on from one to the next, and read_u64 passes over the tag because skipping is on by default.
  const Bytes in = unhex("01 c1 02 820304");
  Reader r(in);
  EXPECT_EQ(r.read_u64().value_or(0), 1u);
  EXPECT_EQ(r.read_u64().value_or(0), 2u);
  ASSERT_TRUE(r.skip());
  EXPECT_EQ(r.remaining(), 0u);
  EXPECT_TRUE(r.finish());
  // At the top level there is no container to close, so running out of input is an error here, not
  // an End.
  EXPECT_FALSE(r.next());
}

TEST(CborReader, StrictModeRefusesDuplicateKeys) {
  const ReadOptions strict{.strict_keys = true};
  struct Case {
    const char* hex;
    bool duplicate;
  };
  const Case cases[] = {
      {"a2 6161 01 6161 02", true},
      {"a2 6161 01 6162 02", false},
      {"a2 01 00 1801 00", true},            // same integer, wider head
      {"a2 01 00 21 00", false},             // 1 and -2
      {"a2 6161 00 7f6161ff 00", true},      // chunked text equals definite text
      {"a2 6161 00 4161 00", false},         // text "a" and bytes "a" differ
      {"bf 820102 00 820102 00 ff", true},   // array keys by encoding
      {"a2 c16161 00 6161 00", false},       // a tagged key is another key
      {"a1 6161 a2 6162 00 6162 00", true},  // nested map
      {"a2 6161 a1 6161 00 6162 a1 6161 00", false},  // same key in sibling maps
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    const Bytes in = unhex(c.hex);
    // The same bytes must be accepted without strict_keys. A refusal below can then only come from
    // the comparison of keys.
    EXPECT_TRUE(parse(in)) << "lenient reading keeps both";
    auto s = parse(in, strict);
    if (c.duplicate) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().kind, ErrorKind::DuplicateKey);
    } else {
      EXPECT_TRUE(s) << s.error().message;
    }
  }
}

// ---------------------------------------------------------------------------------------
// python3-cbor2 as an outside oracle. Both sides print a value as a canonical text: ints in
// decimal, floats as the hex of their double bits, strings and bytes as hex, arrays and maps
// in encoded order, tags as t<n>(...).

std::string dump(const Node& n) {
  // The Python side gets strings already joined, with no sign of their chunks, so the chunks are
  // merged here. Indefinite arrays and maps are likewise printed like definite ones.
  auto joined = [](const Node& s) {
    Bytes all;
    for (const auto& c : s.chunks) all.insert(all.end(), c.begin(), c.end());
    return hex(all);
  };
  switch (n.type) {
    case Type::Unsigned: return std::to_string(n.arg);
    // diag already prints -1 - arg in plain decimal beyond 64 bits, the same text as Python's
    // str() of the integer.
    case Type::Negative: return diag(n);
    case Type::Bytes: return "b:" + joined(n);
    case Type::Text: return "s:" + joined(n);
    case Type::Array: {
      std::string s = "[";
      for (std::size_t i = 0; i < n.kids.size(); ++i) s += (i ? "," : "") + dump(n.kids[i]);
      return s + "]";
    }
    case Type::Map: {
      std::string s = "{";
      for (std::size_t i = 0; i < n.kids.size(); i += 2)
        s += (i ? "," : "") + dump(n.kids[i]) + ":" + dump(n.kids[i + 1]);
      return s + "}";
    }
    case Type::Tag: return "t" + std::to_string(n.arg) + "(" + dump(n.kids[0]) + ")";
    case Type::Bool: return n.arg ? "T" : "F";
    case Type::Null: return "N";
    case Type::Undefined: return "U";
    case Type::Float:
      // All NaNs share one text, since their payload may change in writing. The sixteen padded
      // digits match the big-endian hex that struct.pack gives on the other side.
      return std::isnan(n.f) ? "f:nan" : fmt::format("f:{:016x}", std::bit_cast<std::uint64_t>(n.f));
    case Type::Simple: return "simple" + std::to_string(n.arg);
    case Type::End: return "?";
  }
  return "?";
}

// Its dump() must agree with the C++ dump character for character. It tests True and False before
// int, because Python's bool is a kind of int. In decode mode it prints one dump per hex line; in
// encode mode it takes a seed and a count and prints the encoding, a space and the dump of what
// was decoded from it, so map order is that of the encoding.
const char* kPythonDump = R"PY(
import sys, math, struct, random, cbor2

def dump(v):
    if v is True: return "T"
    if v is False: return "F"
    if v is None: return "N"
    if v is cbor2.undefined: return "U"
    if isinstance(v, int): return str(v)
    if isinstance(v, float):
        if math.isnan(v): return "f:nan"
        return "f:" + struct.pack(">d", v).hex()
    if isinstance(v, str): return "s:" + v.encode("utf-8", "surrogatepass").hex()
    if isinstance(v, (bytes, bytearray)): return "b:" + bytes(v).hex()
    if isinstance(v, list): return "[" + ",".join(dump(x) for x in v) + "]"
    if isinstance(v, dict): return "{" + ",".join(dump(k) + ":" + dump(x) for k, x in v.items()) + "}"
    if isinstance(v, cbor2.CBORTag): return "t%d(%s)" % (v.tag, dump(v.value))
    if isinstance(v, cbor2.CBORSimpleValue): return "simple%d" % v.value
    raise TypeError(type(v))

def rand_text(rng):
    alphabet = "ab\u00fc\u6c34\U00010151\x00\""
    return "".join(rng.choice(alphabet) for _ in range(rng.randrange(0, 30)))

def rand_float(rng):
    k = rng.randrange(6)
    if k == 0: return rng.choice([0.0, -0.0, 1.5, 65504.0, 100000.0, 1.1, math.inf, -math.inf, math.nan])
    if k == 1: return struct.unpack(">e", struct.pack(">H", rng.getrandbits(16)))[0]
    if k == 2: return struct.unpack(">f", struct.pack(">I", rng.getrandbits(32)))[0]
    return struct.unpack(">d", struct.pack(">Q", rng.getrandbits(64)))[0]

def rand_value(rng, depth):
    k = rng.randrange(12 if depth < 4 else 8)
    if k == 0: return rng.getrandbits(rng.choice([3, 5, 8, 16, 32, 64]))
    if k == 1: return -1 - rng.getrandbits(rng.choice([3, 5, 8, 16, 32, 64]))
    if k == 2: return rand_float(rng)
    if k == 3: return rand_text(rng)
    if k == 4: return rng.randbytes(rng.randrange(0, 40))
    if k == 5: return rng.choice([True, False, None, cbor2.undefined])
    if k == 6: return cbor2.CBORSimpleValue(rng.choice([0, 16, 19, 32, 255]))
    if k == 7: return rng.getrandbits(rng.choice([3, 8, 16]))
    if k in (8, 9): return [rand_value(rng, depth + 1) for _ in range(rng.randrange(0, 6))]
    if k == 10: return {rng.choice([rand_text(rng), rng.getrandbits(16)]): rand_value(rng, depth + 1) for _ in range(rng.randrange(0, 6))}
    return cbor2.CBORTag(1000 + rng.randrange(100000), rand_value(rng, depth + 1))

mode = sys.argv[1]
if mode == "decode":
    # One hex item per line in, one dump per line out.
    for line in sys.stdin:
        print(dump(cbor2.loads(bytes.fromhex(line.strip()))))
else:
    rng = random.Random(int(sys.argv[2]))
    for _ in range(int(sys.argv[3])):
        e = cbor2.dumps(rand_value(rng, 0), canonical=(rng.random() < 0.5))
        print(e.hex(), dump(cbor2.loads(e)))
)PY";

// Runs the script with the input on its standard input and returns the output line by line. The
// arguments go into the shell command unquoted, so they must be plain words. A failed run is not
// reported as such: callers compare the number of lines before they look at any of them.
std::vector<std::string> run_python(const char* script_text, const std::vector<std::string>& args,
                                    const std::string& input) {
  test_support::TempDir dir("zelto-cbor-oracle");
  const auto script = dir.file("oracle.py");
  const auto in_file = dir.file("oracle.in");
  test_support::write_file(script, script_text);
  test_support::write_file(in_file, input);
  std::string cmd = "/usr/bin/python3 " + script.string();
  for (const auto& a : args) cmd += " " + a;
  cmd += " < " + in_file.string();
  std::vector<std::string> lines;
  int status = 0;
  std::istringstream ss(test_support::run_status(cmd, &status));
  for (std::string l; std::getline(ss, l);) lines.push_back(l);
  return lines;
}

// Draws one of twelve kinds, where 8 to 11 are containers and tags. From depth 4 on only the eight
// leaf kinds are left, which ends the recursion. The result depends on the generator's state
// alone, so a fixed seed gives the same values on each run.
Node random_node(std::mt19937_64& rng, int depth) {
  auto pick = [&](std::uint64_t n) { return rng() % n; };
  auto rand_bits = [&] {
    const int widths[] = {3, 5, 8, 16, 32, 64};
    const int w = widths[pick(6)];
    // The width is drawn first, so small numbers come up as often as huge ones. 64 is handled
    // apart because shifting a 64-bit one by 64 is undefined.
    return w == 64 ? rng() : rng() & ((1ull << w) - 1);
  };
  auto rand_text = [&] {
    const char* alphabet[] = {"a", "b", "\xc3\xbc", "\xe6\xb0\xb4", "\xf0\x90\x85\x91", std::string_view("\0", 1).data(), "\""};
    std::string s;
    const auto len = pick(20);
    for (std::uint64_t i = 0; i < len; ++i) {
      const auto k = pick(7);
      // Entry 5 is the zero byte. Built from a plain char pointer it would end at once and give an
      // empty string, so it is made by length instead.
      s += k == 5 ? std::string(1, '\0') : std::string(alphabet[k]);
    }
    return s;
  };
  Node n;
  const auto k = pick(depth < 4 ? 12 : 8);
  switch (k) {
    case 0: n.type = Type::Unsigned; n.arg = rand_bits(); break;
    case 1: n.type = Type::Negative; n.arg = rand_bits(); break;
    case 2: {
      n.type = Type::Float;
      const auto fk = pick(4);
      if (fk == 0) {
        const double specials[] = {0.0, -0.0, 1.5, 1.1, 65504.0, 1e300, std::numeric_limits<double>::infinity()};
        n.f = specials[pick(7)];
      } else if (fk == 1) {
        n.f = half_to_double(static_cast<std::uint16_t>(rng()));
      } else if (fk == 2) {
        // Widening a float to double is exact, so these values give the writer cases where a
        // single is enough.
        n.f = static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(rng())));
      } else {
        n.f = std::bit_cast<double>(rng());
      }
      break;
    }
    case 3:
    case 4: {
      n.type = k == 3 ? Type::Text : Type::Bytes;
      n.indefinite = pick(3) == 0;
      // A definite string gets exactly one chunk; an indefinite one gets none to three, so the
      // form without chunks is covered too.
      const auto chunks = n.indefinite ? pick(4) : 1;
      for (std::uint64_t i = 0; i < chunks; ++i) {
        std::string s = k == 3 ? rand_text() : std::string(pick(40), 'x');
        // For byte strings the x characters only set the length and are overwritten with arbitrary
        // bytes. Text keeps what rand_text made, because the reader refuses invalid UTF-8.
        if (k == 4)
          for (auto& c : s) c = static_cast<char>(rng());
        n.chunks.emplace_back(s.begin(), s.end());
      }
      break;
    }
    case 5: {
      const Type t[] = {Type::Bool, Type::Bool, Type::Null, Type::Undefined};
      const auto i = pick(4);
      n.type = t[i];
      // Bool stands twice in the table, so index 0 gives false and index 1 gives true. Null and
      // Undefined ignore the number.
      n.arg = i;
      break;
    }
    case 6: {
      // 20 to 23 are false, true, null and undefined, which have types of their own, and 24 to 31
      // are not valid simple values. 19 and 32 are the nearest neighbours on either side.
      const std::uint8_t s[] = {0, 16, 19, 32, 255};
      n.type = Type::Simple;
      n.arg = s[pick(5)];
      break;
    }
    // Values from 0 to 29 fall on both sides of 23, the last one that fits in the initial byte.
    case 7: n.type = Type::Unsigned; n.arg = pick(30); break;
    case 8:
    case 9:
    case 10: {
      n.type = k == 10 ? Type::Map : Type::Array;
      n.indefinite = pick(3) == 0;
      const auto len = pick(6);
      for (std::uint64_t i = 0; i < len; ++i) {
        if (n.type == Type::Map) {
          // Distinct keys: cbor2's dict would fold duplicates.
          Node key;
          key.type = Type::Text;
          // The index is at most 5, a single digit, so the keys differ in their second character
          // whatever random text follows.
          const std::string s = "k" + std::to_string(i) + rand_text();
          key.chunks.emplace_back(s.begin(), s.end());
          n.kids.push_back(key);
        }
        n.kids.push_back(random_node(rng, depth + 1));
      }
      break;
    }
    default:
      n.type = Type::Tag;
      // Numbers from 1000 up keep clear of low ones such as 0, 1 and 2, which cbor2 turns into
      // dates and big integers instead of a CBORTag.
      n.arg = 1000 + pick(100000);
      n.kids.push_back(random_node(rng, depth + 1));
  }
  return n;
}

// The cursor writer (the default one, and one over a caller's vector) against the appending
// writer, whose vector is exact after every call: strings of every length class of the head and
// of the short copy, items that overrun the reserved room, and the vector handed out (and
// appended to) between items.
TEST(CborWriter, CursorWriterWritesWhatTheAppendingWriterWrites) {
  const std::size_t lengths[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 23, 24, 31, 255, 256, 1023, 1024, 1025, 4096, 65535, 65536};
  Bytes appended;
  // The vector is not empty at the start: a writer over a caller's vector must append behind what
  // is there.
  Bytes cursor_out = {0xaa, 0xbb};
  {
    Writer plain(appended);
    // The appending writer begins with an empty vector, so it gets the same two bytes by hand. The
    // writer with its own buffer does not, and the comparison after the loop puts them in front of
    // its output.
    plain.raw(Bytes{0xaa, 0xbb});
    Writer own;
    Writer cursor(cursor_out, Writer::Cursor{});
    for (std::size_t n : lengths) {
      std::string text(n, 'x');
      // The letters depend on position and length, so a byte copied to the wrong place or left
      // over from an earlier round shows up.
      for (std::size_t i = 0; i < n; ++i) text[i] = static_cast<char>('a' + (i * 7 + n) % 26);
      const Bytes bytes(text.begin(), text.end());
      for (Writer* w : {&plain, &own, &cursor}) {
        w->text(text);
        w->bytes(bytes);
        w->u64(n);
        w->negative(n);
        // Only a head is written, without elements, so the stream as a whole is not valid CBOR.
        // That does not matter here, since only the bytes of the three writers are compared.
        w->array(n);
        w->raw(bytes);
        w->f64(static_cast<double>(n) + 0.5);
        // The remainder stays below 20 and so clear of the numbers that stand for false, true,
        // null and undefined.
        w->simple(static_cast<std::uint8_t>(n % 20));
      }
      EXPECT_EQ(cursor.size(), plain.size()) << n;
      // Only after odd lengths is a byte pushed into the vector directly. The next call must
      // continue behind that byte, or the outputs part from there on.
      if (n % 2 == 1) {
        // An item built in the vector itself, then more through the writer.
        for (Writer* w : {&plain, &own, &cursor}) w->buffer().push_back(static_cast<std::uint8_t>(n));
      }
    }
    EXPECT_EQ(hex(cursor.data()), hex(plain.data()));
    EXPECT_EQ(hex(Bytes{0xaa, 0xbb}) + hex(own.data()), hex(plain.data()));
  }
  // Closed at its end: the caller's vector holds exactly what was written.
  EXPECT_EQ(cursor_out, appended);

  std::mt19937_64 rng(20261228);
  for (int i = 0; i < 200; ++i) {
    const Node n = random_node(rng, 0);
    Bytes a;
    Bytes c;
    {
      // The inner scope ends both writers before a and c are compared, so the cursor writer has
      // brought its vector to the exact size by then.
      Writer plain(a);
      Writer cursor(c, Writer::Cursor{});
      write_node(plain, n);
      write_node(cursor, n);
    }
    ASSERT_EQ(hex(c), hex(a)) << i;
  }
}

TEST(CborOracle, OutsideDecoderReadsWhatWeWrite) {
  std::mt19937_64 rng(20261216);
  std::vector<std::string> expected;
  std::string input;
  for (int i = 0; i < 400; ++i) {
    const Node n = random_node(rng, 0);
    // Through the cursor writer, the road of the documents' stored form.
    std::vector<std::uint8_t> out;
    Writer w(out, Writer::Cursor{});
    write_node(w, n);
    // One item per line, because the script decodes its input line by line; hex keeps the binary
    // content free of line breaks.
    input += hex(w.data()) + "\n";
    expected.push_back(dump(n));
  }
  const auto got = run_python(kPythonDump, {"decode"}, input);
  // The count is checked with ASSERT because the loop below indexes expected by the lines
  // received, and a script that failed to start would otherwise compare nothing.
  ASSERT_EQ(got.size(), expected.size()) << "python3-cbor2 did not answer";
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected[i]) << i;
}

TEST(CborOracle, WeReadWhatTheOutsideEncoderWrites) {
  // The arguments are the mode, the seed and the number of items, so the outside encoder writes
  // the same 400 random values as long as Python's generator gives the same sequence.
  const auto lines = run_python(kPythonDump, {"encode", "4242", "400"}, "");
  ASSERT_EQ(lines.size(), 400u) << "python3-cbor2 did not answer";
  for (const auto& line : lines) {
    // The hex has no space in it, so the first one ends the encoding and the rest of the line is
    // the dump.
    const auto space = line.find(' ');
    const Bytes in = unhex(line.substr(0, space));
    auto n = parse(in);
    ASSERT_TRUE(n) << line << ": " << n.error().message;
    EXPECT_EQ(dump(*n), line.substr(space + 1)) << line;
    // Writing the decoded value again with our writer is at least as short.
    Writer w;
    write_node(w, *n);
    // The structure is kept while each head and float takes its shortest form, so the output can
    // match the outside encoding in length or be shorter, never longer. A double holding 1.5
    // shrinks from nine bytes to three.
    EXPECT_LE(w.size(), in.size()) << line;
    auto again = parse(w.take());
    ASSERT_TRUE(again);
    // The dumps are compared and not the bytes, since float widths may have changed.
    EXPECT_EQ(dump(*again), dump(*n));
  }
}

TEST(CborOracle, FloatWidthsAreTheShortestExactOnes) {
  // The outside side decodes our bytes and checks, with its own IEEE conversions, that the
  // value survives bit for bit and that no narrower width would have held it.
  const char* script = R"PY(
import sys, struct, cbor2
def fits(fmt, v):
    try:
        return struct.pack(">d", struct.unpack(fmt, struct.pack(fmt, v))[0]) == struct.pack(">d", v)
    except OverflowError:
        return False
for line in sys.stdin:
    bits, ours = line.split()
    v = struct.unpack(">d", bytes.fromhex(bits))[0]
    enc = bytes.fromhex(ours)
    back = cbor2.loads(enc)
    want = 3 if fits(">e", v) else 5 if fits(">f", v) else 9
    if struct.pack(">d", back) != struct.pack(">d", v): print("value", bits, ours)
    elif len(enc) != want: print("width", bits, ours, want)
    else: print("ok")
)PY";
  std::mt19937_64 rng(7);
  std::string input;
  std::size_t count = 0;
  for (int i = 0; i < 600; ++i) {
    double d;
    // Four sources in turn: any half, any single, a number below 4096 scaled by a power of two
    // from -150 to 149, and any double. The third lands near the limits: a half holds 11
    // significant bits where these have up to 12, and 2^-150 is just below the smallest single.
    switch (i % 4) {
      case 0: d = half_to_double(static_cast<std::uint16_t>(rng())); break;
      case 1: d = static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(rng()))); break;
      case 2: d = std::ldexp(static_cast<double>(rng() % 4096), static_cast<int>(rng() % 300) - 150); break;
      default: d = std::bit_cast<double>(rng()); break;
    }
    // The script compares bit for bit, which a NaN with a payload would fail because it is written
    // as f97e00. Skipped rounds are the reason the lines are counted and not taken as 600.
    if (std::isnan(d)) continue;
    Writer w;
    w.f64(d);
    input += fmt::format("{:016x} {}\n", std::bit_cast<std::uint64_t>(d), hex(w.data()));
    ++count;
  }
  const auto got = run_python(script, {}, input);
  ASSERT_EQ(got.size(), count) << "python3-cbor2 did not answer";
  for (const auto& l : got) EXPECT_EQ(l, "ok");
}

// The tree keeps an item as it is written: 128-bit integers, tags, undefined and other simple
// values, keys of any kind in their order, repeated keys included; chunked strings are joined.
TEST(CborTree, KeepsTheItemAsWritten) {
  // Five pairs: 1 to a tagged integer, -2^64 to undefined, a chunked "ab" to simple value 16, "a"
  // to NaN, and "a" again to a chunked byte string. Keys and values alternate in items, so pair i
  // sits at 2i and 2i + 1.
  auto tree = read_tree(unhex("a5 01 c1 1a5f5e1000 3bffffffffffffffff f7 7f 6161 6162 ff f0 6161 f97e00 6161 5f 4101 4102 ff"));
  ASSERT_TRUE(tree) << tree.error().message;
  ASSERT_EQ(tree->kind, Tree::Kind::Map);
  ASSERT_EQ(tree->items.size(), 10u);
  EXPECT_EQ(tree->items[0], Tree::integer_of(1));
  EXPECT_EQ(tree->items[1].kind, Tree::Kind::Tag);
  // For a tag this field holds the tag number; the tagged value is the only entry in items. Simple
  // values and booleans use the same field for their number.
  EXPECT_EQ(tree->items[1].integer, 1);
  ASSERT_EQ(tree->items[1].items.size(), 1u);
  EXPECT_EQ(tree->items[1].items[0], Tree::integer_of(1600000000));
  // The argument is 2^64 - 1, so the value is -1 - (2^64 - 1) = -2^64, far below what a signed
  // 64-bit integer can hold.
  EXPECT_EQ(tree->items[2], Tree::integer_of(-(static_cast<__int128>(1) << 64)));
  EXPECT_EQ(tree->items[3].kind, Tree::Kind::Undefined);
  EXPECT_EQ(tree->items[4], Tree::text_of("ab"));
  EXPECT_EQ(tree->items[5].kind, Tree::Kind::Simple);
  EXPECT_EQ(tree->items[5].integer, 16);
  EXPECT_EQ(tree->items[6], Tree::text_of("a"));
  EXPECT_EQ(tree->items[7].kind, Tree::Kind::Float);
  // Comparing whole trees would not work here, since a NaN is not equal to itself.
  EXPECT_TRUE(std::isnan(tree->items[7].f));
  EXPECT_EQ(tree->items[8], Tree::text_of("a"));
  EXPECT_EQ(tree->items[9].kind, Tree::Kind::Bytes);
  EXPECT_EQ(tree->items[9].bytes, (Bytes{1, 2}));

  auto nested = read_tree(unhex("82 80 f5"));
  ASSERT_TRUE(nested);
  ASSERT_EQ(nested->items.size(), 2u);
  EXPECT_EQ(nested->items[0].kind, Tree::Kind::Array);
  EXPECT_TRUE(nested->items[0].items.empty());
  EXPECT_EQ(nested->items[1].kind, Tree::Kind::Bool);
  EXPECT_EQ(nested->items[1].integer, 1);

  // The reader's refusals and limits hold.
  for (const char* bad : {"", "0102", "ff", "a1 01", "62 61", "1c"}) EXPECT_FALSE(read_tree(unhex(bad))) << bad;
  Bytes deep(128, 0x81);
  // This makes 127 one-element arrays around an empty one, 128 levels in all. Taking one off the
  // front leaves 127, the deepest the default limit accepts.
  deep.back() = 0x80;
  EXPECT_FALSE(read_tree(deep));
  deep.erase(deep.begin());
  EXPECT_TRUE(read_tree(deep));
}

}  // namespace
}  // namespace zelto::cbor
