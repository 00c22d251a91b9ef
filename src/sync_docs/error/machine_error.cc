/*
 * Builds two texts for each failure: message() gives a readable sentence, and debug() names the
 * kind and shows the wrapped error or the quoted description. Both switch on kind_ and read the
 * one field that kind fills, so a new kind needs a branch in each. In the header, operator== of
 * DocsMachineError compares message(), so the wording here also decides which errors count as
 * equal.
 */
#include "sync_docs/error/machine_error.h"

#include "types/debug_text.h"

namespace zelto::sync_docs::error {

std::string DocsMachineError::message() const {
  switch (kind_) {
    case Kind::OutOfOrderMessage: return "Message received out of order: " + description_;
    case Kind::UnexpectedFailure: return "Unexpected failure occurred: " + message_of(error_);
    // No prefix here, so the kind of this failure shows in debug() but not in the message.
    case Kind::DisconnectWarranted: return message_of(error_);
    case Kind::Poisoned: return "State machine is in a poisoned state";
    case Kind::DataSyncDisabledBySystemParameter:
      return "Doc sync sessions have been disabled by `data_sync_enabled = false` system parameter";
  }
  // Reached just when kind_ holds no listed enumerator. The switch has no default label, which
  // lets a compiler warn about a kind that was left out.
  return {};
}

std::string DocsMachineError::debug() const {
  switch (kind_) {
    case Kind::OutOfOrderMessage: return "OutOfOrderMessage(" + types::debug_quote(description_) + ")";
    case Kind::UnexpectedFailure: return "UnexpectedFailure(" + debug_of(error_) + ")";
    case Kind::DisconnectWarranted: return "DisconnectWarranted(" + debug_of(error_) + ")";
    case Kind::Poisoned: return "Poisoned";
    case Kind::DataSyncDisabledBySystemParameter: return "DataSyncDisabledBySystemParameter";
  }
  return {};
}

std::ostream& operator<<(std::ostream& os, const DocsMachineError& e) { return os << e.debug(); }

std::string SessionContextCreationError::message() const {
  switch (kind_) {
    case Kind::Storage: return "Error while creating session storage: " + message_of(error_);
    case Kind::SaveSessionInfo: return "Error while saving session info: " + message_of(error_);
    case Kind::DocStoreAccess:
      return "Error while creating per-session doc store access object: " + message_of(error_);
    case Kind::DocumentsPeerCreation: return message_of(error_);
  }
  return {};
}

std::string SessionContextCreationError::debug() const {
  switch (kind_) {
    case Kind::Storage: return "Storage(" + debug_of(error_) + ")";
    case Kind::SaveSessionInfo: return "SaveSessionInfo(" + debug_of(error_) + ")";
    case Kind::DocStoreAccess: return "DocStoreAccess(" + debug_of(error_) + ")";
    case Kind::DocumentsPeerCreation: return "DocumentsPeerCreation(" + debug_of(error_) + ")";
  }
  return {};
}

std::ostream& operator<<(std::ostream& os, const SessionContextCreationError& e) { return os << e.debug(); }

}  // namespace zelto::sync_docs::error
