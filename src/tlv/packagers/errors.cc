/*
 * Renders the packagers' errors as text and maps type tags to serialisation formats. Each error
 * has two renderings: message() is the sentence for a reader, and debug() shows the nested
 * structure by kind names. An outer error asks the cause it holds for its text, so a message
 * passes up unchanged while debug() adds one wrapper per level. The message texts also decide
 * equality for SerializationError and PackagingError, so rewording one can change which errors
 * compare equal.
 */
#include "tlv/packagers/errors.h"

#include <fmt/format.h>

namespace zelto::tlv::packagers::errors {

// The gate from an arbitrary tag to a format: a tag that names no serialisation yields nullopt,
// never a cast to an unlisted value.
std::optional<SerializationFormat> serialization_format_from(TypeTag t) {
  switch (t) {
    case TypeTag::JSON:
      return SerializationFormat::JSON;
    case TypeTag::CBOR:
      return SerializationFormat::CBOR;
    case TypeTag::ARKV:
      return SerializationFormat::ARKV;
    case TypeTag::ZeltoDocumentIdCBORV1:
      return SerializationFormat::ZeltoDocumentIdCBORV1;
    default:
      return std::nullopt;
  }
}

// The cast back works only while both enums use the same numbers.
std::string_view name(SerializationFormat f) { return types::name(static_cast<TypeTag>(f)); }

namespace {
std::string io_debug(const std::error_code& ec) {
  // Doubled braces print as single ones. A corrupt block gives: Os { code: 1, kind: snappy,
  // message: "snappy: corrupt input" }.
  return fmt::format("Os {{ code: {}, kind: {}, message: \"{}\" }}", ec.value(), ec.category().name(), ec.message());
}
}  // namespace

std::string Base64Error::message() const {
  switch (kind) {
    case Kind::InvalidByte:
      // The byte prints as a number, not a character: '!' at offset 2 reads "Invalid symbol 33,
      // offset 2."
      return fmt::format("Invalid symbol {}, offset {}.", byte, offset);
    case Kind::InvalidLength:
      return "Invalid input length.";
    case Kind::InvalidLastSymbol:
      return fmt::format("Invalid last symbol {}, offset {}.", byte, offset);
    case Kind::InvalidPadding:
      return "Invalid padding";
  }
  // Reached only if kind holds a value outside the enum.
  return {};
}

std::string Base64Error::debug() const {
  switch (kind) {
    case Kind::InvalidByte:
      // Offset first, then byte, the reverse of the order in message().
      return fmt::format("InvalidByte({}, {})", offset, byte);
    case Kind::InvalidLength:
      return "InvalidLength";
    case Kind::InvalidLastSymbol:
      return fmt::format("InvalidLastSymbol({}, {})", offset, byte);
    case Kind::InvalidPadding:
      return "InvalidPadding";
  }
  return {};
}

std::string CompressionError::message() const {
  return kind_ == Kind::NotACompressionAlgorithmError ? "Not a compression algorithm" : io_.message();
}

std::string CompressionError::debug() const {
  return kind_ == Kind::NotACompressionAlgorithmError ? "NotACompressionAlgorithmError"
                                                      : "CompressionError(" + io_debug(io_) + ")";
}

std::string HashFunctionError::message() const {
  return kind_ == Kind::NotAHashFunctionError ? "Not a hash function" : io_.message();
}

std::string HashFunctionError::debug() const {
  return kind_ == Kind::NotAHashFunctionError ? "NotAHashFunctionError" : "IoError(" + io_debug(io_) + ")";
}

// The accessors are dereferenced without a null check. This relies on the factories having stored
// the payload that belongs to kind_, and on the object not having been moved from, which would
// leave the CBOR pointer null.
std::string SerializationError::message() const {
  switch (kind_) {
    case Kind::JSONError:
      return json_error()->message;
    case Kind::CBORError:
      return cbor_error()->message;
    case Kind::ARKVError:
      return std::string(archive::message(*arkv_error()));
    case Kind::UnsupportedSerializationFormat:
      return fmt::format("The provided serialization format {} can't be used for this TLV or input", name(*format()));
    case Kind::NotASerializationFormatError:
      return "Not a serialization format";
  }
  return {};
}

std::string SerializationError::debug() const {
  switch (kind_) {
    case Kind::JSONError:
      return "JSONError(" + json_error()->debug_text + ")";
    case Kind::CBORError:
      return "CBORError(" + cbor_error()->debug_string() + ")";
    case Kind::ARKVError:
      return fmt::format("ARKVError({})", archive::name(*arkv_error()));
    case Kind::UnsupportedSerializationFormat:
      return fmt::format("UnsupportedSerializationFormat({})", name(*format()));
    case Kind::NotASerializationFormatError:
      return "NotASerializationFormatError";
  }
  return {};
}

std::string PackagingError::message() const {
  switch (kind_) {
    case Kind::InvalidContainer:
      // The tag is printed as its number, so one that TypeTag does not list can be reported too.
      return fmt::format(
          "The Zelto TLV contained a type tag which is not valid for use as a container ({})", type_tag());
    case Kind::SerializationError:
      return serialization()->message();
    case Kind::HashFunctionError:
      return hash_function()->message();
    case Kind::CompressionError:
      return compression()->message();
    case Kind::BinaryEncodingError:
      return binary_encoding()->message();
  }
  return {};
}

std::string PackagingError::debug() const {
  switch (kind_) {
    case Kind::InvalidContainer:
      return fmt::format("InvalidContainer {{ type_tag: {} }}", type_tag());
    case Kind::SerializationError:
      return "SerializationError(" + serialization()->debug() + ")";
    case Kind::HashFunctionError:
      return "HashFunctionError(" + hash_function()->debug() + ")";
    case Kind::CompressionError:
      // The word appears twice in the result, as in "CompressionError(CompressionError(Os { ...
      // }))": once for this level and once from the cause's own debug().
      return "CompressionError(" + compression()->debug() + ")";
    case Kind::BinaryEncodingError:
      return "BinaryEncodingError(" + binary_encoding()->debug() + ")";
  }
  return {};
}

}  // namespace zelto::tlv::packagers::errors
