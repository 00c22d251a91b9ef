// The error of attachment transfer as the state machine passes it on, and the label its error
// counters file it under.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace zelto::peer::transfer {

// Provisional until the attachment store's own error type is merged in.
class PeerError {
 public:
  enum class Kind : std::uint8_t {
    NonMonotonicLastDocLinkCommitId,
    PeerAlreadyExists,
    IncompleteAttachment,
    TokenNeverIssued,
    Database,
    BlobStoreError,
    Hash,
    Spawn,
    DataSyncDisabledBySystemParameter,
    AttachmentIdConversion,
    Other,
  };
  PeerError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  static PeerError other(std::string message) { return PeerError(Kind::Other, std::move(message)); }
  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }

 private:
  Kind kind_;
  std::string message_;
};

// The value of the `error_type` label of both transfer error counters.
std::string_view error_label(const PeerError& e) noexcept;
std::string error_text(const PeerError& e);

}  // namespace zelto::peer::transfer
