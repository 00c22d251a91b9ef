/*
 * Pins the CBOR form of Connections from both sides: fixed bytes, Python's cbor2 reading what
 * as_cbor writes, and new_from_cbor reading what cbor2 writes. The Python helpers pass bytes as
 * hex text and need an interpreter with cbor2 installed. Checking against a separate library
 * catches a mistake that the writer and reader here would share.
 */
#include "presence/connections.h"

#include <gtest/gtest.h>

#include "test_support/hex.h"
#include "test_support/run.h"

namespace zelto::presence {
namespace {

using test_support::hex;
using test_support::unhex;

base::PeerPubkey key(std::uint8_t fill, std::size_t n = 4) { return base::PeerPubkey(std::vector<std::uint8_t>(n, fill)); }

std::vector<std::uint8_t> py_cbor(const std::string& literal) {
  return unhex(test_support::run_python("import cbor2,sys\nsys.stdout.write(cbor2.dumps(" + literal + ").hex())\n"));
}

// Prints dicts in iteration order, which for cbor2 is the order on the wire, so the expected text
// also fixes the order of the slots. Byte strings appear as h and their hex, such as h090909.
std::string py_decode(const std::vector<std::uint8_t>& bytes) {
  return test_support::run_python(
      "import cbor2,sys\nv=cbor2.loads(bytes.fromhex('" + hex(bytes) +
      "'))\ndef f(x):\n  if isinstance(x,dict): return '{'+','.join(f(k)+':'+f(v) for k,v in x.items())+'}'\n"
      "  if isinstance(x,bytes): return 'h'+x.hex()\n  return repr(x)\nsys.stdout.write(f(v))\n");
}

TEST(Connections, GoldenBytes) {
  Connections empty;
  EXPECT_EQ(hex(empty.as_cbor()), "a0");

  Connections one;
  PeerConnections pc;
  pc.p = key(0xab);
  pc.slot(Slot::g) = ConnectionInfo{1000, 2048, false};
  one.peers[7] = pc;
  // Key 7 is 07, the neighbour map has two entries (a2), 1000 is 19 03e8 and 2048 is 19 0800; e is
  // false and therefore absent.
  EXPECT_EQ(hex(one.as_cbor()), "a107a2617044abababab6167a261751903e8616d190800");

  Connections two;
  PeerConnections a;
  a.p = key(1);
  PeerConnections b;
  b.p = key(2);
  b.slot(Slot::w) = ConnectionInfo{5, 2048, true};
  // Inserted in descending order to show that the output is sorted by id.
  two.peers[300] = b;
  two.peers[5] = a;
  // Key 5 as 05 before key 300 as 19 01 2c; an elected slot is a three-entry map ending in f5.
  EXPECT_EQ(hex(two.as_cbor()), "a205a161704401010101" "19012ca2617044020202026177a3617505616d1908006165f5");
}

TEST(Connections, OutsideDecoderReadsWhatWeWrite) {
  Connections c;
  PeerConnections pc;
  pc.p = key(9, 3);
  pc.slot(Slot::t) = ConnectionInfo{1'700'000'000'000, 2048, true};
  pc.slot(Slot::m) = ConnectionInfo{1, 2048, false};
  // Filled after m but expected before it, because slots are written in index order: t is 3, h is
  // 5, m is 6.
  pc.slot(Slot::h) = ConnectionInfo{2, 2048, false};
  c.peers[4'000'000'000u] = pc;
  EXPECT_EQ(py_decode(c.as_cbor()),
            "{4000000000:{'p':h090909,'t':{'u':1700000000000,'m':2048,'e':True},'h':{'u':2,'m':2048},"
            "'m':{'u':1,'m':2048}}}");
}

TEST(Connections, ReadsOutsideEncodings) {
  struct Case {
    std::string literal;
    bool ok;
    std::string expect;  // error text, or empty
  };
  // -1 is a negative integer in CBOR, a type of its own, and 4294967296 is one past the u32 range.
  // Failing cases with an empty text check only the common error prefix.
  const Case cases[] = {
      // "e": false, a null slot and an unknown key are all accepted.
      {"{7: {'p': b'\\x01\\x02', 'g': {'u': 3, 'm': 2048, 'e': False}, 'w': None, 'zz': [1, 2]}}", true, ""},
      // The key may come as an array of byte values.
      {"{7: {'p': [1, 2], 'a': {'u': 3, 'm': 10}}}", true, ""},
      {"{7: {'g': {'u': 3, 'm': 2048}}}", false, "missing field `p`"},
      {"{7: {'p': b'\\x01', 'g': {'m': 2048}}}", false, "missing field `u`"},
      {"{7: {'p': b'\\x01', 'g': {'u': 1}}}", false, "missing field `m`"},
      {"{7: {'p': b'\\x01', 'g': {'u': -1, 'm': 1}}}", false, ""},
      {"{7: {'p': b'\\x01', 'g': {'u': 1, 'm': 4294967296}}}", false, ""},
      {"[1]", false, ""},
      {"{'x': {'p': b'\\x01'}}", false, ""},
  };
  for (const auto& c : cases) {
    auto r = Connections::new_from_cbor(py_cbor(c.literal));
    EXPECT_EQ(r.has_value(), c.ok) << c.literal;
    if (!r) {
      EXPECT_TRUE(r.error().message().starts_with("Deserialization error: ")) << r.error().message();
      if (!c.expect.empty()) { EXPECT_NE(r.error().message().find(c.expect), std::string::npos) << r.error().message(); }
    }
  }
  auto first = Connections::new_from_cbor(py_cbor(cases[0].literal));
  ASSERT_TRUE(first);
  const auto& pc = first->peers.at(7);
  EXPECT_EQ(pc.p, base::PeerPubkey(std::vector<std::uint8_t>{1, 2}));
  ASSERT_TRUE(pc.slot(Slot::g));
  EXPECT_FALSE(pc.slot(Slot::g)->e);
  EXPECT_FALSE(pc.slot(Slot::w));
}

TEST(Connections, RepeatedKeyIsRefused) {
  // cbor2 cannot write a repeated key; hand-written: {7: {"p": h'01', "p": h'02'}}.
  auto r = Connections::new_from_cbor(unhex("a107a2617041016170410 2"));
  ASSERT_FALSE(r);
  auto round = Connections::new_from_cbor(unhex("a107a26170410161 67a2617501616d01"));
  ASSERT_TRUE(round) << round.error().message();
  // The input already has the writer's form, with p first and shortest integers, so the bytes come
  // back unchanged.
  EXPECT_EQ(hex(round->as_cbor()), "a107a2617041016167a2617501616d01");
}

}  // namespace
}  // namespace zelto::presence
