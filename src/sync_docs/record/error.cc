/*
 * Builds the texts of a RecordError from its kind and the inner message and debug strings stored
 * when it was made.
 */
#include "sync_docs/record/error.h"

namespace zelto::sync_docs::record {

// The switch has no default, so a compiler can warn when a new kind lacks a name; "Unknown" is
// left for values outside the enum.
std::string_view kind_name(RecordError::Kind kind) {
  switch (kind) {
    case RecordError::Kind::IoError:
      return "IoError";
    case RecordError::Kind::PoisonedWriter:
      return "PoisonedWriter";
    case RecordError::Kind::IncompatibleError:
      return "IncompatibleError";
    case RecordError::Kind::UnsupportedSubscriptionError:
      return "UnsupportedSubscriptionError";
    case RecordError::Kind::DeserializationError:
      return "DeserializationError";
    case RecordError::Kind::SerializationError:
      return "SerializationError";
  }
  return "Unknown";
}

std::string RecordError::message() const {
  switch (kind_) {
    case Kind::IoError:
      return "Replication record IO operation failed: " + inner_.message;
    case Kind::PoisonedWriter:
      return "Replication records could not be written due to a poisoned record writer";
    case Kind::IncompatibleError:
      return "Replication records were incompatible with this SDK version: " + inner_.message;
    case Kind::UnsupportedSubscriptionError:
      return "ZQL subscription query is not supported in this peer version: " + inner_.message;
    case Kind::DeserializationError:
      return "Replication records could not be deserialized: " + inner_.message;
    case Kind::SerializationError:
      return "Replication records could not be serialized: " + inner_.message;
  }
  return {};
}

// Quotes come from the stored debug text, not from here: incompatible("x") gives
// IncompatibleError("x"), while an error code gives its category and number unquoted.
// PoisonedWriter has no inner error, so it is returned without parentheses.
std::string RecordError::debug() const {
  if (kind_ == Kind::PoisonedWriter) return "PoisonedWriter";
  return std::string(kind_name(kind_)) + "(" + inner_.debug + ")";
}

}  // namespace zelto::sync_docs::record
