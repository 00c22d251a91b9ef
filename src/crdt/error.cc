/*
 * Builds the CRDT error values and turns them into text, cause chains and typed payloads. A named
 * constructor pairs an ErrorKind with the Payload alternative that belongs to it; message(),
 * debug() and source() then switch on the kind and read that alternative with std::get, which
 * throws std::bad_variant_access on a mismatch. A new kind therefore needs its constructor, its
 * name and its cases in these switches to agree. The payload accessors work the other way round:
 * they test which alternative is held and do not look at the kind.
 */
#include "crdt/error.h"

#include <cstdlib>
#include <ostream>

#include <fmt/format.h>

#include "crdt/causal/summary.h"
#include "logging/log.h"
#include "logging/panic.h"
#include "types/value/value.h"

namespace zelto::crdt {

namespace {

// Renders bytes as decimal numbers, since std::to_string promotes each uint8_t to int: {1, 255}
// gives "[1, 255]" and an empty vector gives "[]". Both message() and debug() use it for
// checksums.
std::string byte_list(const std::vector<std::uint8_t>& b) {
  std::string s = "[";
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i != 0) s += ", ";
    s += std::to_string(b[i]);
  }
  s += ']';
  return s;
}

// Wraps the text in double quotes for debug() and puts a backslash before each quote or backslash
// inside, so the end of the string stays recognisable: a"b comes out as "a\"b". Other characters
// pass through unchanged.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// Copies the name into a std::string because the callers join it to other strings with +, which
// std::string does not offer for a string_view before C++26.
std::string tag_name(tlv::SemanticTag t) { return std::string(tlv::types::name(t)); }

// A cause that shows a typed error of this component's payloads in the chain.
template <class E>
std::shared_ptr<const tlv::errors::Cause> cause_of(const E& e) {
  // Copies the error into the new cause, so the pointer that source() hands out stays valid after
  // the Error it came from is gone.
  return std::make_shared<tlv::errors::CauseOf<E>>(e);
}

// Adapts a CBOR error to the Cause interface. It holds the whole error by value, so message() and
// debug() can both be answered later without the decoder that produced it.
struct CborCause final : tlv::errors::Cause {
  explicit CborCause(cbor::Error e) : e(std::move(e)) {}
  std::string message() const override { return e.message; }
  std::string debug() const override { return e.debug_string(); }
  cbor::Error e;
};

// The same adapter for JSON errors, but its debug text is the string already stored in debug_text,
// not one rendered on request. source() creates it on demand, as the Error itself stores the plain
// JsonError.
struct JsonCause final : tlv::errors::Cause {
  explicit JsonCause(tlv::packagers::errors::JsonError e) : e(std::move(e)) {}
  std::string message() const override { return e.message; }
  std::string debug() const override { return e.debug_text; }
  tlv::packagers::errors::JsonError e;
};

}  // namespace

