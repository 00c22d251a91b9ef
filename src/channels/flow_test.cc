/*
 * Drives OutFlow and InFlow directly with small limits and with the default window, checking
 * totals on both sides of each boundary. Nothing is encoded or sent: the payload's length is what
 * gets counted.
 */
#include <gtest/gtest.h>

#include <vector>

#include "channels/flow.h"

namespace zelto::channels {
namespace {

OutgoingPayload payload_of(std::size_t n, std::uint64_t sequence) {
  return OutgoingPayload{SharedBytes(std::vector<std::uint8_t>(n, 1)), sequence, 2};
}

TEST(OutFlow, ParksPastTheLimitAndReleasesOnEnoughCredit) {
  OutFlow out(100);
  auto first = out.outgoing_message(payload_of(60, 1));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->sequence, 1u);
  EXPECT_EQ(out.sent(), 60u);

  // The refused message is counted too: 60 + 60 = 120 against a limit of 100. The later credit
  // must therefore reach 120, not just cover the second message's 60 bytes.
  EXPECT_FALSE(out.outgoing_message(payload_of(60, 2)));
  EXPECT_EQ(out.sent(), 120u);
  EXPECT_TRUE(out.has_parked());

  // Raised, but still below what was counted: the message stays parked.
  auto r = out.credit(110);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(out.limit(), 110u);

  r = out.credit(120);
  // Both levels need checking: r says the credit was accepted, *r that it released a message.
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->sequence, 2u);
  EXPECT_EQ((*r)->message.size(), 60u);
  EXPECT_FALSE(out.has_parked());

  EXPECT_EQ(out.credit(120).error(), FlowError::CreditsDidNotIncrease);
  EXPECT_EQ(out.credit(50).error(), FlowError::CreditsDidNotIncrease);
  EXPECT_EQ(debug_name(FlowError::CreditsDidNotIncrease), "CreditsDidNotIncrease");
}

TEST(OutFlow, AMessageThatReachesTheLimitExactlyIsSent) {
  OutFlow out(100);
  EXPECT_TRUE(out.outgoing_message(payload_of(100, 1)));
  // One byte more makes sent 101, so a credit of exactly 101 is enough to release it.
  EXPECT_FALSE(out.outgoing_message(payload_of(1, 2)));
  auto r = out.credit(101);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->sequence, 2u);
}

TEST(InFlow, CreditAfterEachSixteenMebibytes) {
  constexpr std::uint64_t kMiB = 1 << 20;
  InFlow in;
  EXPECT_EQ(in.granted(), 134'217'728u);
  for (int i = 1; i <= 15; ++i) {
    ASSERT_TRUE(in.receive(kMiB));
    EXPECT_FALSE(in.check_credit()) << "after payload " << i;
  }
  ASSERT_TRUE(in.receive(kMiB));
  // After 16 payloads 112 of 128 MiB remain, so the used part equals the threshold, which is
  // enough. The new grant counts from what was received, giving 144 MiB.
  EXPECT_EQ(in.check_credit(), std::optional<std::uint64_t>(150'994'944));  // 16 MiB + 128 MiB
  for (int i = 1; i <= 15; ++i) {
    ASSERT_TRUE(in.receive(kMiB));
    EXPECT_FALSE(in.check_credit());
  }
  ASSERT_TRUE(in.receive(kMiB));
  // At 32 MiB received, 144 - 32 again leaves 112 MiB, and the grant moves up by another 16 MiB.
  EXPECT_EQ(in.check_credit(), std::optional<std::uint64_t>(150'994'944 + 16 * kMiB));
}

TEST(InFlow, DuplicatesCountAndTheGrantIsAHardBound) {
  InFlow in(InFlowConfig{100, 50});
  ASSERT_TRUE(in.receive(40));
  EXPECT_FALSE(in.check_credit());
  // A duplicate is counted but dropped before the credit check, so it grants nothing itself.
  ASSERT_TRUE(in.receive(40));
  EXPECT_EQ(in.received(), 80u);
  ASSERT_TRUE(in.receive(20));  // exactly the grant
  // The first check saw 40 used, below the threshold of 50. Now all 100 are used, so the grant is
  // 100 + 100; the duplicate's 40 bytes are part of that sum.
  EXPECT_EQ(in.check_credit(), std::optional<std::uint64_t>(200));

  InFlow tight(InFlowConfig{100, 50});
  ASSERT_TRUE(tight.receive(100));
  EXPECT_EQ(tight.receive(1).error(), FlowError::RemotePeerExceededCredits);
  // Counters saturate instead of wrapping past a peer's absurd sizes.
  InFlow huge;
  // Without the cap, the second call would wrap the total to UINT64_MAX - 1 instead of leaving it
  // at the maximum.
  EXPECT_FALSE(huge.receive(UINT64_MAX));
  EXPECT_FALSE(huge.receive(UINT64_MAX));
  EXPECT_EQ(huge.received(), UINT64_MAX);
}

}  // namespace
}  // namespace zelto::channels
