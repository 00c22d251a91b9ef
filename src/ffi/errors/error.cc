#include "ffi/errors/error.h"

#include <array>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "logging/log.h"
#include "movel_ffi/char_p.h"
#include "movel_ffi/checks.h"

namespace zelto::ffi {

// The record codes of the C interface are FfiErrorCode's numbers, one by one.
static_assert(static_cast<FfiErrorCode_t>(FfiErrorCode::AuthenticationExpirationHandlerMissing) == FFI_ERROR_CODE_AUTHENTICATION_EXPIRATION_HANDLER_MISSING);
static_assert(static_cast<FfiErrorCode_t>(FfiErrorCode::Base64Invalid) == FFI_ERROR_CODE_BASE64_INVALID);
static_assert(static_cast<FfiErrorCode_t>(FfiErrorCode::CborInvalid) == FFI_ERROR_CODE_CBOR_INVALID);
static_assert(static_cast<FfiErrorCode_t>(FfiErrorCode::CborUnsupported) == FFI_ERROR_CODE_CBOR_UNSUPPORTED);
static_assert(static_cast<FfiErrorCode_t>(FfiErrorCode::Crdt) == FFI_ERROR_CODE_CRDT);
static_assert(static_cast<FfiErrorCode_t>(FfiErrorCode::DifferIdentityKeyPathInvalid) == FFI_ERROR_CODE_DIFFER_IDENTITY_KEY_PATH_INVALID);
static_assert(static_cast<FfiErrorCode_t>(FfiErrorCode::ZqlEvaluationError) == FFI_ERROR_CODE_ZQL_EVALUATION_ERROR);
static_assert(static_cast<FfiErrorCode_t>(FfiErrorCode::ZqlInvalidQueryArgs) == FFI_ERROR_CODE_ZQL_INVALID_QUERY_ARGS);
static_assert(static_cast<FfiErrorCode_t>(FfiErrorCode::ZqlQueryCompilation) == FFI_ERROR_CODE_ZQL_QUERY_COMPILATION);
static_assert(static_cast<FfiErrorCode_t>(FfiErrorCode::ZqlUnsupported) == FFI_ERROR_CODE_ZQL_UNSUPPORTED);
static_assert(static_cast<FfiErrorCode_t>(FfiErrorCode::ZqlEmbeddedStoreError) == FFI_ERROR_CODE_ZQL_EMBEDDED_STORE_ERROR);
static_assert(static_cast<FfiErrorCode_t>(FfiErrorCode::EncryptionExtraneousPassphraseGiven) == FFI_ERROR_CODE_ENCRYPTION_EXTRANEOUS_PASSPHRASE_GIVEN);
static_assert(static_cast<FfiErrorCode_t>(FfiErrorCode::EncryptionPassphraseInvalid) == FFI_ERROR_CODE_ENCRYPTION_PASSPHRASE_INVALID);
static_assert(static_cast<FfiErrorCode_t>(FfiErrorCode::EncryptionPassphraseNotGiven) == FFI_ERROR_CODE_ENCRYPTION_PASSPHRASE_NOT_GIVEN);
static_assert(static_cast<FfiErrorCode_t>(FfiErrorCode::JsFloatingStoreOperation) == FFI_ERROR_CODE_JS_FLOATING_STORE_OPERATION);
static_assert(static_cast<FfiErrorCode_t>(FfiErrorCode::IoAlreadyExists) == FFI_ERROR_CODE_IO_ALREADY_EXISTS);
static_assert(static_cast<FfiErrorCode_t>(FfiErrorCode::IoNotFound) == FFI_ERROR_CODE_IO_NOT_FOUND);
static_assert(static_cast<FfiErrorCode_t>(FfiErrorCode::IoOperationFailed) == FFI_ERROR_CODE_IO_OPERATION_FAILED);
static_assert(static_cast<FfiErrorCode_t>(FfiErrorCode::IoPermissionDenied) == FFI_ERROR_CODE_IO_PERMISSION_DENIED);
static_assert(static_cast<FfiErrorCode_t>(FfiErrorCode::LockedZeltoWorkingDirectory) == FFI_ERROR_CODE_LOCKED_ZELTO_WORKING_DIRECTORY);
static_assert(static_cast<FfiErrorCode_t>(FfiErrorCode::ParameterQuery) == FFI_ERROR_CODE_PARAMETER_QUERY);
static_assert(static_cast<FfiErrorCode_t>(FfiErrorCode::StoreDatabase) == FFI_ERROR_CODE_STORE_DATABASE);
static_assert(static_cast<FfiErrorCode_t>(FfiErrorCode::StoreDocumentId) == FFI_ERROR_CODE_STORE_DOCUMENT_ID);
static_assert(static_cast<FfiErrorCode_t>(FfiErrorCode::StoreDocumentNotFound) == FFI_ERROR_CODE_STORE_DOCUMENT_NOT_FOUND);
static_assert(static_cast<FfiErrorCode_t>(FfiErrorCode::StoreQuery) == FFI_ERROR_CODE_STORE_QUERY);
static_assert(static_cast<FfiErrorCode_t>(FfiErrorCode::StoreTransactionReadOnly) == FFI_ERROR_CODE_STORE_TRANSACTION_READ_ONLY);
static_assert(static_cast<FfiErrorCode_t>(FfiErrorCode::StoreNoTransaction) == FFI_ERROR_CODE_STORE_NO_TRANSACTION);
static_assert(static_cast<FfiErrorCode_t>(FfiErrorCode::Transport) == FFI_ERROR_CODE_TRANSPORT);
static_assert(static_cast<FfiErrorCode_t>(FfiErrorCode::Unsupported) == FFI_ERROR_CODE_UNSUPPORTED);
static_assert(static_cast<FfiErrorCode_t>(FfiErrorCode::ValidationDepthLimitExceeded) == FFI_ERROR_CODE_VALIDATION_DEPTH_LIMIT_EXCEEDED);
static_assert(static_cast<FfiErrorCode_t>(FfiErrorCode::ValidationInvalidCbor) == FFI_ERROR_CODE_VALIDATION_INVALID_CBOR);
static_assert(static_cast<FfiErrorCode_t>(FfiErrorCode::ValidationInvalidJson) == FFI_ERROR_CODE_VALIDATION_INVALID_JSON);
static_assert(static_cast<FfiErrorCode_t>(FfiErrorCode::ValidationInvalidTransportConfig) == FFI_ERROR_CODE_VALIDATION_INVALID_TRANSPORT_CONFIG);
static_assert(static_cast<FfiErrorCode_t>(FfiErrorCode::ValidationInvalidZeltoConfig) == FFI_ERROR_CODE_VALIDATION_INVALID_ZELTO_CONFIG);
static_assert(static_cast<FfiErrorCode_t>(FfiErrorCode::ValidationNotAMap) == FFI_ERROR_CODE_VALIDATION_NOT_A_MAP);
static_assert(static_cast<FfiErrorCode_t>(FfiErrorCode::ValidationSizeLimitExceeded) == FFI_ERROR_CODE_VALIDATION_SIZE_LIMIT_EXCEEDED);
static_assert(static_cast<FfiErrorCode_t>(FfiErrorCode::Unknown) == FFI_ERROR_CODE_UNKNOWN);
static_assert(static_cast<FfiErrorCode_t>(FfiErrorCode::Internal) == FFI_ERROR_CODE_INTERNAL);
static_assert(static_cast<FfiErrorCode_t>(FfiErrorCode::NonExhaustive) == FFI_ERROR_CODE_NON_EXHAUSTIVE);
namespace {

constexpr std::string_view kTarget = "zelto::ffi::error";

constexpr auto kNames = std::to_array<std::string_view>({
    "AuthenticationExpirationHandlerMissing",
    "Base64Invalid",
    "CborInvalid",
    "CborUnsupported",
    "Crdt",
    "DifferIdentityKeyPathInvalid",
    "ZqlEvaluationError",
    "ZqlInvalidQueryArgs",
    "ZqlQueryCompilation",
    "ZqlUnsupported",
    "ZqlEmbeddedStoreError",
    "EncryptionExtraneousPassphraseGiven",
    "EncryptionPassphraseInvalid",
    "EncryptionPassphraseNotGiven",
    "JsFloatingStoreOperation",
    "IoAlreadyExists",
    "IoNotFound",
    "IoOperationFailed",
    "IoPermissionDenied",
    "LockedZeltoWorkingDirectory",
    "ParameterQuery",
    "StoreDatabase",
    "StoreDocumentId",
    "StoreDocumentNotFound",
    "StoreQuery",
    "StoreTransactionReadOnly",
    "StoreNoTransaction",
    "Transport",
    "Unsupported",
    "ValidationDepthLimitExceeded",
    "ValidationInvalidCbor",
    "ValidationInvalidJson",
    "ValidationInvalidTransportConfig",
    "ValidationInvalidZeltoConfig",
    "ValidationNotAMap",
    "ValidationSizeLimitExceeded",
    "Unknown",
    "Internal",
    "_NonExhaustive",
});
constexpr std::int32_t kFirstCode = 5;

// The payload's own message, for the kinds whose description ends with it.
struct PayloadMessage {
  std::string operator()(std::monostate) const { return {}; }
  std::string operator()(const FfiError::Shown& s) const { return s.message; }
  std::string operator()(const base::Base64Error& e) const { return e.message(); }
  std::string operator()(const cbor::Error& e) const { return e.message; }
  std::string operator()(const QueryArgsError& e) const { return e.message(); }
  std::string operator()(const store_backend::BackendError& e) const { return e.message(); }
  std::string operator()(const FfiError::Io& e) const { return e.message; }
  std::string operator()(const configuration::Error& e) const { return e.to_string(); }
  std::string operator()(const store::error::Error& e) const { return e.message(); }
  std::string operator()(const FfiError::SizeLimit&) const { return {}; }
  std::string operator()(const types::ZeltoError& e) const { return e.message(); }
};

char_p_boxed_t description_c_string(const std::string& text) {
  return movel_ffi::CharPBoxed::from_text(escape_inner_nul(text)).release();
}

std::string io_message(std::error_code ec) { return fmt::format("{} (os error {})", ec.message(), ec.value()); }

}  // namespace

std::string escape_inner_nul(std::string text) {
  std::string::size_type at = 0;
  while ((at = text.find('\0', at)) != std::string::npos) {
    text.replace(at, 1, "\\0");
    at += 2;
  }
  return text;
}

std::string_view code_name(FfiErrorCode code) noexcept {
  auto i = static_cast<std::int32_t>(code) - kFirstCode;
  if (i < 0 || static_cast<std::size_t>(i) >= kNames.size()) return "Unknown";
  return kNames[static_cast<std::size_t>(i)];
}

std::string QueryArgsError::message() const {
  if (const auto* c = std::get_if<cbor::Error>(&error)) return c->message;
  return "expected a JSON object but received `" + std::get<NotAMap>(error).received + "`";
}

FfiError FfiError::io(std::error_code ec) {
  FfiErrorCode code = FfiErrorCode::IoOperationFailed;
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    switch (ec.value()) {
      case EEXIST: code = FfiErrorCode::IoAlreadyExists; break;
      case ENOENT: code = FfiErrorCode::IoNotFound; break;
      case EPERM:
      case EACCES: code = FfiErrorCode::IoPermissionDenied; break;
      default: break;
    }
  }
  return {code, Io{ec, io_message(ec)}};
}