// The returned view points at a string literal, so it can be kept without regard to any Error.
// debug() starts with this name, which makes a renamed string here visible in debug output.
std::string_view error_kind_name(ErrorKind k) noexcept {
  // There is no default label, so a compiler that warns about unhandled enumerators can point out
  // a kind added to the enum but not here.
  switch (k) {
    case ErrorKind::AttachmentHandleError: return "AttachmentHandleError";
    case ErrorKind::DeserializationError: return "DeserializationError";
    case ErrorKind::IncompleteTLVContainer: return "IncompleteTLVContainer";
    case ErrorKind::TooFullTLVContainer: return "TooFullTLVContainer";
    case ErrorKind::MalformedTLVContainer: return "MalformedTLVContainer";
    case ErrorKind::TLVContainerLargeDoc: return "TLVContainerLargeDoc";
    case ErrorKind::TLVChecksumFailure: return "TLVChecksumFailure";
    case ErrorKind::HashFunctionError: return "HashFunctionError";
    case ErrorKind::NotACrdtVersion: return "NotACrdtVersion";
    case ErrorKind::DoesNotExist: return "DoesNotExist";
    case ErrorKind::ZQLError: return "ZQLError";
    case ErrorKind::ZQLUnsupportedForDeprecatedCRDT: return "ZQLUnsupportedForDeprecatedCRDT";
    case ErrorKind::EmptyCRDT: return "EmptyCRDT";
    case ErrorKind::FunctionEvalError: return "FunctionEvalError";
    case ErrorKind::InvalidActorIdForUpdate: return "InvalidActorIdForUpdate";
    case ErrorKind::InvalidAttachmentTypeValue: return "InvalidAttachmentTypeValue";
    case ErrorKind::InvalidCbor: return "InvalidCbor";
    case ErrorKind::InvalidEvalCbor: return "InvalidEvalCbor";
    case ErrorKind::InvalidCrdtType: return "InvalidCrdtType";
    case ErrorKind::InvalidCrdtVersion: return "InvalidCrdtVersion";
    case ErrorKind::InvalidFunction: return "InvalidFunction";
    case ErrorKind::InvalidIndex: return "InvalidIndex";
    case ErrorKind::InvalidJson: return "InvalidJson";
    case ErrorKind::InvalidPointer: return "InvalidPointer";
    case ErrorKind::InvalidRegisterValue: return "InvalidRegisterValue";
    case ErrorKind::InvalidRepr: return "InvalidRepr";
    case ErrorKind::InvalidIdUpdate: return "InvalidIdUpdate";
    case ErrorKind::InvalidDiffReferenceVersion: return "InvalidDiffReferenceVersion";
    case ErrorKind::InvalidTypedObjectType: return "InvalidTypedObjectType";
    case ErrorKind::Noop: return "Noop";
    case ErrorKind::OutOfBounds: return "OutOfBounds";
    case ErrorKind::SerializationError: return "SerializationError";
    case ErrorKind::TypedObjectTypeMismatch: return "TypedObjectTypeMismatch";
    case ErrorKind::TypedObjectTypeMissing: return "TypedObjectTypeMissing";
    case ErrorKind::TypedObjectValueMismatch: return "TypedObjectValueMismatch";
    case ErrorKind::TypedObjectValueMissing: return "TypedObjectValueMissing";
    case ErrorKind::UnsupportedConversion: return "UnsupportedConversion";
    case ErrorKind::UnsupportedDiffTargetVersion: return "UnsupportedDiffTargetVersion";
    case ErrorKind::WrongType: return "WrongType";
    case ErrorKind::InvalidIndexPath: return "InvalidIndexPath";
  }
  // Reached only for a value that is none of the enumerators, such as a cast from 40 when the last
  // one is 39.
  return "Unknown";
}

// ---- Constructors ----------------------------------------------------------------------------

