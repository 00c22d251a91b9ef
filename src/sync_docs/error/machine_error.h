// The failures of the session state machine and of creating a session's context. A machine
// failure ends the session in the Errored state; none of them is a reason to reset.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>

#include "sync_docs/cause/dyn.h"

namespace zelto::sync_docs::error {

class DocsMachineError {
 public:
  enum class Kind : std::uint8_t {
    OutOfOrderMessage,
    UnexpectedFailure,
    DisconnectWarranted,
    Poisoned,
    DataSyncDisabledBySystemParameter,
  };

  // `description` describes the message that arrived out of order.
  static DocsMachineError out_of_order_message(std::string description) {
    return DocsMachineError(Kind::OutOfOrderMessage, std::move(description), nullptr);
  }
  static DocsMachineError unexpected_failure(DynError e) {
    return DocsMachineError(Kind::UnexpectedFailure, {}, std::move(e));
  }
  static DocsMachineError disconnect_warranted(DynError e) {
    return DocsMachineError(Kind::DisconnectWarranted, {}, std::move(e));
  }
  static DocsMachineError poisoned() { return DocsMachineError(Kind::Poisoned, {}, nullptr); }
  static DocsMachineError data_sync_disabled_by_system_parameter() {
    return DocsMachineError(Kind::DataSyncDisabledBySystemParameter, {}, nullptr);
  }

  Kind kind() const noexcept { return kind_; }
  const std::string& description() const noexcept { return description_; }
  const DynError& error() const noexcept { return error_; }

  std::string message() const;
  std::string debug() const;

  friend bool operator==(const DocsMachineError& a, const DocsMachineError& b) {
    return a.kind_ == b.kind_ && a.message() == b.message();
  }

 private:
  DocsMachineError(Kind k, std::string d, DynError e) : kind_(k), description_(std::move(d)), error_(std::move(e)) {}
  Kind kind_;
  std::string description_;
  DynError error_;
};

// The terminal state after a machine failure.
struct ErroredState {
  DocsMachineError error;
};

class SessionContextCreationError {
 public:
  // DocumentsPeerCreation: resuming the stored state or making the documents peer failed; its
  // text is the wrapped doc-sync error's alone.
  enum class Kind : std::uint8_t { Storage, SaveSessionInfo, DocStoreAccess, DocumentsPeerCreation };

  SessionContextCreationError(Kind k, DynError e) : kind_(k), error_(std::move(e)) {}

  Kind kind() const noexcept { return kind_; }
  const DynError& error() const noexcept { return error_; }

  std::string message() const;
  std::string debug() const;
  DynError source() const { return error_; }

 private:
  Kind kind_;
  DynError error_;
};

std::ostream& operator<<(std::ostream& os, const DocsMachineError& e);
std::ostream& operator<<(std::ostream& os, const SessionContextCreationError& e);

}  // namespace zelto::sync_docs::error
