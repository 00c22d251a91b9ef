/*
 * Checks the round robin by which machine leads each order, over whole cycles and with other
 * weights, and checks that round ranges it cannot schedule end in a panic.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "peer/service/scheduler/round_robin.h"

namespace zelto::peer::service::scheduler {
namespace {

// "D" for documents first, "A" for attachments first.
std::string firsts(Scheduler& s, int calls) {
  std::string out;
  for (int i = 0; i < calls; ++i) {
    Preference p = s.next();
    EXPECT_EQ(p.size(), 2u);
    EXPECT_NE(p[0], p[1]) << "each machine once";
    out += p[0] == MachineId::Docs ? 'D' : 'A';
  }
  return out;
}

TEST(SchedulerIWRR, DefaultCycleGivesFourDocsTurnsPerAttachmentsTurn) {
  IWRRScheduler s;
  // Three full cycles: the walk restarts from the template each time.
  EXPECT_EQ(firsts(s, 15), "DADDDDADDDDADDD");
}

TEST(SchedulerIWRR, OrdersAreTheTwoStaticOnes) {
  IWRRScheduler s;
  Preference a = s.next();
  Preference b = s.next();
  EXPECT_EQ(a.data(), kDocsFirst.data());
  EXPECT_EQ(b.data(), kAttachmentsFirst.data());
}

TEST(SchedulerIWRR, WeightsShapeTheCycle) {
  struct Case {
    std::uint64_t docs, atts;
    RoundRange rounds;
    std::string want;
  };
  // For 2/3 over rounds 1 to 3, both weights cover rounds 1 and 2, which give DA each, and only
  // the attachments' weight covers round 3, which gives A: the cycle is DADAA.
  const Case cases[] = {
      {1, 1, {1, 1, false}, "DADADA"},
      {2, 3, {1, 3, false}, "DADAADADAA"},
      {4, 1, {1, 4, false}, "DADDDDADDD"},
      // The attachments machine without weight never leads.
      {3, 0, {1, 3, false}, "DDDDDD"},
  };
  for (const auto& c : cases) {
    IWRRScheduler s(c.docs, c.atts, c.rounds);
    EXPECT_EQ(firsts(s, static_cast<int>(c.want.size())), c.want) << c.docs << "/" << c.atts;
  }
}

TEST(SchedulerIWRRDeathTest, BrokenScheduleInvariantsPanic) {
  EXPECT_DEATH(
      {
        IWRRScheduler s(4, 1, RoundRange{3, 2, false});
        s.next();
      },
      "iterator is cyclic");
  // Round 1 takes two calls, D and then the held-back A, so only the third call draws round 2,
  // which neither weight of 1 covers.
  EXPECT_DEATH(
      {
        IWRRScheduler s(1, 1, RoundRange{1, 2, false});
        s.next();
        s.next();
        s.next();
      },
      "always picks a schedule");
}

}  // namespace
}  // namespace zelto::peer::service::scheduler
