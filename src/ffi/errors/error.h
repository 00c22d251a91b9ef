// The error record of the newer C functions: a numeric code the host switches on and a
// description it shows. Each kind keeps what its description needs; the kinds that the
// older interface tells apart (legacy_error.h) keep their source error itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "base/base64url_padding.h"
#include "cbor/error.h"
#include "configuration/error.h"
#include "store/error.h"
#include "store_backend/error.h"
#include "types/error.h"
#include "zelto.h"

namespace zelto::ffi {

// The codes are the host's contract: never renumber, only append before NonExhaustive.
enum class FfiErrorCode : std::int32_t {
  AuthenticationExpirationHandlerMissing = 5,
  Base64Invalid = 6,
  CborInvalid = 7,
  CborUnsupported = 8,
  Crdt = 9,
  DifferIdentityKeyPathInvalid = 10,
  ZqlEvaluationError = 11,
  ZqlInvalidQueryArgs = 12,
  ZqlQueryCompilation = 13,
  ZqlUnsupported = 14,
  ZqlEmbeddedStoreError = 15,
  EncryptionExtraneousPassphraseGiven = 16,
  EncryptionPassphraseInvalid = 17,
  EncryptionPassphraseNotGiven = 18,
  JsFloatingStoreOperation = 19,
  IoAlreadyExists = 20,
  IoNotFound = 21,
  IoOperationFailed = 22,
  IoPermissionDenied = 23,
  LockedZeltoWorkingDirectory = 24,
  ParameterQuery = 25,
  StoreDatabase = 26,
  StoreDocumentId = 27,
  StoreDocumentNotFound = 28,
  StoreQuery = 29,
  StoreTransactionReadOnly = 30,
  StoreNoTransaction = 31,
  Transport = 32,
  Unsupported = 33,
  ValidationDepthLimitExceeded = 34,
  ValidationInvalidCbor = 35,
  ValidationInvalidJson = 36,
  ValidationInvalidTransportConfig = 37,
  ValidationInvalidZeltoConfig = 38,
  ValidationNotAMap = 39,
  ValidationSizeLimitExceeded = 40,
  Unknown = 41,
  Internal = 42,
  NonExhaustive = 43,
};

// "Base64Invalid", ...; "_NonExhaustive" for 43.
std::string_view code_name(FfiErrorCode code) noexcept;

// Query arguments that could not be used: not CBOR, or CBOR that is not a map.
struct QueryArgsError {
  struct NotAMap {
    std::string received;  // the kind of value received: "array", "number", ...
  };
  std::variant<cbor::Error, NotAMap> error;

  // The CBOR error's message, or "expected a JSON object but received `<kind>`".
  std::string message() const;
};

class FfiError {
 public:
  // A failure of another component that the record only shows: its message, kept as text.
  struct Shown {
    std::string message;
  };
  struct SizeLimit {
    std::uint64_t size;
    std::uint64_t limit;
  };
  // An operating-system I/O error.
  struct Io {
    std::error_code code;
    std::string message;
  };
  using Payload = std::variant<std::monostate, Shown, base::Base64Error, cbor::Error, QueryArgsError,
                               store_backend::BackendError, Io, configuration::Error, store::error::Error,
                               SizeLimit, types::ZeltoError>;