Error Error::from_attachment_error(AttachmentError e) {
  using K = AttachmentError::Kind;
  // Four kinds are unpacked into this component's own variants, so callers can test for them
  // directly without looking inside an attachment error. Such a result no longer carries the
  // attachment error, and attachment_error() returns nullptr for it.
  switch (e.kind) {
    case K::InvalidCrdtType: return invalid_crdt_type(e.crdt_type);
    case K::InvalidTypedObjectType: return invalid_typed_object_type();
    case K::TypedObjectTypeMissing: return typed_object_type_missing();
    case K::TypedObjectValueMismatch: return typed_object_value_mismatch(std::move(e.expected), std::move(e.found));
    // The error is moved whole only here. The value-mismatch case above moves just its two members
    // out, and since every case returns, no branch sees an already moved-from error.
    default: return attachment_handle_error(std::move(e));
  }
}
Error Error::attachment_handle_error(AttachmentError e) {
  // Stored behind a shared pointer to const: copying the Error copies the pointer, and all copies
  // refer to the same attachment error.
  return Error(ErrorKind::AttachmentHandleError, std::make_shared<const AttachmentError>(std::move(e)));
}
Error Error::deserialization_error(TlvError e) { return Error(ErrorKind::DeserializationError, std::move(e)); }
Error Error::incomplete_tlv_container(std::string text) {
  return Error(ErrorKind::IncompleteTLVContainer, std::move(text));
}
Error Error::too_full_tlv_container(tlv::SemanticTag a, tlv::SemanticTag b) {
  // The outer braces initialise ContainerDup and the inner ones its array. The order of the two
  // tags is kept and shows in the texts: (a, b) and (b, a) produce different messages and so
  // compare unequal.
  return Error(ErrorKind::TooFullTLVContainer, ContainerDup{{a, b}});
}
Error Error::malformed_tlv_container(std::string text) {
  return Error(ErrorKind::MalformedTLVContainer, std::move(text));
}
Error Error::tlv_container_large_doc(const tlv::TLV& member, tlv::SemanticTag tag) {
  // Builds a new TLV from the member's tags and a fresh vector of its value bytes, because the
  // error may travel further up than the buffer the member was read from lives.
  auto b = member.value.bytes();
  auto owned = std::make_shared<tlv::TLV>(member.semantic_tag,
                                          std::span<const tlv::TypeTag>(member.type_tags.data(), member.type_tags.size()),
                                          tlv::Value(std::vector<std::uint8_t>(b.begin(), b.end())));
  // `tag` is stored beside the member and is the one that message() and semantic_tag() report; the
  // member's own semantic_tag is reachable through large_member().
  return Error(ErrorKind::TLVContainerLargeDoc, LargeDoc{std::move(owned), tag});
}
Error Error::tlv_checksum_failure(std::vector<std::uint8_t> stored, std::vector<std::uint8_t> computed) {
  return Error(ErrorKind::TLVChecksumFailure, Checksum{std::move(stored), std::move(computed)});
}
Error Error::hash_function_error(HashError e) { return Error(ErrorKind::HashFunctionError, std::move(e)); }
Error Error::not_a_crdt_version(tlv::SemanticTag tag) { return Error(ErrorKind::NotACrdtVersion, tag); }
// A null cause is accepted: message() then ends right after "failed with ", debug() gives
// "ZQLError()" and source() returns null.
Error Error::zql_error(std::shared_ptr<const Cause> eval_error) {
  return Error(ErrorKind::ZQLError, std::move(eval_error));
}
Error Error::function_eval_error(std::string function, std::string error) {
  // Function name and error text go into a struct of their own, not into the plain string
  // alternative, so text() returns nullptr for this kind.
  return Error(ErrorKind::FunctionEvalError, FunctionEval{std::move(function), std::move(error)});
}
Error Error::invalid_actor_id_for_update(const ActorId& actor) {
  return Error(ErrorKind::InvalidActorIdForUpdate, actor);
}
Error Error::invalid_attachment_type_value(types::Value v) {
  return Error(ErrorKind::InvalidAttachmentTypeValue, std::make_shared<const types::Value>(std::move(v)));
}
// The other two ways to build this kind end here after wrapping their argument in a Cause, so the
// payload has one shape whatever the origin. A null pointer is tolerated in the same way as in
// zql_error().
Error Error::invalid_cbor(std::shared_ptr<const Cause> cause) { return Error(ErrorKind::InvalidCbor, std::move(cause)); }
Error Error::invalid_cbor(cbor::Error e) { return invalid_cbor(std::make_shared<CborCause>(std::move(e))); }
Error Error::invalid_cbor_message(std::string message) {
  // The bare message becomes a cause as well, which lets source() return something for it just as
  // it does for a decoder error.
  return invalid_cbor(std::make_shared<tlv::errors::MessageCause>(std::move(message)));
}
// The type and version errors both use the uint64_t alternative, and kind_ alone tells them apart.
// The number is kept as given, even when it is too large for the enum it was meant for.
Error Error::invalid_crdt_type(std::uint64_t n) { return Error(ErrorKind::InvalidCrdtType, n); }
Error Error::invalid_crdt_version(std::uint64_t n) { return Error(ErrorKind::InvalidCrdtVersion, n); }
Error Error::invalid_function(std::string text) { return Error(ErrorKind::InvalidFunction, std::move(text)); }
Error Error::invalid_json(JsonError e) { return Error(ErrorKind::InvalidJson, std::move(e)); }
Error Error::invalid_diff_reference_version(const Summary& doc_summary, const Summary& ref_summary) {
  // Copies both summaries to the heap, so the error does not depend on the caller's documents. The
  // header only forward-declares Summary, which is why the payload holds pointers and this body
  // lives where the type is complete. message() and debug() dereference both pointers unchecked,
  // relying on their being set here.
  return Error(ErrorKind::InvalidDiffReferenceVersion,
               RefVersion{std::make_shared<const Summary>(doc_summary), std::make_shared<const Summary>(ref_summary)});
}
Error Error::serialization_error(SerError e) { return Error(ErrorKind::SerializationError, std::move(e)); }
Error Error::typed_object_type_mismatch(std::uint64_t expected, std::uint64_t found) {
  // Both fields are uint64_t, so swapping the arguments still compiles but reverses the text. The
  // order is expected first, found second, as in type_mismatch().
  return Error(ErrorKind::TypedObjectTypeMismatch, TypeMismatch{expected, found});
}
Error Error::typed_object_value_mismatch(types::Value expected, types::Value found) {
  // Takes the values by parameter and moves them into shared storage, again because Value is
  // incomplete in the header. Neither pointer is null afterwards, which the texts rely on.
  return Error(ErrorKind::TypedObjectValueMismatch,
               ValueMismatch{std::make_shared<const types::Value>(std::move(expected)),
                             std::make_shared<const types::Value>(std::move(found))});
}
Error Error::unsupported_conversion(CRDTVersion from, CRDTVersion to) {
  return Error(ErrorKind::UnsupportedConversion, Conversion{from, to});
}
Error Error::unsupported_diff_target_version(CRDTVersion v) { return Error(ErrorKind::UnsupportedDiffTargetVersion, v); }
Error Error::invalid_index_path(std::string text) { return Error(ErrorKind::InvalidIndexPath, std::move(text)); }

