/*
 * Checks which events a parsed filter passes, how strict and lenient parsing treat bad pieces, and
 * that a filter's text form parses back to equal directives.
 */
#include "logging/env_filter.h"

#include <gtest/gtest.h>

namespace zelto::logging {
namespace {

TEST(EnvFilterTest, MostSpecificTargetDecides) {
  // For "zelto_sync::noisy::inner" three directives apply, and the longest target, which is off,
  // wins and refuses even an error.
  auto filter = EnvFilter::parse("warn,zelto_sync=debug,zelto_sync::noisy=off,zelto_core");
  ASSERT_TRUE(filter.has_value()) << filter.error();
  struct Case {
    Level level;
    std::string_view target;
    bool passes;
  } cases[] = {
      {Level::Warn, "other", true},
      {Level::Info, "other", false},
      {Level::Debug, "zelto_sync::session", true},
      {Level::Trace, "zelto_sync::session", false},
      {Level::Error, "zelto_sync::noisy::inner", false},
      {Level::Trace, "zelto_core::store", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(filter->enabled(c.level, c.target), c.passes) << level_name(c.level) << " " << c.target;
  }
}

TEST(EnvFilterTest, WithoutDirectivesOnlyErrorsPass) {
  EnvFilter empty;
  EXPECT_TRUE(empty.enabled(Level::Error, "x"));
  EXPECT_FALSE(empty.enabled(Level::Warn, "x"));
}

TEST(EnvFilterTest, StrictParsingRefusesWhatLenientParsingDrops) {
  // In turn: an unknown level, an empty target, a space inside a target and an empty piece between
  // commas. One bad piece spoils the whole text, even beside a valid "info".
  for (std::string_view text : {"info,zelto=loud", "=debug", "a b=info", "info,,debug"}) {
    EXPECT_FALSE(EnvFilter::parse(text).has_value()) << text;
  }
  auto lenient = EnvFilter::parse_lenient("zelto=loud,zelto_core=debug");
  ASSERT_EQ(lenient.directives().size(), 1u);
  EXPECT_EQ(lenient.to_string(), "zelto_core=debug");
}

TEST(EnvFilterTest, LaterDirectiveForATargetReplacesTheEarlierOne) {
  auto filter = EnvFilter::parse("zelto=debug,info,zelto=off,error");
  ASSERT_TRUE(filter.has_value());
  // Replacements stay at the earlier directive's position, so the target still comes before the
  // default.
  EXPECT_EQ(filter->to_string(), "zelto=off,error");
  auto again = EnvFilter::parse(filter->to_string());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->directives(), filter->directives());
}

}  // namespace
}  // namespace zelto::logging
