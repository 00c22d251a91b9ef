/*
 * Reads the variant payload of a store error back as texts, as the underlying CRDT error and as a
 * cause for error chains. The kind and the payload are set together by the factories, and message
 * and debug rely on that when they fetch the alternative that belongs to the kind.
 */
#include "store/document_error.h"

#include <fmt/format.h>

namespace zelto::store::document {

// Goes by the payload and not by the kind. The pointer leads into this error and is valid only
// while it lives.
const crdt::Error* Error::crdt_error() const noexcept {
  if (auto* e = std::get_if<crdt::Error>(&payload_)) return e;
  if (auto* s = std::get_if<Serialization>(&payload_)) return &s->source;
  return nullptr;
}

const types::DocumentId* Error::id() const noexcept {
  if (auto* s = std::get_if<Serialization>(&payload_)) return &s->id;
  return nullptr;
}

std::string Error::log_text() const {
  const crdt::Error* crdt = crdt_error();
  // Adds only the name of the CRDT error's kind, so no document value gets into the text.
  const std::string inner = crdt != nullptr ? "(" + std::string(crdt::error_kind_name(crdt->kind())) + ")" : "";
  switch (kind_) {
    case Kind::CRDTError: return "CRDTError" + inner;
    case Kind::InvalidPointer: return "InvalidPointer";
    case Kind::SerializationError: return "SerializationError" + inner;
  }
  return {};
}

std::string Error::message() const {
  switch (kind_) {
    case Kind::CRDTError: return std::get<crdt::Error>(payload_).message();
    case Kind::InvalidPointer: {
      const auto& p = std::get<Pointer>(payload_);
      return fmt::format("Invalid pointer: {}. Reason: {}", p.pointer, p.reason);
    }
    case Kind::SerializationError: {
      const auto& s = std::get<Serialization>(payload_);
      return fmt::format("Serialization error at _id = {}. Reason: {}", s.id.to_string(), s.source.message());
    }
  }
  return {};
}

// The doubled braces are how fmt writes a single literal brace.
std::string Error::debug() const {
  switch (kind_) {
    case Kind::CRDTError: return "CRDTError(" + std::get<crdt::Error>(payload_).debug() + ")";
    case Kind::InvalidPointer: {
      const auto& p = std::get<Pointer>(payload_);
      return fmt::format("InvalidPointer {{ pointer: \"{}\", reason: \"{}\" }}", p.pointer, p.reason);
    }
    case Kind::SerializationError: {
      const auto& s = std::get<Serialization>(payload_);
      return fmt::format("SerializationError {{ id: {}, source: {} }}", s.id.debug(), s.source.debug());
    }
  }
  return {};
}

std::shared_ptr<const tlv::errors::Cause> Error::source() const {
  if (auto* e = crdt_error()) return std::make_shared<tlv::errors::CauseOf<crdt::Error>>(*e);
  return nullptr;
}

// Details that are in neither the kind nor the message do not count as a difference.
bool operator==(const Error& a, const Error& b) { return a.kind_ == b.kind_ && a.message() == b.message(); }

}  // namespace zelto::store::document