// Builds an error from a kind chosen at run time. The listed kinds are exactly those whose text
// needs no payload; for any other, the payload would stay monostate and a later message() would
// throw far from the mistake, so the call panics at once.
Error Error::of(ErrorKind k) {
  switch (k) {
    case ErrorKind::DoesNotExist:
    case ErrorKind::ZQLUnsupportedForDeprecatedCRDT:
    case ErrorKind::EmptyCRDT:
    case ErrorKind::InvalidEvalCbor:
    case ErrorKind::InvalidIndex:
    case ErrorKind::InvalidPointer:
    case ErrorKind::InvalidRegisterValue:
    case ErrorKind::InvalidRepr:
    case ErrorKind::InvalidIdUpdate:
    case ErrorKind::InvalidTypedObjectType:
    case ErrorKind::Noop:
    case ErrorKind::OutOfBounds:
    case ErrorKind::TypedObjectTypeMissing:
    case ErrorKind::TypedObjectValueMissing:
    case ErrorKind::WrongType:
      return Error(k);
    // A newly added kind lands here until it is listed above, so forgetting it shows up as a panic
    // naming the kind.
    default:
      zelto::panic(fmt::format("Error::of called for {}, which carries a payload", error_kind_name(k)));
  }
}

// ---- Texts -----------------------------------------------------------------------------------

