// What a unified session hands back to its carrier when one of its machines fails. The session
// neither ends nor marks itself failed: the carrier decides.
#pragma once

#include <ostream>
#include <string>
#include <utility>

#include "sync_docs/error/machine_error.h"

namespace zelto::peer::service::session {

class Error {
 public:
  // Only the documents machine exists so far; the attachments machine's failures join as a second
  // kind ("Attachment replication machine failed: ...") together with that machine.
  enum class Kind : std::uint8_t { Docs };

  static Error docs(sync_docs::error::DocsMachineError e) { return Error(std::move(e)); }

  Kind kind() const noexcept { return Kind::Docs; }
  const sync_docs::error::DocsMachineError& docs_error() const noexcept { return docs_; }

  // "Document replication machine failed: " and the machine error's text.
  std::string message() const { return "Document replication machine failed: " + docs_.message(); }
  std::string debug() const { return "Docs(" + docs_.debug() + ")"; }

 private:
  explicit Error(sync_docs::error::DocsMachineError e) : docs_(std::move(e)) {}
  sync_docs::error::DocsMachineError docs_;
};

inline std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.message(); }

}  // namespace zelto::peer::service::session
