/*
 * Pins the numbers, names and texts of the error codes, and the mapping from backend error names.
 * The expected values are written out by hand instead of being taken from the enum, so renumbering
 * or renaming a code fails here.
 */
#include "types/error.h"

#include <gtest/gtest.h>

namespace zelto::types {
namespace {

TEST(ZeltoErrorCode, NumbersAndNames) {
  struct Case {
    ZeltoErrorCode code;
    std::uint32_t value;
    std::string_view name;
  };
  // The values are the enum's hex numbers in decimal: 0x1000001 is 16777216 + 1 = 16777217, and
  // the 0x2000000 group starts from 33554432.
  const Case cases[] = {
      {ZeltoErrorCode::Ok, 0, "Ok"},
      {ZeltoErrorCode::Unknown, 1, "Unknown"},
      {ZeltoErrorCode::NotImplemented, 2, "NotImplemented"},
      {ZeltoErrorCode::Unreachable, 3, "Unreachable"},
      {ZeltoErrorCode::FailedToAcquireLockFile, 16777217, "FailedToAcquireLockFile"},
      {ZeltoErrorCode::InvalidPassphrase, 33554433, "InvalidPassphrase"},
      {ZeltoErrorCode::ExtraneousPassphraseGiven, 33554434, "ExtraneousPassphraseGiven"},
      {ZeltoErrorCode::PassphraseNotGiven, 33554435, "PassphraseNotGiven"},
      {ZeltoErrorCode::AlreadyEncrypted, 33554436, "AlreadyEncrypted"},
      {ZeltoErrorCode::EncryptionFailed, 33554437, "EncryptionFailed"},
      {ZeltoErrorCode::CannotBeEncrypted, 33554438, "CannotBeEncrypted"},
      {ZeltoErrorCode::NotInitialized, 33554439, "NotInitialized"},
      {ZeltoErrorCode::SortFailed, 50331649, "SortFailed"},
      {ZeltoErrorCode::ZqlFailedToCompileQuery, 50331650, "ZqlFailedToCompileQuery"},
      {ZeltoErrorCode::ZqlUnsupported, 50331651, "ZqlUnsupported"},
      {ZeltoErrorCode::ZqlExecutionFailed, 50331652, "ZqlExecutionFailed"},
      {ZeltoErrorCode::ParameterQueryFailed, 50331653, "ParameterQueryFailed"},
  };
  // Each code is checked in three directions: to its number, to its name, and from the number back
  // to the code.
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<std::uint32_t>(c.code), c.value) << c.name;
    EXPECT_EQ(error_code_name(c.code), c.name);
    EXPECT_EQ(error_code_from_u32(c.value), c.code);
  }
  // Both numbers lie one past the end of their group: 4 follows Unreachable (3), and 0x2000008
  // follows NotInitialized (0x2000007).
  EXPECT_FALSE(error_code_from_u32(4).has_value());
  EXPECT_FALSE(error_code_from_u32(0x2000008).has_value());
}

TEST(ZeltoError, TextsAndBackendMapping) {
  ZeltoError e("boom", ZeltoErrorCode::Unknown);
  EXPECT_EQ(e.message(), "boom with status code Unknown");
  EXPECT_EQ(ZeltoError("lock held", ZeltoErrorCode::FailedToAcquireLockFile).message(),
            "lock held with status code FailedToAcquireLockFile");
  // The quotes within the cause must come out with a backslash before them, inside the quotes that
  // surround the field.
  EXPECT_EQ(ZeltoError("say \"hi\"", ZeltoErrorCode::SortFailed).debug(),
            "ZeltoError { error_code: SortFailed, error: \"say \\\"hi\\\"\" }");

  // Six names map to codes of their own; an unlisted name and an empty one both fall back to
  // Unknown.
  const std::pair<std::string_view, ZeltoErrorCode> mapping[] = {
      {"InvalidPassphrase", ZeltoErrorCode::InvalidPassphrase},
      {"PassphraseNotGiven", ZeltoErrorCode::PassphraseNotGiven},
      {"ExtraneousPassphraseGiven", ZeltoErrorCode::ExtraneousPassphraseGiven},
      {"NotInitialized", ZeltoErrorCode::NotInitialized},
      {"NotImplemented", ZeltoErrorCode::NotImplemented},
      {"AlreadyEncrypted", ZeltoErrorCode::AlreadyEncrypted},
      {"Corruption", ZeltoErrorCode::Unknown},
      {"", ZeltoErrorCode::Unknown},
  };
  for (const auto& [variant, code] : mapping) {
    auto z = ZeltoError::from_backend_error(variant, "cause");
    EXPECT_EQ(z.error_code, code) << variant;
    // The cause is kept unchanged whether or not the name was recognised.
    EXPECT_EQ(z.error, "cause");
  }
}

}  // namespace
}  // namespace zelto::types
