/*
 * Translates error codes to names and numbers to codes through one table, and builds the texts of
 * the error record. The message, the debug text and both stream operators take the code's name
 * from that table. Names of backend errors go through a separate, shorter list.
 */
#include "types/error.h"

#include <array>
#include <utility>

#include "types/debug_text.h"

namespace zelto::types {
namespace {

// A new code needs an entry here and a larger size; without the entry it would be named "Unknown"
// and its number would not be recognised.
constexpr std::array<std::pair<ZeltoErrorCode, std::string_view>, 17> kCodes{{
    {ZeltoErrorCode::Ok, "Ok"},
    {ZeltoErrorCode::Unknown, "Unknown"},
    {ZeltoErrorCode::NotImplemented, "NotImplemented"},
    {ZeltoErrorCode::Unreachable, "Unreachable"},
    {ZeltoErrorCode::FailedToAcquireLockFile, "FailedToAcquireLockFile"},
    {ZeltoErrorCode::InvalidPassphrase, "InvalidPassphrase"},
    {ZeltoErrorCode::ExtraneousPassphraseGiven, "ExtraneousPassphraseGiven"},
    {ZeltoErrorCode::PassphraseNotGiven, "PassphraseNotGiven"},
    {ZeltoErrorCode::AlreadyEncrypted, "AlreadyEncrypted"},
    {ZeltoErrorCode::EncryptionFailed, "EncryptionFailed"},
    {ZeltoErrorCode::CannotBeEncrypted, "CannotBeEncrypted"},
    {ZeltoErrorCode::NotInitialized, "NotInitialized"},
    {ZeltoErrorCode::SortFailed, "SortFailed"},
    {ZeltoErrorCode::ZqlFailedToCompileQuery, "ZqlFailedToCompileQuery"},
    {ZeltoErrorCode::ZqlUnsupported, "ZqlUnsupported"},
    {ZeltoErrorCode::ZqlExecutionFailed, "ZqlExecutionFailed"},
    {ZeltoErrorCode::ParameterQueryFailed, "ParameterQueryFailed"},
}};

}  // namespace

std::string_view error_code_name(ZeltoErrorCode code) noexcept {
  for (const auto& [c, n] : kCodes)
    if (c == code) return n;
  return "Unknown";
}

// Searches the table instead of casting, so a number between the groups, such as 4, gives nothing,
// while 0x2000001 gives InvalidPassphrase.
std::optional<ZeltoErrorCode> error_code_from_u32(std::uint32_t n) noexcept {
  for (const auto& [c, name] : kCodes)
    if (static_cast<std::uint32_t>(c) == n) return c;
  return std::nullopt;
}

// Matches the whole name, case included. A name from the table above is not enough:
// "EncryptionFailed" gives Unknown here.
ZeltoErrorCode error_code_for_backend_error(std::string_view v) noexcept {
  if (v == "InvalidPassphrase") return ZeltoErrorCode::InvalidPassphrase;
  if (v == "PassphraseNotGiven") return ZeltoErrorCode::PassphraseNotGiven;
  if (v == "ExtraneousPassphraseGiven") return ZeltoErrorCode::ExtraneousPassphraseGiven;
  if (v == "NotInitialized") return ZeltoErrorCode::NotInitialized;
  if (v == "NotImplemented") return ZeltoErrorCode::NotImplemented;
  if (v == "AlreadyEncrypted") return ZeltoErrorCode::AlreadyEncrypted;
  return ZeltoErrorCode::Unknown;
}

std::string ZeltoError::message() const {
  std::string s = error;
  s += " with status code ";
  s += error_code_name(error_code);
  return s;
}

std::string ZeltoError::debug() const {
  std::string s = "ZeltoError { error_code: ";
  s += error_code_name(error_code);
  s += ", error: ";
  // Quoted, so a quote inside the cause can't be taken for the end of the field.
  s += debug_quote(error);
  s += " }";
  return s;
}

std::ostream& operator<<(std::ostream& os, ZeltoErrorCode code) { return os << error_code_name(code); }
std::ostream& operator<<(std::ostream& os, const ZeltoError& e) { return os << e.message(); }

}  // namespace zelto::types
