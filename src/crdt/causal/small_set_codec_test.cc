// The encoded forms of SmallSet (crdt/causal/small_set_codec.h): CBOR, JSON and archive.
#include "crdt/causal/small_set_codec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "test_support/hex.h"
#include "test_support/run.h"

namespace zelto::utils::smallset::small_set_codec_test {
namespace {

using ::testing::ElementsAre;

using U64Set = SmallSet<std::uint64_t, 8>;

// Copies the set out in its iteration order, so the ElementsAre checks see the order itself as
// well as the membership.
std::vector<std::uint64_t> items(const U64Set& s) { return {s.begin(), s.end()}; }

TEST(SmallSetCbor, ArraysInSetOrderAndAnyOrderAccepted) {
  // 0x83 announces three elements: 2, 1, 2. decode collects them as they come, and from_unordered
  // then sorts them and drops the second 2.
  U64Set set = *cbor::from_bytes<U64Set>(std::vector<std::uint8_t>{0x83, 0x02, 0x01, 0x02});
  EXPECT_THAT(items(set), ElementsAre(1, 2));
  // The header is written from the size of the set, so it is 0x82 here although the input
  // announced three.
  EXPECT_EQ(cbor::to_bytes(set), (std::vector<std::uint8_t>{0x82, 0x01, 0x02}));
  // Indefinite length is read too.
  set = *cbor::from_bytes<U64Set>(std::vector<std::uint8_t>{0x9f, 0x05, 0x04, 0xff});
  // 0x9f opens the array without a count and 0xff closes it, so decode reserves nothing and stops
  // at the End item.
  EXPECT_THAT(items(set), ElementsAre(4, 5));

  U64Set empty = *cbor::from_bytes<U64Set>(std::vector<std::uint8_t>{0x80});
  EXPECT_TRUE(empty.empty());
  EXPECT_FALSE(empty.spilled());
  EXPECT_EQ(cbor::to_bytes(U64Set{}), std::vector<std::uint8_t>{0x80});
}

TEST(SmallSetCbor, AnElementErrorEndsTheRead) {
  // [1, "x"]
  auto bad = cbor::from_bytes<U64Set>(std::vector<std::uint8_t>{0x82, 0x01, 0x61, 'x'});
  // The 1 decodes, then 0x61 starts a text string where an integer is due; decode returns that
  // error before it assigns the output set.
  EXPECT_FALSE(bad.has_value());
  auto not_array = cbor::from_bytes<U64Set>(std::vector<std::uint8_t>{0x01});
  EXPECT_FALSE(not_array.has_value());
}

TEST(SmallSetCbor, AgreesWithAnIndependentDecoder) {
  U64Set set;
  // 300 elements do not fit a one-byte count, and the values run from 0 to 299000, so integer
  // heads of one, three and five bytes are all compared.
  for (std::uint64_t v = 0; v < 300; ++v) set.insert(v * 1000);
  const std::string out = test_support::run_python(
      "import cbor2,sys; v=cbor2.loads(bytes.fromhex(sys.argv[1])); print(v == [i*1000 for i in range(300)])\n",
      test_support::hex(cbor::to_bytes(set)));
  EXPECT_EQ(out, "True\n");
}

TEST(SmallSetJson, ArraysInSetOrderAndAnyOrderAccepted) {
  auto set = boost::json::try_value_to<U64Set>(boost::json::parse("[2, 1, 2]"));
  ASSERT_TRUE(set.has_value());
  EXPECT_THAT(items(*set), ElementsAre(1, 2));
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(*set)), "[1,2]");
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(U64Set{})), "[]");

  auto empty = boost::json::try_value_to<U64Set>(boost::json::parse("[]"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->spilled());

  // One bad element fails the whole conversion, and an object is refused as not_array before any
  // element is looked at.
  EXPECT_FALSE(boost::json::try_value_to<U64Set>(boost::json::parse("[1, \"x\"]")).has_value());
  EXPECT_FALSE(boost::json::try_value_to<U64Set>(boost::json::parse("{}")).has_value());
}

TEST(SmallSetArchive, ReadsTheStoredElementsInStoredOrder) {
  U64Set set{9, 3, 5};
  auto bytes = archive::to_archive(set);
  ASSERT_TRUE(bytes.has_value());
  auto back = archive::from_archive<U64Set>(*bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, set);

  // An archive holds what its writer wrote; no sorting pass runs on reading.
  auto raw = archive::to_archive(std::vector<std::uint64_t>{5, 1, 5});
  ASSERT_TRUE(raw.has_value());
  // A vector's archive can be read as a set because both store the same sequence form.
  auto as_set = archive::from_archive<U64Set>(*raw);
  ASSERT_TRUE(as_set.has_value());
  // Sorting in to_owned would give 1, 5 here instead.
  EXPECT_THAT(items(*as_set), ElementsAre(5, 1, 5));
}

// An element whose conversion can fail, like a dot whose actor id is too long.
struct Small {
  std::uint32_t v = 0;
  auto operator<=>(const Small&) const = default;
};

}  // namespace
}  // namespace zelto::utils::smallset::small_set_codec_test

// A specialization must be declared in a namespace enclosing the primary template, so the test's
// own namespaces are closed around it.
template <>
struct zelto::archive::Archive<zelto::utils::smallset::small_set_codec_test::Small> {
  using T = zelto::utils::smallset::small_set_codec_test::Small;
  // Must equal the bytes that write_record puts and view loads, here one uint32.
  static constexpr std::uint32_t kSize = 4;
  static constexpr bool kAnyBytesValid = true;
  using Resolver = NoResolver;
  using View = std::uint32_t;
  static Resolver write_children(Writer&, const T&) { return {}; }
  static void write_record(Writer& w, const T& v, const Resolver&) { w.put(v.v); }
  static View view(const std::uint8_t* p) noexcept { return load_le<std::uint32_t>(p); }
  static std::expected<void, Error> validate(Validator&, std::uint32_t) { return {}; }
  static std::expected<T, Error> to_owned(View v) {
    // The range is checked only on conversion: validate accepts 32, and to_owned refuses it.
    if (v > 31) return std::unexpected(Error::kInvalidValue);
    return T{v};
  }
};

namespace zelto::utils::smallset::small_set_codec_test {
namespace {

TEST(SmallSetArchive, AnElementThatFailsToConvertFailsTheWhole) {
  using Set = SmallSet<Small, 1>;
  auto ok = archive::to_archive(Set{Small{1}, Small{31}});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(archive::from_archive<Set>(*ok)->size(), 2u);

  // Writing does not check the range, so the archive is made and the failure appears on reading.
  auto bad = archive::to_archive(Set{Small{1}, Small{32}});
  ASSERT_TRUE(bad.has_value());
  auto read = archive::from_archive<Set>(*bad);
  ASSERT_FALSE(read.has_value());
  // The set's to_owned passes the element's error on unchanged and discards the 1 already
  // converted.
  EXPECT_EQ(read.error(), archive::Error::kInvalidValue);
}

}  // namespace
}  // namespace zelto::utils::smallset::small_set_codec_test
