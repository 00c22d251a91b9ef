/*
 * Defines the error values the packagers return, each pairing a kind with the payload for that
 * kind. Factories and converting constructors set both together, so kind() tells which accessor
 * has something to give. Low-level causes are wrapped step by step: a Base64, compression, hash or
 * serialisation failure converts to a PackagingError, and to_tlv_error makes that the cause of an
 * envelope error.
 */
#pragma once
// Errors of the packagers: the code that turns typed values into envelope
// payloads and back (serialisation, hashing, archives, packaging layers).
// Readers wrap them into the envelope's DeserializationError; writers return
// SerializationError directly.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "archive/core.h"
#include "cbor/error.h"
#include "tlv/errors.h"
#include "tlv/types.h"

namespace zelto::tlv::packagers::errors {

// The primary encodings that name a serialisation.
enum class SerializationFormat : std::uint64_t {
  // These are type tag numbers, since name() casts them straight to TypeTag. A new format needs
  // the matching number here and a case in serialization_format_from.
  JSON = 8,
  CBOR = 9,
  ARKV = 10,
  ZeltoDocumentIdCBORV1 = 35,
};

// Gives nullopt for a tag that names no serialisation.
std::optional<SerializationFormat> serialization_format_from(TypeTag t);
std::string_view name(SerializationFormat f);

// A failure of the standard Base64 decoder.
struct Base64Error {
  enum class Kind { InvalidByte, InvalidLength, InvalidLastSymbol, InvalidPadding };
  // The length kind has no position; the decoder leaves offset and byte at 0 for it.
  Kind kind = Kind::InvalidLength;
  // Counted from the start of the whole input, not of the four-symbol group.
  std::size_t offset = 0;
  // The raw input byte, not its decoded 6-bit value.
  std::uint8_t byte = 0;

  std::string message() const;
  std::string debug() const;
  bool operator==(const Base64Error&) const = default;
};

// Either the tag named no compression algorithm, or a compressor failed with an error code.
class CompressionError {
 public:
  enum class Kind { NotACompressionAlgorithmError, CompressionError };
  static CompressionError not_a_compression_algorithm() { return CompressionError(Kind::NotACompressionAlgorithmError, {}); }
  // The code keeps its category, so a caller can still compare io_error() with a particular Errc.
  static CompressionError io(std::error_code ec) { return CompressionError(Kind::CompressionError, ec); }
  Kind kind() const { return kind_; }
  // For the other kind this is a default code, which reads as success; look at kind() first.
  const std::error_code& io_error() const { return io_; }
  std::string message() const;
  std::string debug() const;
  bool operator==(const CompressionError&) const = default;

 private:
  CompressionError(Kind k, std::error_code ec) : kind_(k), io_(ec) {}
  Kind kind_;
  std::error_code io_;
};

// Built like CompressionError: the tag named no hash, or reading the data to be hashed failed.
class HashFunctionError {
 public:
  enum class Kind { NotAHashFunctionError, IoError };
  static HashFunctionError not_a_hash_function() { return HashFunctionError(Kind::NotAHashFunctionError, {}); }
  static HashFunctionError io(std::error_code ec) { return HashFunctionError(Kind::IoError, ec); }
  Kind kind() const { return kind_; }
  const std::error_code& io_error() const { return io_; }
  std::string message() const;
  std::string debug() const;
  bool operator==(const HashFunctionError&) const = default;

 private:
  HashFunctionError(Kind k, std::error_code ec) : kind_(k), io_(ec) {}
  Kind kind_;
  std::error_code io_;
};

// The JSON reader's or writer's failure.
struct JsonError {
  std::string message;
  // Appears only in debug(). It counts when two JsonErrors are compared directly, but not when the
  // SerializationErrors around them are.
  std::string debug_text;
  bool operator==(const JsonError&) const = default;
};

// A kind and its payload. The constructor is private, so the factories are the only way to pair
// them, and message() and debug() depend on that pairing.
class SerializationError {
 public:
  enum class Kind { JSONError, CBORError, ARKVError, UnsupportedSerializationFormat, NotASerializationFormatError };

  static SerializationError json(JsonError e) { return SerializationError(Kind::JSONError, std::move(e)); }
  static SerializationError cbor(cbor::Error e) {
    // Copies of this error share one immutable CBOR error instead of duplicating it.
    return SerializationError(Kind::CBORError, std::make_shared<const cbor::Error>(std::move(e)));
  }
  static SerializationError arkv(archive::Error e) { return SerializationError(Kind::ARKVError, e); }
  static SerializationError unsupported(SerializationFormat f) {
    return SerializationError(Kind::UnsupportedSerializationFormat, f);
  }
  static SerializationError not_a_serialization_format() {
    return SerializationError(Kind::NotASerializationFormatError, std::monostate{});
  }

