/*
 * Turns a reset reason into the forms its users need: full text, debug form, metric label,
 * underlying cause and the short reason for the peer. Each form comes from a std::visit over the
 * held kind with a set of lambdas, so the choice is made by type and nothing is modified. A
 * SessionDiscontinuity is itself one kind of ResetRequired and supplies its own text, debug form
 * and label, which the outer methods embed or pass on. Lower-level errors arrive as DynError
 * handles and are read through message_of, debug_of and source_of, which accept null.
 */
#include "sync_docs/cause/reset_required.h"

#include <fmt/format.h>

#include "crdt/causal/summary.h"
#include "types/debug_text.h"
#include "types/ids/document_id.h"
#include "types/overloaded.h"

namespace zelto::sync_docs::error {

namespace {

using zelto::types::Overloaded;

}  // namespace

// ------------------------------------------------------------------------- SessionDiscontinuity

std::string SessionDiscontinuity::message() const {
  using S = SessionDiscontinuity;
  // There is no catch-all lambda, so a kind added to the variant does not compile until it gets a
  // text here. std::visit also needs one common return type, which fmt::format gives as
  // std::string.
  return std::visit(
      Overloaded{
          [](const S::UnexpectedUpdateIndex& v) {
            return fmt::format("Received update file chunk with unexpected index: received = {}, expected = {}",
                               v.received, v.expected);
          },
          [](const S::UnexpectedUpdateOffset& v) {
            // Unlike an index mismatch, this kind names the file too: index 4 with offset 100
            // where 80 was due ends in "index = 4, received offset = 100, expected offset = 80".
            return fmt::format(
                "Received update file chunk with unexpected offset: index = {}, received offset = {}, expected "
                "offset = {}",
                v.index, v.received_offset, v.expected_offset);
          },
          [](const S::UnexpectedProgressIndex& v) {
            return fmt::format("Received progress message with unexpected file index: received = {}, expected = {}",
                               v.received, v.expected);
          },
          [](const S::UnexpectedProgressOffset& v) {
            // The text calls the bound update_size, while the field and debug() call it
            // total_size, so a log search has to know both names.
            return fmt::format(
                "Received progress message with file offset exceeding total update size: index = {}, received "
                "offset = {}, update_size = {}",
                v.index, v.received_offset, v.total_size);
          },
          [](const S::UnexpectedUpdateCanceledIndex& v) {
            return fmt::format(
                "Received an update canceled message with an unexpected index: received = {}, expected = {}",
                v.received, v.expected);
          },
          [](const S::UpdateCanceledAfterReceived& v) {
            // The index is the only data here: the message is wrong because of when it came, so
            // there is no expected value to print beside it.
            return fmt::format("Received an update canceled message after the full update was received: index = {}",
                               v.index);
          },
      },
      get());
}

// Doubled braces in these formats are fmt's escape for one literal brace. An
// UnexpectedUpdateOffset of 4, 100, 80 prints as "UnexpectedUpdateOffset { index: 4,
// received_offset: 100, expected_offset: 80 }". Names and fields are typed out by hand, so a
// renamed struct or field must be renamed here as well.
std::string SessionDiscontinuity::debug() const {
  using S = SessionDiscontinuity;
  return std::visit(
      Overloaded{
          [](const S::UnexpectedUpdateIndex& v) {
            return fmt::format("UnexpectedUpdateIndex {{ received: {}, expected: {} }}", v.received, v.expected);
          },
          [](const S::UnexpectedUpdateOffset& v) {
            return fmt::format("UnexpectedUpdateOffset {{ index: {}, received_offset: {}, expected_offset: {} }}",
                               v.index, v.received_offset, v.expected_offset);
          },
          [](const S::UnexpectedProgressIndex& v) {
            return fmt::format("UnexpectedProgressIndex {{ received: {}, expected: {} }}", v.received, v.expected);
          },
          [](const S::UnexpectedProgressOffset& v) {
            return fmt::format("UnexpectedProgressOffset {{ index: {}, received_offset: {}, total_size: {} }}",
                               v.index, v.received_offset, v.total_size);
          },
          [](const S::UnexpectedUpdateCanceledIndex& v) {
            return fmt::format("UnexpectedUpdateCanceledIndex {{ received: {}, expected: {} }}", v.received,
                               v.expected);
          },
          [](const S::UpdateCanceledAfterReceived& v) {
            return fmt::format("UpdateCanceledAfterReceived {{ index: {} }}", v.index);
          },
      },
      get());
}

// The views point at string literals, so a label stays valid after the error is gone.
// ResetRequired::metric_label() passes them on unchanged, which puts these names in the same label
// set as the outer ones.
std::string_view SessionDiscontinuity::metric_label() const noexcept {
  using S = SessionDiscontinuity;
  // Indexes and offsets stay out of the labels, which bounds the set at one value per kind however
  // many different numbers turn up.
  return std::visit(Overloaded{
                        [](const S::UnexpectedUpdateIndex&) { return std::string_view("unexpected_update_index"); },
                        [](const S::UnexpectedUpdateOffset&) { return std::string_view("unexpected_update_offset"); },
                        [](const S::UnexpectedProgressIndex&) { return std::string_view("unexpected_progress_index"); },
                        [](const S::UnexpectedProgressOffset&) {
                          // The explicit string_view matters: a bare literal would make this
                          // lambda return const char*, and std::visit rejects lambdas whose return
                          // types differ.
                          return std::string_view("unexpected_progress_offset");
                        },
                        [](const S::UnexpectedUpdateCanceledIndex&) {
                          return std::string_view("unexpected_update_canceled_index");
                        },
                        [](const S::UpdateCanceledAfterReceived&) {
                          return std::string_view("update_canceled_after_received");
                        },
                    },
                    get());
}

// Streams get the debug form, not message(), so kind and field names show up in whatever prints
// the error with <<.
std::ostream& operator<<(std::ostream& os, const SessionDiscontinuity& e) { return os << e.debug(); }

// ------------------------------------------------------------------------- ResetRequired

ResetRequired ResetRequired::invalid_reference_diff(const types::DocumentId& doc_id, const crdt::Summary& doc_summary,
                                                    const crdt::Summary& ref_summary) {
  // Taking the debug texts now means the error holds no reference to the id or the summaries and
  // can outlive them. The three fields are all strings, so swapping two of them would still
  // compile and only show up as a misleading text. The calls need the full types, which the header
  // only declares.
  return InvalidReferenceDiff{doc_id.debug(), doc_summary.debug(), ref_summary.debug()};
}

// Gives the outer kind only: a discontinuity is "SessionDiscontinuity" here whatever its inner
// kind. debug() puts this name in front of the fields.
std::string_view ResetRequired::variant_name() const noexcept {
  using R = ResetRequired;
  return std::visit(Overloaded{
                        [](const R::SessionForgotten&) { return std::string_view("SessionForgotten"); },
                        [](const SessionDiscontinuity&) { return std::string_view("SessionDiscontinuity"); },
                        [](const R::InvalidReferenceDiff&) { return std::string_view("InvalidReferenceDiff"); },
                        [](const R::DataVerificationFailure&) { return std::string_view("DataVerificationFailure"); },
                        [](const R::TransactionalInconsistency&) {
                          return std::string_view("TransactionalInconsistency");
                        },
                        [](const R::SwitchingAwayFromEverythingSubscription&) {
                          return std::string_view("SwitchingAwayFromEverythingSubscription");
                        },
                        [](const R::MonotonicOverflow&) { return std::string_view("MonotonicOverflow"); },
                        [](const R::IrrecoverableSession&) { return std::string_view("IrrecoverableSession"); },
                        [](const R::BadUpdateFileOnAck&) { return std::string_view("BadUpdateFileOnAck"); },
                        [](const R::NackNotAllowed&) { return std::string_view("NackNotAllowed"); },
                        [](const R::LostUpdateFileOnAck&) { return std::string_view("LostUpdateFileOnAck"); },
                        [](const R::SendingUpdateCanceled&) { return std::string_view("SendingUpdateCanceled"); },
                        [](const R::DirectiveNotSupported&) { return std::string_view("DirectiveNotSupported"); },
                        [](const R::MalformedMetadata&) { return std::string_view("MalformedMetadata"); },
                        [](const R::MetadataCorrupt&) { return std::string_view("MetadataCorrupt"); },
                    },
                    get());
}

// operator== compares this text along with the variant index, so the wording decides equality too.
// Two MetadataCorrupt errors are equal when their causes read the same, even if the causes are
// different objects or types, and a field dropped from a text would no longer tell two errors
// apart.
std::string ResetRequired::message() const {
  using R = ResetRequired;
  return std::visit(
      Overloaded{
          [](const R::SessionForgotten& v) {
            // Seen from this side: "local" means this peer lost the session. For ByLocalPeer and
            // index 5 the text ends in "reported receiving progress: index = 5".
            return v.by == ForgottenBy::ByLocalPeer
                       ? fmt::format(
                             "Session forgotten by local peer but remote peer reported receiving progress: index = {}",
                             v.index)
                       : fmt::format(
                             "Session forgotten by remote peer, but local peer had record of sending progress: index "
                             "= {}",
                             v.index);
          },
          [](const SessionDiscontinuity& v) {
            // The inner text has no closing period, so the suffix brings its own. Received 3 and
            // expected 2 on an update index gives "... received = 3, expected = 2. This could be
            // caused by ...".
            return "Discontinuity in session messaging: " + v.message() +
                   ". This could be caused by multiple peers using the same identifier";
          },
          [](const R::InvalidReferenceDiff& v) {
            // All three parts are already debug texts and go in as they are. The reference summary
            // comes first here, although the struct holds the document summary before it.
            return "The received update contained a diff with a reference summary " + v.ref_summary +
                   " that does not causally descend the document summary " + v.doc_summary + ". DocId: " + v.doc_id;
          },
          [](const R::DataVerificationFailure& v) {
            // A null cause is allowed: message_of gives an empty string and the text then simply
            // ends after the colon.
            return "Data verification in replication state failed: " + message_of(v.error);
          },
          [](const R::TransactionalInconsistency& v) {
            return "Transactional inconsistency detected in replication state: " + message_of(v.error);
          },
          [](const R::SwitchingAwayFromEverythingSubscription&) {
            // Wrapped in std::string because the neighbouring lambdas return one; a plain literal
            // would break the common return type std::visit asks for.
            return std::string("The remote subscriptions switched away from the everything subscription");
          },
          [](const R::MonotonicOverflow& v) { return "The " + v.counter + " monotonic counter has overflowed"; },
          [](const R::IrrecoverableSession& v) { return "Initialization recovery. " + message_of(v.error); },
          [](const R::BadUpdateFileOnAck& v) {
            return "Could not process the acknowledgment of an update file. " + message_of(v.error);
          },
          [](const R::NackNotAllowed&) { return std::string("The remote peer nacked a mandatory update file"); },
          [](const R::LostUpdateFileOnAck&) {
            return std::string("The remote peer acked an update file that had already been deleted by the local peer");
          },
          [](const R::SendingUpdateCanceled&) {
            return std::string("The sending update has been canceled, and cannot be resumed");
          },
          [](const R::DirectiveNotSupported& v) {
            // The cause's text completes the sentence, so it is expected to read as the directive,
            // not as a sentence of its own.
            return "The peer doesn't support the directive " + message_of(v.error);
          },
          [](const R::MalformedMetadata& v) {
            return "Replication session metadata format was not valid. " + message_of(v.error);
          },
          [](const R::MetadataCorrupt& v) {
            return "Replication session metadata database was corrupt. " + message_of(v.error);
          },
      },
      get());
}

// Three shapes come out: the bare name for kinds without data, name and parentheses around a
// single value, and name with braces for the named fields of InvalidReferenceDiff.
std::string ResetRequired::debug() const {
  using R = ResetRequired;
  // Copied into a std::string because the concatenations below need one; the lambdas capture it by
  // reference, which holds since they run before this method returns.
  const std::string name(variant_name());
  // Uses the cause's debug form, not its display text. A null cause prints as "None", so a
  // MetadataCorrupt without one becomes "MetadataCorrupt(None)".
  auto wrapped = [&name](const DynError& e) { return name + "(" + debug_of(e) + ")"; };
  // The generic lambda at the end takes the four kinds without fields; an exact non-template match
  // wins over it for the others. A new kind that carries data would also land there and print only
  // its name until it gets its own lambda.
  return std::visit(
      Overloaded{
          [&](const R::SessionForgotten& v) {
            // Nests the side around the index: ByRemotePeer with index 7 gives
            // "SessionForgotten(ByRemotePeer(7))".
            return fmt::format("{}({}({}))", name, v.by == ForgottenBy::ByLocalPeer ? "ByLocalPeer" : "ByRemotePeer",
                               v.index);
          },
          [&](const SessionDiscontinuity& v) { return name + "(" + v.debug() + ")"; },
          [&](const R::InvalidReferenceDiff& v) {
            return fmt::format("{} {{ doc_id: {}, doc_summary: {}, ref_summary: {} }}", name, v.doc_id, v.doc_summary,
                               v.ref_summary);
          },
          [&](const R::DataVerificationFailure& v) { return wrapped(v.error); },
          [&](const R::TransactionalInconsistency& v) { return wrapped(v.error); },
          [&](const R::MonotonicOverflow& v) { return name + "(" + types::debug_quote(v.counter) + ")"; },
          [&](const R::IrrecoverableSession& v) { return wrapped(v.error); },
          [&](const R::BadUpdateFileOnAck& v) { return wrapped(v.error); },
          [&](const R::DirectiveNotSupported& v) { return wrapped(v.error); },
          [&](const R::MalformedMetadata& v) { return wrapped(v.error); },
          [&](const R::MetadataCorrupt& v) { return wrapped(v.error); },
          [&](const auto&) { return name; },
      },
      get());
}

// A wrapped error is skipped in the chain because message() already contains its text: if the
// cause reads "A" and its own source reads "B", message() ends in "A" and this returns "B". The
// handle shares ownership with the cause, so it stays valid after this error is destroyed. The
// result is null when there is no cause or the cause has no source.
DynError ResetRequired::source() const {
  using R = ResetRequired;
  // The discontinuity is exposed as the cause itself, as a copy inside a new WrappedCause, so
  // wrapped_as<SessionDiscontinuity> can recover the typed value. Kinds that hold neither a
  // discontinuity nor a DynError fall to the generic lambda and give null.
  return std::visit(Overloaded{
                        [](const SessionDiscontinuity& v) { return wrap(v); },
                        [](const R::DataVerificationFailure& v) { return source_of(v.error); },
                        [](const R::TransactionalInconsistency& v) { return source_of(v.error); },
                        [](const R::IrrecoverableSession& v) { return source_of(v.error); },
                        [](const R::BadUpdateFileOnAck& v) { return source_of(v.error); },
                        [](const R::DirectiveNotSupported& v) { return source_of(v.error); },
                        [](const R::MalformedMetadata& v) { return source_of(v.error); },
                        [](const R::MetadataCorrupt& v) { return source_of(v.error); },
                        [](const auto&) { return DynError(); },
                    },
                    get());
}

// This text leaves the process, so kinds with a wrapped error send a fixed phrase and leave out
// message_of(v.error). Keep it that way when adding a kind: text from a store or backend error
// belongs in message(), which is meant for the local log.
limited_text::LimitedText ResetRequired::to_reason_message() const {
  using R = ResetRequired;
  using limited_text::LimitedText;
  // Of an invalid diff only the document id is sent, not the two summaries that message() prints.
  // Without a generic lambda, a new kind must be given its peer wording before this compiles.
  return std::visit(
      Overloaded{
          [](const R::SessionForgotten& v) {
            // The test is on ByRemotePeer, the reverse of message(), so the branches stand in the
            // opposite order. The index is left out of both phrases.
            return LimitedText(v.by == ForgottenBy::ByRemotePeer
                                   ? "Received message indicating the session metadata has been deleted by the other "
                                     "peer"
                                   : "Could not resume the requested session because session metadata has been "
                                     "deleted");
          },
          // The peer's own messages are out of sequence: it gets the whole story, capped.
          [this](const SessionDiscontinuity&) { return LimitedText(message()); },
          [](const R::InvalidReferenceDiff& v) { return LimitedText("Invalid Reference Diff: " + v.doc_id); },
          [](const R::DataVerificationFailure&) { return LimitedText("Data verification failure"); },
          [](const R::TransactionalInconsistency&) { return LimitedText("Transactional Inconsistency"); },
          [](const R::SwitchingAwayFromEverythingSubscription&) {
            return LimitedText("Switching away from 'everything' subscription");
          },
          [](const R::MonotonicOverflow& v) { return LimitedText("Monotonic overflow on " + v.counter); },
          [](const R::IrrecoverableSession&) { return LimitedText("Previous session could not be recovered"); },
          [](const R::BadUpdateFileOnAck&) {
            return LimitedText("Could not process the acknowledgment of an update file");
          },
          [](const R::NackNotAllowed&) { return LimitedText("A mandatory update file was nacked"); },
          [](const R::LostUpdateFileOnAck&) {
            return LimitedText("An update file was deleted before the corresponding ack was received");
          },
          [](const R::SendingUpdateCanceled&) { return LimitedText("An update file was canceled"); },
          [](const R::DirectiveNotSupported&) { return LimitedText("Unsupported directive encountered"); },
          [](const R::MalformedMetadata&) { return LimitedText("Replication session metadata format was not valid"); },
          [](const R::MetadataCorrupt&) { return LimitedText("Replication session metadata was reinitialized"); },
      },
      get());
}

// Fifteen kinds give twenty-one labels: SessionForgotten splits into two by side, a discontinuity
// into its six inner kinds, and the other thirteen have one each.
std::string_view ResetRequired::metric_label() const noexcept {
  using R = ResetRequired;
  using SV = std::string_view;
  // The counter name of a MonotonicOverflow is not part of its label, so overflows of different
  // counters are counted together; message() and debug() tell them apart.
  return std::visit(
      Overloaded{
          [](const R::SessionForgotten& v) {
            return v.by == ForgottenBy::ByLocalPeer ? SV("session_forgotten_by_local")
                                                    : SV("session_forgotten_by_remote");
          },
          [](const SessionDiscontinuity& v) { return v.metric_label(); },
          [](const R::InvalidReferenceDiff&) { return SV("invalid_reference_diff"); },
          [](const R::DataVerificationFailure&) { return SV("data_verification_failure"); },
          [](const R::TransactionalInconsistency&) { return SV("transactional_inconsistency"); },
          [](const R::SwitchingAwayFromEverythingSubscription&) {
            return SV("switching_away_from_everything_subscription");
          },
          [](const R::MonotonicOverflow&) { return SV("monotonic_overflow"); },
          [](const R::IrrecoverableSession&) { return SV("irrecoverable_session"); },
          [](const R::BadUpdateFileOnAck&) { return SV("bad_update_file_on_ack"); },
          [](const R::NackNotAllowed&) { return SV("nack_not_allowed"); },
          [](const R::LostUpdateFileOnAck&) { return SV("lost_update_file_on_ack"); },
          [](const R::SendingUpdateCanceled&) { return SV("sending_update_canceled"); },
          [](const R::DirectiveNotSupported&) { return SV("directive_not_supported"); },
          [](const R::MalformedMetadata&) { return SV("malformed_metadata"); },
          [](const R::MetadataCorrupt&) { return SV("metadata_corrupt"); },
      },
      get());
}

// Prints debug() as well, so a streamed reset shows the variant name and its nested cause in debug
// form.
std::ostream& operator<<(std::ostream& os, const ResetRequired& e) { return os << e.debug(); }

}  // namespace zelto::sync_docs::error
