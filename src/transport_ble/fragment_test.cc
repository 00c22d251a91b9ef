#include "transport_ble/fragment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "transport_ble/test_support.h"

namespace zelto::transport_ble {
namespace {

using transport_ble::testing::counting_bytes;
using Bytes = std::vector<std::uint8_t>;

std::vector<Bytes> cut(const Bytes& data, std::size_t m, std::uint32_t id) {
  auto splitter = Splitter::new_small(m, id);
  EXPECT_TRUE(splitter.has_value());
  EXPECT_TRUE(splitter->load_data(data).has_value());
  std::vector<Bytes> out;
  while (auto f = splitter->next_fragment()) out.push_back(std::move(*f));
  return out;
}

TEST(Splitter, CutsAtTheFragmentLengthWithTheHeadersOfTheWire) {
  // 17 bytes fill one fragment of 20: 00 (last index 0) (id) then the payload.
  auto one = cut(counting_bytes(17), 20, 7);
  ASSERT_EQ(one.size(), 1u);
  Bytes want{0x00, 0x00, 0x07};
  auto payload = counting_bytes(17);
  want.insert(want.end(), payload.begin(), payload.end());
  EXPECT_EQ(one[0], want);

  // 18 bytes need a continuation holding the last byte after its index.
  auto two = cut(counting_bytes(18), 20, 7);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].size(), 20u);
  EXPECT_EQ((Bytes(two[0].begin(), two[0].begin() + 3)), (Bytes{0x00, 0x01, 0x07}));
  EXPECT_EQ(two[1], (Bytes{0x01, 17}));

  // The id travels as its low byte.
  EXPECT_EQ(cut(counting_bytes(1), 20, 0x1FF)[0][2], 0xFF);
  // An empty message has no fragment at all.
  EXPECT_TRUE(cut({}, 20, 0).empty());
}

TEST(Splitter, LargestMessageIsTwoHundredFiftySixFragments) {
  struct Case {
    std::size_t m;
    std::size_t largest;
  };
  for (const Case& c : {Case{20, 4862}, Case{23, 5630}, Case{512, 130814}}) {
    EXPECT_EQ(SmallHeader::max_total_data_len(c.m), c.largest);
    EXPECT_EQ(SmallHeader::fragments_required(c.largest, c.m), 256u);
    auto fragments = cut(counting_bytes(c.largest), c.m, 1);
    ASSERT_EQ(fragments.size(), 256u) << c.m;
    EXPECT_EQ(fragments.front()[1], 255);
    EXPECT_EQ(fragments.back()[0], 255);
    for (const auto& f : fragments) EXPECT_EQ(f.size(), c.m);

    auto splitter = Splitter::new_small(c.m, 1);
    ASSERT_TRUE(splitter.has_value());
    ASSERT_TRUE(splitter->load_data(counting_bytes(3)).has_value());
    EXPECT_EQ(splitter->load_data(counting_bytes(c.largest + 1)).error(), FragmentationError::DataTooLarge);
    // The refused message left the loaded one in place.
    EXPECT_EQ(splitter->next_fragment()->size(), 6u);
  }
  EXPECT_EQ(Splitter::new_small(1, 0).error(), FragmentationError::FragmentsTooSmall);
  EXPECT_TRUE(Splitter::new_small(2, 0).has_value());
}

TEST(Splitter, ResetStartsTheMessageAgainAtTheNewLength) {
  auto splitter = Splitter::new_small(40, 3);
  ASSERT_TRUE(splitter.has_value());
  ASSERT_TRUE(splitter->load_data(counting_bytes(100)).has_value());
  (void)splitter->next_fragment();
  splitter->reset(20);
  std::vector<Bytes> again;
  while (auto f = splitter->next_fragment()) again.push_back(std::move(*f));
  EXPECT_EQ(again, cut(counting_bytes(100), 20, 3));
}

TEST(Assembler, RefusesMalformedFragmentsAndKeepsWhatItHeld) {
  auto assembler = Assembler::new_small(Ordering::Unchecked);
  ASSERT_EQ(assembler.parse_fragment(Bytes{0x01, 0xAA}), false);
  for (const Bytes& bad : {Bytes{}, Bytes{0x00}, Bytes{0x00, 0x05}}) {
    EXPECT_EQ(assembler.parse_fragment(bad).error(), FragmentationError::ParseError) << bad.size();
  }
  EXPECT_EQ(assembler.parse_fragment(Bytes{0x00, 0x01, 0x00, 0xBB}), true);
  EXPECT_EQ(assembler.data(), (Bytes{0xBB, 0xAA}));
  // data() leaves the message in place.
  EXPECT_EQ(assembler.data(), (Bytes{0xBB, 0xAA}));
}