std::string Error::message() const {
  // Each case reads the alternative that the kind's constructor stored. Texts are part of
  // equality, since operator== compares them, so changing what a case includes also changes which
  // errors count as equal.
  switch (kind_) {
    case ErrorKind::AttachmentHandleError:
      // The wrapped text is returned without a prefix, unlike the deserialization and
      // serialization cases; the hash-function case does the same.
      return std::get<std::shared_ptr<const AttachmentError>>(payload_)->to_string();
    case ErrorKind::DeserializationError:
      return "deserialization error: " + std::get<TlvError>(payload_).message();
    case ErrorKind::IncompleteTLVContainer:
      return "failed to deserialize container TLV due to incomplete contents: " + std::get<std::string>(payload_);
    case ErrorKind::TooFullTLVContainer: {
      const auto& d = std::get<ContainerDup>(payload_);
      return fmt::format("failed to deserialize container TLV due to duplicate contents: [{}, {}]",
                         tag_name(d.tags[0]), tag_name(d.tags[1]));
    }
    case ErrorKind::MalformedTLVContainer:
      return "failed to deserialize container TLV due to malformed structure: " + std::get<std::string>(payload_);
    case ErrorKind::TLVContainerLargeDoc:
      // Reports just the tag; the member and its bytes are left to debug() and large_member().
      return "TLV container contains a \"large\" serialized member, with semantic tag " +
             tag_name(std::get<LargeDoc>(payload_).tag);
    case ErrorKind::TLVChecksumFailure: {
      const auto& c = std::get<Checksum>(payload_);
      // Prints both hashes in full. Stored {1, 2} against computed {1, 3} ends in "stored hash [1,
      // 2] does not match computed hash [1, 3]".
      return "refusing to deserialize container TLV due to failed checksum: stored hash " + byte_list(c.stored) +
             " does not match computed hash " + byte_list(c.computed);
    }
    case ErrorKind::HashFunctionError:
      return std::get<HashError>(payload_).message();
    case ErrorKind::NotACrdtVersion:
      return "failed to interpret semantic tag as a CRDT version: " + tag_name(std::get<tlv::SemanticTag>(payload_));
    case ErrorKind::DoesNotExist:
      return "does not exist";
    case ErrorKind::ZQLError: {
      const auto& c = std::get<std::shared_ptr<const Cause>>(payload_);
      // The cause may be null, and an empty string then takes its place. Both branches of the
      // conditional must have the same type, hence std::string() and not a literal.
      return "ZQL evaluation failed with " + (c ? c->message() : std::string());
    }
    case ErrorKind::ZQLUnsupportedForDeprecatedCRDT:
      return "ZQL unsupported for a deprecated CRDT";
    case ErrorKind::EmptyCRDT:
      return "CRDT is empty";
    case ErrorKind::FunctionEvalError: {
      const auto& f = std::get<FunctionEval>(payload_);
      return "function (" + f.function + ") evaluation error: " + f.error;
    }
    case ErrorKind::InvalidActorIdForUpdate:
      return "invalid actor ID for update: " + std::get<ActorId>(payload_).display();
    case ErrorKind::InvalidAttachmentTypeValue:
      return "invalid attachment type value: " +
             std::get<std::shared_ptr<const types::Value>>(payload_)->debug_string();
    case ErrorKind::InvalidCbor: {
      const auto& c = std::get<std::shared_ptr<const Cause>>(payload_);
      return "invalid CBOR: " + (c ? c->message() : std::string());
    }
    case ErrorKind::InvalidEvalCbor:
      return "invalid CBOR for Eval";
    case ErrorKind::InvalidCrdtType:
      return fmt::format("invalid CRDT type: {}", std::get<std::uint64_t>(payload_));
    case ErrorKind::InvalidCrdtVersion:
      return fmt::format("invalid CRDT version: {}", std::get<std::uint64_t>(payload_));
    case ErrorKind::InvalidFunction:
      return "invalid function: " + std::get<std::string>(payload_);
    case ErrorKind::InvalidIndex:
      return "invalid index";
    case ErrorKind::InvalidJson:
      return "invalid JSON: " + std::get<JsonError>(payload_).message;
    case ErrorKind::InvalidPointer:
      return "invalid pointer";
    case ErrorKind::InvalidRegisterValue:
      return "invalid register value";
    case ErrorKind::InvalidRepr:
      return "invalid repr";
    case ErrorKind::InvalidIdUpdate:
      return "invalid update: update touched the `_id` property of the CRDT";
    case ErrorKind::InvalidDiffReferenceVersion: {
      const auto& r = std::get<RefVersion>(payload_);
      // Uses the summaries' debug form, so here the display text and the debug text show the same
      // details under different labels.
      return "invalid diff reference version (doc: " + r.doc->debug() + ", ref: " + r.ref->debug() + ")";
    }
    case ErrorKind::InvalidTypedObjectType:
      return "invalid typed object type";
    case ErrorKind::Noop:
      return "no-op";
    case ErrorKind::OutOfBounds:
      return "out of bounds";
    case ErrorKind::SerializationError:
      return "serialization error: " + std::get<SerError>(payload_).message();
    case ErrorKind::TypedObjectTypeMismatch: {
      const auto& m = std::get<TypeMismatch>(payload_);
      return fmt::format("typed object type mismatch (expected: {}, found: {})", m.expected, m.found);
    }
    case ErrorKind::TypedObjectTypeMissing:
      return "typed object type missing";
    case ErrorKind::TypedObjectValueMismatch: {
      const auto& m = std::get<ValueMismatch>(payload_);
      return "typed object value mismatch (expected: " + m.expected->debug_string() +
             ", found: " + m.found->debug_string() + ")";
    }
    case ErrorKind::TypedObjectValueMissing:
      return "typed object value missing";
    case ErrorKind::UnsupportedConversion: {
      const auto& c = std::get<Conversion>(payload_);
      // For V3 to V6 this gives "conversion from CRDT version V3 to V6 is unsupported", while
      // debug() gives "UnsupportedConversion(V3, V6)".
      return fmt::format("conversion from CRDT version {} to {} is unsupported", version_name(c.from),
                         version_name(c.to));
    }
    case ErrorKind::UnsupportedDiffTargetVersion:
      return fmt::format("unsupported diff target CRDT version: {}", version_name(std::get<CRDTVersion>(payload_)));
    case ErrorKind::WrongType:
      return "wrong type";
    case ErrorKind::InvalidIndexPath:
      return "parse error: invalid index path " + std::get<std::string>(payload_);
  }
  // Every enumerator returns from the switch, so this line serves values outside the enum and
  // yields "Unknown".
  return std::string(error_kind_name(kind_));
}

