/*
 * Turns an Error into text, message() for readers and debug() for the variant with its payload,
 * and compares two errors.
 */
#include "tlv/errors.h"

#include <fmt/format.h>

namespace zelto::tlv::errors {

std::string Error::message() const {
  switch (kind_) {
    case Kind::IncompleteData:
      return "The provided TLV data was incomplete";
    case Kind::UnrecognizedSemanticTag:
      return fmt::format("An unrecognized semantic tag was found with value 0x{:X}", number_);
    case Kind::UnrecognizedTypeTag:
      return fmt::format("An unrecognized type tag was found with value 0x{:X}", number_);
    case Kind::NoTypeTags:
      return "The provided TLV data contained no type tags";
    case Kind::ExcessivelyNestedContainers:
      return "Malformed TLV \u2014 excessively nested containers";
    case Kind::DeserializationError:
      // The text leaves the cause out; callers who want it follow source() or use debug().
      return "Failed to deserialize TLV into requested type";
    case Kind::IOError:
      return io_.message();
  }
  // Reached only if kind_ holds none of the listed values. Without a default label, compilers can
  // warn when a new Kind is not handled above.
  return {};
}

std::string Error::debug() const {
  switch (kind_) {
    case Kind::IncompleteData:
      return "IncompleteData";
    case Kind::UnrecognizedSemanticTag:
      return fmt::format("UnrecognizedSemanticTag({})", number_);
    case Kind::UnrecognizedTypeTag:
      return fmt::format("UnrecognizedTypeTag({})", number_);
    case Kind::NoTypeTags:
      return "NoTypeTags";
    case Kind::ExcessivelyNestedContainers:
      return "ExcessivelyNestedContainers";
    case Kind::DeserializationError:
      // A null cause prints as empty parentheses.
      return fmt::format("DeserializationError({})", cause_ ? cause_->debug() : std::string());
    case Kind::IOError:
      return fmt::format("IOError({}:{})", io_.category().name(), io_.value());
  }
  return {};
}

bool Error::operator==(const Error& o) const {
  if (kind_ != o.kind_ || number_ != o.number_ || io_ != o.io_) return false;
  // Past this line both causes exist. Two absent causes are equal, while one absent and one
  // present are not.
  if (!cause_ || !o.cause_) return !cause_ && !o.cause_;
  return cause_->message() == o.cause_->message();
}

}  // namespace zelto::tlv::errors