  static FfiError authentication_expiration_handler_missing() { return {FfiErrorCode::AuthenticationExpirationHandlerMissing}; }
  static FfiError base64_invalid(base::Base64Error e) { return {FfiErrorCode::Base64Invalid, std::move(e)}; }
  static FfiError cbor_invalid(cbor::Error e) { return {FfiErrorCode::CborInvalid, std::move(e)}; }
  static FfiError cbor_unsupported(std::string text) { return shown(FfiErrorCode::CborUnsupported, std::move(text)); }
  // The components' errors that are only shown take their message.
  static FfiError crdt(std::string message) { return shown(FfiErrorCode::Crdt, std::move(message)); }
  static FfiError differ_identity_key_path_invalid(std::string message) {
    return shown(FfiErrorCode::DifferIdentityKeyPathInvalid, std::move(message));
  }
  static FfiError zql_evaluation(std::string message) { return shown(FfiErrorCode::ZqlEvaluationError, std::move(message)); }
  static FfiError zql_invalid_query_args(QueryArgsError e) { return {FfiErrorCode::ZqlInvalidQueryArgs, std::move(e)}; }
  static FfiError zql_query_compilation(std::string message) {
    return shown(FfiErrorCode::ZqlQueryCompilation, std::move(message));
  }
  static FfiError zql_unsupported(std::string text) { return shown(FfiErrorCode::ZqlUnsupported, std::move(text)); }
  static FfiError zql_embedded_store(std::string text) { return shown(FfiErrorCode::ZqlEmbeddedStoreError, std::move(text)); }
  static FfiError encryption_extraneous_passphrase_given(store_backend::BackendError e) {
    return {FfiErrorCode::EncryptionExtraneousPassphraseGiven, std::move(e)};
  }
  static FfiError encryption_passphrase_invalid(store_backend::BackendError e) {
    return {FfiErrorCode::EncryptionPassphraseInvalid, std::move(e)};
  }
  static FfiError encryption_passphrase_not_given(store_backend::BackendError e) {
    return {FfiErrorCode::EncryptionPassphraseNotGiven, std::move(e)};
  }
  // The storage backend error's message, where only its text travelled with the core's error.
  static FfiError encryption_extraneous_passphrase_given(std::string backend_message) {
    return shown(FfiErrorCode::EncryptionExtraneousPassphraseGiven, std::move(backend_message));
  }
  static FfiError encryption_passphrase_invalid(std::string backend_message) {
    return shown(FfiErrorCode::EncryptionPassphraseInvalid, std::move(backend_message));
  }
  static FfiError encryption_passphrase_not_given(std::string backend_message) {
    return shown(FfiErrorCode::EncryptionPassphraseNotGiven, std::move(backend_message));
  }
  // The operating system's I/O error as one of the four I/O kinds, by its kind.
  static FfiError io(std::error_code ec);
  // Every I/O error as IoOperationFailed, whatever its kind (opening an instance).
  static FfiError io_operation_failed(std::error_code ec);
  // The same with the failing operation's own message.
  static FfiError io_operation_failed(std::error_code ec, std::string message) {
    return {FfiErrorCode::IoOperationFailed, Io{ec, std::move(message)}};
  }
  static FfiError locked_working_directory(std::string lock_error_message) {
    return shown(FfiErrorCode::LockedZeltoWorkingDirectory, std::move(lock_error_message));
  }
  static FfiError parameter_query(configuration::Error e) { return {FfiErrorCode::ParameterQuery, std::move(e)}; }
  static FfiError store_database(store::error::Error e) { return {FfiErrorCode::StoreDatabase, std::move(e)}; }
  static FfiError store_document_id(std::string id_error_message) {
    return shown(FfiErrorCode::StoreDocumentId, std::move(id_error_message));
  }
  static FfiError store_document_not_found(std::string message) {
    return shown(FfiErrorCode::StoreDocumentNotFound, std::move(message));
  }
  static FfiError store_query(std::string query_error_message) {
    return shown(FfiErrorCode::StoreQuery, std::move(query_error_message));
  }
  static FfiError store_transaction_read_only() { return {FfiErrorCode::StoreTransactionReadOnly}; }
  static FfiError store_no_transaction() { return {FfiErrorCode::StoreNoTransaction}; }
  static FfiError transport(std::string message) { return shown(FfiErrorCode::Transport, std::move(message)); }
  static FfiError unsupported() { return {FfiErrorCode::Unsupported}; }
  static FfiError validation_depth_limit_exceeded() { return {FfiErrorCode::ValidationDepthLimitExceeded}; }
  static FfiError validation_invalid_cbor(cbor::Error e) { return {FfiErrorCode::ValidationInvalidCbor, std::move(e)}; }
  static FfiError validation_invalid_json(std::string reader_message) {
    return shown(FfiErrorCode::ValidationInvalidJson, std::move(reader_message));
  }
  static FfiError validation_invalid_transport_config(std::string message) {
    return shown(FfiErrorCode::ValidationInvalidTransportConfig, std::move(message));
  }
  static FfiError validation_invalid_zelto_config(std::string message) {
    return shown(FfiErrorCode::ValidationInvalidZeltoConfig, std::move(message));
  }
  static FfiError validation_not_a_map() { return {FfiErrorCode::ValidationNotAMap}; }
  static FfiError validation_size_limit_exceeded(std::uint64_t size, std::uint64_t limit) {
    return {FfiErrorCode::ValidationSizeLimitExceeded, SizeLimit{size, limit}};
  }
  static FfiError unknown() { return {FfiErrorCode::Unknown}; }
  static FfiError internal(types::ZeltoError e) { return {FfiErrorCode::Internal, std::move(e)}; }

  FfiErrorCode code() const noexcept { return code_; }
  // The text the host reads: "<domain> " and the kind's message, as each kind has it.
  std::string description() const;

  // The source errors the older interface converts (null for other kinds).
  const store::error::Error* store_error() const noexcept { return std::get_if<store::error::Error>(&payload_); }
  const configuration::Error* parameter_error() const noexcept { return std::get_if<configuration::Error>(&payload_); }
  const QueryArgsError* query_args_error() const noexcept { return std::get_if<QueryArgsError>(&payload_); }
  const types::ZeltoError* zelto_error() const noexcept { return std::get_if<types::ZeltoError>(&payload_); }

  // The record handed to the host, who frees it with zeltoffi_error_free.
  [[nodiscard]] FfiError_t* into_c() &&;
  // The record a host handed back (not NULL); the record is freed.
  static FfiError take_from_c(FfiError_t* raw) noexcept;
  // A borrowed record (not NULL).
  static const FfiError& borrow(const FfiError_t* raw) noexcept;

 private:
  FfiError(FfiErrorCode code, Payload payload = std::monostate{}) : code_(code), payload_(std::move(payload)) {}
  static FfiError shown(FfiErrorCode code, std::string message) { return {code, Shown{std::move(message)}}; }

  FfiErrorCode code_;
  Payload payload_;
};

// A message may quote text that a host or a peer supplied; an inner NUL there becomes "\0"
// instead of cutting the C string short (or stopping the process).
std::string escape_inner_nul(std::string text);

// The legacy code of an Internal error: its ZeltoErrorCode as a number. Any other kind gives
// the generic code (Unknown, 1).
std::int32_t legacy_error_code(const FfiError& e) noexcept;

}  // namespace zelto::ffi
