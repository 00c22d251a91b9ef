// Why a session must reset its replication state with the remote. Each reason has a full display
// text for the local log and a short reason that goes into the Reset message to the peer: local
// details reach the peer only through those short texts, and the three reasons built from data
// are capped in length first.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/error_variant.h"
#include "limited_text/limited_text.h"
#include "sync_docs/cause/dyn.h"

namespace zelto::crdt {
class Summary;
}  // namespace zelto::crdt
namespace zelto::types {
class DocumentId;
}  // namespace zelto::types

namespace zelto::sync_docs::error {

// The kinds of SessionDiscontinuity, in order.
struct SessionDiscontinuityKinds {
  struct UnexpectedUpdateIndex {
    std::uint64_t received, expected;
    friend bool operator==(const UnexpectedUpdateIndex&, const UnexpectedUpdateIndex&) = default;
  };
  struct UnexpectedUpdateOffset {
    std::uint64_t index, received_offset, expected_offset;
    friend bool operator==(const UnexpectedUpdateOffset&, const UnexpectedUpdateOffset&) = default;
  };
  struct UnexpectedProgressIndex {
    std::uint64_t received, expected;
    friend bool operator==(const UnexpectedProgressIndex&, const UnexpectedProgressIndex&) = default;
  };
  struct UnexpectedProgressOffset {
    std::uint64_t index, received_offset, total_size;
    friend bool operator==(const UnexpectedProgressOffset&, const UnexpectedProgressOffset&) = default;
  };
  struct UnexpectedUpdateCanceledIndex {
    std::uint64_t received, expected;
    friend bool operator==(const UnexpectedUpdateCanceledIndex&, const UnexpectedUpdateCanceledIndex&) = default;
  };
  struct UpdateCanceledAfterReceived {
    std::uint64_t index;
    friend bool operator==(const UpdateCanceledAfterReceived&, const UpdateCanceledAfterReceived&) = default;
  };
  using Variant = std::variant<UnexpectedUpdateIndex, UnexpectedUpdateOffset, UnexpectedProgressIndex,
                               UnexpectedProgressOffset, UnexpectedUpdateCanceledIndex, UpdateCanceledAfterReceived>;
};

// The peer's messages do not follow the expected sequence.
class SessionDiscontinuity : public base::ErrorVariant<SessionDiscontinuityKinds> {
 public:
  using ErrorVariant::ErrorVariant;

  std::string message() const;
  // "UnexpectedUpdateIndex { received: 3, expected: 2 }".
  std::string debug() const;
  // The reset-cause metric label of this kind of discontinuity.
  std::string_view metric_label() const noexcept;
};

// The kinds of ResetRequired, in order.
struct ResetRequiredKinds {
  // Which side lost the session while the other still had progress on record.
  enum class ForgottenBy : std::uint8_t { ByLocalPeer, ByRemotePeer };
  struct SessionForgotten {
    ForgottenBy by;
    std::uint64_t index;
    friend bool operator==(const SessionForgotten&, const SessionForgotten&) = default;
  };
  // The summaries and the id are kept in their debug forms, the only forms any text uses.
  struct InvalidReferenceDiff {
    std::string doc_id, doc_summary, ref_summary;
    friend bool operator==(const InvalidReferenceDiff&, const InvalidReferenceDiff&) = default;
  };
  struct DataVerificationFailure {
    DynError error;
  };
  struct TransactionalInconsistency {
    DynError error;
  };
  struct SwitchingAwayFromEverythingSubscription {
    friend bool operator==(const SwitchingAwayFromEverythingSubscription&,
                           const SwitchingAwayFromEverythingSubscription&) = default;
  };
  // `counter` names the counter in the texts, e.g. "session sync marker".
  struct MonotonicOverflow {
    std::string counter;
    friend bool operator==(const MonotonicOverflow&, const MonotonicOverflow&) = default;
  };
  struct IrrecoverableSession {
    DynError error;
  };
  struct BadUpdateFileOnAck {
    DynError error;
  };
  struct NackNotAllowed {
    friend bool operator==(const NackNotAllowed&, const NackNotAllowed&) = default;
  };
  struct LostUpdateFileOnAck {
    friend bool operator==(const LostUpdateFileOnAck&, const LostUpdateFileOnAck&) = default;
  };
  struct SendingUpdateCanceled {
    friend bool operator==(const SendingUpdateCanceled&, const SendingUpdateCanceled&) = default;
  };
  struct DirectiveNotSupported {
    DynError error;
  };
  struct MalformedMetadata {
    DynError error;
  };
  struct MetadataCorrupt {
    DynError error;
  };
  // In declaration order.
  using Variant = std::variant<SessionForgotten, SessionDiscontinuity, InvalidReferenceDiff, DataVerificationFailure,
                               TransactionalInconsistency, SwitchingAwayFromEverythingSubscription, MonotonicOverflow,
                               IrrecoverableSession, BadUpdateFileOnAck, NackNotAllowed, LostUpdateFileOnAck,
                               SendingUpdateCanceled, DirectiveNotSupported, MalformedMetadata, MetadataCorrupt>;
};

class ResetRequired : public base::ErrorVariant<ResetRequiredKinds> {
 public:
  using ErrorVariant::ErrorVariant;

  static ResetRequired session_forgotten_by_local_peer(std::uint64_t index) {
    return SessionForgotten{ForgottenBy::ByLocalPeer, index};
  }
  static ResetRequired session_forgotten_by_remote_peer(std::uint64_t index) {
    return SessionForgotten{ForgottenBy::ByRemotePeer, index};
  }
  static ResetRequired invalid_reference_diff(const types::DocumentId& doc_id, const crdt::Summary& doc_summary,
                                              const crdt::Summary& ref_summary);
  static ResetRequired monotonic_overflow(std::string counter) { return MonotonicOverflow{std::move(counter)}; }
  static ResetRequired data_verification_failure(DynError e) { return DataVerificationFailure{std::move(e)}; }
  static ResetRequired transactional_inconsistency(DynError e) { return TransactionalInconsistency{std::move(e)}; }
  static ResetRequired irrecoverable_session(DynError e) { return IrrecoverableSession{std::move(e)}; }
  static ResetRequired bad_update_file_on_ack(DynError e) { return BadUpdateFileOnAck{std::move(e)}; }
  static ResetRequired directive_not_supported(DynError e) { return DirectiveNotSupported{std::move(e)}; }
  static ResetRequired malformed_metadata(DynError e) { return MalformedMetadata{std::move(e)}; }
  static ResetRequired metadata_corrupt(DynError e) { return MetadataCorrupt{std::move(e)}; }

  // The variant's name, "SessionForgotten", "NackNotAllowed", ...
  std::string_view variant_name() const noexcept;

  std::string message() const;
  // The variant name with its fields, e.g. "SessionForgotten(ByLocalPeer(5))".
  std::string debug() const;
  // The error exposed as the underlying cause, when the variant has one.
  DynError source() const;

  // The reason sent to the peer in the Reset message.
  limited_text::LimitedText to_reason_message() const;
  // The label of the "cause" of the session-reset counter.
  std::string_view metric_label() const noexcept;

  // Same variant and same text.
  friend bool operator==(const ResetRequired& a, const ResetRequired& b) {
    return a.index() == b.index() && a.message() == b.message();
  }
};

std::ostream& operator<<(std::ostream& os, const SessionDiscontinuity& e);
std::ostream& operator<<(std::ostream& os, const ResetRequired& e);

}  // namespace zelto::sync_docs::error
