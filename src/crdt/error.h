#pragma once
// The one error of the CRDT values, documents and diffs. Each variant has a fixed English
// message (message()); wrapped errors stay intact so that the cause chain can be walked
// (source()). Build errors with the named constructors:
//
//   return std::unexpected(Error::invalid_actor_id_for_update(actor));
//   if (e.kind() == ErrorKind::Noop) ...
#include <array>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "crdt/causal/actor_id.h"
#include "crdt/document/version.h"
#include "tlv/envelope.h"
#include "tlv/errors.h"
#include "tlv/packagers/errors.h"
#include "tlv/types.h"
#include "types/ids/attachment_handle.h"

namespace zelto::types {
class Value;
}

namespace zelto::crdt {

class Summary;

// Declaration order matters: it is the variant's number.
enum class ErrorKind : std::uint8_t {
  AttachmentHandleError = 0,
  DeserializationError = 1,
  IncompleteTLVContainer = 2,
  TooFullTLVContainer = 3,
  MalformedTLVContainer = 4,
  TLVContainerLargeDoc = 5,
  TLVChecksumFailure = 6,
  HashFunctionError = 7,
  NotACrdtVersion = 8,
  DoesNotExist = 9,
  ZQLError = 10,
  ZQLUnsupportedForDeprecatedCRDT = 11,
  EmptyCRDT = 12,
  FunctionEvalError = 13,
  InvalidActorIdForUpdate = 14,
  InvalidAttachmentTypeValue = 15,
  InvalidCbor = 16,
  InvalidEvalCbor = 17,
  InvalidCrdtType = 18,
  InvalidCrdtVersion = 19,
  InvalidFunction = 20,
  InvalidIndex = 21,
  InvalidJson = 22,
  InvalidPointer = 23,
  InvalidRegisterValue = 24,
  InvalidRepr = 25,
  InvalidIdUpdate = 26,
  InvalidDiffReferenceVersion = 27,
  InvalidTypedObjectType = 28,
  Noop = 29,
  OutOfBounds = 30,
  SerializationError = 31,
  TypedObjectTypeMismatch = 32,
  TypedObjectTypeMissing = 33,
  TypedObjectValueMismatch = 34,
  TypedObjectValueMissing = 35,
  UnsupportedConversion = 36,
  UnsupportedDiffTargetVersion = 37,
  WrongType = 38,
  InvalidIndexPath = 39,
};

// The variant name ("DoesNotExist", ...).
std::string_view error_kind_name(ErrorKind k) noexcept;

class Error {
 public:
  using Cause = tlv::errors::Cause;
  using TlvError = tlv::errors::Error;
  using SerError = tlv::packagers::errors::SerializationError;
  using HashError = tlv::packagers::errors::HashFunctionError;
  using JsonError = tlv::packagers::errors::JsonError;
  using AttachmentError = types::attachment_handle::Error;

  // ---- Constructors, one per variant ----
  // Converts the attachment-handle error: InvalidCrdtType, InvalidTypedObjectType,
  // TypedObjectTypeMissing and TypedObjectValueMismatch map to the variants of the same name;
  // every other kind is kept whole under AttachmentHandleError.
  static Error from_attachment_error(AttachmentError e);
  static Error attachment_handle_error(AttachmentError e);
  static Error deserialization_error(TlvError e);
  static Error incomplete_tlv_container(std::string text);
  static Error too_full_tlv_container(tlv::SemanticTag a, tlv::SemanticTag b);
  static Error malformed_tlv_container(std::string text);
  // The member is copied into owned bytes.
  static Error tlv_container_large_doc(const tlv::TLV& member, tlv::SemanticTag tag);
  static Error tlv_checksum_failure(std::vector<std::uint8_t> stored, std::vector<std::uint8_t> computed);
  static Error hash_function_error(HashError e);
  static Error not_a_crdt_version(tlv::SemanticTag tag);
  static Error does_not_exist() { return Error(ErrorKind::DoesNotExist); }
  // An evaluation error, kept as the cause (its message follows "ZQL evaluation failed with ").
  static Error zql_error(std::shared_ptr<const Cause> eval_error);
  template <class E>
  static Error from_eval_error(E e) {
    return zql_error(std::make_shared<tlv::errors::CauseOf<E>>(std::move(e)));
  }
  static Error zql_unsupported_for_deprecated_crdt() { return Error(ErrorKind::ZQLUnsupportedForDeprecatedCRDT); }
  static Error empty_crdt() { return Error(ErrorKind::EmptyCRDT); }
  static Error function_eval_error(std::string function, std::string error);
  static Error invalid_actor_id_for_update(const ActorId& actor);
  static Error invalid_attachment_type_value(types::Value v);
  // A dynamic error with a message of its own.
  static Error invalid_cbor(std::shared_ptr<const Cause> cause);
  static Error invalid_cbor(cbor::Error e);
  static Error invalid_cbor_message(std::string message);
  static Error invalid_eval_cbor() { return Error(ErrorKind::InvalidEvalCbor); }
  static Error invalid_crdt_type(std::uint64_t n);
  static Error invalid_crdt_version(std::uint64_t n);
  static Error invalid_function(std::string text);
  static Error invalid_index() { return Error(ErrorKind::InvalidIndex); }
  static Error invalid_json(JsonError e);
  static Error invalid_pointer() { return Error(ErrorKind::InvalidPointer); }
  static Error invalid_register_value() { return Error(ErrorKind::InvalidRegisterValue); }
  static Error invalid_repr() { return Error(ErrorKind::InvalidRepr); }
  static Error invalid_id_update() { return Error(ErrorKind::InvalidIdUpdate); }
  static Error invalid_diff_reference_version(const Summary& doc_summary, const Summary& ref_summary);
  static Error invalid_typed_object_type() { return Error(ErrorKind::InvalidTypedObjectType); }
  static Error noop() { return Error(ErrorKind::Noop); }
  static Error out_of_bounds() { return Error(ErrorKind::OutOfBounds); }
  static Error serialization_error(SerError e);
  static Error typed_object_type_mismatch(std::uint64_t expected, std::uint64_t found);
  static Error typed_object_type_missing() { return Error(ErrorKind::TypedObjectTypeMissing); }
  static Error typed_object_value_mismatch(types::Value expected, types::Value found);
  static Error typed_object_value_missing() { return Error(ErrorKind::TypedObjectValueMissing); }
  static Error unsupported_conversion(CRDTVersion from, CRDTVersion to);
  static Error unsupported_diff_target_version(CRDTVersion v);
  static Error wrong_type() { return Error(ErrorKind::WrongType); }
  static Error invalid_index_path(std::string text);