FfiError FfiError::io_operation_failed(std::error_code ec) { return {FfiErrorCode::IoOperationFailed, Io{ec, io_message(ec)}}; }

std::string FfiError::description() const {
  const std::string m = std::visit(PayloadMessage{}, payload_);
  switch (code_) {
    case FfiErrorCode::AuthenticationExpirationHandlerMissing:
      return "<authentication> The operation failed because an authentication expiration handler has not yet been set.";
    case FfiErrorCode::Base64Invalid: return "<base64> Invalid base64-encoded string: " + m;
    case FfiErrorCode::CborInvalid: return "<cbor> invalid CBOR: " + m;
    case FfiErrorCode::CborUnsupported: return "<cbor> unsupported CBOR type: " + m;
    case FfiErrorCode::Crdt: return "<CRDT> " + m;
    case FfiErrorCode::DifferIdentityKeyPathInvalid: return "<differ> " + m;
    case FfiErrorCode::ZqlEvaluationError: return "<zql> " + m;
    case FfiErrorCode::ZqlInvalidQueryArgs: return "<zql> Invalid query arguments: " + m;
    case FfiErrorCode::ZqlQueryCompilation: return "<zql> " + m;
    case FfiErrorCode::ZqlUnsupported: return "<zql> Unsupported feature: " + m;
    case FfiErrorCode::ZqlEmbeddedStoreError: return "<zql> store error: " + m;
    case FfiErrorCode::EncryptionExtraneousPassphraseGiven:
    case FfiErrorCode::EncryptionPassphraseInvalid:
    case FfiErrorCode::EncryptionPassphraseNotGiven:
    case FfiErrorCode::IoAlreadyExists:
    case FfiErrorCode::IoNotFound:
    case FfiErrorCode::IoOperationFailed:
    case FfiErrorCode::IoPermissionDenied:
    case FfiErrorCode::LockedZeltoWorkingDirectory: return m;
    case FfiErrorCode::ParameterQuery: return "<configuration> query error: " + m;
    case FfiErrorCode::StoreDatabase: return "<store> " + m;
    case FfiErrorCode::StoreDocumentId: return "<store> invalid document id: " + m;
    case FfiErrorCode::StoreDocumentNotFound: return "<store> " + m;
    case FfiErrorCode::StoreQuery: return "<store> query error: " + m;
    case FfiErrorCode::StoreTransactionReadOnly:
      return "<store> A mutating ZQL query was attempted using a read-only transaction.";
    case FfiErrorCode::StoreNoTransaction: return "<store> No transaction";
    case FfiErrorCode::Transport: return "<transport> " + m;
    case FfiErrorCode::Unsupported: return "feature is not supported";
    case FfiErrorCode::ValidationDepthLimitExceeded: return "<validation> Depth limit exceeded";
    case FfiErrorCode::ValidationInvalidCbor: return "<validation> Expected valid CBOR. " + m;
    case FfiErrorCode::ValidationInvalidJson: return "<validation> Expected valid JSON. " + m;
    case FfiErrorCode::ValidationInvalidTransportConfig: return "<validation> Expected valid TransportConfig. " + m;
    case FfiErrorCode::ValidationInvalidZeltoConfig: return "<validation> Expected valid ZeltoConfig. " + m;
    case FfiErrorCode::ValidationNotAMap: return "<validation> Expected a map.";
    case FfiErrorCode::ValidationSizeLimitExceeded: {
      const auto& s = std::get<SizeLimit>(payload_);
      return fmt::format("<validation> Size limit exceeded: {} bytes > {} bytes.", s.size, s.limit);
    }
    case FfiErrorCode::Internal: return m;
    // Never made by the library; a record of these kinds only ever says it is unknown.
    case FfiErrorCode::JsFloatingStoreOperation:
    case FfiErrorCode::NonExhaustive:
    case FfiErrorCode::Unknown: break;
  }
  return "an unknown error occurred";
}

