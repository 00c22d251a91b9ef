/*
 * Checks the texts that the version functions return after various calls of
 * zelto_init_sdk_version, and the build-metadata constants. The version record is shared by the
 * whole process and stops changing once a known platform has been stored, so the fixture resets it
 * around each of its tests. The human-readable text is put together from a platform code, a
 * language code, the version, "_" and the core commit.
 */
#include <gtest/gtest.h>

#include <string>

#include "sdk_version/sdk_version.h"
#include "ffi/frame/c_string_test_util.h"
#include "zelto.h"

namespace zelto::ffi {
namespace {

using test_strings::take;

// Resetting on both sides keeps a test independent of earlier ones and leaves the initial record
// to later ones.
class VersionFunctions : public ::testing::Test {
 protected:
  void SetUp() override { sdk_version::reset_sdk_version_for_testing(); }
  void TearDown() override { sdk_version::reset_sdk_version_for_testing(); }
  const std::string commit{sdk_version::core_commit()};
};

TEST_F(VersionFunctions, InitialRecord) {
  EXPECT_EQ(commit.size(), 10u);
  // Before any call the version reads 0.0.0, and no platform or language code stands in front of
  // it.
  EXPECT_EQ(take(zeltoffi_get_sdk_semver()), "0.0.0");
  EXPECT_EQ(take(zelto_get_sdk_version()), "0.0.0_" + commit);
}

// Calls in order, each with what the two texts read afterwards.
TEST_F(VersionFunctions, FirstKnownPlatformWins) {
  struct Step {
    ZeltoPlatform_t platform;
    ZeltoLanguage_t language;
    const char* semver;
    std::string human;
    std::string semver_after;
  };
  // The second step replaces what the first one stored and closes the record, so the Linux call in
  // the third leaves both texts as they were.
  const Step steps[] = {
      // An unknown platform leaves the record open, but what it gave is stored.
      {ZELTO_PLATFORM_UNKNOWN, ZELTO_LANGUAGE_RUST, "1.0.0", "Rs1.0.0_", "1.0.0"},
      {ZELTO_PLATFORM_MACOS, ZELTO_LANGUAGE_SWIFT, "4.8.0", "MacS4.8.0_", "4.8.0"},
      {ZELTO_PLATFORM_LINUX, ZELTO_LANGUAGE_PYTHON, "9.9.9", "MacS4.8.0_", "4.8.0"},
  };
  for (const auto& s : steps) {
    zelto_init_sdk_version(s.platform, s.language, s.semver);
    EXPECT_EQ(take(zelto_get_sdk_version()), s.human + commit) << s.semver;
    EXPECT_EQ(take(zeltoffi_get_sdk_semver()), s.semver_after);
  }
}

TEST_F(VersionFunctions, CodesOfEveryPlatformAndLanguage) {
  struct Case {
    ZeltoPlatform_t platform;
    ZeltoLanguage_t language;
    std::string prefix;
  };
  // In the last case 257 and 0x100 have the low bytes 1 and 0. If they were narrowed to a byte,
  // they would pass for values within the tables.
  const Case cases[] = {
      {ZELTO_PLATFORM_WINDOWS, ZELTO_LANGUAGE_OBJECTIVE_C, "WinC"}, {ZELTO_PLATFORM_IOS, ZELTO_LANGUAGE_CPP, "iOSCp"},
      {ZELTO_PLATFORM_TVOS, ZELTO_LANGUAGE_CSHARP, "tvOSCs"},      {ZELTO_PLATFORM_ANDROID, ZELTO_LANGUAGE_JAVASCRIPT, "AndJs"},
      {ZELTO_PLATFORM_LINUX, ZELTO_LANGUAGE_KOTLIN, "LinK"},       {ZELTO_PLATFORM_WEB, ZELTO_LANGUAGE_JAVA, "WebJ"},
      {ZELTO_PLATFORM_MACOS, ZELTO_LANGUAGE_FLUTTER, "MacF"},      {ZELTO_PLATFORM_MACOS, ZELTO_LANGUAGE_GO, "MacG"},
      {ZELTO_PLATFORM_MACOS, ZELTO_LANGUAGE_UNKNOWN, "Mac"},
      // Values beyond the tables are kept as given (never read as another platform) and show
      // no code.
      {257, 0x100, ""},
  };
  for (const auto& c : cases) {
    // Needed for each case: without it the first known platform would stay and the later calls
    // would be ignored.
    sdk_version::reset_sdk_version_for_testing();
    zelto_init_sdk_version(c.platform, c.language, "");
    EXPECT_EQ(take(zelto_get_sdk_version()), c.prefix + "_" + commit);
    EXPECT_EQ(take(zeltoffi_get_sdk_semver()), "");  // stored as the empty text
  }
}

// The call also names a known platform and language, so the unchanged text shows that neither was
// stored.
TEST_F(VersionFunctions, NullVersionIsReportedAndChangesNothing) {
  testing::internal::CaptureStderr();
  zelto_init_sdk_version(ZELTO_PLATFORM_IOS, ZELTO_LANGUAGE_SWIFT, nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("field `.semantic_version` of type `char_p_ref`"),
            std::string::npos);
  EXPECT_EQ(take(zelto_get_sdk_version()), "0.0.0_" + commit);
}

TEST(BuildMetadata, DescribesThisBuild) {
  EXPECT_STREQ(zelto_pkg_name, "zelto");
  // Catches a full version that no longer agrees with its separately defined parts.
  EXPECT_EQ(std::string(zelto_pkg_version),
            std::string(zelto_pkg_version_major) + "." + zelto_pkg_version_minor + "." + zelto_pkg_version_patch);
  EXPECT_STREQ(zelto_build_language_edition, "C++23");
  EXPECT_NE(std::string(zelto_build_compiler), "");
  EXPECT_NE(std::string(zelto_build_compiler_version), "");
  EXPECT_NE(std::string(zelto_build_host), "");
  EXPECT_NE(std::string(zelto_build_target), "");
  EXPECT_NE(std::string(zelto_pkg_license), "");
  for (const char* empty : {zelto_pkg_authors, zelto_pkg_description, zelto_pkg_homepage, zelto_pkg_repository}) {
    EXPECT_STREQ(empty, "");
  }
}

}  // namespace
}  // namespace zelto::ffi
