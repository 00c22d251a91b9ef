#pragma once
// The failures of the store document: a CRDT failure, a refused pointer, and a row that does not
// decode or re-encode (always with the document's id).
#include <memory>
#include <string>
#include <variant>

#include "crdt/error.h"
#include "tlv/errors.h"
#include "types/ids/document_id.h"

namespace zelto::store::document {

class Error {
 public:
  enum class Kind : std::uint8_t { CRDTError, InvalidPointer, SerializationError };

  static Error crdt_error(crdt::Error e) { return Error(Kind::CRDTError, Payload(std::move(e))); }
  static Error invalid_pointer(std::string pointer, std::string reason) {
    return Error(Kind::InvalidPointer, Payload(Pointer{std::move(pointer), std::move(reason)}));
  }
  static Error serialization_error(types::DocumentId id, crdt::Error source) {
    return Error(Kind::SerializationError, Payload(Serialization{std::move(id), std::move(source)}));
  }

  Kind kind() const noexcept { return kind_; }
  // The CRDT error of CRDTError and SerializationError, else null.
  const crdt::Error* crdt_error() const noexcept;
  // The id of SerializationError, else null.
  const types::DocumentId* id() const noexcept;

  std::string message() const;
  std::string debug() const;
  // The kinds alone, as a log line may show them: the message names the document and the CRDT
  // error's values.
  std::string log_text() const;
  // CRDTError and SerializationError: their CRDT error; InvalidPointer: none.
  std::shared_ptr<const tlv::errors::Cause> source() const;

  friend bool operator==(const Error& a, const Error& b);

 private:
  struct Pointer {
    std::string pointer, reason;
  };
  struct Serialization {
    types::DocumentId id;
    crdt::Error source;
  };
  using Payload = std::variant<crdt::Error, Pointer, Serialization>;
  Error(Kind k, Payload p) : kind_(k), payload_(std::move(p)) {}
  Kind kind_;
  Payload payload_;
};

}  // namespace zelto::store::document
