// Error codes through which the core reports well-known failures to the host, and the error
// record that always pairs such a code with a cause. Older C functions return the codes as
// their integer status, so the numbers never change.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace zelto::types {

// Grouped by area in the high byte: 0 general, 1 lock file, 2 encryption, 3 queries.
enum class ZeltoErrorCode : std::uint32_t {
  Ok = 0x0,
  Unknown = 0x1,
  NotImplemented = 0x2,
  Unreachable = 0x3,
  FailedToAcquireLockFile = 0x1000001,
  InvalidPassphrase = 0x2000001,
  ExtraneousPassphraseGiven = 0x2000002,
  PassphraseNotGiven = 0x2000003,
  AlreadyEncrypted = 0x2000004,
  EncryptionFailed = 0x2000005,
  CannotBeEncrypted = 0x2000006,
  NotInitialized = 0x2000007,
  SortFailed = 0x3000001,
  ZqlFailedToCompileQuery = 0x3000002,
  ZqlUnsupported = 0x3000003,
  ZqlExecutionFailed = 0x3000004,
  ParameterQueryFailed = 0x3000005,
};

// The variant name, which is also the debug text.
std::string_view error_code_name(ZeltoErrorCode code) noexcept;
// The code with that number; nothing for a number that is no code.
std::optional<ZeltoErrorCode> error_code_from_u32(std::uint32_t n) noexcept;

// The code for a failure of the storage backend, by the backend error's variant name: six
// storage failures have codes of their own, every other one (or none) is Unknown.
ZeltoErrorCode error_code_for_backend_error(std::string_view backend_variant) noexcept;

// The core's error record. It always carries a code; `error` is the cause's message.
struct ZeltoError {
  ZeltoErrorCode error_code = ZeltoErrorCode::Unknown;
  std::string error;

  ZeltoError(std::string cause, ZeltoErrorCode code) : error_code(code), error(std::move(cause)) {}

  // A failure of the storage backend; see error_code_for_backend_error.
  static ZeltoError from_backend_error(std::string_view backend_variant, std::string cause) {
    return ZeltoError(std::move(cause), error_code_for_backend_error(backend_variant));
  }

  // "<cause> with status code <CodeName>"
  std::string message() const;
  // ZeltoError { error_code: <CodeName>, error: "<cause>" }
  std::string debug() const;

  friend bool operator==(const ZeltoError&, const ZeltoError&) = default;
};

std::ostream& operator<<(std::ostream& os, ZeltoErrorCode code);
std::ostream& operator<<(std::ostream& os, const ZeltoError& e);

}  // namespace zelto::types