  Kind kind() const { return kind_; }
  // Null for the other kinds; otherwise the pointer refers into this object and must not outlive
  // it.
  const JsonError* json_error() const { return std::get_if<JsonError>(&v_); }
  const cbor::Error* cbor_error() const {
    auto* p = std::get_if<std::shared_ptr<const cbor::Error>>(&v_);
    return p ? p->get() : nullptr;
  }
  std::optional<archive::Error> arkv_error() const {
    if (auto* p = std::get_if<archive::Error>(&v_)) return *p;
    return std::nullopt;
  }
  std::optional<SerializationFormat> format() const {
    if (auto* p = std::get_if<SerializationFormat>(&v_)) return *p;
    return std::nullopt;
  }

  std::string message() const;
  std::string debug() const;
  // Compares texts because the CBOR payload is a pointer: comparing the variants would call two
  // equal errors different when they were allocated separately.
  bool operator==(const SerializationError& o) const { return kind_ == o.kind_ && message() == o.message(); }

 private:
  using Payload = std::variant<std::monostate, JsonError, std::shared_ptr<const cbor::Error>, archive::Error,
                               SerializationFormat>;
  SerializationError(Kind k, Payload p) : kind_(k), v_(std::move(p)) {}
  Kind kind_;
  Payload v_;
};

// The common error of the packaging layers. It holds either an offending type tag or one of four
// causes.
class PackagingError {
 public:
  enum class Kind { InvalidContainer, SerializationError, HashFunctionError, CompressionError, BinaryEncodingError };

  static PackagingError invalid_container(std::uint64_t type_tag) {
    return PackagingError(Kind::InvalidContainer, type_tag);
  }
  // This and the next three constructors are implicit on purpose, so a function returning
  // PackagingError can return a cause directly.
  PackagingError(errors::SerializationError e) : kind_(Kind::SerializationError), v_(std::move(e)) {}  // NOLINT
  PackagingError(errors::HashFunctionError e) : kind_(Kind::HashFunctionError), v_(std::move(e)) {}    // NOLINT
  PackagingError(errors::CompressionError e) : kind_(Kind::CompressionError), v_(std::move(e)) {}      // NOLINT
  PackagingError(Base64Error e) : kind_(Kind::BinaryEncodingError), v_(e) {}                           // NOLINT

  Kind kind() const { return kind_; }
  // The offending tag of InvalidContainer.
  std::uint64_t type_tag() const {
    // Other kinds give 0, which could also be a stored tag, so only kind() tells the two apart.
    auto* p = std::get_if<std::uint64_t>(&v_);
    return p ? *p : 0;
  }
  const errors::SerializationError* serialization() const { return std::get_if<errors::SerializationError>(&v_); }
  const errors::HashFunctionError* hash_function() const { return std::get_if<errors::HashFunctionError>(&v_); }
  const errors::CompressionError* compression() const { return std::get_if<errors::CompressionError>(&v_); }
  const Base64Error* binary_encoding() const { return std::get_if<Base64Error>(&v_); }

  std::string message() const;
  std::string debug() const;
  // Equal kinds with equal messages suffice; differences that show only in debug() are ignored.
  bool operator==(const PackagingError& o) const { return kind_ == o.kind_ && message() == o.message(); }

 private:
  // Only invalid_container uses this; a public constructor from a bare number would not say what
  // the number means.
  PackagingError(Kind k, std::uint64_t tag) : kind_(k), v_(tag) {}
  Kind kind_;
  std::variant<std::uint64_t, errors::SerializationError, errors::HashFunctionError, errors::CompressionError,
               Base64Error>
      v_;
};

// The envelope reader error that carries a packaging failure as its cause.
inline tlv::Error to_tlv_error(PackagingError e) { return tlv::Error::deserialization_from(std::move(e)); }
// Wraps in two steps, so the cause is a PackagingError here as well. Passing e on without the
// explicit conversion would select this same overload and recurse forever.
inline tlv::Error to_tlv_error(SerializationError e) { return to_tlv_error(PackagingError(std::move(e))); }

}  // namespace zelto::tlv::packagers::errors

namespace zelto::tlv::packagers {
using errors::CompressionError;
using errors::HashFunctionError;
using errors::PackagingError;
using errors::SerializationError;
using errors::SerializationFormat;
}  // namespace zelto::tlv::packagers