// Writes the variant name followed by its payload: parentheses for unnamed fields, braces with
// labels for named ones. Wrapped errors are rendered with their own debug form, so nested errors
// appear nested in the text.
std::string Error::debug() const {
  std::string name(error_kind_name(kind_));
  // Handles the variants with a single unnamed field. It captures `name` by reference, which is
  // fine as it does not outlive this call.
  auto tuple = [&](const std::string& inner) { return name + "(" + inner + ")"; };
  switch (kind_) {
    case ErrorKind::AttachmentHandleError:
      return tuple(std::get<std::shared_ptr<const AttachmentError>>(payload_)->debug());
    case ErrorKind::DeserializationError:
      return tuple(std::get<TlvError>(payload_).debug());
    case ErrorKind::IncompleteTLVContainer:
    case ErrorKind::MalformedTLVContainer:
    case ErrorKind::InvalidFunction:
    case ErrorKind::InvalidIndexPath:
      // These four kinds share the string alternative. Quoting keeps an empty text visible:
      // InvalidFunction with no text prints as InvalidFunction("").
      return tuple(quoted(std::get<std::string>(payload_)));
    case ErrorKind::TooFullTLVContainer: {
      const auto& d = std::get<ContainerDup>(payload_);
      return name + " { duplicates: [" + tag_name(d.tags[0]) + ", " + tag_name(d.tags[1]) + "] }";
    }
    case ErrorKind::TLVContainerLargeDoc: {
      const auto& l = std::get<LargeDoc>(payload_);
      // Includes the whole member, whereas message() names only the tag, so this text can differ
      // between two errors that compare equal.
      return name + "(" + l.member->debug() + ", " + tag_name(l.tag) + ")";
    }
    case ErrorKind::TLVChecksumFailure: {
      const auto& c = std::get<Checksum>(payload_);
      return name + " { stored: " + byte_list(c.stored) + ", computed: " + byte_list(c.computed) + " }";
    }
    case ErrorKind::HashFunctionError:
      return tuple(std::get<HashError>(payload_).debug());
    case ErrorKind::NotACrdtVersion:
      return tuple(tag_name(std::get<tlv::SemanticTag>(payload_)));
    case ErrorKind::ZQLError:
    case ErrorKind::InvalidCbor: {
      const auto& c = std::get<std::shared_ptr<const Cause>>(payload_);
      // A null cause leaves the parentheses empty, as in "InvalidCbor()".
      return tuple(c ? c->debug() : std::string());
    }
    case ErrorKind::FunctionEvalError: {
      const auto& f = std::get<FunctionEval>(payload_);
      return name + " { function: " + quoted(f.function) + ", error: " + quoted(f.error) + " }";
    }
    case ErrorKind::InvalidActorIdForUpdate:
      return tuple(std::get<ActorId>(payload_).debug());
    case ErrorKind::InvalidAttachmentTypeValue:
      return tuple(std::get<std::shared_ptr<const types::Value>>(payload_)->debug_string());
    case ErrorKind::InvalidCrdtType:
    case ErrorKind::InvalidCrdtVersion:
      return tuple(std::to_string(std::get<std::uint64_t>(payload_)));
    case ErrorKind::InvalidJson:
      // The stored debug text is inserted as it is, without quotes, because it is already a
      // rendered form and not user text.
      return tuple(std::get<JsonError>(payload_).debug_text);
    case ErrorKind::InvalidDiffReferenceVersion: {
      const auto& r = std::get<RefVersion>(payload_);
      return name + " { doc_summary: " + r.doc->debug() + ", ref_summary: " + r.ref->debug() + " }";
    }
    case ErrorKind::SerializationError:
      return tuple(std::get<SerError>(payload_).debug());
    case ErrorKind::TypedObjectTypeMismatch: {
      const auto& m = std::get<TypeMismatch>(payload_);
      // Doubled braces are how fmt writes a literal brace; single ones would be taken for a
      // replacement field.
      return fmt::format("{} {{ expected: {}, found: {} }}", name, m.expected, m.found);
    }
    case ErrorKind::TypedObjectValueMismatch: {
      const auto& m = std::get<ValueMismatch>(payload_);
      return name + " { expected: " + m.expected->debug_string() + ", found: " + m.found->debug_string() + " }";
    }
    case ErrorKind::UnsupportedConversion: {
      const auto& c = std::get<Conversion>(payload_);
      return fmt::format("{}({}, {})", name, version_name(c.from), version_name(c.to));
    }
    case ErrorKind::UnsupportedDiffTargetVersion:
      return tuple(std::string(version_name(std::get<CRDTVersion>(payload_))));
    // Left for the kinds without a payload, whose name says everything. A new kind with a payload
    // would also end up here and lose its details without any warning, so it needs a case above.
    default:
      return name;
  }
}

