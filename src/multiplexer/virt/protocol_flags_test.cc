/*
 * Checks the flag rules on small hand-written sets, then runs the gate on a real runtime with a
 * chooser whose answer is fixed in advance. The gate test captures log output, so it pins the
 * level and the opening words of the message as well as the returned verdict.
 */
#include "multiplexer/virt/protocol_flags.h"

#include <gtest/gtest.h>

#include <memory>

#include "logging/test_sink.h"
#include "runtime/runtime.h"
#include "runtime/test_util.h"

namespace zelto::multiplexer {
namespace {

using Flags = std::vector<std::uint8_t>;
using ChooserAnswer = std::expected<Flags, transports::ProtocolChooserError>;

// Returns a copy of the stored answer on each call, either a flag set or an error, so both
// outcomes of the gate's chooser call can be driven.
class FixedChooser final : public transports::ProtocolVersionChooserIfc {
 public:
  explicit FixedChooser(ChooserAnswer answer) : answer_(std::move(answer)) {}
  runtime::Task<ChooserAnswer> active_flags() const override { co_return answer_; }

 private:
  ChooserAnswer answer_;
};

TEST(ProtocolFlags, NoV3AlsoSatisfiesNoV2) {
  EXPECT_TRUE(flags_satisfy(Flags{3}, kFlagNoV2));
  EXPECT_TRUE(flags_satisfy(Flags{2}, kFlagNoV2));
  EXPECT_FALSE(flags_satisfy(Flags{2}, kFlagNoV3));
  EXPECT_FALSE(flags_satisfy(Flags{4, 5}, kFlagNoV2));
  EXPECT_TRUE(flags_satisfy(Flags{4}, 4));
  EXPECT_FALSE(flags_satisfy(Flags{3}, 4));
}

// `mismatch` is the exact flag reported, so the rows also pin the search order: {5, 3, 2} against
// an empty set must give 3, since 5 is skipped and 3 comes before 2.
TEST(ProtocolFlags, CompatibilityTable) {
  struct Case {
    Flags local, remote;
    std::optional<std::uint8_t> mismatch;
  };
  const Case cases[] = {
      {{}, {}, std::nullopt},
      {{2, 3, 7}, {2, 3, 7}, std::nullopt},
      {{2, 3}, {3}, std::nullopt},           // no_v3 satisfies the local no_v2
      {{3}, {2, 3, 5}, std::nullopt},        // the remote's no_v2 is satisfied by the local no_v3
      {{4, 5}, {6}, std::nullopt},           // only the document-format flags must match
      {{2, 3}, {2}, 3},                      // remote still on version 3
      {{2}, {}, 2},                          // empty remote: the local side's first format flag
      {{5, 3, 2}, {}, 3},
      {{}, {7, 2}, 2},                       // empty local: the remote's first format flag
      {{2}, {2, 3}, 3},                      // local flags pass, then the remote's no_v3 fails
      {{200, 2}, {2, 201}, std::nullopt},    // unknown numbers are carried, never compared
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verify_compatibility_with(c.local, c.remote), c.mismatch)
        << protocol_flags_text(c.local) << " vs " << protocol_flags_text(c.remote);
    // Runs on the mismatching rows too, where this variant must still report nothing.
    EXPECT_EQ(verify_compatibility_allowing_infection(c.local, c.remote), std::nullopt);
  }
}

TEST(ProtocolFlags, InfectionAndNames) {
  // The first set holds 3 and the second doesn't, so the flag can pass over.
  EXPECT_TRUE(can_infect(Flags{2, 3}, Flags{2}, kFlagNoV3));
  EXPECT_FALSE(can_infect(Flags{3}, Flags{2}, kFlagNoV2));  // the other side satisfies no_v2 already
  EXPECT_FALSE(can_infect(Flags{4}, Flags{}, 4));           // not a document-format flag
  EXPECT_EQ(protocol_flags_text(Flags{2, 3, 4, 5, 6, 7, 9}),
            "[no_v2, no_v3, prefer_ovl, ds509_fix, accepts_arkv_diffs, supports_propagation_trace, 9]");
}

// An empty `level` means the gate must log nothing at warning level or above; otherwise exactly
// one such line is expected.
struct GateCase {
  ChooserAnswer local;
  Flags remote;
  bool ok;
  std::optional<logging::Level> level;
  std::string message_start;
};

TEST(ProtocolFlags, GateRefusesMismatchesWithTheRightLogLine) {
  const GateCase cases[] = {
      {Flags{2, 3, 7}, Flags{2, 3, 7}, true, std::nullopt, ""},
      {Flags{3}, Flags{2}, false, logging::Level::Warn, "Not allowing to acquire"},
      {Flags{2}, Flags{7}, false, logging::Level::Error, "Trying to acquire"},
      {std::unexpected(transports::ProtocolChooserError("gone")), Flags{2, 3}, false, logging::Level::Error,
       "Failed to get set of active protocol flags"},
  };
  auto rt = runtime::testing::make_runtime(1);
  for (const auto& c : cases) {
    // A new sink for each case keeps lines logged by earlier cases out of the count below.
    auto sink = std::make_shared<logging::CaptureSink>();
    logging::ScopedSinks sinks({sink});
    const transports::ProtocolVersionChooser chooser(std::make_shared<FixedChooser>(c.local));
    EXPECT_EQ(rt.block_on(ensure_protocol_flags_are_ok(chooser, "app", c.remote)), c.ok);
    std::vector<logging::CaptureSink::Record> lines;
    for (auto& r : sink->events()) {
      // Keeps warnings and errors, which relies on more severe levels comparing lower. Less severe
      // lines may appear without failing the case.
      if (r.level <= logging::Level::Warn) lines.push_back(r);
    }
    if (!c.level) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    // Must be an ASSERT: it leaves the test when the count is wrong, before `lines[0]` could be
    // read from an empty vector.
    ASSERT_EQ(lines.size(), 1u) << c.message_start;
    EXPECT_EQ(lines[0].level, *c.level);
    EXPECT_TRUE(lines[0].message.starts_with(c.message_start)) << lines[0].message;
  }
}

}  // namespace
}  // namespace zelto::multiplexer