TEST(Assembler, OrderingDecidesWhetherFragmentsMayComeOutOfOrder) {
  const auto fragments = cut(counting_bytes(50), 20, 4);  // three fragments
  ASSERT_EQ(fragments.size(), 3u);
  {
    auto unchecked = Assembler::new_small(Ordering::Unchecked);
    EXPECT_EQ(unchecked.parse_fragment(fragments[2]), false);
    EXPECT_EQ(unchecked.parse_fragment(fragments[0]), false);
    EXPECT_EQ(unchecked.parse_fragment(fragments[1]), true);
    EXPECT_EQ(unchecked.data(), counting_bytes(50));
    EXPECT_EQ(unchecked.message_id(), 4u);
  }
  {
    auto strict = Assembler::new_small(Ordering::Strict);
    EXPECT_EQ(strict.parse_fragment(fragments[2]).error(), FragmentationError::SkippedFragment);
    EXPECT_EQ(strict.parse_fragment(fragments[0]), false);
    EXPECT_EQ(strict.parse_fragment(fragments[2]).error(), FragmentationError::SkippedFragment);
    EXPECT_EQ(strict.parse_fragment(fragments[1]), false);
    // A first fragment again is out of order for the strict mode.
    EXPECT_EQ(strict.parse_fragment(fragments[0]).error(), FragmentationError::SkippedFragment);
    EXPECT_EQ(strict.parse_fragment(fragments[2]), true);
  }
  {
    auto restarting = Assembler::new_small(Ordering::StrictRestart);
    EXPECT_EQ(restarting.parse_fragment(fragments[0]), false);
    EXPECT_EQ(restarting.parse_fragment(fragments[1]), false);
    EXPECT_EQ(restarting.parse_fragment(fragments[0]), false);
    EXPECT_EQ(restarting.parse_fragment(fragments[2]).error(), FragmentationError::SkippedFragment);
    EXPECT_EQ(restarting.parse_fragment(fragments[1]), false);
    EXPECT_EQ(restarting.parse_fragment(fragments[2]), true);
    EXPECT_EQ(restarting.data(), counting_bytes(50));
  }
}

TEST(Assembler, AnotherMessageIdStartsAgain) {
  auto assembler = Assembler::new_small(Ordering::Unchecked);
  const auto old_message = cut(counting_bytes(30, 100), 20, 1);
  const auto new_message = cut(counting_bytes(30, 200), 20, 2);
  EXPECT_EQ(assembler.parse_fragment(old_message[0]), false);
  EXPECT_EQ(assembler.parse_fragment(new_message[0]), false);
  EXPECT_EQ(assembler.parse_fragment(new_message[1]), true);
  EXPECT_EQ(assembler.data(), counting_bytes(30, 200));
}

// Without a checksum, fragments of two cuts of one message must not make one: the same message
// sent again at a shorter fragment length keeps its id but its continuations hold other bytes.
TEST(Assembler, FragmentsOfAnotherCutOrBeyondTheTotalAreNoPartOfTheMessage) {
  const Bytes data = counting_bytes(100);
  const auto long_cut = cut(data, 40, 0);   // 3 fragments
  const auto short_cut = cut(data, 20, 0);  // 6 fragments
  ASSERT_EQ(long_cut.size(), 3u);
  ASSERT_EQ(short_cut.size(), 6u);
  auto assembler = Assembler::new_small(Ordering::Unchecked);
  EXPECT_EQ(assembler.parse_fragment(long_cut[0]), false);
  EXPECT_EQ(assembler.parse_fragment(long_cut[1]), false);
  // The third of the long cut was lost; the message comes again, cut shorter, and its second
  // fragment is lost this time. Six fragments are held, but one of them is of the other cut.
  for (std::size_t i : {0u, 2u, 3u, 4u, 5u}) EXPECT_EQ(assembler.parse_fragment(short_cut[i]), false) << i;
  EXPECT_FALSE(assembler.data().has_value());
  EXPECT_EQ(assembler.parse_fragment(short_cut[1]), true);
  EXPECT_EQ(assembler.data(), data);

  // A stray continuation whose index is past the message's last is never counted.
  auto strays = Assembler::new_small(Ordering::Unchecked);
  const auto two = cut(counting_bytes(30), 20, 5);
  EXPECT_EQ(strays.parse_fragment(Bytes{0x05, 0xEE}), false);
  EXPECT_EQ(strays.parse_fragment(two[0]), false);
  EXPECT_FALSE(strays.data().has_value());
  EXPECT_EQ(strays.parse_fragment(two[1]), true);
  EXPECT_EQ(strays.data(), counting_bytes(30));
}

TEST(FragmentRoundTrip, AnyOrderOfTheFragmentsGivesTheMessageBack) {
  std::mt19937 rng(62);
  for (std::size_t m : {20u, 23u, 185u, 512u}) {
    const std::size_t largest = SmallHeader::max_total_data_len(m);
    for (std::size_t len : {std::size_t{1}, m - 3, m - 2, 2 * m, largest / 2 + 1, largest}) {
      auto fragments = cut(counting_bytes(len, static_cast<std::uint8_t>(len)), m, len);
      EXPECT_EQ(fragments.size(), SmallHeader::fragments_required(len, m)) << m << " " << len;
      std::shuffle(fragments.begin(), fragments.end(), rng);
      auto assembler = Assembler::new_small(Ordering::Unchecked);
      for (std::size_t i = 0; i < fragments.size(); ++i) {
        EXPECT_EQ(assembler.parse_fragment(fragments[i]), i + 1 == fragments.size()) << m << " " << len;
      }
      EXPECT_EQ(assembler.data(), counting_bytes(len, static_cast<std::uint8_t>(len))) << m << " " << len;
    }
  }
}

}  // namespace
}  // namespace zelto::transport_ble
