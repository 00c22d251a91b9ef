// Interleaved weighted round robin over the two machines: a cycle of rounds in which each machine
// has a turn in as many rounds as its weight, the turns of one round spread over separate calls.
// With the default weights the documents machine gets four turns for each turn of the attachments
// machine; since every order names both machines, a machine with nothing to send passes its turn
// on within the same call. Allocates nothing.
#pragma once

#include <cstdint>
#include <optional>

#include "peer/service/scheduler/scheduler.h"

namespace zelto::peer::service::scheduler {

// An inclusive range of round numbers that remembers whether it has been walked to its end.
struct RoundRange {
  std::uint64_t start = 1;
  std::uint64_t end = 1;
  bool exhausted = false;

  bool is_empty() const noexcept { return exhausted || start > end; }
  friend bool operator==(const RoundRange&, const RoundRange&) = default;
};

class IWRRScheduler final : public Scheduler {
 public:
  static constexpr std::uint64_t kDefaultDocsWeight = 4;
  static constexpr std::uint64_t kDefaultAttsWeight = 1;

  // Weights 4 and 1, rounds 1 to 4, starting at round 1 with nothing held back.
  IWRRScheduler() = default;
  // A cycle of `rounds` (1 to the larger weight for a sound schedule). A template that is empty,
  // or a round no weight covers, is a broken invariant when reached.
  IWRRScheduler(std::uint64_t docs_weight, std::uint64_t atts_weight, RoundRange rounds)
      : docs_weight_(docs_weight), atts_weight_(atts_weight), round_template_(rounds), rounds_(rounds) {}

  Preference next() override;

 private:
  std::uint64_t next_round();

  std::optional<Preference> pending_;
  std::uint64_t docs_weight_ = kDefaultDocsWeight;
  std::uint64_t atts_weight_ = kDefaultAttsWeight;
  RoundRange round_template_{1, 4, false};
  RoundRange rounds_{1, 4, false};
};

}  // namespace zelto::peer::service::scheduler
