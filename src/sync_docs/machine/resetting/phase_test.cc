/*
 * Pins the exact debug text of reset phases and, beside it, the rule for when a reset is complete.
 * One table holds both expectations and a single loop checks them, so a new combination needs only
 * a new row.
 */
#include "sync_docs/machine/resetting/phase.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelto::sync_docs::machine::resetting {
namespace {

using limited_text::LimitedText;

OptionalIndex some(std::uint64_t i) { return UpdateFileIndex(i); }

TEST(ResettingPhaseForms, EveryPhasePrintsItsVariantsAndIndices) {
  struct Case {
    ResetPhase phase;
    std::string debug;
    bool complete;
  };
  // Index 0 must print as Some(0), not None, and the largest 64-bit value must survive
  // unshortened. For completion, a local AwaitingAck or a remote SendingAck is enough to make a
  // row false, whatever the other side has reached.
  const std::vector<Case> cases = {
      {Initiating{message::ResetPayload{some(5), LimitedText("why")}},
       "Initiating(ResetPayload { initial_index: Some(5), reason: \"why\" })", false},
      // The reason is quoted with the message's own escapes.
      {Initiating{message::ResetPayload{std::nullopt, LimitedText("a \"b\" \\c")}},
       "Initiating(ResetPayload { initial_index: None, reason: \"a \\\"b\\\" \\\\c\" })", false},
      {Resolving{LocalReset::not_started(), RemoteReset::not_started()},
       "Resolving { local: NotStarted, remote: NotStarted }", true},
      {Resolving{LocalReset::awaiting_ack(some(0)), RemoteReset::not_started()},
       "Resolving { local: AwaitingAck(Some(0)), remote: NotStarted }", false},
      {Resolving{LocalReset::awaiting_ack(std::nullopt), RemoteReset::sent_ack(std::nullopt)},
       "Resolving { local: AwaitingAck(None), remote: SentAck(None) }", false},
      {Resolving{LocalReset::received_ack(some(18446744073709551615u)), RemoteReset::sending_ack(some(7))},
       "Resolving { local: ReceivedAck(Some(18446744073709551615)), remote: SendingAck(Some(7)) }", false},
      {Resolving{LocalReset::received_ack(std::nullopt), RemoteReset::sent_ack(some(7))},
       "Resolving { local: ReceivedAck(None), remote: SentAck(Some(7)) }", true},
      {Resolving{LocalReset::not_started(), RemoteReset::sending_ack(std::nullopt)},
       "Resolving { local: NotStarted, remote: SendingAck(None) }", false},
      {Resolving{LocalReset::not_started(), RemoteReset::sent_ack(some(1))},
       "Resolving { local: NotStarted, remote: SentAck(Some(1)) }", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug(c.phase), c.debug);
    // Only Resolving has a completion rule of its own, so the flag in the Initiating rows is not
    // read. The streamed text names the failing row, which the loop would otherwise hide.
    if (const auto* r = std::get_if<Resolving>(&c.phase)) {
      EXPECT_EQ(r->is_complete(), c.complete) << c.debug;
    }
  }
}

}  // namespace
}  // namespace zelto::sync_docs::machine::resetting