// Returns one link of the cause chain; the caller continues from the cause it gets. The result
// shares ownership or owns a copy, so it may outlive this Error.
std::shared_ptr<const Error::Cause> Error::source() const {
  switch (kind_) {
    // The TLV, JSON and serialization errors are stored as plain values, so a new cause object is
    // made on every call. Compare such causes by content, as two calls return different pointers.
    case ErrorKind::DeserializationError: return cause_of(std::get<TlvError>(payload_));
    case ErrorKind::ZQLError:
    // Already held as a cause, so the same object is shared, and it is null if the constructor was
    // given null.
    case ErrorKind::InvalidCbor: return std::get<std::shared_ptr<const Cause>>(payload_);
    case ErrorKind::InvalidJson: return std::make_shared<JsonCause>(std::get<JsonError>(payload_));
    case ErrorKind::SerializationError: return cause_of(std::get<SerError>(payload_));
    default: return nullptr;  // the attachment-handle and hash-function errors have no cause of their own
  }
}

// ---- Payload access --------------------------------------------------------------------------

const Error::AttachmentError* Error::attachment_error() const {
  // get_if yields a pointer to the stored shared pointer, hence the second step to reach the
  // error. The raw pointer is borrowed and valid while some copy of this Error keeps the object
  // alive.
  auto* p = std::get_if<std::shared_ptr<const AttachmentError>>(&payload_);
  return p ? p->get() : nullptr;
}
// This and the similar accessors below return a pointer into payload_ itself. It dangles once this
// Error is destroyed or assigned to, even if a copy of the Error lives on.
const Error::TlvError* Error::tlv_error() const { return std::get_if<TlvError>(&payload_); }
const Error::SerError* Error::serialization() const { return std::get_if<SerError>(&payload_); }
const Error::HashError* Error::hash_error() const { return std::get_if<HashError>(&payload_); }
const std::string* Error::text() const { return std::get_if<std::string>(&payload_); }
const ActorId* Error::actor() const { return std::get_if<ActorId>(&payload_); }
// Returns a copy. A typed-object type mismatch also holds numbers, but in a struct of its own, so
// it gives nullopt here and answers through type_mismatch().
std::optional<std::uint64_t> Error::number() const {
  if (auto* n = std::get_if<std::uint64_t>(&payload_)) return *n;
  return std::nullopt;
}
// Borrowed from the shared member, so the caller must not delete it and should keep an Error
// holding it while using it.
const tlv::TLV* Error::large_member() const {
  auto* l = std::get_if<LargeDoc>(&payload_);
  return l ? l->member.get() : nullptr;
}
// Two alternatives can supply a tag: the bare one of NotACrdtVersion and the one stored with a
// large member. The pair of tags in TooFullTLVContainer is not reported, as a single result could
// not hold both.
std::optional<tlv::SemanticTag> Error::semantic_tag() const {
  if (auto* t = std::get_if<tlv::SemanticTag>(&payload_)) return *t;
  if (auto* l = std::get_if<LargeDoc>(&payload_)) return l->tag;
  return std::nullopt;
}
std::optional<std::pair<std::uint64_t, std::uint64_t>> Error::type_mismatch() const {
  if (auto* m = std::get_if<TypeMismatch>(&payload_)) return std::pair{m->expected, m->found};
  return std::nullopt;
}
std::optional<std::pair<CRDTVersion, CRDTVersion>> Error::conversion() const {
  if (auto* c = std::get_if<Conversion>(&payload_)) return std::pair{c->from, c->to};
  return std::nullopt;
}
// The pair is document first, reference second. Both pointers are borrowed from shared ownership
// and are non-null whenever the optional has a value.
std::optional<std::pair<const Summary*, const Summary*>> Error::reference_summaries() const {
  if (auto* r = std::get_if<RefVersion>(&payload_)) return std::pair<const Summary*, const Summary*>{r->doc.get(), r->ref.get()};
  return std::nullopt;
}
// Matches just the bare version alternative; the two versions of an UnsupportedConversion sit in
// their own struct and come from conversion().
std::optional<CRDTVersion> Error::target_version() const {
  if (auto* v = std::get_if<CRDTVersion>(&payload_)) return *v;
  return std::nullopt;
}

// The kind is compared first, so texts are built only when the kinds agree. Payload details that
// message() omits do not count: two TLVContainerLargeDoc errors with the same tag are equal even
// if their members differ.
bool operator==(const Error& a, const Error& b) { return a.kind_ == b.kind_ && a.message() == b.message(); }

// Streams print the debug form, whereas the fmt formatter in the header uses message(): the same
// error shows as "Noop" on a stream and as "no-op" through fmt.
std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.debug(); }

}  // namespace zelto::crdt