  // Same as the constructors of the same name; named like the variants for readability.
  static Error of(ErrorKind k);  // only for variants without payload; others abort

  ErrorKind kind() const noexcept { return kind_; }

  // Display text.
  std::string message() const;
  // Variant name and payload ("Noop", "InvalidCrdtType(7)", "TypedObjectTypeMismatch { expected:
  // 1, found: 2 }").
  std::string debug() const;
  // The next error of the cause chain: the wrapped error of DeserializationError, ZQLError,
  // InvalidCbor, InvalidJson and SerializationError; the inner error's own cause for
  // AttachmentHandleError and HashFunctionError (none for both today); nothing otherwise.
  std::shared_ptr<const Cause> source() const;

  // ---- Payload access (nullptr when the variant does not carry it) ----
  const AttachmentError* attachment_error() const;
  const TlvError* tlv_error() const;
  const SerError* serialization() const;
  const HashError* hash_error() const;
  const std::string* text() const;  // IncompleteTLVContainer, MalformedTLVContainer, InvalidFunction, InvalidIndexPath
  const ActorId* actor() const;
  std::optional<std::uint64_t> number() const;  // InvalidCrdtType, InvalidCrdtVersion
  const tlv::TLV* large_member() const;
  std::optional<tlv::SemanticTag> semantic_tag() const;  // NotACrdtVersion, TLVContainerLargeDoc
  std::optional<std::pair<std::uint64_t, std::uint64_t>> type_mismatch() const;  // expected, found
  std::optional<std::pair<CRDTVersion, CRDTVersion>> conversion() const;           // from, to
  std::optional<CRDTVersion> target_version() const;
  // The document summary and the reference summary of InvalidDiffReferenceVersion.
  std::optional<std::pair<const Summary*, const Summary*>> reference_summaries() const;

  // Same variant and same message.
  friend bool operator==(const Error& a, const Error& b);

 private:
  struct ContainerDup {
    std::array<tlv::SemanticTag, 2> tags;
  };
  struct LargeDoc {
    std::shared_ptr<const tlv::TLV> member;
    tlv::SemanticTag tag;
  };
  struct Checksum {
    std::vector<std::uint8_t> stored, computed;
  };
  struct FunctionEval {
    std::string function, error;
  };
  struct RefVersion {
    std::shared_ptr<const Summary> doc, ref;
  };
  struct TypeMismatch {
    std::uint64_t expected, found;
  };
  struct ValueMismatch {
    std::shared_ptr<const types::Value> expected, found;
  };
  struct Conversion {
    CRDTVersion from, to;
  };
  using Payload =
      std::variant<std::monostate, std::shared_ptr<const AttachmentError>, TlvError, std::string, ContainerDup,
                   LargeDoc, Checksum, HashError, tlv::SemanticTag, std::shared_ptr<const Cause>, FunctionEval,
                   ActorId, std::shared_ptr<const types::Value>, std::uint64_t, JsonError, RefVersion, SerError,
                   TypeMismatch, ValueMismatch, Conversion, CRDTVersion>;

  explicit Error(ErrorKind k, Payload p = std::monostate{}) : kind_(k), payload_(std::move(p)) {}

  ErrorKind kind_;
  Payload payload_;
};

std::ostream& operator<<(std::ostream& os, const Error& e);  // debug text (gtest)

}  // namespace zelto::crdt

template <>
struct fmt::formatter<zelto::crdt::Error> : fmt::formatter<std::string_view> {
  auto format(const zelto::crdt::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