FfiError_t* FfiError::into_c() && { return reinterpret_cast<FfiError_t*>(new FfiError(std::move(*this))); }

FfiError FfiError::take_from_c(FfiError_t* raw) noexcept {
  auto* e = reinterpret_cast<FfiError*>(raw);
  FfiError out = std::move(*e);
  delete e;
  return out;
}

const FfiError& FfiError::borrow(const FfiError_t* raw) noexcept { return *reinterpret_cast<const FfiError*>(raw); }

std::int32_t legacy_error_code(const FfiError& e) noexcept {
  if (const auto* z = e.zelto_error()) return static_cast<std::int32_t>(z->error_code);
  // The host asked the wrong record; its error is its own to handle, not a reason to stop.
  ZLOG_WARN(kTarget, "legacy error code asked of an error that is not Internal; answering Unknown",
            logging::field("code", code_name(e.code())));
  return static_cast<std::int32_t>(types::ZeltoErrorCode::Unknown);
}

}  // namespace zelto::ffi

using Err = zelto::ffi::FfiError;
namespace mf = zelto::movel_ffi;

extern "C" {

ZELTO_EXPORT FfiErrorCode_t zeltoffi_error_code(FfiError_t const* error) {
  if (!mf::check_non_null(error, "error", "FfiError const *")) return FFI_ERROR_CODE_UNKNOWN;
  return static_cast<FfiErrorCode_t>(Err::borrow(error).code());
}

ZELTO_EXPORT char_p_boxed_t zeltoffi_error_description(FfiError_t const* error) {
  if (!mf::check_non_null(error, "error", "FfiError const *")) {
    return zelto::ffi::description_c_string(Err::unknown().description());
  }
  return zelto::ffi::description_c_string(Err::borrow(error).description());
}

ZELTO_EXPORT void zeltoffi_error_free(FfiError_t* error) {
  if (error == nullptr) return;
  (void)Err::take_from_c(error);
}

ZELTO_EXPORT int32_t zeltoffi_error_internal_get_legacy_error_code(FfiError_t const* error) {
  if (!mf::check_non_null(error, "error", "FfiError const *")) {
    return static_cast<int32_t>(zelto::types::ZeltoErrorCode::Unknown);
  }
  return zelto::ffi::legacy_error_code(Err::borrow(error));
}

}  // extern "C"
