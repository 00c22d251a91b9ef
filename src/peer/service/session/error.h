// What a unified session hands back to its carrier when one of its machines fails. The session
// neither ends nor marks itself failed: the carrier decides.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <variant>

#include "peer/attachments/model/error.h"
#include "sync_docs/error/machine_error.h"

namespace zelto::peer::service::session {

class Error {
 public:
  enum class Kind : std::uint8_t { Docs, Attachments };

  static Error docs(sync_docs::error::DocsMachineError e) { return Error(std::move(e)); }
  static Error attachments(attachments::AttachmentPeerError e) { return Error(std::move(e)); }

  Kind kind() const noexcept { return v_.index() == 0 ? Kind::Docs : Kind::Attachments; }
  // Only for an error of its kind.
  const sync_docs::error::DocsMachineError& docs_error() const { return std::get<0>(v_); }
  const attachments::AttachmentPeerError& attachments_error() const { return std::get<1>(v_); }

  // "Document replication machine failed: " or "Attachment replication machine failed: ", then
  // the machine error's text.
  std::string message() const {
    if (const auto* d = std::get_if<0>(&v_)) return "Document replication machine failed: " + d->message();
    return "Attachment replication machine failed: " + std::get<1>(v_).message();
  }
  std::string debug() const {
    if (const auto* d = std::get_if<0>(&v_)) return "Docs(" + d->debug() + ")";
    return "Attachments(" + std::get<1>(v_).debug() + ")";
  }

 private:
  explicit Error(sync_docs::error::DocsMachineError e) : v_(std::in_place_index<0>, std::move(e)) {}
  explicit Error(attachments::AttachmentPeerError e) : v_(std::in_place_index<1>, std::move(e)) {}
  std::variant<sync_docs::error::DocsMachineError, attachments::AttachmentPeerError> v_;
};

inline std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.message(); }

}  // namespace zelto::peer::service::session
