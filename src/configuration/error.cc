/*
 * Turns configuration errors into their two text forms: the sentence for display and the variant
 * form that the stream operator prints. Both are chosen by the error's kind, so a new kind needs a
 * case in `kind_name` and in `to_string`.
 */
#include "configuration/error.h"

#include "types/debug_text.h"

namespace zelto::configuration {

std::string_view kind_name(Error::Kind kind) noexcept {
  switch (kind) {
    case Error::Kind::Serialization: return "Serialization";
    case Error::Kind::UnknownParameter: return "UnknownParameter";
    case Error::Kind::Validation: return "Validation";
    case Error::Kind::TypeMismatch: return "TypeMismatch";
    case Error::Kind::TypeConversion: return "TypeConversion";
    case Error::Kind::ConfigFileRead: return "ConfigFileRead";
    case Error::Kind::ConfigFileWrite: return "ConfigFileWrite";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "Unknown";
}

std::string Error::to_string() const {
  switch (kind_) {
    case Kind::Serialization: return "failed to deserialize value: " + first_;
    case Kind::UnknownParameter: return "unknown parameter '" + first_ + "'";
    case Kind::Validation: return "parameter validation for " + first_ + " failed: " + second_;
    case Kind::TypeMismatch: return "type error: " + first_;
    case Kind::TypeConversion: return "type conversion error: " + first_;
    case Kind::ConfigFileRead: return "failed to read configuration file: " + first_;
    case Kind::ConfigFileWrite: return "failed to write configuration file: " + first_;
  }
  return first_;
}

std::string Error::debug_string() const {
  std::string out(kind_name(kind_));
  out += '(';
  out += types::debug_quote(first_);
  // The test is on the kind, not on an empty second field, so a validation error without a reason
  // still prints both fields.
  if (kind_ == Kind::Validation) {
    out += ", ";
    out += types::debug_quote(second_);
  }
  out += ')';
  return out;
}

std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.debug_string(); }

}  // namespace zelto::configuration
