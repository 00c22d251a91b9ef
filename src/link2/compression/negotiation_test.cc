/*
 * Drives the acceptor's choice and the optimistic opener's choice through tables of cases,
 * checking the returned compressor together with the messages logged on the way. Each row installs
 * its own capture sink before the call, so messages of one row cannot count towards another. Since
 * the rows share one test body, the expectations print the row's name to tell which one failed.
 */
#include "link2/compression/negotiation.h"

#include <gtest/gtest.h>

#include "logging/dispatch.h"
#include "logging/test_sink.h"

namespace zelto::link2::compression {
namespace {

// Copies the text's bytes unchecked, so rows can build schemes that `init` refuses.
CompressionScheme named(std::string_view id, std::string_view args) {
  return {Bytes(id.begin(), id.end()), Bytes(args.begin(), args.end())};
}

CompressionSchemeList offer_list(std::initializer_list<CompressionScheme> s) {
  return CompressionSchemeList::from(std::vector<CompressionScheme>(s));
}

const CompressionScheme kLz4 = CompressionScheme::lz4_framed();

TEST(LinkCompressionNegotiation, AcceptorTakesTheFirstOfferedSchemeItAcceptsAndCanStart) {
  struct Case {
    std::string name;
    CompressionSchemeList offered;
    CompressionSchemeList accepted;
    // Whether a compressor comes back at all; when one does, the loop also demands that its scheme
    // equals `kLz4`.
    bool compressed;
    std::vector<std::string> debug_logs;
  };
  // The fallback row offers two schemes that both pass the id check: the first fails to start, the
  // second starts, and so two messages are expected in that order. In the row with an unknown
  // scheme before lz4, the unknown one is dropped by the id check and leaves no message.
  const std::vector<Case> cases = {
      {"nothing offered", {}, offer_list({kLz4}), false, {}},
      {"lz4 offered", offer_list({kLz4}), offer_list({kLz4}), true, {"Initialized compression scheme"}},
      {"unknown before lz4", offer_list({named("zstd", ""), kLz4}), offer_list({kLz4}), true,
       {"Initialized compression scheme"}},
      {"lz4 with arguments fails to start, falls back", offer_list({named("", "x"), kLz4}), offer_list({kLz4}), true,
       {"Failed to initialize compression scheme, falling back to next scheme", "Initialized compression scheme"}},
      {"topic accepts nothing", offer_list({kLz4}), {}, false, {}},
      {"accepted id that cannot start", offer_list({named("zstd", "")}), offer_list({named("zstd", "")}), false,
       {"Failed to initialize compression scheme, falling back to next scheme"}},
  };
  for (const auto& c : cases) {
    auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Debug);
    logging::ScopedSinks scoped({sink});
    auto chosen = choose_for_accept(c.offered, c.accepted, "pkAAAA", 4);
    EXPECT_EQ(chosen != nullptr, c.compressed) << c.name;
    if (chosen) { EXPECT_EQ(chosen->scheme(), kLz4) << c.name; }
    EXPECT_EQ(sink->messages(logging::Level::Debug), c.debug_logs) << c.name;
  }
}

TEST(LinkCompressionNegotiation, OptimisticOpenUsesExactlyOneAlwaysAcceptedScheme) {
  struct Case {
    std::string name;
    CompressionSchemeList requested;
    CompressionSchemeList always;
    // Picks the branch of the loop: with an error set, `compressed` is not looked at; without one,
    // `error_log` is not.
    std::optional<OptimisticSelectionError::Kind> error;
    bool compressed;
    std::string error_log;
  };
  // In the row with two usable schemes, "x" is requested without arguments while the peer lists it
  // with "1". It still counts as usable, which makes two together with lz4 and so gives
  // `MoreThanOne`.
  const std::vector<Case> cases = {
      {"nothing requested", {}, offer_list({kLz4}), std::nullopt, false, ""},
      {"peer accepts nothing always", offer_list({kLz4}), {}, std::nullopt, false, ""},
      {"lz4 on both sides", offer_list({kLz4}), offer_list({kLz4}), std::nullopt, true, ""},
      {"two usable", offer_list({kLz4, named("x", "")}), offer_list({named("x", "1"), kLz4}),
       OptimisticSelectionError::Kind::MoreThanOne, false, std::string(kOptimisticNotSingle)},
      {"one usable that cannot start", offer_list({named("", "args")}), offer_list({kLz4}),
       OptimisticSelectionError::Kind::InitFailed, false, std::string(kOwnInitFailed)},
  };
  for (const auto& c : cases) {
    auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Debug);
    logging::ScopedSinks scoped({sink});
    auto r = select_for_optimistic_open(c.requested, c.always, "docs");
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind, *c.error) << c.name;
      // Compares the whole list, so a second error message would fail the row as surely as a
      // missing one.
      EXPECT_EQ(sink->messages(logging::Level::Error), std::vector<std::string>{c.error_log}) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name;
      // `r` holds a value even when no compression is used, so the pointer inside is checked
      // separately.
      EXPECT_EQ(*r != nullptr, c.compressed) << c.name;
      EXPECT_TRUE(sink->messages(logging::Level::Error).empty()) << c.name;
    }
  }
}

}  // namespace
}  // namespace zelto::link2::compression
